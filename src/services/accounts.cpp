/*
 * Reads and writes rows of the users table through the caller's unit of work, so each change here
 * belongs to the caller's transaction. Lookups share one generated SELECT and return nullopt when
 * no row matches. For a credential change, credential_path says which way is open, and
 * apply_password_change then stores a hash the caller has already computed, through one of two
 * statements depending on who decided the password. The remaining functions compare names or shape
 * an account as JSON.
 */
#include "services/accounts.h"

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/passwords.h"

namespace kiv::services {

namespace {

const std::string& select_users() {
  static const std::string sql = models::select_from<models::User>();
  return sql;
}

// The where text is joined into the SQL, so it must be a fixed clause with exactly one
// placeholder, which arg fills.
std::optional<models::User> one_user(core::UnitOfWork& uow, const std::string& where, std::string_view arg) {
  auto row = uow.query_one(select_users() + " " + where, arg);
  if (!row) return std::nullopt;
  return models::User::from_row(*row);
}

constexpr const char* kAnyUser = "SELECT 1 FROM users LIMIT 1";
// A new account starts active, with token version 0, no login name and no mark of central origin;
// caching a central account sets that mark in a later update.
constexpr const char* kInsertUser =
    "INSERT INTO users (username, login_name, cred_notice, password_hash, display_name, role, department, is_active, "
    "must_change_password, token_version, origin_central, cached_pw_epoch, password_local, last_login_at, "
    "created_at, updated_at) VALUES (?, '', '', ?, ?, ?, ?, 1, ?, 0, 0, 0, 0, ?, ?, ?)";
constexpr const char* kRecordLogin = "UPDATE users SET last_login_at = ?, updated_at = ? WHERE id = ?";
constexpr const char* kRecordLoginRehash =
    "UPDATE users SET last_login_at = ?, updated_at = ?, password_hash = ? WHERE id = ?";
// The central server's decision replaces all local state: its epoch is recorded, and the local
// mark and any pending notice are cleared.
constexpr const char* kPasswordArbitrated =
    "UPDATE users SET password_hash = ?, must_change_password = 0, cached_pw_epoch = ?, password_local = 0, "
    "cred_notice = '', token_version = token_version + 1, updated_at = ? WHERE id = ?";
// cached_pw_epoch stays as it was, because account caching compares against it: a local password
// set at epoch 4 survives a central profile at epoch 4 and gives way to one at epoch 5. An empty
// notice keeps the one already stored.
constexpr const char* kPasswordLocal =
    "UPDATE users SET password_hash = ?1, must_change_password = 0, password_local = 1, "
    "cred_notice = CASE WHEN ?2 = '' THEN cred_notice ELSE ?2 END, token_version = token_version + 1, "
    "updated_at = ?3 WHERE id = ?4";
constexpr const char* kTokenVersion = "SELECT token_version FROM users WHERE id = ?";
constexpr const char* kSetLoginName =
    "UPDATE users SET login_name = ?1, cred_notice = CASE WHEN ?2 = '' THEN cred_notice ELSE ?2 END, "
    "updated_at = ?3 WHERE id = ?4";
constexpr const char* kClearNotice = "UPDATE users SET cred_notice = '', updated_at = ? WHERE id = ?";
// Codes and login names are Latin, so SQLite's ASCII-only NOCASE is exact here.
constexpr const char* kNameTaken =
    "SELECT 1 FROM users WHERE id != ?2 AND (username = ?1 COLLATE NOCASE OR "
    "(login_name != '' AND login_name = ?1 COLLATE NOCASE)) LIMIT 1";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<models::User> find_user_by_id(core::UnitOfWork& uow, int64_t id) {
  auto row = uow.query_one(select_users() + " WHERE id = ?", id);
  if (!row) return std::nullopt;
  return models::User::from_row(*row);
}

std::optional<models::User> find_user_by_username(core::UnitOfWork& uow, std::string_view username) {
  return one_user(uow, "WHERE username = ?", username);
}

std::optional<models::User> find_user_by_login_name(core::UnitOfWork& uow, std::string_view name) {
  if (name.empty()) return std::nullopt;
  return one_user(uow, "WHERE login_name != '' AND login_name = ? COLLATE NOCASE ORDER BY id LIMIT 1", name);
}

std::optional<models::User> find_for_login(core::UnitOfWork& uow, std::string_view submitted) {
  // The exact code is tried first, so an account's code wins over another account's login name
  // spelled the same.
  if (auto u = find_user_by_username(uow, submitted)) return u;
  return find_user_by_login_name(uow, submitted);
}

bool any_user(core::UnitOfWork& uow) { return uow.query_one(kAnyUser).has_value(); }

models::User create_user(core::UnitOfWork& uow, const NewUser& u) {
  const auto now = core::utcnow();
  uow.exec(kInsertUser, u.username, u.password_hash, u.display_name, u.role, u.department, u.must_change_password,
           u.last_login_at, now, now);
  // Read back so the caller gets the row as stored, with its id and column values. last_insert_id
  // must be taken before any other insert in this unit.
  auto created = find_user_by_id(uow, uow.last_insert_id());
  if (!created) throw std::logic_error("the new account cannot be read back");
  return *created;
}

void seed_first_admin(core::UnitOfWork& uow, std::string_view password) {
  auto log = core::log("kiv.bootstrap");
  if (password.empty()) {
    log->info("لا مستخدمين — ستُعرض شاشة الإعداد عند أول فتح.");
    return;
  }
  // Hashed under the start-up unit's lock: nothing is served yet, so no
  // request can be kept waiting by it.
  NewUser admin;
  admin.username = FIRST_ADMIN_USERNAME;
  admin.password_hash = core::hash_password(password);
  admin.display_name = FIRST_ADMIN_DISPLAY_NAME;
  admin.role = "admin";
  admin.must_change_password = true;
  create_user(uow, admin);
  log->info("أُنشئ حساب المدير من KIV_ADMIN_PASSWORD.");
}

std::function<void(core::UnitOfWork&)> first_admin_seeder() {
  return [](core::UnitOfWork& uow) {
    const char* env = std::getenv("KIV_ADMIN_PASSWORD");
    // An unset variable is treated as an empty one, and trimming makes a value of spaces empty
    // too; in each case no account is created.
    seed_first_admin(uow, core::trim_ascii(env ? env : ""));
  };
}

void record_login(core::UnitOfWork& uow, int64_t user_id, const std::optional<std::string>& new_hash) {
  const auto now = core::utcnow();
  if (new_hash)
    uow.exec(kRecordLoginRehash, now, now, *new_hash, user_id);
  else
    uow.exec(kRecordLogin, now, now, user_id);
}

// The order of the tests matters: arbitration wins over everything, and a room without a central
// address gets the notice path even for a central account. Take a room with an address set but no
// arbitration, and a central account with a temporary password: a password change yields local,
// while a login-name change, which passes false, yields refused.
CredentialPath credential_path(const CredentialSituation& s, const models::User& u, bool temporary_password_passes) {
  if (s.arbitrated) return CredentialPath::central;
  if (s.room && !s.central_address_set) return CredentialPath::local_notice;
  if (s.room && u.origin_central && !(temporary_password_passes && u.must_change_password))
    return CredentialPath::refused;
  return CredentialPath::local;
}

// Both statements raise token_version in the UPDATE itself, so a version of 7 comes back as 8. The
// user id must exist, since the final read expects a row.
int64_t apply_password_change(core::UnitOfWork& uow, int64_t user_id, const PasswordUpdate& u) {
  const auto now = core::utcnow();
  if (u.arbitrated)
    uow.exec(kPasswordArbitrated, u.new_hash, u.central_pw_epoch, now, user_id);
  else
    uow.exec(kPasswordLocal, u.new_hash, u.notice, now, user_id);
  // Read back inside the same transaction: a concurrent change of the same
  // account waits for our commit, so this is the version the new token carries.
  return uow.scalar<int64_t>(kTokenVersion, user_id);
}

void set_login_name(core::UnitOfWork& uow, int64_t user_id, std::string_view login_name, std::string_view notice) {
  uow.exec(kSetLoginName, login_name, notice, core::utcnow(), user_id);
}

void clear_cred_notice(core::UnitOfWork& uow, int64_t user_id) {
  uow.exec(kClearNotice, core::utcnow(), user_id);
}

// For example, "t7" and "T042" are reserved, while "t", "t7a" and "teacher" are not.
bool is_reserved_login_name(std::string_view name) {
  if (name.size() < 2 || (name[0] != 't' && name[0] != 'T')) return false;
  for (char c : name.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool login_name_taken(core::UnitOfWork& uow, std::string_view name, int64_t except_user_id) {
  // The excluded id lets an account keep its own name or take its own code as login name without
  // counting as a clash.
  return uow.query_one(kNameTaken, name, except_user_id).has_value();
}

// Bytes outside A to Z are compared as they are, so non-Latin text matches only when identical.
// The length check also keeps b[i] within bounds.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

nlohmann::ordered_json user_out(const models::User& u) {
  // The ordered type keeps the keys in the order they are assigned here. Internal fields such as
  // token_version and password_local are left out along with the hash.
  nlohmann::ordered_json j;
  j["id"] = u.id;
  j["username"] = u.username;
  j["login_name"] = u.login_name;
  j["display_name"] = u.display_name;
  j["role"] = u.role;
  j["department"] = u.department;
  j["must_change_password"] = u.must_change_password;
  j["origin_central"] = u.origin_central;
  j["cred_notice"] = u.cred_notice;
  return j;
}

}  // namespace kiv::services
