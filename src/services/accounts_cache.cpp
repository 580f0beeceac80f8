#include "services/accounts_cache.h"

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "core/logging.h"
#include "services/accounts.h"
#include "services/users.h"

namespace kiv::services {

namespace {

using nlohmann::json;

constexpr const char* kCacheFields =
    "UPDATE users SET origin_central = 1, cached_pw_epoch = ?1, display_name = ?2, role = ?3, department = ?4, "
    "is_active = ?5, must_change_password = ?6, last_login_at = ?7, updated_at = ?7 WHERE id = ?8";
constexpr const char* kStoreHash =
    "UPDATE users SET password_hash = ?1, password_local = 0, updated_at = ?2 WHERE id = ?3";
constexpr const char* kTakeAliasFrom =
    "UPDATE users SET login_name = '', cred_notice = ?1, updated_at = ?2 "
    "WHERE id != ?3 AND login_name != '' AND login_name = ?4 COLLATE NOCASE";
constexpr const char* kSetAlias =
    "UPDATE users SET login_name = ?1, cred_notice = CASE WHEN ?2 = '' THEN cred_notice ELSE ?2 END, "
    "updated_at = ?3 WHERE id = ?4";
// The owner signs in again through the central server with the new password,
// which this room then caches; open sessions end.
constexpr const char* kNewCentralPassword =
    "UPDATE users SET password_hash = '', password_local = 0, cached_pw_epoch = ?1, "
    "token_version = token_version + 1, cred_notice = ?2, updated_at = ?3 WHERE id = ?4";
constexpr const char* kSetState =
    "UPDATE users SET is_active = ?1, role = ?2, display_name = ?3, updated_at = ?4 WHERE id = ?5";
constexpr const char* kReactivate = "UPDATE users SET is_active = 1, updated_at = ? WHERE id = ?";
constexpr const char* kDeactivate =
    "UPDATE users SET is_active = 0, token_version = token_version + 1, cred_notice = ?, updated_at = ? WHERE id = ?";

std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool flag_of(const json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

int64_t epoch_of(const json& obj) {
  auto it = obj.find("pw_epoch");
  return (it != obj.end() && it->is_number_integer()) ? it->get<int64_t>() : 0;
}

models::User reread(core::UnitOfWork& uow, int64_t id) {
  auto u = find_user_by_id(uow, id);
  if (!u) throw std::logic_error("a cached account cannot be read back");
  return *u;
}

// Takes over the login name the central server holds for the account;
// whether it changed. Nothing when the data has no "login_name" key at all:
// an older central server must not erase the chosen name at every sign-in.
bool take_login_name(core::UnitOfWork& uow, const models::User& account, const json& data) {
  auto it = data.find("login_name");
  if (it == data.end()) return false;
  const std::string chosen = it->is_string() ? it->get<std::string>() : std::string();
  if (chosen == account.login_name) return false;
  const auto now = core::utcnow();
  // The other holders lose the name before it is written here, so the
  // uniqueness of login names never fails the whole refresh.
  if (!chosen.empty()) uow.exec(kTakeAliasFrom, NOTICE_ALIAS_LOST, now, account.id, chosen);
  const std::string_view notice = chosen.empty() ? NOTICE_ALIAS_LOST : std::string_view();
  uow.exec(kSetAlias, chosen, notice, now, account.id);
  return true;
}

}  // namespace

std::optional<models::User> cache_account(core::UnitOfWork& uow, const json& profile,
                                          const std::function<std::string()>& hash_password) {
  auto log = core::log("kiv.accounts");
  if (!profile.is_object()) return std::nullopt;
  const std::string username = core::trim_ascii(text_of(profile, "username"));
  const std::string role = core::trim_ascii(text_of(profile, "role"));
  if (username.empty() || !is_known_role(role)) {
    log->warn("ملفّ حساب من المركز بلا اسم أو بدور غير معروف — لم يُخزَّن.");
    return std::nullopt;
  }
  auto local = find_user_by_username(uow, username);
  if (local && !local->origin_central) {
    log->warn("الحساب {} أُنشئ على هذا الجهاز — لا يحلّ محلّه حسابُ المركز.", username);
    return std::nullopt;
  }
  const int64_t epoch = epoch_of(profile);
  // A password changed here without a central path stays until the central
  // version moves past the one it was set against.
  const bool keep_local_hash = local && local->password_local && epoch <= local->cached_pw_epoch;
  std::optional<std::string> hash;
  if (!keep_local_hash) hash = hash_password();  // before the first write: no lock held while hashing

  const auto now = core::utcnow();
  int64_t id = 0;
  if (local) {
    id = local->id;
  } else {
    NewUser fresh;
    fresh.username = username;
    fresh.password_hash = *hash;
    fresh.role = role;
    id = create_user(uow, fresh).id;
  }
  if (hash) uow.exec(kStoreHash, *hash, now, id);
  uow.exec(kCacheFields, epoch, text_of(profile, "display_name"), role, text_of(profile, "department"),
           flag_of(profile, "is_active", true), flag_of(profile, "must_change_password", false), now, id);
  take_login_name(uow, reread(uow, id), profile);
  uow.flush();
  return reread(uow, id);
}

int apply_account_states(core::UnitOfWork& uow, const json& rows) {
  if (!rows.is_array()) return 0;
  int changes = 0;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto found = find_user_by_username(uow, text_of(row, "username"));
    if (!found || !found->origin_central) continue;
    const auto now = core::utcnow();
    const int64_t epoch = epoch_of(row);
    if (epoch > found->cached_pw_epoch) {
      uow.exec(kNewCentralPassword, epoch, NOTICE_PASSWORD_CHANGED_CENTRALLY, now, found->id);
      ++changes;
    }
    // A login name taken over counts as a change too: the worker commits only
    // when something changed, and the name would otherwise never be kept.
    if (take_login_name(uow, reread(uow, found->id), row)) ++changes;

    const models::User u = reread(uow, found->id);
    const bool active = flag_of(row, "is_active", true);
    const std::string incoming_role = text_of(row, "role");
    const std::string role = is_known_role(incoming_role) ? incoming_role : u.role;
    const std::string incoming_name = text_of(row, "display_name");
    const std::string display = incoming_name.empty() ? u.display_name : incoming_name;
    if (active != u.is_active || role != u.role || display != u.display_name) {
      uow.exec(kSetState, active, role, display, now, u.id);
      ++changes;
    }
  }
  if (changes) uow.flush();
  return changes;
}

int apply_status_parcel(core::UnitOfWork& uow, const json& rows) {
  if (!rows.is_array()) return 0;
  int changes = 0;
  for (const auto& row : rows) {
    if (!row.is_object() || !row.contains("is_active")) continue;
    const std::string username = text_of(row, "username");
    if (username.empty()) continue;
    auto u = find_user_by_username(uow, username);
    if (!u || !u->origin_central) continue;  // a parcel never creates an account
    const bool active = flag_of(row, "is_active", u->is_active);
    if (active == u->is_active) continue;
    const auto now = core::utcnow();
    if (active)
      uow.exec(kReactivate, now, u->id);
    else
      uow.exec(kDeactivate, NOTICE_DEACTIVATED, now, u->id);
    ++changes;
  }
  if (changes) uow.flush();
  return changes;
}

}  // namespace kiv::services
