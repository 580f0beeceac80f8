/*
 * Serves a lecture while it runs: finds it by join token, builds its roster and counts, merges
 * study groups, moves the check-in window, tracks phones by their pings and tells a student his
 * own standing. The enrolment audience decides who is expected, and check-ins and overrides are
 * laid over it. merge_groups and set_checkin_window write to the database and then reload the
 * caller's session object, so later steps see the stored state. Nothing here commits; every write
 * belongs to the caller's unit of work.
 */
#include "services/live_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/db.h"
#include "core/roomlimit.h"
#include "core/settings.h"
#include "models/record.h"
#include "services/attendance.h"
#include "services/enrolment.h"
#include "services/outbox.h"
#include "services/sessions.h"

namespace kiv::services::live_session {

namespace {

// If several active sessions share a token, the newest one wins.
constexpr std::string_view kActiveByToken = " WHERE join_token = ?1 AND is_active = 1 ORDER BY id DESC LIMIT 1";
constexpr std::string_view kStudentByNumber = " WHERE student_no = ?1 ORDER BY id LIMIT 1";
constexpr std::string_view kPresentCount = "SELECT COUNT(*) FROM attendance WHERE session_id = ?1";
constexpr std::string_view kCheckins = "SELECT student_id, checked_in_at FROM attendance WHERE session_id = ?1";
constexpr std::string_view kOverrides = "SELECT student_id, status, note FROM attendance_overrides WHERE session_id = ?1";
constexpr std::string_view kDeviceCount = "SELECT COUNT(*) FROM session_devices WHERE session_id = ?1";
constexpr std::string_view kStageActive = "SELECT COUNT(*) FROM students WHERE stage_id = ?1 AND is_active = 1";
constexpr std::string_view kSetMerges = "UPDATE class_sessions SET merged_groups = ?1, updated_at = ?2 WHERE id = ?3";
// One instant serves as closing time and updated_at. Both nonces are emptied, which
// set_checkin_window later reads as the sign that a reopened session needs a new one.
constexpr std::string_view kCloseWindow =
    "UPDATE class_sessions SET checkin_closes_at = ?1, qr_nonce = '', qr_prev_nonce = '', updated_at = ?1 "
    "WHERE id = ?2";
constexpr std::string_view kExtendWindow =
    "UPDATE class_sessions SET checkin_closes_at = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kFreshNonce =
    "UPDATE class_sessions SET qr_nonce = ?1, qr_rotated_at = ?2, updated_at = ?2 WHERE id = ?3";
// The NULL test keeps the original time on bindings that were revoked earlier.
constexpr std::string_view kRevokeBindings =
    "UPDATE device_bindings SET revoked_at = ?1 WHERE student_id = ?2 AND revoked_at IS NULL";
constexpr std::string_view kDeleteSession = "DELETE FROM class_sessions WHERE id = ?1";
// COUNT(DISTINCT) skips NULL: five recent rows with students 7, 7, 9, NULL and NULL give 5 devices
// and 2 identified students.
constexpr std::string_view kPresenceCounts =
    "SELECT COUNT(*), COUNT(DISTINCT student_id) FROM student_presence WHERE session_id = ?1 AND last_seen >= ?2";
constexpr std::string_view kPresenceTotal = "SELECT COUNT(*) FROM student_presence WHERE session_id = ?1";
constexpr std::string_view kPresenceRow =
    "SELECT id FROM student_presence WHERE session_id = ?1 AND fingerprint = ?2 ORDER BY id LIMIT 1";
// A device starts without a student; kPresenceStudent fills that in once a check-in from the same
// device is found.
constexpr std::string_view kPresenceInsert =
    "INSERT INTO student_presence (session_id, student_id, fingerprint, last_seen) VALUES (?1, NULL, ?2, ?3)";
constexpr std::string_view kPresenceSeen = "UPDATE student_presence SET last_seen = ?1 WHERE id = ?2";
constexpr std::string_view kPresenceStudent = "UPDATE student_presence SET student_id = ?1 WHERE id = ?2";
constexpr std::string_view kCheckinByDevice =
    "SELECT 1 FROM attendance WHERE session_id = ?1 AND student_id = ?2 AND device_fingerprint = ?3";
// An empty stage name lifts the stage filter. The two student queries below repeat the same
// subject and stage conditions, so the session ids they return belong to these lectures.
constexpr std::string_view kSubjectLectures =
    "SELECT id, uid, stage_name, session_date, study_group, group_declared, merged_groups FROM class_sessions "
    "WHERE subject_name = ?1 AND (?2 = '' OR stage_name = ?2) ORDER BY id";
constexpr std::string_view kStudentCheckins =
    "SELECT a.session_id FROM attendance a JOIN class_sessions s ON s.id = a.session_id "
    "WHERE a.student_id = ?1 AND s.subject_name = ?2 AND (?3 = '' OR s.stage_name = ?3)";
constexpr std::string_view kStudentOverrides =
    "SELECT o.session_id, o.status FROM attendance_overrides o JOIN class_sessions s ON s.id = o.session_id "
    "WHERE o.student_id = ?1 AND s.subject_name = ?2 AND (?3 = '' OR s.stage_name = ?3)";

// Text made only of whitespace becomes empty, which merge_groups relies on to drop blank codes.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The first `n` code points of UTF-8 text.
std::string cut_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xD8 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte counts as one, so the loop always advances, and the min below stops a
    // truncated last character from running past the end.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Goes through the formatter's text and back, so the number agrees with the percentage that
// formatter prints.
double round_one_decimal(double v) { return std::strtod(core::format_percent(v).c_str(), nullptr); }

// If the row is gone, the caller's object keeps its old values.
void refresh(core::UnitOfWork& uow, models::ClassSession& session) {
  if (auto fresh = session_by_id(uow, session.id)) session = std::move(*fresh);
}

}  // namespace

std::optional<models::ClassSession> active_by_join_token(core::UnitOfWork& uow, std::string_view join_token) {
  static const std::string sql = models::select_from<models::ClassSession>() + std::string(kActiveByToken);
  // An empty token would otherwise match an active session stored with an empty token.
  if (join_token.empty()) return std::nullopt;
  auto row = uow.query_one(sql, join_token);
  if (!row) return std::nullopt;
  return models::ClassSession::from_row(*row);
}

// Inactive students are found too, as the query has no is_active condition; of duplicates, the
// lowest id is taken.
std::optional<models::Student> student_by_number(core::UnitOfWork& uow, std::string_view student_no) {
  static const std::string sql = models::select_from<models::Student>() + std::string(kStudentByNumber);
  if (student_no.empty()) return std::nullopt;
  auto row = uow.query_one(sql, student_no);
  if (!row) return std::nullopt;
  return models::Student::from_row(*row);
}

// Counts every check-in of the session, including students outside the audience, so it can exceed
// the present figure in summary().
int64_t present_count(core::UnitOfWork& uow, int64_t session_id) {
  return uow.scalar<int64_t>(kPresentCount, session_id);
}

// No closing time means open without end. At the closing instant itself the window is already
// shut, and is_active is not looked at here.
bool checkin_open(const models::ClassSession& session) {
  return !session.checkin_closes_at || *session.checkin_closes_at > core::utcnow();
}

// One row for each student in the audience, in the audience's order; a check-in or override of
// someone outside it does not show. Both tables are loaded into maps first, so the loop runs no
// query per student.
std::vector<RosterRow> roster(core::UnitOfWork& uow, const models::ClassSession& session) {
  std::map<int64_t, core::Instant> checked;
  for (const auto& r : uow.query(kCheckins, session.id))
    checked.emplace(r.get<int64_t>(0), r.get<core::Instant>(1));
  std::map<int64_t, std::pair<std::string, std::string>> overrides;
  for (const auto& r : uow.query(kOverrides, session.id))
    overrides.emplace(r.get<int64_t>(0), std::make_pair(r.get<std::string>(1), r.get<std::string>(2)));

  auto windows = enrolment::windows_map(uow, session.stage_name);
  auto aud = enrolment::audience(uow, session, &windows);
  std::vector<RosterRow> out;
  for (const auto& s : aud.rows()) {
    RosterRow row;
    row.student_no = s.student_no;
    row.full_name = s.full_name;
    row.department = s.department;
    auto c = checked.find(s.id);
    if (c != checked.end()) row.checked_in_at = c->second;
    auto o = overrides.find(s.id);
    std::string status = o != overrides.end() ? o->second.first : std::string();
    if (o != overrides.end()) row.note = o->second.second;
    // An override outranks the check-in: an excused student who also checked in reads as excused,
    // though checked_in_at stays filled. An override with any other status falls through to the
    // check-in test but still supplies its note.
    if (status == "excused")
      row.status = STATUS_EXCUSED;
    else if (status == "left_early")
      row.status = STATUS_LEFT_EARLY;
    else if (status == "manual")
      row.status = STATUS_MANUAL;
    else if (row.checked_in_at)
      row.status = STATUS_PRESENT;
    else
      row.status = STATUS_ABSENT;
    out.push_back(std::move(row));
  }
  return out;
}

// Counts are taken within the audience only. With 40 expected, 30 checked in and 5 overrides, 2 of
// them on students who also checked in, 33 are covered, 7 absent and 75.0 percent present.
Summary summary(core::UnitOfWork& uow, const models::ClassSession& session) {
  auto lecture = enrolment::Lecture::of(session);
  auto windows = enrolment::windows_map(uow, session.stage_name);
  auto aud = enrolment::audience(uow, lecture, &windows);
  const std::set<int64_t> a = aud.ids();
  std::set<int64_t> p, o;
  for (const auto& r : uow.query(kCheckins, session.id)) p.insert(r.get<int64_t>(0));
  for (const auto& r : uow.query(kOverrides, session.id)) o.insert(r.get<int64_t>(0));

  Summary s;
  s.roster = static_cast<int64_t>(aud.count());
  // A set of the students with a check-in, an override or both. Subtracting present and overrides
  // separately would take a student with both off the absent count twice.
  std::set<int64_t> covered;
  for (int64_t id : a) {
    if (p.count(id)) ++s.present;
    if (o.count(id)) ++s.overrides;
    if (p.count(id) || o.count(id)) covered.insert(id);
  }
  s.absent = std::max<int64_t>(0, s.roster - static_cast<int64_t>(covered.size()));
  s.group_label = aud.label;
  s.off_group = static_cast<int64_t>(enrolment::off_group_ids(uow, lecture, aud).size());
  // An empty roster gives 0.0 instead of a division by zero.
  s.present_pct = s.roster == 0 ? 0.0 : round_one_decimal(static_cast<double>(s.present) * 100.0 / s.roster);
  s.devices_minted = uow.scalar<int64_t>(kDeviceCount, session.id);
  // The expected device count rests on the active students of the linked stage; without a link, or
  // when that stage has none, the roster size stands in.
  int64_t linked = session.stage_id ? uow.scalar<int64_t>(kStageActive, *session.stage_id) : 0;
  s.devices_expected = core::roomlimit::expected_mints(linked > 0 ? linked : s.roster);
  return s;
}

// The given codes replace the earlier merges entirely, so an empty list clears them. A session
// without a study group is refused, and one unknown code refuses the whole request before anything
// is written.
MergeResult merge_groups(core::UnitOfWork& uow, models::ClassSession& session, const std::vector<std::string>& codes,
                         std::string_view by) {
  if (session.study_group.empty()) throw AttendanceError(MSG_SHARED_LECTURE);
  std::set<std::string> known;
  for (const auto& sec : enrolment::sections_of(uow, session.stage_name)) known.insert(sec.code);

  std::vector<std::string> kept, unknown;
  for (const auto& sent : codes) {
    // For a session of group A where B is a known section, the codes " B ", "A", "B" and "" leave
    // just B: trimmed, own group skipped, repeat dropped, blank skipped.
    std::string code = cut_code_points(trim(sent), enrolment::CODE_MAX);
    if (code.empty() || code == session.study_group) continue;
    // Both lists go through the same duplicate test, so the refusal names each unknown code once,
    // in the order sent.
    auto& into = known.count(code) ? kept : unknown;
    if (std::find(into.begin(), into.end(), code) == into.end()) into.push_back(code);
  }
  if (!unknown.empty()) {
    std::string msg(MSG_UNKNOWN_GROUPS);
    for (std::size_t i = 0; i < unknown.size(); ++i) msg += (i ? " · " : "") + unknown[i];
    throw AttendanceError(msg);
  }

  const auto now = core::utcnow();
  const bool live = session.is_active;
  // Stays empty when no code is kept, so a cleared merge is stored as empty text and not as an
  // empty JSON array.
  std::string text;
  if (!kept.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& code : kept)
      list.push_back({{"code", code}, {"live", live}, {"at", core::to_iso(now)}, {"by", std::string(by)}});
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw.
    text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  uow.exec(kSetMerges, text, now, session.id);
  refresh(uow, session);

  // Computed after the refresh, so the label and roster size returned already include the merged
  // groups.
  auto aud = enrolment::audience(uow, session);
  MergeResult out;
  out.merged = kept;
  out.live = live;
  out.group_label = aud.label;
  out.roster = static_cast<int64_t>(aud.count());
  return out;
}

// Zero or negative minutes close the window at once. Otherwise time is added to what remains: at
// 10:15, ten minutes move a 10:20 closing to 10:30, while a window that closed at 10:05 reopens
// until 10:25. A session with no closing time gets one counted from now.
std::string set_checkin_window(core::UnitOfWork& uow, models::ClassSession& session, int minutes) {
  const auto now = core::utcnow();
  if (minutes <= 0) {
    uow.exec(kCloseWindow, now, session.id);
    refresh(uow, session);
    return std::string(DETAIL_CLOSED);
  }
  core::Instant from = session.checkin_closes_at && *session.checkin_closes_at > now ? *session.checkin_closes_at : now;
  uow.exec(kExtendWindow, from + std::chrono::minutes(minutes), now, session.id);
  // Closing emptied the nonce, so a reopened session needs a fresh one. An existing nonce is kept,
  // so extending an open window does not replace the code in use.
  if (session.qr_nonce.empty()) uow.exec(kFreshNonce, new_qr_nonce(), now, session.id);
  refresh(uow, session);
  return "فُتح التسجيل " + std::to_string(minutes) + " دقيقة";
}

int64_t revoke_bindings(core::UnitOfWork& uow, int64_t student_id) {
  return uow.exec(kRevokeBindings, core::utcnow(), student_id);
}

int64_t delete_session(core::UnitOfWork& uow, const core::Settings& settings, const models::ClassSession& session) {
  // Counted before the delete, whose cascades take the check-ins with them.
  const int64_t count = present_count(uow, session.id);
  // Queued in the same unit of work as the delete, so the event and the removal are committed or
  // rolled back together.
  emit(uow, settings, EventType::SESSION_DELETED, session_deleted_payload(session.uid));
  // Check-ins, exceptions, device rows and presence rows go by their cascades.
  uow.exec(kDeleteSession, session.id);
  return count;
}

// A device is online if its last ping lies within PRESENCE_ONLINE_SECONDS, the boundary included;
// seen_total counts every device recorded for the session, however long silent.
PresenceCounts presence(core::UnitOfWork& uow, int64_t session_id) {
  PresenceCounts out;
  auto since = core::utcnow() - std::chrono::seconds(PRESENCE_ONLINE_SECONDS);
  if (auto r = uow.query_one(kPresenceCounts, session_id, since)) {
    out.online_devices = r->get<int64_t>(0);
    out.online_identified = r->get<int64_t>(1);
  }
  out.seen_total = uow.scalar<int64_t>(kPresenceTotal, session_id);
  return out;
}

// Keeps one presence row per device and session. A student number alone does not identify the
// device: it is linked only when that student's check-in came from this same device. A later ping
// without a number leaves an earlier link in place, since kPresenceSeen touches only the time.
void ping(core::UnitOfWork& uow, const models::ClassSession& session, std::string_view device_id,
          std::string_view student_no) {
  const auto now = core::utcnow();
  // Whose check-in this device made is read before the first write: the
  // hall's pings queue for the write lock behind its check-ins, and a
  // check-in is committed before its phone is answered, so the read misses
  // nothing the phone has been told.
  std::optional<int64_t> checked_in;
  if (!student_no.empty()) {
    if (auto student = student_by_number(uow, student_no);
        student && uow.query_one(kCheckinByDevice, session.id, student->id, device_id))
      checked_in = student->id;
  }
  std::optional<int64_t> row_id;
  if (auto r = uow.query_one(kPresenceRow, session.id, device_id)) row_id = r->get<int64_t>(0);
  if (!row_id) {
    // Limits new rows only. Once the stored devices reach the roster size plus PRESENCE_SLACK, an
    // unknown device is dropped without an error, while devices already recorded keep being
    // refreshed.
    const int64_t seen = uow.scalar<int64_t>(kPresenceTotal, session.id);
    if (seen >= core::roomlimit::roster_size(uow, session.stage_id) + PRESENCE_SLACK) return;
    uow.exec(kPresenceInsert, session.id, device_id, now);
    row_id = uow.last_insert_id();
  } else {
    uow.exec(kPresenceSeen, now, *row_id);
  }
  // Placed after both branches, when row_id is set whether the row was found or just inserted.
  if (checked_in) uow.exec(kPresenceStudent, *checked_in, *row_id);
}

// Answers only if the student's check-in to this session came from this device. An unknown number
// and a check-in from another device give the same nullopt.
std::optional<SelfSummary> self_summary(core::UnitOfWork& uow, const models::ClassSession& session,
                                        std::string_view student_no, std::string_view device_id) {
  auto student = student_by_number(uow, student_no);
  if (!student) return std::nullopt;
  if (!uow.query_one(kCheckinByDevice, session.id, student->id, device_id)) return std::nullopt;

  // Every lecture of the subject in this stage is loaded, not just the current one, because the
  // totals cover the whole course so far.
  std::vector<enrolment::Lecture> lectures;
  for (const auto& r : uow.query(kSubjectLectures, session.subject_name, session.stage_name))
    lectures.push_back(enrolment::Lecture::from_row(r));
  std::set<int64_t> attended, excused;
  for (const auto& r : uow.query(kStudentCheckins, student->id, session.subject_name, session.stage_name))
    attended.insert(r.get<int64_t>(0));
  // A student marked left_early or manual counts as attending even without a check-in. An excused
  // lecture with a check-in lands in both sets, and tally receives both to settle it.
  for (const auto& r : uow.query(kStudentOverrides, student->id, session.subject_name, session.stage_name)) {
    const auto status = r.get<std::string>(1);
    if (status == "excused")
      excused.insert(r.get<int64_t>(0));
    else if (status == "left_early" || status == "manual")
      attended.insert(r.get<int64_t>(0));
  }

  // The order matters: reckon works from the attended set, so the overrides must already be merged
  // in, and tally then builds its totals on that reckoning.
  auto reckoning = enrolment::reckon(uow, student->id, session.stage_name, lectures, attended);
  auto t = enrolment::tally(reckoning, enrolment::day_of(lectures), attended, excused, student->enrolled_from);
  SelfSummary out;
  out.student_no = student->student_no;
  out.full_name = student->full_name;
  out.sessions_total = t.total;
  out.present = t.present;
  out.excused = t.excused;
  out.absent = t.absent;
  out.group = reckoning.groups;
  out.partial = reckoning.blocking();
  // While the reckoning is blocking, the percentage stays unset, so the caller must treat it as
  // absent and not as zero; the counts are still filled in.
  if (!out.partial) out.absence_pct = t.pct;
  return out;
}

}  // namespace kiv::services::live_session
