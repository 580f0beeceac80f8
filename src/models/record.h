#pragma once
// What every record shares: the row it is read from, the column list of its
// table, and the enumerations stored as text in it.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/db_row.h"

namespace kiv::models {

// "id, name, is_active" (or "s.id, s.name, s.is_active" with prefix "s"),
// so a SELECT names exactly the columns from_row reads.
template <class M>
std::string select_list(std::string_view prefix = {}) {
  std::string out;
  for (std::string_view c : M::columns) {
    if (!out.empty()) out += ", ";
    if (!prefix.empty()) {
      out += prefix;
      out += '.';
    }
    out += c;
  }
  return out;
}

// "SELECT <columns> FROM <table>"; the caller adds WHERE/ORDER BY.
template <class M>
std::string select_from() {
  return "SELECT " + select_list<M>() + " FROM " + std::string(M::table);
}

enum class Role { admin, registrar, dept_head, instructor };
inline constexpr std::array<Role, 4> ALL_ROLES{Role::admin, Role::registrar, Role::dept_head, Role::instructor};
std::string_view to_string(Role r);
std::optional<Role> parse_role(std::string_view s);

// An instructor's exception for one student in one lecture. Excused leaves both
// sides of the ratio; left early and manual count as attended.
enum class OverrideStatus { excused, left_early, manual };
inline constexpr std::array<OverrideStatus, 3> ALL_OVERRIDE_STATUSES{OverrideStatus::excused,
                                                                    OverrideStatus::left_early,
                                                                    OverrideStatus::manual};
std::string_view to_string(OverrideStatus s);
std::optional<OverrideStatus> parse_override_status(std::string_view s);

enum class RoomDeviceStatus { pending, approved, blocked };
inline constexpr std::array<RoomDeviceStatus, 3> ALL_ROOM_DEVICE_STATUSES{
    RoomDeviceStatus::pending, RoomDeviceStatus::approved, RoomDeviceStatus::blocked};
std::string_view to_string(RoomDeviceStatus s);
std::optional<RoomDeviceStatus> parse_room_device_status(std::string_view s);

}  // namespace kiv::models
