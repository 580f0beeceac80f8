/*
 * Maps the enumerations stored as text to their spellings and back. The to_string switches hold
 * the spellings, and parse searches those same results, so a changed spelling takes effect in both
 * directions.
 */
#include "models/record.h"

namespace kiv::models {

namespace {
template <class E, std::size_t N>
std::optional<E> parse(std::string_view s, const std::array<E, N>& all) {
  // Exact, case-sensitive match: "registrar" fails on admin and returns at the second entry,
  // "Registrar" ends at nullopt. An enumerator missing from its ALL_ array could be written but
  // never parsed.
  for (E e : all)
    if (to_string(e) == s) return e;
  return std::nullopt;
}
}  // namespace

std::string_view to_string(Role r) {
  switch (r) {
    case Role::admin: return "admin";
    case Role::registrar: return "registrar";
    case Role::dept_head: return "dept_head";
    case Role::instructor: return "instructor";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "";
}
std::optional<Role> parse_role(std::string_view s) { return parse(s, ALL_ROLES); }

std::string_view to_string(OverrideStatus s) {
  switch (s) {
    case OverrideStatus::excused: return "excused";
    case OverrideStatus::left_early: return "left_early";
    case OverrideStatus::manual: return "manual";
  }
  return "";
}
std::optional<OverrideStatus> parse_override_status(std::string_view s) {
  return parse(s, ALL_OVERRIDE_STATUSES);
}

std::string_view to_string(RoomDeviceStatus s) {
  switch (s) {
    case RoomDeviceStatus::pending: return "pending";
    case RoomDeviceStatus::approved: return "approved";
    case RoomDeviceStatus::blocked: return "blocked";
  }
  return "";
}
std::optional<RoomDeviceStatus> parse_room_device_status(std::string_view s) {
  return parse(s, ALL_ROOM_DEVICE_STATUSES);
}

}  // namespace kiv::models
