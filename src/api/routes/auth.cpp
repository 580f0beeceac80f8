// The sign-in router: first setup, sign-in, the account's own view and its
// credential changes. Every path here stays open to a user who must still
// replace a temporary password.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/auth.h"
#include "api/schemas/parse.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "core/passwords.h"
#include "core/settings.h"
#include "core/throttle.h"
#include "core/tokens.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/accounts.h"
#include "services/audit.h"
#include "services/remote_login.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view MSG_SETUP_NOT_LOCAL = "إعدادُ الجهاز يجري من الجهاز نفسِه — افتح البرنامج عليه.";
constexpr std::string_view MSG_ALREADY_SET_UP = "هذا الجهاز مُعدٌّ سلفاً — سجّل الدخول بحسابك.";
constexpr std::string_view MSG_BAD_CREDENTIALS = "اسم المستخدم أو كلمة المرور غير صحيحة";
constexpr std::string_view MSG_WRONG_CURRENT_PASSWORD = "كلمة المرور الحالية غير صحيحة";
constexpr std::string_view MSG_SAME_PASSWORD = "اختر كلمة مرور مختلفة";
constexpr std::string_view MSG_RESERVED_LOGIN_NAME = "هذا الشكل محجوز لرموز المركز — اختر اسماً آخر.";
constexpr std::string_view MSG_LOGIN_NAME_TAKEN = "هذا الاسم مستعمل — اختر غيره.";
constexpr std::string_view SETUP_AUDIT_DETAIL = "أنشئ حساب المدير الأول";

// Being noreturn is what allows the switches below to end a refused case without a break: control
// cannot run on into the next case.
[[noreturn]] void refuse(int status, std::string_view detail) { throw http::ApiError(status, std::string(detail)); }

[[noreturn]] void too_many_attempts(int wait_seconds) {
  throw http::ApiError(429, "محاولات كثيرة — أعد المحاولة بعد " + std::to_string(wait_seconds) + " ثانية");
}

// The token version is a separate argument because a password change yields a new one, while the
// user at hand was loaded before it. Sign-in and setup pass the version of the row itself.
std::string issue_token(Ctx& c, const models::User& u, int64_t token_version) {
  const auto& s = c.app.settings();
  return core::create_access_token(s.secret_key, u.username, u.role, token_version, s.access_token_minutes,
                                   core::utcnow());
}

// Shared by setup and sign-in, so a first administrator receives the same answer as someone
// signing in and needs no second request.
ordered_json login_response(Ctx& c, const models::User& u) {
  ordered_json j;
  j["access_token"] = issue_token(c, u, u.token_version);
  j["token_type"] = "bearer";
  j["user"] = services::user_out(u);
  return j;
}

// Collects the facts credential_path chooses by: whether this is a room, whether a central address
// is configured, and whether this account's credentials are arbitrated.
services::CredentialSituation situation_of(Ctx& c, const models::User& u) {
  const auto& s = c.app.settings();
  return {.room = s.is_room(), .central_address_set = !s.central_url().empty(), .arbitrated = services::arbitrated(s, u)};
}

// Before any local write: the call to the central server may take seconds,
// and nothing may hold the write lock meanwhile.
services::CentralCredentials ask_central(Ctx& c, const models::User& u, std::string_view current_password,
                                         const std::optional<std::string>& new_password,
                                         const std::optional<std::string>& new_login_name) {
  try {
    return services::arbitrate_and_apply(c.app.db(), c.app.settings(), c.app.sync_client(), u, current_password,
                                         new_password, new_login_name);
  } catch (const services::CredentialError& e) {
    // The service's status and message are passed on unchanged as the HTTP error. Another kind of
    // exception is not caught here and leaves through the caller.
    throw http::ApiError(e.status(), e.what());
  }
}

// Before the body is read: a remote client never gets to create the first account.
void machine_itself_only(const http::Request& req) {
  if (!from_machine_itself(req)) refuse(403, MSG_SETUP_NOT_LOCAL);
}

