// The instructor's side of a lecture: start and stop, the projected live view,
// the live roster with its exceptions, merged sections, the check-in window,
// freeing a device binding, presence, the summary, the review and deleting.
// Every endpoint past start/current/stop acts on one session and checks its
// ownership first.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/sessions.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/lan.h"
#include "core/runtime_config.h"
#include "core/settings.h"
#include "http/errors.h"
#include "http/router.h"
#include "models/timetable.h"
#include "services/assignments.h"
#include "services/attendance.h"
#include "services/audit.h"
#include "services/enrolment.h"
#include "services/live_session.h"
#include "services/review.h"
#include "services/sessions.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;
namespace live = services::live_session;

constexpr std::string_view MSG_UNKNOWN_SESSION = "جلسة غير معروفة";
// Shared by stop, when the user has no open lecture, and by checkin_window, when the session is
// unknown or already ended.
constexpr std::string_view MSG_NO_OPEN_SESSION = "لا توجد جلسة مفتوحة";
constexpr std::string_view MSG_STUDENT_NOT_FOUND = "الطالب غير موجود";
// Used by remove_attendance for an unknown session and an unknown student alike, so the answer
// does not tell which was missing.
constexpr std::string_view MSG_NOT_FOUND = "غير موجود";
constexpr std::string_view MSG_NO_CHECKIN = "لا يوجد تسجيل حضور";
constexpr std::string_view MSG_NUMBER_UNKNOWN = "رقم غير مسجَّل";
constexpr std::string_view MSG_OTHER_STAGE = "هذا الطالب ليس من مرحلة هذه الجلسة";
constexpr std::string_view MSG_END_FIRST = "أنهِ الجلسة قبل حذفها";
// Written to the audit log by merge_groups when the merged list ends up empty; it is not an error
// message.
constexpr std::string_view MSG_UNMERGED = "فُكّ الضمّ";
// Asks only whether an active assignment exists at all, so one row is enough.
constexpr std::string_view kAnyAssignment = "SELECT 1 FROM teaching_assignments WHERE is_active = 1 LIMIT 1";

// The shared answer of the handlers that change something and have nothing to report.
http::Response no_content() {
  http::Response r;
  r.status = 204;
  r.body = std::string();
  return r;
}

// Keeps the key in the answer with an explicit null when the moment is unset, so clients can rely
// on the field being there.
ordered_json iso_or_null(const std::optional<core::Instant>& t) {
  return t ? ordered_json(core::to_iso(*t)) : ordered_json(nullptr);
}

// Handlers call this after their change went through, so a refused change, which throws, leaves no
// entry. remove_session is the exception and logs before it deletes.
void audit(Ctx& c, std::string_view action, std::string_view detail) {
  const auto& u = current_user(c);
  services::audit(c.db(), u.username, u.role, action, detail);
}

// The address the request came in on, as phones would type it.
std::string request_base(Ctx& c) {
  auto host = c.req.headers.get("Host");
  if (!host || host->empty()) return "http://127.0.0.1:" + std::to_string(c.app.settings().port);
  return "http://" + *host;
}

