// The JSON endpoints a student's phone calls, none behind sign-in: the session
// lookup, ticket renewal, the check-in, the student's own record and the
// presence ping. A refused check-in tells a stranger nothing: not whether the
// number exists, nor which phone used it.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/public.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/throttle.h"
#include "core/tickets.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/attendance.h"
#include "services/live_session.h"
#include "services/sessions.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;
namespace tickets = core::tickets;
namespace live = services::live_session;

constexpr std::string_view MSG_NO_OPEN_SESSION = "لا توجد جلسة مفتوحة";
constexpr std::string_view MSG_UNKNOWN_SESSION = "جلسة غير معروفة";
constexpr std::string_view MSG_MISSING = "بيانات ناقصة";
constexpr std::string_view MSG_REFUSED = "تعذّر تسجيل حضورك من هذا الجهاز — راجع التدريسي.";
constexpr std::string_view MSG_CHECK_IN_FIRST = "سجّل حضورك أولاً من هذا الجهاز لترى سجلّك";
constexpr std::size_t kLoggedNumberMax = 32;

http::ApiError too_many(int wait) {
  return http::ApiError(429, "محاولات كثيرة من هذا الجهاز — أعد المحاولة بعد " + std::to_string(wait) + " ثانية");
}

// What a refused number may show in the log: 32 characters at most, nothing
// that could forge a line or hide in a terminal.
std::string loggable_number(std::string_view typed) {
  // Walks the text one UTF-8 character at a time, so the cut at 32 never splits a well-formed
  // character. Skipped characters are counted too, which bounds the loop: 40 control characters
  // give an empty result after 32 steps.
  std::string cut;
  std::size_t i = 0, count = 0;
  while (i < typed.size() && count < kLoggedNumberMax) {
    unsigned char c = static_cast<unsigned char>(typed[i]);
    // The lead byte gives the length: 0xD9 shifted right by 5 is 6, so 2 bytes; 0xE2 shifted by 4
    // is 0xE, so 3. A byte that cannot start a character is taken alone.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A character cut off at the end of the input takes just the bytes that are left.
    len = std::min(len, typed.size() - i);
    std::string_view ch = typed.substr(i, len);
    i += len;
    ++count;
    if (len == 1 && (c < 0x20 || c == 0x7f)) continue;
    // C1 controls and the bidirectional overrides and isolates.
    if (ch.size() == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0) continue;
    // Direction marks and the Unicode line and paragraph separators, which a viewer may show as a
    // new line.
    if (ch == "\u200e" || ch == "\u200f" || ch == "\u061c" || ch == "\u2028" || ch == "\u2029") continue;
    // Bytes E2 80 AA to E2 80 AE are U+202A to U+202E, the embeddings and overrides that reorder
    // the text around them.
    if (ch.size() == 3 && c == 0xE2 && static_cast<unsigned char>(ch[1]) == 0x80 &&
        static_cast<unsigned char>(ch[2]) >= 0xAA && static_cast<unsigned char>(ch[2]) <= 0xAE)
      continue;
    // Bytes E2 81 A6 to E2 81 A9 are U+2066 to U+2069, the isolates.
    if (ch.size() == 3 && c == 0xE2 && static_cast<unsigned char>(ch[1]) == 0x81 &&
        static_cast<unsigned char>(ch[2]) >= 0xA6 && static_cast<unsigned char>(ch[2]) <= 0xA9)
      continue;
    cut += ch;
  }
  return cut;
}

// Turns a join token into its active session or ends the request with 404. The caller picks the
// message, as the pages asking are in different situations.
models::ClassSession open_session(Ctx& c, std::string_view token, std::string_view missing_message) {
  auto s = live::active_by_join_token(c.db(), token);
  if (!s) throw http::ApiError(404, std::string(missing_message));
  return *s;
}

// Gives the device id held in the ticket, read against this one session. Handlers use this id and
// not one named by the client. A ticket that fails to read ends in 403.
std::string bound_device(Ctx& c, std::string_view ticket, std::string_view session_uid) {
  try {
    return tickets::read(c.app.settings().secret_key, ticket, session_uid);
  } catch (const tickets::TicketError& e) {
    throw http::ApiError(403, e.what());
  }
}

// A missing nonce is checked as an empty string, so it goes through the same judgement as a wrong
// one. The answer holds just what the phone displays, with no ids.
http::Response session_lookup(Ctx& c) {
  auto s = open_session(c, c.req.path_params.get("token").value_or(""), MSG_NO_OPEN_SESSION);
  try {
    services::verify_nonce(s, c.req.query.get("nonce").value_or(""), c.app.settings());
  } catch (const services::AttendanceError& e) {
    throw http::ApiError(403, e.message());
  }
  ordered_json j;
  j["subject_name"] = s.subject_name;
  j["stage_name"] = s.stage_name;
  j["session_date"] = s.session_date;
  return http::json(200, j);
}

// Needs no nonce and no token: the old ticket names both the session and the device. The new one
// keeps that device id, so renewing never turns a phone into another device. A session that is
// unknown or no longer active gives 404.
http::Response renew(Ctx& c) {
  auto in = parse_body<RenewIn>(c.req);
  const auto& settings = c.app.settings();
  tickets::TicketClaims claims;
  try {
    claims = tickets::read_claims(settings.secret_key, in.ticket);
  } catch (const tickets::TicketError& e) {
    throw http::ApiError(403, e.what());
  }
  auto s = services::session_by_uid(c.db(), claims.session_uid);
  if (!s || !s->is_active) throw http::ApiError(404, std::string(MSG_NO_OPEN_SESSION));
  ordered_json j;
  j["ticket"] = tickets::mint(settings.secret_key, s->uid, claims.device_id,
                              int64_t{settings.checkin_ticket_minutes} * 60);
  return http::json(200, j);
}

