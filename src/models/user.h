#pragma once
// Staff accounts of all four roles.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.h"

namespace kiv::models {

struct User {
  static constexpr std::string_view table = "users";
  static constexpr std::array<std::string_view, 17> columns{"id", "username", "login_name", "cred_notice", "password_hash", "display_name", "role", "department", "is_active", "must_change_password", "token_version", "origin_central", "cached_pw_epoch", "password_local", "last_login_at", "created_at", "updated_at"};

  int64_t id = 0;
  std::string username;
  std::string login_name;
  std::string cred_notice;
  std::string password_hash;
  std::string display_name;
  std::string role = "instructor";
  std::string department;
  bool is_active = true;
  bool must_change_password = false;
  int64_t token_version = 0;
  bool origin_central = false;
  int64_t cached_pw_epoch = 0;
  bool password_local = false;
  std::optional<core::Instant> last_login_at;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static User from_row(const core::Row& r);
};

}  // namespace kiv::models
