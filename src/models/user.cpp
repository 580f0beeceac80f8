/*
 * Fills a staff account from a database row by column name, password hash included. All seventeen
 * fields are overwritten, so defaults such as the role "instructor" and the active flag hold only
 * for accounts built in code.
 */
#include "models/user.h"

namespace kiv::models {

User User::from_row(const core::Row& r) {
  User m;
  m.id = r.get<int64_t>("id");
  m.username = r.get<std::string>("username");
  m.login_name = r.get<std::string>("login_name");
  m.cred_notice = r.get<std::string>("cred_notice");
  m.password_hash = r.get<std::string>("password_hash");
  m.display_name = r.get<std::string>("display_name");
  m.role = r.get<std::string>("role");
  m.department = r.get<std::string>("department");
  m.is_active = r.get<bool>("is_active");
  m.must_change_password = r.get<bool>("must_change_password");
  m.token_version = r.get<int64_t>("token_version");
  m.origin_central = r.get<bool>("origin_central");
  m.cached_pw_epoch = r.get<int64_t>("cached_pw_epoch");
  m.password_local = r.get<bool>("password_local");
  // The only field that can be empty; test it before use.
  m.last_login_at = r.get<std::optional<core::Instant>>("last_login_at");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

}  // namespace kiv::models
