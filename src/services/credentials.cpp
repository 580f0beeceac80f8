/*
 * Checks passwords, reports account state and changes credentials inside a unit of work that the
 * caller owns. The two paths that take a password ask the throttle before any hashing and report
 * the outcome back to it under the username. Refusals leave as CredentialError through refuse(),
 * while a failed sign-in is an ordinary {"ok": false} answer. Nothing here calls commit, so the
 * update, the audit entry and the ledger row of one change stand or fall with the caller's
 * transaction.
 */
#include "services/credentials.h"

#include <set>

#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/passwords.h"
#include "core/throttle.h"
#include "services/accounts.h"
#include "services/audit.h"

namespace kiv::services {

namespace {

using nlohmann::json;

// All three columns must match: a uid recorded for another sender or another event type does not
// count as the same request.
constexpr const char* kLedgerHolds =
    "SELECT 1 FROM synced_events WHERE event_uid = ? AND event_type = ? AND origin_instance = ?";
constexpr const char* kInsertLedger =
    "INSERT INTO synced_events (event_uid, event_type, origin_instance, applied_at) VALUES (?, ?, ?, ?)";
constexpr const char* kSetLoginName = "UPDATE users SET login_name = ?, updated_at = ? WHERE id = ?";
// The password version moves with token_version: every other session of the
// account ends, and every room learns that its cached hash is out of date.
constexpr const char* kSetPassword =
    "UPDATE users SET password_hash = ?, must_change_password = 0, token_version = token_version + 1, "
    "updated_at = ? WHERE id = ?";

// Being noreturn, it can end a guard without a return statement, and the code after the guard may
// rely on the checked condition.
[[noreturn]] void refuse(int status, std::string_view message) { throw CredentialError(status, std::string(message)); }

std::string wait_text(int seconds) { return std::to_string(seconds); }

std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// Shared by the first answer and the repeated one, so a retry gets the same shape. It reports the
// row it is given, so after an update the row must be read again first.
json state_of(const models::User& u) {
  return {{"ok", true},
          {"username", u.username},
          {"login_name", u.login_name},
          {"pw_epoch", u.token_version},
          {"must_change_password", u.must_change_password}};
}

// An allow list: a role not named here is refused.
bool may_change_from_room(const models::User& u) { return u.role == "instructor" || u.role == "dept_head"; }

// The login name as it will be stored ("" clears it), or a refusal.
std::string login_name_to_store(core::UnitOfWork& uow, const models::User& u, std::string_view requested) {
  std::string name = core::trim_ascii(requested);
  // Asking for one's own username is stored as no login name, just like a blank request, and skips
  // both checks below.
  if (name.empty() || equals_ignoring_case(name, u.username)) return {};
  if (is_reserved_login_name(name)) refuse(409, MSG_RESERVED_SHAPE);
  if (login_name_taken(uow, name, u.id)) refuse(409, MSG_NAME_TAKEN_COLLEGE);
  return name;
}

}  // namespace

json verify_remote(core::UnitOfWork& uow, const CentralChecks& checks, std::string_view username_in,
                   std::string_view password, std::string_view sender) {
  const std::string username = core::trim_ascii(username_in);
  // Asked before the lookup and the hash, so a throttled name costs neither. The key is the
  // trimmed text, which makes unknown names count as well.
  if (auto d = checks.throttle.check(username); !d.allowed) {
    core::log("kiv.credentials")->warn("محاولات تحقّق كثيرة للحساب {} من جهاز {}", username, first_chars(sender, 12));
    refuse(429, "محاولات كثيرة على هذا الحساب — أعد المحاولة بعد " + wait_text(d.wait_seconds) + " ثانية");
  }
  auto account = find_user_by_username(uow, username);
  const bool matches =
      account ? checks.hasher.verify(password, account->password_hash) : checks.hasher.verify_dummy(password);
  // The order matters: account may be empty, and it is dereferenced only after a match, which
  // relies on verify_dummy answering false. An inactive account with the right password counts as
  // a failure and gets the same answer as a wrong one.
  if (!matches || !account->is_active) {
    checks.throttle.failed(username);
    return {{"ok", false}};
  }
  checks.throttle.succeeded(username);
  audit(uow, account->username, account->role, "login_remote", "جهاز " + first_chars(sender, 12));
  return {{"ok", true},
          {"user",
           {{"username", account->username},
            {"display_name", account->display_name},
            {"role", account->role},
            {"department", account->department},
            {"is_active", account->is_active},
            {"must_change_password", account->must_change_password},
            {"login_name", account->login_name},
            {"pw_epoch", account->token_version}}}};
}

json accounts_status(core::UnitOfWork& uow, const json& names) {
  if (!names.is_array()) refuse(400, MSG_NAMES_MISSING);
  // The set drops duplicates, so a name sent twice costs one lookup, and it puts the answer in
  // name order.
  std::set<std::string> wanted;
  std::size_t taken = 0;
  for (const auto& n : names) {
    // The limit counts entries read, before blanks and duplicates are dropped: of 600 entries the
    // last 100 are never looked at, even if some of the first 500 were blank.
    if (taken++ == MAX_STATUS_NAMES) break;
    // An element that is not a string is looked up by its JSON text, 42 as "42", instead of
    // failing the whole request. The trim below only tests for blankness; the name itself is kept
    // as sent.
    std::string name = n.is_string() ? n.get<std::string>() : n.dump();
    if (!core::trim_ascii(name).empty()) wanted.insert(std::move(name));
  }
  json accounts = json::array();
  for (const auto& name : wanted) {
    auto u = find_user_by_username(uow, name);
    if (!u) continue;
    accounts.push_back({{"username", u->username},
                        {"display_name", u->display_name},
                        {"role", u->role},
                        {"is_active", u->is_active},
                        {"login_name", u->login_name},
                        {"pw_epoch", u->token_version}});
  }
  return {{"accounts", std::move(accounts)}};
}

json arbitrate(core::UnitOfWork& uow, const CentralChecks& checks, bool central_mode, const CredentialRequest& rq) {
  if (!central_mode) refuse(409, MSG_ARBITRATION_CENTRAL_ONLY);
  if (!rq.request_uid.starts_with(REQUEST_PREFIX)) refuse(400, MSG_REQUEST_NOT_UNDERSTOOD);
  if (auto d = checks.throttle.check(rq.username); !d.allowed)
    refuse(429, "محاولات كثيرة — أعد المحاولة بعد " + wait_text(d.wait_seconds) + " ثانية");

  auto account = find_user_by_username(uow, rq.username);
  const bool matches = account ? checks.hasher.verify(rq.current_password, account->password_hash)
                               : checks.hasher.verify_dummy(rq.current_password);
  if (!matches) {
    // The room may have lost the answer of a change made here: its retry
    // carries the old password, so it is recognised by the change itself —
    // the same uid from the same room, recorded, and a new password that is
    // already the account's — never by the uid alone.
    const bool repeat = account && rq.new_password &&
                        uow.query_one(kLedgerHolds, rq.request_uid, CREDENTIALS_EVENT_TYPE, rq.sender) &&
                        checks.hasher.verify(*rq.new_password, account->password_hash);
    // The change already stands, so nothing is written: a second update would raise token_version
    // again and end the sessions opened since.
    if (repeat) {
      checks.throttle.succeeded(rq.username);
      return state_of(*account);
    }
    checks.throttle.failed(rq.username);
    refuse(400, MSG_CREDENTIALS_REFUSED);
  }
  // The password was right, so this is not counted as a failure, but the refusal does not clear
  // earlier failures either.
  if (!account->is_active || !may_change_from_room(*account)) refuse(400, MSG_CREDENTIALS_REFUSED);

  // Every check before the hash, and the hash before the first write: the
  // write lock is never held while Argon2 runs.
  std::optional<std::string> login_name;
  if (rq.new_login_name) login_name = login_name_to_store(uow, *account, *rq.new_login_name);
  std::optional<std::string> new_hash;
  if (rq.new_password) {
    // Plain texts can be compared because the current password has just been verified against the
    // stored hash.
    if (*rq.new_password == rq.current_password) refuse(400, MSG_SAME_PASSWORD_CENTRAL);
    new_hash = checks.hasher.hash(*rq.new_password);
  }

  uow.begin_write();
  const auto now = core::utcnow();
  if (login_name) {
    // Checked again under the lock: the name may have been taken meanwhile.
    if (!login_name->empty() && login_name_taken(uow, *login_name, account->id)) refuse(409, MSG_NAME_TAKEN_COLLEGE);
    uow.exec(kSetLoginName, *login_name, now, account->id);
  }
  if (new_hash) uow.exec(kSetPassword, *new_hash, now, account->id);
  // Read back after both updates, so the audit entry and the answer carry the new version: 4
  // becomes 5 with a new password and stays 4 when only the login name changes.
  auto after = find_user_by_id(uow, account->id);
  if (!after) throw std::logic_error("the arbitrated account cannot be read back");

  audit(uow, after->username, after->role, "credentials_changed_remote",
        "جهاز " + first_chars(rq.sender, 12) + " · نسخة " + std::to_string(after->token_version));
  // A uniqueness violation becomes a 409 and leaves as an exception, so the caller's rollback also
  // undoes the updates above. Other database errors pass through unchanged.
  try {
    uow.exec(kInsertLedger, rq.request_uid, CREDENTIALS_EVENT_TYPE, rq.sender, now);
  } catch (const core::DbError& e) {
    if (!e.is_unique()) throw;
    refuse(409, MSG_NAME_TAKEN_COLLEGE);
  }
  // Reached only when the writes above went through, so a refusal under the lock leaves the
  // failure count as it was.
  checks.throttle.succeeded(rq.username);
  return state_of(*after);
}

}  // namespace kiv::services
