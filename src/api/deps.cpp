/*
 * Decides who may call a route. The guards read the bearer token through resolve_user(), which
 * checks the account behind it once and keeps it in the Ctx; role guards then compare its role
 * with an allowed list. Handlers take the stored account from current_user(), and own_or_staff()
 * settles access that depends on whose session it is. Refusals are thrown as ApiError: 401 when
 * the sign-in does not hold, 403 when the account is known but not permitted.
 */
#include "api/deps.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "api/app.h"
#include "api/context.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/tokens.h"
#include "http/errors.h"
#include "models/session.h"
#include "services/accounts.h"

namespace kiv::api {

namespace {

[[noreturn]] void refuse(int status, std::string_view detail) { throw http::ApiError(status, std::string(detail)); }

std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "Bearer <token>", the scheme word in any letter case; empty when absent.
std::string_view bearer_token(const std::optional<std::string>& header) {
  // "Bearer   abc" gives "abc"; a lone "Bearer" has no blank after trimming and counts as absent.
  // The result is a view into header, so the caller must keep that string alive.
  if (!header) return {};
  std::string_view v = trim_blanks(*header);
  const auto space = v.find_first_of(" \t");
  if (space == std::string_view::npos) return {};
  if (!http::iequals(v.substr(0, space), "bearer")) return {};
  return trim_blanks(v.substr(space + 1));
}

// The four-iterator std::equal also compares lengths, so a longer path with the same start does
// not match.
bool segments_are(const http::Request& req, std::initializer_list<std::string_view> want) {
  return std::equal(req.segments.begin(), req.segments.end(), want.begin(), want.end());
}

// What a user who must replace a temporary password may still reach: the
// sign-in router as a whole, and reading the institution, their own profile and
// the health check. Judged on the decoded segments, so an escaped slash
// ("/api/auth%2F..") cannot pass for the sign-in router.
bool open_to_temporary_password(const http::Request& req) {
  // Three segments are required, so "/api/auth" itself does not pass here, while anything below it
  // does with any method.
  if (req.segments.size() >= 3 && req.segments[0] == "api" && req.segments[1] == "auth") return true;
  if (req.method != http::Method::GET) return false;
  return segments_are(req, {"api", "institution"}) || segments_are(req, {"api", "users", "me", "profile"}) ||
         segments_are(req, {"api", "health"});
}

// c.user is set only after every check has passed, so a refused request never leaves an account
// behind.
const models::User& resolve_user(Ctx& c) {
  if (c.user) return *c.user;
  const auto header = c.req.headers.get("Authorization");
  const auto token = bearer_token(header);
  if (token.empty()) refuse(401, MSG_SIGN_IN_REQUIRED);
  auto claims = core::decode_token(c.app.settings().secret_key, token, core::utcnow());
  if (!claims) refuse(401, MSG_SESSION_EXPIRED);
  auto account = services::find_user_by_username(c.db(), claims->sub);
  if (!account || !account->is_active) refuse(401, MSG_ACCOUNT_INACTIVE);
  // Changing the account's token_version invalidates the tokens that carry the earlier value.
  if (claims->tv != account->token_version) refuse(401, MSG_PASSWORD_CHANGED);
  if (account->must_change_password && !open_to_temporary_password(c.req)) refuse(403, MSG_TEMPORARY_PASSWORD);
  c.user = std::move(*account);
  return *c.user;
}

void require_role(Ctx& c, std::initializer_list<models::Role> allowed) {
  // A role text that parse_role does not recognise is refused whatever the list allows.
  const auto role = models::parse_role(resolve_user(c).role);
  if (!role || std::find(allowed.begin(), allowed.end(), *role) == allowed.end()) refuse(403, MSG_ROLE);
}

http::Guard guard(std::string name, std::function<void(Ctx&)> check) {
  return {std::move(name), [check = std::move(check)](http::Request& req) { check(ctx_of(req)); }};
}

using models::Role;

}  // namespace

// Defined with dynamic initialisation: mount functions read them at run time
// only, never from another file's static initialiser.
const http::Guard current_user_guard = guard("current_user", [](Ctx& c) { resolve_user(c); });

const http::Guard require_admin = guard("require_admin", [](Ctx& c) { require_role(c, {Role::admin}); });

const http::Guard require_registrar =
    guard("require_registrar", [](Ctx& c) { require_role(c, {Role::admin, Role::registrar}); });

const http::Guard require_staff =
    guard("require_staff", [](Ctx& c) { require_role(c, {Role::admin, Role::registrar, Role::dept_head}); });

const http::Guard require_central = guard("require_central", [](Ctx& c) {
  // Resolving first means a caller without a sign-in gets 401, not the 403 about the mode.
  resolve_user(c);
  if (c.app.settings().is_room()) refuse(403, MSG_CENTRAL_ONLY);
});

const http::Guard require_roster_owner = guard("require_roster_owner", [](Ctx& c) {
  require_role(c, {Role::admin, Role::registrar});
  const auto& s = c.app.settings();
  if (s.is_room() && room_is_paired(s.pairing())) refuse(403, MSG_ROSTER_OWNER);
});

const models::User& current_user(Ctx& c) {
  if (!c.user) throw std::logic_error("current_user: the route declares no signed-in guard");
  return *c.user;
}

void own_or_staff(core::UnitOfWork& uow, const models::ClassSession& session, const models::User& user) {
  own_or_staff(uow, session.instructor_id, user);
}

void own_or_staff(core::UnitOfWork& uow, std::optional<int64_t> session_instructor_id, const models::User& user) {
  const auto role = models::parse_role(user.role);
  // An unrecognised role is an empty optional, equal to none of these, and falls through to the id
  // check at the end.
  if (role == Role::admin || role == Role::registrar) return;
  if (role == Role::dept_head) {
    if (user.department.empty()) refuse(403, MSG_NO_DEPARTMENT);
    std::optional<models::User> owner;
    // A session without an instructor leaves owner empty and is refused. Two blank departments
    // never count as a match, since a blank one on either side is refused by itself.
    if (session_instructor_id) owner = services::find_user_by_id(uow, *session_instructor_id);
    if (!owner || owner->department.empty() || owner->department != user.department)
      refuse(403, MSG_OUTSIDE_DEPARTMENT);
    return;
  }
  // An instructor (or anything unknown): by account id only, never by the
  // display name, which the owner can edit.
  if (!session_instructor_id || *session_instructor_id != user.id) refuse(403, MSG_NOT_YOUR_SESSION);
}

bool from_machine_itself(const http::Request& req) {
  const std::string_view p = req.peer;
  return p == "::1" || p == "127.0.0.1" || p == "::ffff:127.0.0.1" || p == "localhost";
}

bool room_is_paired(const core::PairingValues& p) {
  // A key with a relay address but no relay token and no central address is not paired.
  return !p.sync_secret.empty() && (!p.central_url.empty() || (!p.relay_url.empty() && !p.relay_token.empty()));
}

}  // namespace kiv::api