// The one description of a lecture, answered by both start and current, so the screen reads the
// same fields after starting and while polling. The nonce in s goes into the links as it is, so
// any rotation must come before this call.
ordered_json session_view(Ctx& c, const models::ClassSession& s) {
  const auto& settings = c.app.settings();
  // An override set in the runtime configuration is passed in, so a changed address takes effect
  // at the next request.
  const std::string lan = core::preferred_lan_ip(c.app.runtime_config().get_lan_override());
  // An instructor working on the server itself may have opened the page through a loopback name
  // that phones cannot use, so the LAN address and port are supplied along with the request's
  // base. The links and the network warning below all start from this one result.
  const std::string base = services::join_base(request_base(c), lan, settings.port);
  // Computed once and used for the label, the width, the notice and the roster count, so those
  // four fields describe the same audience.
  auto aud = services::enrolment::audience(c.db(), s);
  ordered_json j;
  j["uid"] = s.uid;
  j["subject_name"] = s.subject_name;
  j["stage_name"] = s.stage_name;
  j["instructor_name"] = s.instructor_name;
  j["session_date"] = s.session_date;
  j["is_active"] = s.is_active;
  j["started_at"] = core::to_iso(s.started_at);
  j["ended_at"] = iso_or_null(s.ended_at);
  j["join_token"] = s.join_token;
  j["qr_nonce"] = s.qr_nonce;
  j["qr_rotate_seconds"] = settings.qr_rotate_seconds;
  j["study_group"] = s.study_group;
  j["group_label"] = aud.label;
  j["audience_wide"] = !aud.narrowed;
  j["group_warning"] = aud.notice;
  // The link and the typed code are both derived from the token and the nonce, so they change
  // together when the nonce rotates. The short link depends on the base alone and stays the same.
  j["join_url"] = services::join_link(base, s.join_token, s.qr_nonce);
  j["join_short_url"] = services::join_short_link(base);
  j["join_code"] = services::short_join_code(s.join_token, s.qr_nonce);
  j["checkin_open"] = live::checkin_open(s);
  j["checkin_closes_at"] = iso_or_null(s.checkin_closes_at);
  j["present_count"] = live::present_count(c.db(), s.id);
  j["roster_count"] = static_cast<int64_t>(aud.count());
  // A server listening on loopback only is as unreachable from the phones as
  // a laptop off the hall's network, and says so in the same place.
  j["network_warning"] = core::listens_on_loopback_only(settings.host) ? std::string(core::MSG_LOOPBACK_ONLY)
                                                                       : std::string(services::network_warning(base));
  return j;
}

std::string uid_param(Ctx& c) { return c.req.path_params.get("uid").value_or(""); }

// Throws 404 for an unknown uid, so callers always get a real session. It checks no ownership; use
// owned_session unless the route's own guard settles who may act.
models::ClassSession known_session(Ctx& c) {
  auto s = services::session_by_uid(c.db(), uid_param(c));
  if (!s) throw http::ApiError(404, std::string(MSG_UNKNOWN_SESSION));
  return *s;
}

// The session of the path, once its owner check passed.
models::ClassSession owned_session(Ctx& c) {
  // The lookup comes first, so an unknown uid is a 404 before any question of ownership.
  // own_or_staff returns nothing that is used here, so it stops the request by throwing.
  auto s = known_session(c);
  own_or_staff(c.db(), s, current_user(c));
  return s;
}

// AttendanceError is always answered with 400, whatever the reason; the message alone tells the
// cases apart.
template <class F>
decltype(auto) refusing(F&& fn) {
  try {
    return fn();
  } catch (const services::AttendanceError& e) {
    throw http::ApiError(400, e.message());
  }
}

// An instructor teaches only what the college assigned, once it assigns anything.
void check_assignment(Ctx& c, const models::User& user, const SessionStart& in) {
  // Only the "instructor" role is bound by assignments; any other role passes at once.
  if (user.role != "instructor") return;
  // With no active assignment in the whole table the rule is not in force and instructors may
  // start anything. The first active row, for whichever instructor, switches it on for all of
  // them.
  if (!c.db().query_one(kAnyAssignment)) return;
  // Subject and stage must match within one assignment, compared exactly. Someone assigned Physics
  // for stage A and Chemistry for stage B is still refused Physics for stage B.
  for (const auto& a : services::for_user(c.db(), user))
    if (a.stage_name == in.stage_name && a.subject_name == in.subject_name) return;
  throw http::ApiError(403, "لست مكلَّفاً بمادة «" + in.subject_name + "» لـ«" + in.stage_name +
                                "». راجع شعبة التسجيل إن كان التكليف ناقصاً.");
}

