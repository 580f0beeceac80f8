#pragma once
// Records of the installation itself: the college's identity, facts that travel inside the database file, and renames carried to rooms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.h"

namespace kiv::models {

struct Institution {
  static constexpr std::string_view table = "institution";
  static constexpr std::array<std::string_view, 9> columns{"id", "university_name", "college_name", "university_logo", "college_logo", "vendor_name", "synced_at", "created_at", "updated_at"};

  int64_t id = 1;
  std::string university_name;
  std::string college_name;
  std::string university_logo;
  std::string college_logo;
  std::string vendor_name;
  std::optional<core::Instant> synced_at;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static Institution from_row(const core::Row& r);
};

struct LocalState {
  static constexpr std::string_view table = "local_state";
  static constexpr std::array<std::string_view, 2> columns{"key", "value"};

  std::string key;
  std::string value;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static LocalState from_row(const core::Row& r);
};

struct NameChange {
  static constexpr std::string_view table = "name_changes";
  static constexpr std::array<std::string_view, 6> columns{"id", "kind", "old_name", "new_name", "created_at", "updated_at"};

  int64_t id = 0;
  std::string kind;
  std::string old_name;
  std::string new_name;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static NameChange from_row(const core::Row& r);
};

}  // namespace kiv::models
