/*
 * Builds the dashboard's answers as JSON from read-only queries, writing nothing. Lecture counts
 * come from SQL statements that share one filter: two dates and an instructor id that may be null.
 * Absence figures come from the reporting engine through engine(), and today() works out its own
 * absentees from each lecture's audience and marks. grouped() feeds the charts and the instructor
 * comparison, which name, sort and cut its rows in that order. The statements are read by column
 * position almost throughout, so a change to a SELECT list has to be matched where its rows are
 * read.
 */
#include "services/analytics.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/db.h"
#include "models/record.h"
#include "models/user.h"
#include "services/enrolment.h"
#include "services/reporting.h"

namespace kiv::services::analytics {

namespace {

using nlohmann::ordered_json;
namespace rep = reporting;
namespace en = enrolment;

// The dashboard's lectures: dated in the window (?1, ?2), open ones included,
// an instructor's own only (?3).
#define KIV_DASHBOARD \
  "cs.session_date >= ?1 AND cs.session_date <= ?2 AND (?3 IS NULL OR cs.instructor_id = ?3)"

// Per lecture, its check-ins and exceptions: counted through the session
// index, lecture by lecture, which is several times faster than grouping the
// whole attendance table and joining the counts back.
#define KIV_PRESENT "(SELECT COUNT(*) FROM attendance a WHERE a.session_id = cs.id)"
#define KIV_EXCEPTIONS "(SELECT COUNT(*) FROM attendance_overrides o WHERE o.session_id = cs.id)"

// Gives exactly one row, read by position in summary() and today(). SUM over no lectures is NULL,
// so COALESCE turns an empty window into zeros that can be read as integers.
constexpr const char* kSessionCounts =
    "SELECT COUNT(*), COALESCE(SUM(cs.is_active), 0), COALESCE(SUM(" KIV_PRESENT "), 0), "
    "COALESCE(SUM(" KIV_EXCEPTIONS "), 0) FROM class_sessions cs WHERE " KIV_DASHBOARD;

// Grouped by one column, with the first lecture's id for "first seen" ties.
#define KIV_GROUPED(COLUMN)                                                                                 \
  "SELECT " COLUMN ", COUNT(*), COALESCE(SUM(" KIV_PRESENT "), 0), COALESCE(SUM(" KIV_EXCEPTIONS "), 0), " \
  "MAX(cs.session_date), COALESCE(SUM(cs.is_active), 0), MIN(cs.id) FROM class_sessions cs WHERE " KIV_DASHBOARD \
  " GROUP BY " COLUMN " ORDER BY MIN(cs.id)"

// Columns of the grouped statements: 0 name, 1 lectures, 2 check-ins, 3 exceptions, 4 last date, 5
// open lectures, 6 lowest lecture id. grouped() depends on this order.
constexpr const char* kByDate = KIV_GROUPED("cs.session_date");
constexpr const char* kByStage = KIV_GROUPED("cs.stage_name");
constexpr const char* kBySubject = KIV_GROUPED("cs.subject_name");
constexpr const char* kByInstructor = KIV_GROUPED("cs.instructor_name");

constexpr const char* kStartTimes = "SELECT cs.started_at FROM class_sessions cs WHERE " KIV_DASHBOARD;

// Lecture::from_row reads these rows, and today() also takes subject_name by its column name, so
// the names matter here as well as the list.
constexpr const char* kTodaySessions =
    "SELECT cs.id, cs.uid, cs.stage_name, cs.session_date, cs.study_group, cs.group_declared, cs.merged_groups, "
    "cs.subject_name FROM class_sessions cs WHERE " KIV_DASHBOARD " ORDER BY cs.id";
// Everyone who is not absent from a lecture: a check-in or an exception of any status.
constexpr const char* kTodayMarks =
    "SELECT a.session_id, a.student_id FROM class_sessions cs JOIN attendance a ON a.session_id = cs.id "
    "WHERE " KIV_DASHBOARD
    " UNION SELECT o.session_id, o.student_id FROM class_sessions cs JOIN attendance_overrides o "
    "ON o.session_id = cs.id WHERE " KIV_DASHBOARD;

#undef KIV_GROUPED
#undef KIV_EXCEPTIONS
#undef KIV_PRESENT
#undef KIV_DASHBOARD

constexpr const char* kActiveStudents = "SELECT COUNT(*) FROM students WHERE is_active = 1";
constexpr const char* kAllStudents = "SELECT COUNT(*), COALESCE(SUM(is_active), 0) FROM students";
// A student without a stage comes back under an empty name but is sorted by the label
// students_stats() puts in its place, so ties appear in the order of the texts shown. Change the
// label in both places together.
constexpr const char* kStudentsByStage =
    "SELECT COALESCE(sg.name, ''), COUNT(*) AS n FROM students st LEFT JOIN stages sg ON sg.id = st.stage_id "
    "WHERE st.is_active = 1 GROUP BY COALESCE(sg.name, '') ORDER BY n DESC, COALESCE(sg.name, 'بلا مرحلة')";
// The dash in the ORDER BY has to stay equal to NO_NAME, which replaces the empty department after
// the rows are read.
constexpr const char* kStudentsByDepartment =
    "SELECT department, COUNT(*) AS n FROM students WHERE is_active = 1 GROUP BY department "
    "ORDER BY n DESC, CASE department WHEN '' THEN '—' ELSE department END";
// One row per origin with the time its latest event was applied here. system_health() and today()
// judge the same rows by different limits: 24 hours and local midnight.
constexpr const char* kRooms =
    "SELECT origin_instance, MAX(applied_at) FROM synced_events GROUP BY origin_instance ORDER BY origin_instance";
constexpr const char* kInstitution = "SELECT university_name, college_name FROM institution WHERE id = 1";
constexpr const char* kOpenSessions = "SELECT COUNT(*) FROM class_sessions WHERE is_active = 1";
constexpr const char* kFirstPasswords =
    "SELECT COUNT(*) FROM users WHERE is_active = 1 AND must_change_password = 1";
// An aggregate without GROUP BY returns a row even from an empty table, with NULL in it. That is
// why the caller takes the row unconditionally and checks only the value.
constexpr const char* kNewestAudit = "SELECT MAX(at) FROM audit_log";

constexpr std::string_view NO_NAME = "—";
// These limits apply to lists that are already sorted, so what is dropped is the tail: the
// subjects with the fewest lectures, the smallest departments, the last origins in order.
constexpr std::size_t BY_SUBJECT_MAX = 12;
constexpr std::size_t BY_DEPARTMENT_MAX = 15;
constexpr std::size_t STALE_ROOMS_MAX = 10;
constexpr double DB_SIZE_LIMIT_MIB = 2000.0;

// The value for ?3: a user id limits a statement to that instructor's lectures, nothing lifts the
// limit. A role text that cannot be parsed counts as instructor, so an unknown role gets the
// narrower view.
std::optional<int64_t> own_sessions(const models::User& user) {
  if (models::parse_role(user.role).value_or(models::Role::instructor) == models::Role::instructor) return user.id;
  return std::nullopt;
}

// Rounds by way of the text of format_percent and back to a number, so the JSON figure equals the
// one that text would show.
double round1(double v) { return std::strtod(core::format_percent(v).c_str(), nullptr); }

// Used after grouping and before any sort by name, so that a nameless group takes its place under
// the dash it is shown with.
std::string named(std::string name) { return name.empty() ? std::string(NO_NAME) : name; }

// Passes the window's dates through rep::scoped, which fits the filter to the user. Absence
// figures in this namespace should go through here, or two panels could cover different students.
rep::AbsenceReport engine(core::UnitOfWork& uow, const models::User& user, const Window& w) {
  rep::Filters f;
  f.date_from = w.date_from;
  f.date_to = w.date_to;
  return rep::absence_report(uow, rep::scoped(std::move(f), user));
}

// Filled by position in grouped(), so the order of the fields is part of the contract. open comes
// before last_date here although the statement returns them the other way round.
struct Group {
  std::string name;
  int64_t sessions = 0, present = 0, overrides = 0, open = 0;
  std::string last_date;
};

// Runs one of the grouped statements. A null user means no instructor filter at all. Rows arrive
// by lowest lecture id, and by_sessions_desc relies on that order for its ties.
std::vector<Group> grouped(core::UnitOfWork& uow, const char* sql, const models::User* user, const Window& w) {
  std::vector<Group> out;
  for (const auto& r : uow.query(sql, w.date_from, w.date_to, user ? own_sessions(*user) : std::nullopt))
    out.push_back({r.get<std::string>(0), r.get<int64_t>(1), r.get<int64_t>(2), r.get<int64_t>(3), r.get<int64_t>(5),
                   r.get<std::string>(4)});
  return out;
}

// Most lectures first; equal counts keep the order in which they were first seen.
void by_sessions_desc(std::vector<Group>& groups) {
  // The sort has to be stable: groups with 5, 7 and 5 lectures become 7, 5, 5 with the earlier 5
  // still first. A plain sort could swap the two from one request to the next.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.sessions > b.sessions; });
}

// Keeps the first max groups as they stand, so the caller sorts beforehand. Passing the list's own
// size means no limit.
ordered_json chart_rows(const std::vector<Group>& groups, std::string_view key, std::size_t max) {
  ordered_json out = ordered_json::array();
  for (const auto& g : groups) {
    if (out.size() >= max) break;
    out.push_back({{std::string(key), g.name}, {"sessions", g.sessions}, {"present", g.present}});
  }
  return out;
}

// The hint tells what to do about a failed check, so it is emptied when the check passes. Callers
// can pass it without looking at the result.
ordered_json check(std::string name, bool ok, std::string message, std::string_view hint) {
  return {{"name", std::move(name)}, {"ok", ok}, {"message", std::move(message)}, {"hint", ok ? "" : std::string(hint)}};
}

// Reads fixed positions: "2024-03-09" gives 2024 from 0, 03 from 5 and 09 from 8. The text must
// already have that form, for nothing is validated here. A day past the end of its month rolls
// over: 2024-02-30 becomes 1 March.
std::chrono::sys_days parse_day(std::string_view date) {
  using namespace std::chrono;
  const int y = std::atoi(std::string(date.substr(0, 4)).c_str());
  const unsigned m = static_cast<unsigned>(std::atoi(std::string(date.substr(5, 2)).c_str()));
  const unsigned d = static_cast<unsigned>(std::atoi(std::string(date.substr(8, 2)).c_str()));
  return sys_days{year{y} / month{m} / day{d}};
}

}  // namespace

// tm_wday counts from Sunday as 0, the dashboard from Monday. Adding 6 modulo 7 shifts it: Sunday
// 0 becomes 6, Monday 1 becomes 0, Saturday 6 becomes 5.
LocalSlot local_slot(core::Instant t) {
  const std::tm tm = core::to_local_tm(t);
  return {(tm.tm_wday + 6) % 7, tm.tm_hour};
}

// Lets mktime turn the calendar date into an instant in the process's time zone. std::tm counts
// years from 1900 and months from 0, hence the two subtractions; the time fields stay zero, which
// is midnight.
core::Instant local_midnight(std::string_view date) {
  const std::chrono::year_month_day ymd{parse_day(date)};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_isdst = -1;  // whatever the zone's rule is on that day
  const std::time_t t = std::mktime(&tm);
  return core::Instant(std::chrono::seconds(t));
}

// Joins two sources: lecture, check-in and exception counts from one statement, mean and alerts
// from the engine's rows. The number of active students ignores both the window and the user.
ordered_json summary(core::UnitOfWork& uow, const models::User& user, const Window& w) {
  const auto counts = uow.query_one(kSessionCounts, w.date_from, w.date_to, own_sessions(user)).value();
  const auto report = engine(uow, user, w);
  // A row with no lecture says nothing about attendance: it stays out of the mean.
  double sum = 0;
  int64_t n = 0;
  // A student can have several rows and is counted once, by number. The set holds views into
  // report.rows, so report must outlive it.
  std::set<std::string_view> alerted;
  for (const auto& r : report.rows) {
    // Both updates hang on the condition because of the comma. Rows of 20 and 40 percent absence
    // plus one without lectures give sum 60 and n 2, so the attendance is 100 - 30 = 70. With no
    // counted row summary() answers 100 and avoids dividing by zero.
    if (r.sessions_total > 0) sum += r.absence_pct, ++n;
    if (!r.alert_level.empty()) alerted.insert(r.student_no);
  }
  return {{"students_active", uow.scalar<int64_t>(kActiveStudents)},
          {"sessions_total", counts.get<int64_t>(0)},
          {"sessions_active", counts.get<int64_t>(1)},
          {"attendance_records", counts.get<int64_t>(2)},
          {"overrides_total", counts.get<int64_t>(3)},
          {"avg_attendance_pct", n == 0 ? 100.0 : round1(100.0 - sum / static_cast<double>(n))},
          {"alerted_students", static_cast<int64_t>(alerted.size())},
          {"date_from", w.date_from},
          {"date_to", w.date_to}};
}

// Three groupings of the same lectures plus the alert breakdown from the engine. Each list has its
// own order: days by date, stages by name, subjects by number of lectures.
ordered_json charts(core::UnitOfWork& uow, const models::User& user, const Window& w) {
  auto by_date = grouped(uow, kByDate, &user, w);
  // grouped() returns days by their first lecture's id, which need not follow the calendar.
  // YYYY-MM-DD texts sort as dates.
  std::sort(by_date.begin(), by_date.end(), [](const Group& a, const Group& b) { return a.name < b.name; });
  auto by_stage = grouped(uow, kByStage, &user, w);
  for (auto& g : by_stage) g.name = named(std::move(g.name));
  std::stable_sort(by_stage.begin(), by_stage.end(), [](const Group& a, const Group& b) { return a.name < b.name; });
  auto by_subject = grouped(uow, kBySubject, &user, w);
  for (auto& g : by_subject) g.name = named(std::move(g.name));
  // Sorting comes before chart_rows cuts the list at BY_SUBJECT_MAX; the other way round, a busy
  // subject first seen late could be lost.
  by_sessions_desc(by_subject);

  // One row per student, "لا يوجد" included, labels in first-seen order.
  std::vector<std::pair<std::string_view, int64_t>> labels;
  for (const auto& r : rep::worst_per_student(engine(uow, user, w).rows)) {
    auto it = std::find_if(labels.begin(), labels.end(), [&](const auto& l) { return l.first == r.alert_label; });
    if (it == labels.end()) labels.emplace_back(r.alert_label, 1);
    else ++it->second;
  }
  ordered_json breakdown = ordered_json::array();
  for (const auto& [label, count] : labels) breakdown.push_back({{"label", label}, {"count", count}});

  return {{"daily", chart_rows(by_date, "date", by_date.size())},
          {"by_stage", chart_rows(by_stage, "name", by_stage.size())},
          {"by_subject", chart_rows(by_subject, "name", BY_SUBJECT_MAX)},
          {"alert_breakdown", std::move(breakdown)}};
}

// Counted here, not by the database: its weekday function works in UTC and
// would move a morning lecture into the previous day.
ordered_json heatmap(core::UnitOfWork& uow, const models::User& user, const Window& w) {
  // The map is ordered by weekday, then hour, and the cells are written in that order. Only slots
  // with at least one lecture get a cell.
  std::map<std::pair<int, int>, int64_t> cells;
  for (const auto& r : uow.query(kStartTimes, w.date_from, w.date_to, own_sessions(user))) {
    const auto started = r.get<std::optional<core::Instant>>(0);
    // A lecture without a start time has no slot and is left out, so the cells can add up to less
    // than the number of lectures.
    if (!started) continue;
    const auto slot = local_slot(*started);
    ++cells[{slot.weekday, slot.hour}];
  }
  ordered_json out_cells = ordered_json::array();
  std::set<int> hours;
  int64_t max_value = 0;
  for (const auto& [key, value] : cells) {
    out_cells.push_back({{"weekday", key.first},
                         {"weekday_label", WEEKDAY_NAMES[static_cast<std::size_t>(key.first)]},
                         {"hour", key.second},
                         {"value", value}});
    hours.insert(key.second);
    max_value = std::max(max_value, value);
  }
  // With nothing to show, the hours 8 to 15 still give the grid its columns. Otherwise only hours
  // that occur are listed, without filling the gaps between them.
  if (hours.empty())
    for (int h = 8; h <= 15; ++h) hours.insert(h);
  return {{"cells", std::move(out_cells)},
          {"weekdays", WEEKDAY_NAMES},
          {"hours", std::vector<int>(hours.begin(), hours.end())},
          {"max_value", max_value}};
}

// Groups by the instructor name written on the lecture, not by user id, so lectures under one
// spelling are counted together and two spellings make two rows.
ordered_json instructors(core::UnitOfWork& uow, const Window& w) {
  auto groups = grouped(uow, kByInstructor, nullptr, w);
  for (auto& g : groups) g.name = named(std::move(g.name));
  by_sessions_desc(groups);
  ordered_json out = ordered_json::array();
  // Each group comes from at least one lecture, so the division is never by zero. 45 check-ins
  // over 2 lectures give an average of 22.5; exceptions do not enter it.
  for (const auto& g : groups)
    out.push_back({{"instructor", g.name},
                   {"sessions", g.sessions},
                   {"present_total", g.present},
                   {"avg_present_per_session", round1(static_cast<double>(g.present) / static_cast<double>(g.sessions))},
                   {"overrides", g.overrides},
                   {"last_session_date", g.last_date},
                   {"unclosed_sessions", g.open}});
  return out;
}

// The roster totals, stages and departments cover all students whatever the user or window. Only
// never_attended and perfect_attendance follow the engine's scope.
ordered_json students_stats(core::UnitOfWork& uow, const models::User& user, const Window& w) {
  const auto totals = uow.query_one(kAllStudents).value();
  const int64_t total = totals.get<int64_t>(0), active = totals.get<int64_t>(1);
  ordered_json by_stage = ordered_json::array();
  for (const auto& r : uow.query(kStudentsByStage)) {
    const auto name = r.get<std::string>(0);
    by_stage.push_back({{"name", name.empty() ? "بلا مرحلة" : name}, {"count", r.get<int64_t>(1)}});
  }
  ordered_json by_department = ordered_json::array();
  for (const auto& r : uow.query(kStudentsByDepartment)) {
    if (by_department.size() >= BY_DEPARTMENT_MAX) break;
    by_department.push_back({{"name", named(r.get<std::string>(0))}, {"count", r.get<int64_t>(1)}});
  }

  // Per student over all their rows: never present anywhere though some
  // lecture counted; or absent from nothing that counted.
  struct Seen {
    bool any_present = false, any_counted = false, any_absent = false;
  };
  // The keys are views into report.rows, so report stays a named local until the counting is done.
  std::unordered_map<std::string_view, Seen> seen;
  const auto report = engine(uow, user, w);
  for (const auto& r : report.rows) {
    auto& s = seen[r.student_no];
    s.any_present = s.any_present || r.present_count > 0;
    s.any_counted = s.any_counted || r.sessions_total > 0;
    s.any_absent = s.any_absent || r.absent_count > 0;
  }
  int64_t never = 0, perfect = 0;
  for (const auto& [no, s] : seen) {
    // The two tests are independent, and both need a lecture that counted. Rows with present 0,
    // absent 4 and present 3, absent 0 for one student match neither. A student with counted
    // lectures but neither a presence nor an absence matches both.
    if (!s.any_present && s.any_counted) ++never;
    if (!s.any_absent && s.any_counted) ++perfect;
  }
  return {{"total", total},
          {"active", active},
          {"inactive", total - active},
          {"by_stage", std::move(by_stage)},
          {"by_department", std::move(by_department)},
          {"never_attended", never},
          {"perfect_attendance", perfect}};
}

// Runs its checks in a fixed order and appends one entry for each, passed or not. healthy is true
// only if all of them passed.
ordered_json system_health(core::UnitOfWork& uow, const std::filesystem::path& db_file) {
  const auto now = core::utcnow();
  ordered_json checks = ordered_json::array();

  std::string university, college;
  // A missing institution row leaves both names empty and fails the check just as blank names do.
  if (const auto inst = uow.query_one(kInstitution)) {
    university = inst->get<std::string>(0);
    college = inst->get<std::string>(1);
  }
  const bool identity = !university.empty() && !college.empty();
  checks.push_back(check("هوية المؤسسة", identity, identity ? university + " — " + college : "غير مكتملة",
                         "أكملها من الإعدادات قبل طباعة أي ورقة رسمية"));

  const auto students = uow.scalar<int64_t>(kActiveStudents);
  checks.push_back(check("سجل الطلبة", students > 0, fmt::format("{} طالباً فعّالاً", students),
                         "استورد القائمة أو اسحبها من المركز"));

  // One open lecture passes, since it may be the one now running; two or more fail.
  const auto open = uow.scalar<int64_t>(kOpenSessions);
  checks.push_back(check("جلسات مفتوحة", open <= 1, open == 0 ? "لا جلسات مفتوحة" : fmt::format("{} جلسة مفتوحة", open),
                         "أنهِ الجلسات القديمة — المفتوحة تقبل تسجيلاً بعد انتهاء المحاضرة"));

  int64_t rooms = 0, silent = 0;
  for (const auto& r : uow.query(kRooms)) {
    ++rooms;
    const auto last = r.get<std::optional<core::Instant>>(1);
    // An origin without a time counts as silent, as does one last heard 25 hours ago; at 23 hours
    // it is not. With no known rooms nothing is silent and the check passes.
    if (!last || *last < now - std::chrono::hours(24)) ++silent;
  }
  checks.push_back(check("استقبال المزامنة", silent == 0,
                         fmt::format("{} قاعة معروفة", rooms) +
                             (silent > 0 ? fmt::format(" · {} صامتة منذ يوم", silent) : std::string(" · كلها ترفع")),
                         "افتح المزامنة ← المزامنة حسب المصدر لمعرفة أيّها"));

  const auto first_passwords = uow.scalar<int64_t>(kFirstPasswords);
  checks.push_back(check("كلمات المرور", first_passwords == 0,
                         first_passwords == 0 ? "كل الحسابات غيّرت كلمتها الأولى"
                                              : fmt::format("{} حساباً لم يغيّر كلمته الأولى", first_passwords),
                         "اطلب من أصحابها تغييرها — الكلمة الأولى يعرفها من أنشأ الحساب"));

  std::error_code ec;
  // The error_code overload reports failure without throwing, so an unreadable file becomes a
  // failed check and the others are still returned. On error the size is not meaningful, so ec is
  // looked at first.
  const auto bytes = std::filesystem::file_size(db_file, ec);
  if (ec) {
    checks.push_back(check("قاعدة البيانات", false, "تعذّرت قراءة حجم الملف", ""));
  } else {
    // 1048576 bytes to the MiB: a file of 1073741824 bytes shows as 1024 and passes the limit of
    // 2000.
    const double mib = static_cast<double>(bytes) / 1048576.0;
    checks.push_back(check("قاعدة البيانات", mib < DB_SIZE_LIMIT_MIB, core::format_percent(mib) + " ميغابايت",
                           "أرشف السنوات القديمة"));
  }

  const auto newest = uow.query_one(kNewestAudit).value().get<std::optional<core::Instant>>(0);
  // An empty log is not recent. Otherwise the newest entry must be less than 720 hours old.
  const bool recent = newest && now - *newest < std::chrono::hours(24) * 30;
  checks.push_back(check("سجل التدقيق", recent,
                         newest ? "آخر قيد " + core::to_db_text(*newest).substr(0, 10) : std::string("فارغ"),
                         "لا نشاط مسجَّل حديثاً — تأكّد أن العمل يجري على هذا الجهاز"));

  // Reads the entries while checks still holds them; the return below moves them out.
  bool healthy = true;
  for (const auto& c : checks) healthy = healthy && c["ok"].get<bool>();
  return {{"checks", std::move(checks)}, {"healthy", healthy}};
}

// Works in three passes: group the day's lecture records by key, collect who is marked under each
// key, then subtract the marked from the expected. The same day is bound as both ends of the
// window.
ordered_json today(core::UnitOfWork& uow, const models::User& user) {
  const auto now = core::utcnow();
  const std::string day = core::local_date_text(now);
  const auto mine = own_sessions(user);

  // A lecture restarted after a crash is the same lecture: its records are
  // judged together by their day key, as the counting rule counts them, so a
  // student present in one of them is not absent and nobody counts twice.
  using Key = std::tuple<std::string, std::string, std::string, std::string>;  // stage, subject, date, group
  struct DayLecture {
    std::vector<en::Lecture> records;
  };
  std::map<Key, DayLecture> lectures;
  // Leads from a lecture id to its key in the map above. The pointers stay valid because std::map
  // does not move its nodes on insertion.
  std::unordered_map<int64_t, const Key*> key_of;
  int64_t sessions = 0;
  for (const auto& r : uow.query(kTodaySessions, day, day, mine)) {
    auto lecture = en::Lecture::from_row(r);
    // The key copies its texts out of lecture, so it is built before lecture is moved into
    // records.
    auto [it, added] = lectures.try_emplace(
        Key{lecture.stage_name, r.get<std::string>("subject_name"), lecture.session_date, lecture.study_group});
    key_of[lecture.id] = &it->first;
    it->second.records.push_back(std::move(lecture));
    // Counts records, not merged lectures: a lecture restarted once adds 2 here, though its
    // absentees are worked out once.
    ++sessions;
  }
  std::map<Key, std::set<int64_t>> marked;
  for (const auto& r : uow.query(kTodayMarks, day, day, mine)) {
    // Marks of all records under one key fall into one set, so a student marked in both halves of
    // a restarted lecture appears once. A mark whose lecture was not in the first query is passed
    // over.
    auto it = key_of.find(r.get<int64_t>(0));
    if (it != key_of.end()) marked[*it->second].insert(r.get<int64_t>(1));
  }
  const auto counts = uow.query_one(kSessionCounts, day, day, mine).value();

  int64_t absent = 0;
  std::map<std::string, en::WindowsMap> windows;  // per stage name, read once
  for (const auto& [key, lecture] : lectures) {
    auto w = windows.find(std::get<0>(key));
    if (w == windows.end()) w = windows.emplace(std::get<0>(key), en::windows_map(uow, std::get<0>(key))).first;
    // The union of the audiences of all records under the key; a student expected in two of them
    // is still one id.
    std::set<int64_t> expected;
    for (const auto& record : lecture.records)
      for (const auto& s : en::audience(uow, record, &w->second).rows())
        // Not yet enrolled on this day: not expected, as the counting rule has it.
        if (s.enrolled_from.empty() || s.enrolled_from <= day) expected.insert(s.id);
    // Creates an empty set when nobody was marked, and then all those expected are absent.
    const auto& present = marked[key];
    // Only expected students are looked up: with 30 expected and 26 marked, one of them from
    // outside the audience, 5 are absent. The sum runs over lectures, so a student who misses two
    // today adds 2.
    for (int64_t id : expected) absent += present.count(id) ? 0 : 1;
  }

  const auto midnight = local_midnight(day);
  int64_t known = 0, reported = 0;
  std::vector<std::string> stale;
  for (const auto& r : uow.query(kRooms)) {
    ++known;
    const auto last = r.get<std::optional<core::Instant>>(1);
    if (last && *last >= midnight) {
      ++reported;
    } else if (stale.size() < STALE_ROOMS_MAX) {
      // The list stops at STALE_ROOMS_MAX while known and reported go on counting, so it can be
      // shorter than the difference between them.
      const auto origin = r.get<std::string>(0);
      stale.push_back(origin.empty() ? "?" : origin.substr(0, 12));
    }
  }
  return {{"date", day},
          {"sessions", sessions},
          {"sessions_open", counts.get<int64_t>(1)},
          {"checkins", counts.get<int64_t>(2)},
          {"students_absent", absent},
          {"rooms_known", known},
          {"rooms_reported", reported},
          {"stale_rooms", std::move(stale)}};
}

}  // namespace kiv::services::analytics