// Attempts are counted under two keys, both holding the join token, so one lecture's failures do
// not count in another. Device D in session T uses "checkin:T:dev:D" and its address
// "checkin-ip:T:address". Both are tested before check_in, so a held phone is turned away before
// that work starts.
http::Response checkin(Ctx& c) {
  auto in = parse_body<CheckinIn>(c.req);
  const auto& settings = c.app.settings();
  const std::string address = c.req.peer;
  std::string who = address;
  try {
    // This read just picks the throttle key and names no session; its success does not admit
    // anyone, since check_in gets the raw ticket.
    who = "dev:" + tickets::read(settings.secret_key, in.ticket);
  } catch (const tickets::TicketError&) {
    // An unreadable ticket is judged by check_in; here the address stands in.
  }
  auto& throttles = c.app.throttles();
  const std::string device_key = "checkin:" + in.token + ":" + who;
  const std::string address_key = "checkin-ip:" + in.token + ":" + address;
  if (auto d = throttles.public_throttle.check(device_key); !d.allowed) throw too_many(d.wait_seconds);
  if (auto d = throttles.public_ip_throttle.check(address_key); !d.allowed) throw too_many(d.wait_seconds);

  services::CheckinResult r;
  try {
    r = services::check_in(c.db(), settings, in.token, in.ticket, in.student_no, address);
  } catch (const services::AttendanceError& e) {
    // A refusal counts against both keys, so a caller that keeps changing tickets still adds up
    // under its address.
    throttles.public_throttle.failed(device_key);
    throttles.public_ip_throttle.failed(address_key);
    // These two codes concern the link and not the student, so their own text may be shown. Any
    // other refusal gets the one general message, and its real code goes to the log alone.
    if (e.code() == "nonce_expired" || e.code() == "nonce_required") throw http::ApiError(403, e.message());
    core::log("kiv.checkin")->info("رُفض تسجيل: {} · {} · {}", e.code().empty() ? std::string("?") : e.code(),
                                   loggable_number(in.student_no), address);
    throw http::ApiError(403, std::string(MSG_REFUSED));
  }
  // Success is reported for the device key alone. The address may be shared, so one good check-in
  // does not clear the failures counted there.
  throttles.public_throttle.succeeded(device_key);
  ordered_json j;
  j["student_no"] = r.student_no;
  j["full_name"] = r.full_name;
  j["already_recorded"] = r.already_recorded;
  return http::json(200, j);
}

// The number in the path is not enough: the ticket must read for this session, and its device id
// goes into the lookup with the number. Every empty result gives the same 403, whatever the cause.
http::Response self_summary(Ctx& c) {
  auto s = open_session(c, c.req.path_params.get("token").value_or(""), MSG_UNKNOWN_SESSION);
  const std::string device = bound_device(c, c.req.query.get("ticket").value_or(""), s.uid);
  auto m = live::self_summary(c.db(), s, c.req.path_params.get("student_no").value_or(""), device);
  if (!m) throw http::ApiError(403, std::string(MSG_CHECK_IN_FIRST));
  ordered_json j;
  j["student_no"] = m->student_no;
  j["full_name"] = m->full_name;
  j["sessions_total"] = m->sessions_total;
  j["present"] = m->present;
  j["excused"] = m->excused;
  j["absent"] = m->absent;
  j["group"] = m->group;
  j["partial"] = m->partial;
  // The key is sent even without a value, as null, so a client can tell an unknown percentage from
  // 0.
  j["absence_pct"] = m->absence_pct ? ordered_json(*m->absence_pct) : ordered_json(nullptr);
  return http::json(200, j);
}

http::Response ping(Ctx& c) {
  auto in = PingIn::from_json(json_body(c.req));
  // Tested before the database is asked. The student number is not tested here and goes to the
  // service as sent.
  if (in.token.empty() || in.ticket.empty()) throw http::ApiError(400, std::string(MSG_MISSING));
  auto s = open_session(c, in.token, MSG_NO_OPEN_SESSION);
  const std::string device = bound_device(c, in.ticket, s.uid);
  live::ping(c.db(), s, device, in.student_no);
  return http::json(200, ordered_json{{"ok", true}});
}

}  // namespace

// No route here has a guard, so each handler does its own checking. Renewing is a POST without
// writes() because it just computes a new ticket; check-in and ping are the two marked as writing.
void mount_public(http::Router& r, App&) {
  auto g = r.group("/api/public");
  g.get("/session/{token}", handler(session_lookup)).query("nonce").summary("بيانات المحاضرة للطالب");
  g.post("/renew", handler(renew)).body_schema(body_doc<RenewIn>()).summary("تجديد التذكرة");
  g.post("/checkin", handler(checkin)).writes().served_first().commit_off_worker().body_schema(body_doc<CheckinIn>()).summary("تسجيل الحضور");
  g.get("/summary/{token}/{student_no}", handler(self_summary)).query("ticket").summary("سجلّ الطالب في المادة");
  g.post("/ping", handler(ping)).writes().commit_off_worker().body_schema(PingIn::doc()).summary("نبضة الحضور");
}

}  // namespace kiv::api