// The assignment is checked before the service is called, so a refused start opens no lecture and
// writes no audit entry.
http::Response start(Ctx& c) {
  auto in = parse_body<SessionStart>(c.req);
  const auto& user = current_user(c);
  check_assignment(c, user, in);
  // The default is the local date, not the UTC one: at 01:30 on a server three hours ahead of UTC,
  // the UTC date is still the day before.
  const std::string date = in.session_date ? *in.session_date : core::local_date_text(core::utcnow());
  auto s = refusing([&] {
    return services::start_session(c.db(), c.app.settings(), user, in.subject_name, in.stage_name, date,
                                   in.study_group);
  });
  audit(c, "session_start", in.subject_name + " | " + in.stage_name);
  return http::json(201, session_view(c, s));
}

// What the start screen tells the instructor before a lecture exists: how
// long check-in stays open after the first student checks in.
http::Response defaults(Ctx& c) {
  return http::json(200, nlohmann::ordered_json{{"checkin_window_minutes", c.app.settings().checkin_window_minutes}});
}

// Having no open lecture is a normal state for a screen that polls, so it is answered with 200 and
// null instead of an error.
http::Response current(Ctx& c) {
  auto s = services::active_session_for(c.db(), current_user(c));
  if (!s) return http::json(200, nlohmann::json(nullptr));
  // Must run before session_view, or the projected link and code would be built from the nonce
  // that was just due for replacement.
  services::rotate_nonce_if_due(c.db(), c.app.settings(), *s);
  return http::json(200, session_view(c, *s));
}

// Finds the lecture through the user instead of a uid, which is why there is no separate ownership
// check. With nothing open it answers 404, so a second stop does not log again.
http::Response stop(Ctx& c) {
  const auto& user = current_user(c);
  auto s = services::active_session_for(c.db(), user);
  if (!s) throw http::ApiError(404, std::string(MSG_NO_OPEN_SESSION));
  services::end_session(c.db(), c.app.settings(), *s, &user);
  audit(c, "session_stop", s->uid);
  return no_content();
}

// A student without a check-in still gets the checked_in_at key, with null as its value.
http::Response roster(Ctx& c) {
  auto s = owned_session(c);
  ordered_json out = ordered_json::array();
  for (const auto& r : live::roster(c.db(), s)) {
    ordered_json j;
    j["student_no"] = r.student_no;
    j["full_name"] = r.full_name;
    j["department"] = r.department;
    j["status"] = r.status;
    j["checked_in_at"] = iso_or_null(r.checked_in_at);
    j["note"] = r.note;
    out.push_back(std::move(j));
  }
  return http::json(200, out);
}

// The body is parsed first, then the session and its owner are checked, then the student is looked
// up, so someone without rights to the session learns nothing about which numbers exist.
http::Response set_override(Ctx& c) {
  auto in = parse_body<OverrideRequest>(c.req);
  auto s = owned_session(c);
  auto student = live::student_by_number(c.db(), in.student_no);
  if (!student) throw http::ApiError(404, std::string(MSG_STUDENT_NOT_FOUND));
  refusing([&] {
    services::set_override(c.db(), c.app.settings(), s, *student, in.status, in.note, current_user(c));
  });
  // The status is optional, and its place is kept when it is absent: number, empty field, uid. The
  // note is appended last and only when there is one, so the first three fields keep their
  // positions.
  std::string detail = in.student_no + " | " + in.status.value_or("") + " | " + s.uid;
  if (!in.note.empty()) detail += " | " + in.note;
  audit(c, "override_set", detail);
  return no_content();
}