http::Response needs_setup(Ctx& c) {
  // A remote client is told false even when the machine has no account, since it could not carry
  // out the setup anyway; the database is then not asked at all.
  const bool needs = from_machine_itself(c.req) && !services::any_user(c.db());
  return http::json(200, ordered_json{{"needs_setup", needs}});
}

http::Response setup(Ctx& c) {
  auto in = parse_body<SetupRequest>(c.req);
  // A set-up machine answers at once, without paying for a hash.
  if (services::any_user(c.db())) refuse(409, MSG_ALREADY_SET_UP);
  const std::string username = core::trim_ascii(in.username);
  std::string display_name = core::trim_ascii(in.display_name);
  // A display name that is blank after trimming falls back to the trimmed username.
  if (display_name.empty()) display_name = username;
  // Hashed before the write lock is taken, so nobody waits behind it.
  std::string hash = c.app.hasher().hash(in.password);

  // The emptiness check and the creation under one lock: of two setups racing,
  // the second sees the first's account and gets 409.
  c.db().begin_write();
  if (services::any_user(c.db())) refuse(409, MSG_ALREADY_SET_UP);
  services::NewUser first;
  first.username = username;
  first.password_hash = std::move(hash);
  first.display_name = display_name;
  first.role = "admin";
  // Creating the account counts as its first sign-in, because the answer below already carries a
  // token.
  first.last_login_at = core::utcnow();
  auto admin = services::create_user(c.db(), first);
  services::audit(c.db(), admin.username, "admin", "first_run_setup", SETUP_AUDIT_DETAIL);
  return http::json(201, login_response(c, admin));
}

// The steps are throttle, local password, the central server as a room's fallback, then
// bookkeeping and the token. Every refusal of credentials ends in the same 401 text, so the answer
// does not tell an unknown name from a wrong password or a deactivated account.
http::Response login(Ctx& c) {
  auto in = parse_body<LoginRequest>(c.req);
  const auto& settings = c.app.settings();
  auto& throttle = c.app.throttles().login_throttle;
  // Built from the name as typed, before any account is looked up, so unknown names are throttled
  // too. The check, the failure and the success below must all use this same key.
  const std::string key = "login:" + in.username;
  // Checked ahead of the hashing, so a request that has to wait costs no password hash and no call
  // to the central server.
  if (auto d = throttle.check(key); !d.allowed) too_many_attempts(d.wait_seconds);

  auto& hasher = c.app.hasher();
  auto account = services::find_for_login(c.db(), in.username);
  // An unknown name costs the same time as a wrong password.
  bool ok = account ? hasher.verify(in.password, account->password_hash) : hasher.verify_dummy(in.password);
  // Tested after the hash, so a deactivated account takes as long as a wrong password. In a room
  // it still goes on to the central check below.
  ok = ok && account->is_active;
  bool verified_centrally = false;
  // Reached in a room for an unknown name, a wrong password or an inactive account. If a local row
  // was found, its username is sent instead of what was typed, which may have been a chosen login
  // name; otherwise the typed name goes as it is.
  if (!ok && settings.is_room()) {
    auto remote = services::try_remote_login(c.db(), settings, c.app.sync_client(), hasher,
                                             account ? account->username : in.username, in.password);
    // An accepted remote account replaces the local one, so the login record, the audit entry and
    // the token below all come from it. With no answer or an inactive account, ok stays false.
    if (remote && remote->is_active) {
      account = std::move(remote);
      ok = verified_centrally = true;
    }
  }
  if (!ok) {
    // Recorded before refuse, which throws. The attempt counts once, even if both the local and
    // the central check turned it down.
    throttle.failed(key);
    refuse(401, MSG_BAD_CREDENTIALS);
  }
  throttle.succeeded(key);

  // A centrally verified account was just cached with a fresh hash.
  std::optional<std::string> rehash;
  // This is the moment the plain password is at hand and known to be right, so a hash that needs
  // renewing is renewed here. Otherwise rehash stays empty.
  if (!verified_centrally && core::needs_rehash(account->password_hash)) rehash = hasher.hash(in.password);
  services::record_login(c.db(), account->id, rehash);
  services::audit(c.db(), account->username, account->role, "login");
  return http::json(200, login_response(c, *account));
}

