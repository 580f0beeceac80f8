/*
 * Puts a room's account questions to the central server through SyncClient and turns the answers
 * into cached accounts, change counts or a CredentialError. Sign-in and refresh treat a failed
 * call as no answer and hand what they get to the accounts cache inside the caller's unit of work.
 * A credential change runs in a fixed order: a request uid is committed to local_state, the
 * request is sent, and the uid is dropped or kept depending on how the call ended. After a success
 * the uid is still stored, so the caller has to remove it together with writing the returned
 * state.
 */
#include "services/remote_login.h"

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/db.h"
#include "core/endpoint.h"
#include "core/logging.h"
#include "core/passwords.h"
#include "core/settings.h"
#include "services/accounts_cache.h"
#include "services/sync_client.h"

namespace kiv::services {

namespace {

using nlohmann::json;

constexpr const char* kAllUsernames = "SELECT username FROM users ORDER BY username";
constexpr const char* kPendingRequest = "SELECT value FROM local_state WHERE key = ?";
constexpr const char* kKeepRequest =
    "INSERT INTO local_state (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2";
constexpr const char* kForgetRequest = "DELETE FROM local_state WHERE key = ?";

// One key per account, so an account has at most one pending request: user 7 has its uid under
// "cred_request:7".
std::string request_key(int64_t user_id) { return "cred_request:" + std::to_string(user_id); }

std::string new_request_uid(const core::Settings& settings) {
  std::string uid = std::string(REQUEST_PREFIX) + settings.instance_id() + ":" + core::uuid4_hex();
  return uid.substr(0, 80);
}

// The uid of this account's unanswered request, or a new one, kept (committed
// on a unit of its own) before anything is sent.
std::string request_uid_for(core::Database& db, const core::Settings& settings, int64_t user_id) {
  auto uow = db.unit();
  if (auto row = uow.query_one(kPendingRequest, request_key(user_id))) return row->get<std::string>(0);
  std::string uid = new_request_uid(settings);
  uow.exec(kKeepRequest, request_key(user_id), uid);
  uow.commit();
  return uid;
}

// For the paths where the change failed: they have no local write to join, so the removal commits
// by itself before the error is thrown.
void forget_request(core::Database& db, int64_t user_id) {
  auto uow = db.unit();
  forget_credential_request(uow, user_id);
  uow.commit();
}

[[noreturn]] void refuse(int status, std::string_view message) { throw CredentialError(status, std::string(message)); }

std::string or_default(const std::string& text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// The central server's refusal as the room's caller answers it.
[[noreturn]] void refuse_as_room(const CentralHttpError& e) {
  // The three "no such route" statuses become 409, since the request itself was not at fault. A
  // status named in none of these lines, such as 500, ends as 503 with its number in the text.
  const int s = e.status();
  if (s == 404 || s == 405 || s == 501) refuse(409, MSG_CENTRAL_TOO_OLD);
  if (s == 403) refuse(403, or_default(e.server_text(), MSG_LAPTOP_NOT_APPROVED));
  if (s == 400 || s == 409 || s == 429) refuse(s, or_default(e.server_text(), MSG_REQUEST_REFUSED));
  refuse(503, "المركزُ ردّ " + std::to_string(s) + " — لم يُغيَّر شيء.");
}

}  // namespace

std::optional<models::User> try_remote_login(core::UnitOfWork& uow, const core::Settings& settings,
                                             SyncClient& client, core::PasswordHasher& hasher,
                                             std::string_view username, std::string_view password) {
  if (!settings.is_room()) return std::nullopt;
  auto log = core::log("kiv.accounts");
  // Checked before the call, because the request body carries the typed password.
  if (auto t = core::endpoint::transport_ok(settings.central_url()); !t.allowed) {
    log->info("دخول عبر المركز غير ممكن: {}", t.reason);
    return std::nullopt;
  }
  json answer;
  try {
    answer = client.post_json(VERIFY_PATH, json{{"username", username}, {"password", password}},
                              CREDENTIAL_CHECK_TIMEOUT);
  } catch (const std::exception& e) {
    log->warn("تعذّر التحقّق من الحساب {} عند المركز: {}", username, e.what());
    return std::nullopt;
  }
  if (!answer.is_object() || answer.value("ok", false) != true) return std::nullopt;
  const json profile = answer.contains("user") ? answer["user"] : json();
  // A missing is_active counts as active; a missing or malformed user object ends the sign-in.
  if (!profile.is_object() || profile.value("is_active", true) != true) return std::nullopt;
  // The hash is passed as a callable, so its cost is paid only if cache_account calls it. Nothing
  // is committed here.
  return cache_account(uow, profile, [&] { return hasher.hash(password); });
}

int refresh_cached(core::UnitOfWork& uow, SyncClient& client) {
  // Names of accounts created locally are sent too; picking out the central ones is left to
  // apply_account_states. With no users there is no call.
  json usernames = json::array();
  for (const auto& r : uow.query(kAllUsernames)) usernames.push_back(r.get<std::string>(0));
  if (usernames.empty()) return 0;
  json answer;
  try {
    answer = client.post_json(ACCOUNTS_STATUS_PATH, json{{"usernames", std::move(usernames)}},
                              CREDENTIAL_CHECK_TIMEOUT);
  } catch (const std::exception& e) {
    core::log("kiv.accounts")->debug("تحديث الحسابات المخزَّنة لم يصل المركز: {}", e.what());
    return 0;
  }
  if (!answer.is_object() || !answer.contains("accounts")) return 0;
  return apply_account_states(uow, answer["accounts"]);
}

bool arbitrated(const core::Settings& settings, const models::User& account) {
  return settings.is_room() && account.origin_central && core::endpoint::transport_ok(settings.central_url()).allowed;
}

CentralCredentials arbitrate_and_apply(core::Database& db, const core::Settings& settings, SyncClient& client,
                                       const models::User& account, std::string_view current_password,
                                       const std::optional<std::string>& new_password,
                                       const std::optional<std::string>& new_login_name) {
  const std::string uid = request_uid_for(db, settings, account.id);
  // Null and "" differ on the wire: an absent new_login_name goes out as null, an empty one as "",
  // which asks for the name to be cleared.
  json request = {{"request_uid", uid},
                  {"username", account.username},
                  {"current_password", current_password},
                  {"new_password", new_password ? json(*new_password) : json(nullptr)},
                  {"new_login_name", new_login_name ? json(*new_login_name) : json(nullptr)}};
  json answer;
  try {
    answer = client.post_json(CREDENTIALS_PATH, request, CREDENTIAL_CHANGE_TIMEOUT);
  } catch (const CentralHttpError& e) {
    // The central server answered: this request is over, a next one gets a new uid.
    forget_request(db, account.id);
    refuse_as_room(e);
  } catch (const CentralConfigError&) {
    // The uid stays stored on this path as well, so the next attempt reuses it.
    refuse(503, MSG_NO_DIRECT_PATH);
  } catch (const CentralUnreachable&) {
    // No answer that can be believed: the change may have been made, so the
    // retry keeps this uid.
    refuse(503, MSG_CENTRAL_UNREACHABLE);
  }
  // An answer without ok is still an answer, so the uid is dropped just as after an HTTP refusal.
  if (!answer.is_object() || answer.value("ok", false) != true) {
    forget_request(db, account.id);
    refuse(503, MSG_REQUEST_REFUSED);
  }
  CentralCredentials state;
  state.username = answer.value("username", account.username);
  const auto login = answer.find("login_name");
  // The type is tested by hand because json::value() falls back only on a missing key and throws
  // on a null. A null login_name thus becomes "", and a pw_epoch that is no integer becomes 0.
  state.login_name = (login != answer.end() && login->is_string()) ? login->get<std::string>() : std::string();
  const auto epoch = answer.find("pw_epoch");
  state.pw_epoch = (epoch != answer.end() && epoch->is_number_integer()) ? epoch->get<int64_t>() : 0;
  state.must_change_password = answer.value("must_change_password", false);
  return state;
}

// Leaves the commit to the caller, so that the uid disappears only if the local change is stored
// with it. Deleting an absent key does nothing.
void forget_credential_request(core::UnitOfWork& uow, int64_t user_id) {
  uow.exec(kForgetRequest, request_key(user_id));
}

}  // namespace kiv::services