// Does not use owned_session, because a missing session and a missing student share one 404 here.
// Ownership is checked once both were found.
http::Response remove_attendance(Ctx& c) {
  const std::string student_no = c.req.path_params.get("student_no").value_or("");
  auto s = services::session_by_uid(c.db(), uid_param(c));
  // The student is looked up only if the session exists; otherwise the result is empty and the
  // next line refuses.
  auto student = s ? live::student_by_number(c.db(), student_no) : std::nullopt;
  if (!s || !student) throw http::ApiError(404, std::string(MSG_NOT_FOUND));
  own_or_staff(c.db(), *s, current_user(c));
  // False means there was no check-in to delete. That becomes a 404 and, since it throws, no audit
  // entry is written.
  bool removed = refusing(
      [&] { return services::remove_attendance(c.db(), c.app.settings(), *s, *student, current_user(c)); });
  if (!removed) throw http::ApiError(404, std::string(MSG_NO_CHECKIN));
  audit(c, "attendance_delete", student_no + " | " + s->uid);
  return no_content();
}

http::Response merge_groups(Ctx& c) {
  auto in = parse_body<MergeIn>(c.req);
  auto s = owned_session(c);
  // Copied before the merge, so the audit text describes the session as it was loaded, whatever
  // the call does with s.
  const std::string subject = s.subject_name, date = s.session_date;
  auto r = refusing([&] { return live::merge_groups(c.db(), s, in.codes, current_user(c).username); });
  std::string joined;
  // The separator goes before each code but the first: A, B and C become "A + B + C", and a single
  // code stays as it is.
  for (std::size_t i = 0; i < r.merged.size(); ++i) joined += (i ? " + " : "") + r.merged[i];
  audit(c, "session_merge_groups", subject + " · " + date + " · " + (r.merged.empty() ? std::string(MSG_UNMERGED) : joined));
  ordered_json j;
  j["merged"] = r.merged;
  j["live"] = r.live;
  j["group_label"] = r.group_label;
  j["roster"] = r.roster;
  return http::json(200, j);
}

// The counts come from the summary service, while the two check-in fields are read from the loaded
// session.
http::Response attendance_summary(Ctx& c) {
  auto s = owned_session(c);
  auto m = live::summary(c.db(), s);
  ordered_json j;
  j["uid"] = s.uid;
  j["present"] = m.present;
  j["roster"] = m.roster;
  j["absent"] = m.absent;
  j["overrides"] = m.overrides;
  j["group_label"] = m.group_label;
  j["off_group"] = m.off_group;
  j["present_pct"] = m.present_pct;
  j["devices_minted"] = m.devices_minted;
  j["devices_expected"] = m.devices_expected;
  j["checkin_closes_at"] = iso_or_null(s.checkin_closes_at);
  j["checkin_open"] = live::checkin_open(s);
  return http::json(200, j);
}

http::Response review(Ctx& c) {
  auto s = owned_session(c);
  return http::json(200, services::review::to_json(services::review::compute(c.db(), s)));
}

// An ended session gets the same 404 as an unknown one, because its window can no longer be
// changed. Both are settled before ownership, which is why owned_session is not used.
http::Response checkin_window(Ctx& c) {
  auto in = parse_body<WindowIn>(c.req);
  auto s = services::session_by_uid(c.db(), uid_param(c));
  if (!s || !s->is_active) throw http::ApiError(404, std::string(MSG_NO_OPEN_SESSION));
  own_or_staff(c.db(), *s, current_user(c));
  // The service returns the text that describes the new window; it goes to the audit log only, and
  // the client gets 204.
  const std::string detail = live::set_checkin_window(c.db(), *s, in.minutes);
  audit(c, "checkin_window", s->uid + " · " + detail);
  return no_content();
}

http::Response rebind(Ctx& c) {
  auto in = parse_body<RebindIn>(c.req);
  auto s = owned_session(c);
  auto student = live::student_by_number(c.db(), in.student_no);
  if (!student) throw http::ApiError(404, std::string(MSG_NUMBER_UNKNOWN));
  // Refuses only when both stages are known and differ: a session of stage 3 refuses a student of
  // stage 4 but accepts one with no stage recorded.
  if (s.stage_id && student->stage_id && *s.stage_id != *student->stage_id)
    throw http::ApiError(403, std::string(MSG_OTHER_STAGE));
  // Zero is a valid count: a student with no binding still gives 204 and an audit entry that says
  // 0.
  const int64_t count = live::revoke_bindings(c.db(), student->id);
  audit(c, "device_rebind",
        student->student_no + " · " + student->full_name + " · فُكّ " + std::to_string(count) +
            " ارتباطاً من جلسة " + s.subject_name);
  return no_content();
}