http::Response me(Ctx& c) { return http::json(200, services::user_out(current_user(c))); }

// Checks the current password, settles who decides about the change, and only then hashes and
// stores. The central call comes before the local update, so if it throws, nothing has been
// changed here.
http::Response change_password(Ctx& c) {
  auto in = parse_body<ChangePasswordRequest>(c.req);
  const models::User& user = current_user(c);
  auto& hasher = c.app.hasher();
  if (!hasher.verify(in.current_password, user.password_hash)) refuse(400, MSG_WRONG_CURRENT_PASSWORD);
  // Comparing the typed texts is enough, because the current one has just been verified against
  // the stored hash.
  if (in.new_password == in.current_password) refuse(400, MSG_SAME_PASSWORD);

  services::PasswordUpdate update;
  // A password change passes true for temporary_password_passes, while both login name paths below
  // pass false.
  switch (services::credential_path(situation_of(c, user), user, /*temporary_password_passes=*/true)) {
    case services::CredentialPath::central: {
      auto state = ask_central(c, user, in.current_password, in.new_password, std::nullopt);
      update.arbitrated = true;
      // The epoch the central server answered with is stored along with the new hash, in the same
      // update.
      update.central_pw_epoch = state.pw_epoch;
      break;
    }
    case services::CredentialPath::local_notice:
      update.notice = services::NOTICE_PASSWORD_LOCAL;
      break;
    case services::CredentialPath::refused:
      // No break is needed, since refuse throws.
      refuse(503, services::CENTRAL_ADDRESS_REFUSED);
    case services::CredentialPath::local:
      break;
  }
  // Left until after the switch, so a refused change pays for no hash, and done before
  // apply_password_change, so the slow work does not sit behind a database write.
  update.new_hash = hasher.hash(in.new_password);

  const int64_t token_version = services::apply_password_change(c.db(), user.id, update);
  // Done only when the central server has just decided the matter; on the local paths a recorded
  // request is left alone.
  if (update.arbitrated) services::forget_credential_request(c.db(), user.id);
  services::audit(c.db(), user.username, user.role, "change_password");
  // Signed with the version apply_password_change returned, not the one in user, which was read
  // before the change. The client must replace its token with this one.
  return http::json(200, ordered_json{{"access_token", issue_token(c, user, token_version)}});
}

// Two paths share the password check: typing one's own username clears the chosen name and returns
// early, and anything else is checked, settled and stored as the new name. For a user "kh12",
// entering "KH12" takes the clearing path.
http::Response change_login_name(Ctx& c) {
  auto in = parse_body<LoginNameRequest>(c.req);
  const models::User& user = current_user(c);
  if (!c.app.hasher().verify(in.current_password, user.password_hash)) refuse(400, MSG_WRONG_CURRENT_PASSWORD);
  const std::string wanted = core::trim_ascii(in.new_login_name);
  const auto situation = situation_of(c, user);

  // One's own code as the new name clears the chosen one.
  if (services::equals_ignoring_case(wanted, user.username)) {
    std::string notice;
    switch (services::credential_path(situation, user, /*temporary_password_passes=*/false)) {
      case services::CredentialPath::central:
        // The empty string asks for the name to be cleared, whereas nullopt in the password's
        // place means no change is asked for. Swapping the two would send a different request.
        ask_central(c, user, in.current_password, std::nullopt, std::string());
        services::forget_credential_request(c.db(), user.id);
        break;
      case services::CredentialPath::local_notice:
        notice = services::NOTICE_LOGIN_NAME_LOCAL;
        break;
      case services::CredentialPath::refused:
        refuse(503, services::CENTRAL_ADDRESS_REFUSED);
      case services::CredentialPath::local:
        break;
    }
    services::set_login_name(c.db(), user.id, "", notice);
    services::audit(c.db(), user.username, user.role, "login_name_clear", user.username);
    return http::json(200, ordered_json{{"login_name", ""}, {"username", user.username}});
  }

  // These local checks come before the central call, so a reserved name or one already taken here
  // is refused without waiting on the network.
  if (services::is_reserved_login_name(wanted)) refuse(409, MSG_RESERVED_LOGIN_NAME);
  if (services::login_name_taken(c.db(), wanted, user.id)) refuse(409, MSG_LOGIN_NAME_TAKEN);

  std::string name = wanted;
  std::string notice;
  bool arbitrated = false;
  switch (services::credential_path(situation, user, /*temporary_password_passes=*/false)) {
    case services::CredentialPath::central:
      // The name the central server answers with replaces the one typed; it is the one checked
      // again, stored, audited and returned below.
      name = ask_central(c, user, in.current_password, std::nullopt, wanted).login_name;
      arbitrated = true;
      break;
    case services::CredentialPath::local_notice:
      notice = services::NOTICE_LOGIN_NAME_LOCAL;
      break;
    case services::CredentialPath::refused:
      refuse(503, services::CENTRAL_ADDRESS_REFUSED);
    case services::CredentialPath::local:
      break;
  }

  // Checked again under the write lock: another account may have taken the
  // name since, in any letter case (the unique index only sees exact case).
  c.db().begin_write();
  // An empty name stands for no chosen name, which any number of accounts may share, so it is
  // exempt from the check.
  if (!name.empty() && services::login_name_taken(c.db(), name, user.id)) refuse(409, MSG_LOGIN_NAME_TAKEN);
  services::set_login_name(c.db(), user.id, name, notice);
  if (arbitrated) services::forget_credential_request(c.db(), user.id);
  services::audit(c.db(), user.username, user.role, "login_name_change", user.username + " → " + name);
  return http::json(200, ordered_json{{"login_name", name}, {"username", user.username}});
}

http::Response dismiss_notice(Ctx& c) {
  // Clears the notice that a local password or login name change may have left on the account. The
  // answer does not tell whether there was one.
  services::clear_cred_notice(c.db(), current_user(c).id);
  return http::json(200, ordered_json{{"ok", true}});
}

}  // namespace

// The first three routes carry no account guard, since they serve people who have not signed in
// yet; the others need a current user. Setup's own restriction hangs on before_body, so a remote
// client is turned away before its body is read.
void mount_auth(http::Router& r, App&) {
  auto g = r.group("/api/auth");
  g.get("/needs-setup", handler(needs_setup)).summary("هل يحتاج الجهاز إلى إعداد أوّل");
  g.post("/setup", handler(setup))
      .before_body(machine_itself_only)
      .writes()
      .body_schema(body_doc<SetupRequest>())
      .summary("إنشاء حساب المدير الأول");
  g.post("/login", handler(login)).writes().body_schema(body_doc<LoginRequest>()).summary("تسجيل الدخول");
  g.get("/me", current_user_guard, handler(me)).summary("حسابي");
  g.post("/change-password", current_user_guard, handler(change_password))
      .writes()
      .body_schema(body_doc<ChangePasswordRequest>())
      .summary("تغيير كلمة المرور");
  g.post("/login-name", current_user_guard, handler(change_login_name))
      .writes()
      .body_schema(body_doc<LoginNameRequest>())
      .summary("تغيير اسم الدخول");
  g.post("/notice/dismiss", current_user_guard, handler(dismiss_notice)).writes().summary("إخفاء التنبيه");
}

}  // namespace kiv::api