// Reads by the numeric id, so the session has to be loaded and its owner checked before this
// point.
http::Response presence(Ctx& c) {
  auto s = owned_session(c);
  auto p = live::presence(c.db(), s.id);
  ordered_json j;
  j["online_devices"] = p.online_devices;
  j["online_identified"] = p.online_identified;
  j["seen_total"] = p.seen_total;
  return http::json(200, j);
}

// Uses known_session because the route is limited to the registrar; being the session's owner
// plays no part.
http::Response remove_session(Ctx& c) {
  auto s = known_session(c);
  if (s.is_active) throw http::ApiError(400, std::string(MSG_END_FIRST));
  // The count has to be taken and logged before the delete, since the check-ins go with the
  // session and could not be counted afterwards.
  const int64_t count = live::present_count(c.db(), s.id);
  audit(c, "session_delete",
        s.uid + " | " + s.subject_name + " — " + s.stage_name + " | " + s.session_date + " | حُذف معها " +
            std::to_string(count) + " تسجيل حضور");
  live::delete_session(c.db(), c.app.settings(), s);
  return no_content();
}

}  // namespace

// The group itself carries no guard. Most routes only ask for a signed-in user, so a new handler
// with a uid in its path must do its own ownership check, normally through owned_session.
void mount_sessions(http::Router& r, App&) {
  auto g = r.group("/api/sessions");
  g.post("/start", current_user_guard, handler(start))
      .writes()
      .body_schema(body_doc<SessionStart>())
      .summary("بدء محاضرة أو استئنافها");
  // Rotates the nonce when due: the projected screen polls it.
  g.get("/current", current_user_guard, handler(current)).writes().summary("المحاضرة الجارية");
  g.get("/defaults", current_user_guard, handler(defaults)).summary("مدّة التسجيل بعد أوّل حضور");
  g.post("/stop", current_user_guard, handler(stop)).writes().summary("إنهاء المحاضرة");
  g.get("/{uid}/roster", current_user_guard, handler(roster)).summary("كشف المحاضرة");
  g.post("/{uid}/override", current_user_guard, handler(set_override))
      .writes()
      .body_schema(body_doc<OverrideRequest>())
      .summary("استثناء لطالب");
  // Both placeholder names are read as text in the handler, "uid" through uid_param and
  // "student_no" directly, so renaming one here without the other breaks the lookup.
  g.del("/{uid}/attendance/{student_no}", current_user_guard, handler(remove_attendance))
      .writes()
      .summary("حذف تسجيل حضور");
  g.patch("/{uid}/groups", current_user_guard, handler(merge_groups))
      .writes()
      .body_schema(body_doc<MergeIn>())
      .summary("ضمّ شعب إلى المحاضرة");
  g.get("/{uid}/attendance-summary", current_user_guard, handler(attendance_summary)).summary("خلاصة الحضور");
  g.get("/{uid}/review", current_user_guard, handler(review)).summary("مراجعة المحاضرة");
  g.post("/{uid}/checkin-window", current_user_guard, handler(checkin_window))
      .writes()
      .body_schema(body_doc<WindowIn>())
      .summary("مدّة التسجيل");
  g.post("/{uid}/rebind", current_user_guard, handler(rebind))
      .writes()
      .body_schema(body_doc<RebindIn>())
      .summary("فكّ ارتباط جهاز طالب");
  g.get("/{uid}/presence", current_user_guard, handler(presence)).summary("الحاضرون الآن");
  // The one route here that needs the registrar, which stands in for the ownership check its
  // handler does not make.
  g.del("/{uid}", require_registrar, handler(remove_session)).writes().summary("حذف جلسة");
}

}  // namespace kiv::api
