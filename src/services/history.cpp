/*
 * Reads lectures, check-ins, exceptions and the audit log, and shapes them into rows and JSON.
 * Scope::of turns a user into a Scope, and scoped_query binds it as the first three parameters of
 * each lecture query, where one shared condition does the filtering; rows outside the scope thus
 * never leave the database. audit_rows takes no scope, so deciding who may read the trail is left
 * to its caller. The statements only read, and no state outlives a call.
 */
#include "services/history.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "models/record.h"
#include "models/user.h"

namespace kiv::services::history {

namespace {

using nlohmann::ordered_json;

// The scope as one condition over class_sessions `s`, with ?1 the kind, ?2 the
// account id and ?3 the department; the same text for every user, so the
// statement is prepared once.
#define KIV_SCOPED                                                                   \
  "(?1 = 'all' OR (?1 = 'own' AND s.instructor_id = ?2) OR "                         \
  "(?1 = 'department' AND s.instructor_id IN (SELECT u.id FROM users u WHERE u.department = ?3)))"

// These words must match the literals in the scope condition. "none" matches no branch there, so
// such a scope yields no rows rather than an error.
std::string_view kind_text(Scope::Kind k) {
  switch (k) {
    case Scope::Kind::all: return "all";
    case Scope::Kind::own: return "own";
    case Scope::Kind::department: return "department";
    case Scope::Kind::none: break;
  }
  return "none";
}

// Counts come from one grouped query each over the listed lectures, joined in
// rather than passed as a list of ids.
#define KIV_SESSION_ROWS(LISTED)                                                                  \
  "WITH listed AS (" LISTED ") "                                                                  \
  "SELECT l.*, COALESCE(a.n, 0) AS present_count, COALESCE(o.n, 0) AS override_count FROM listed l " \
  "LEFT JOIN (SELECT session_id, COUNT(*) AS n FROM attendance "                                  \
  "           WHERE session_id IN (SELECT id FROM listed) GROUP BY session_id) a ON a.session_id = l.id " \
  "LEFT JOIN (SELECT session_id, COUNT(*) AS n FROM attendance_overrides "                        \
  "           WHERE session_id IN (SELECT id FROM listed) GROUP BY session_id) o ON o.session_id = l.id " \
  "ORDER BY l.session_date DESC, l.id DESC"

// s.id is not read by session_row; it is here because the count joins and the final ordering use
// it.
#define KIV_SESSION_COLUMNS \
  "s.id, s.uid, s.subject_name, s.stage_name, s.instructor_name, s.session_date, s.is_active, s.started_at, s.ended_at"

// An empty text in ?4 to ?8 switches that filter off, and both date bounds are inclusive. The
// LIMIT sits inside the listed part, so check-ins and exceptions are counted just for the lectures
// returned; the outer query sorts again because a join does not promise to keep the inner order.
constexpr const char* kListSessions = KIV_SESSION_ROWS(
    "SELECT " KIV_SESSION_COLUMNS " FROM class_sessions s WHERE " KIV_SCOPED
    " AND (?4 = '' OR s.stage_name = ?4) AND (?5 = '' OR s.subject_name = ?5)"
    " AND (?6 = '' OR s.instructor_name = ?6)"
    " AND (?7 = '' OR s.session_date >= ?7) AND (?8 = '' OR s.session_date <= ?8)"
    " ORDER BY s.session_date DESC, s.id DESC LIMIT ?9");

// The scope and the uid are tested in one WHERE, so a lecture outside the scope simply gives no
// row.
constexpr const char* kOneSession = KIV_SESSION_ROWS(
    "SELECT " KIV_SESSION_COLUMNS " FROM class_sessions s WHERE " KIV_SCOPED " AND s.uid = ?4");

// The first column tags which list a value belongs to, and keeps a stage and a subject of the same
// name apart when UNION removes duplicates. The three parts reuse ?1 to ?3, so the scope is bound
// once.
constexpr const char* kFilterValues =
    "SELECT DISTINCT 'stage', s.stage_name FROM class_sessions s WHERE " KIV_SCOPED " AND s.stage_name <> '' "
    "UNION SELECT DISTINCT 'subject', s.subject_name FROM class_sessions s WHERE " KIV_SCOPED
    " AND s.subject_name <> '' "
    "UNION SELECT DISTINCT 'instructor', s.instructor_name FROM class_sessions s WHERE " KIV_SCOPED
    " AND s.instructor_name <> ''";

// ?4 serves twice in the statements built on this: it limits the lectures looked at, and then the
// rows taken from them. A new check-in in a lecture older than those is therefore not shown.
#define KIV_NEWEST_SESSIONS \
  "WITH listed AS (SELECT s.id, s.subject_name FROM class_sessions s WHERE " KIV_SCOPED " ORDER BY s.id DESC LIMIT ?4) "

constexpr const char* kActivitySessions =
    "SELECT s.subject_name, s.stage_name, s.session_date, s.started_at, s.ended_at FROM class_sessions s WHERE " KIV_SCOPED
    " ORDER BY s.id DESC LIMIT ?4";

// The columns here and in the overrides statement are read by position in activity(), so their
// order has to change in both places together. The inner joins leave out a row whose student is
// not found.
constexpr const char* kActivityCheckins = KIV_NEWEST_SESSIONS
    "SELECT a.checked_in_at, st.student_no, st.full_name, l.subject_name FROM attendance a "
    "JOIN listed l ON l.id = a.session_id JOIN students st ON st.id = a.student_id "
    "ORDER BY a.id DESC LIMIT ?4";

constexpr const char* kActivityOverrides = KIV_NEWEST_SESSIONS
    "SELECT o.created_at, st.full_name, o.status, o.note FROM attendance_overrides o "
    "JOIN listed l ON l.id = o.session_id JOIN students st ON st.id = o.student_id "
    "ORDER BY o.id DESC LIMIT ?4";

// An empty ?1 lets every action through. audit_rows reads the columns by position.
constexpr const char* kAuditRows =
    "SELECT at, actor, actor_role, action, detail FROM audit_log WHERE (?1 = '' OR action = ?1) "
    "ORDER BY id DESC LIMIT ?2";

#undef KIV_NEWEST_SESSIONS
#undef KIV_SESSION_COLUMNS
#undef KIV_SESSION_ROWS
#undef KIV_SCOPED

// Columns are read by name, so both lecture statements can share this. ended_at is optional
// because a lecture that has not ended has no such time.
SessionRow session_row(const core::Row& r) {
  SessionRow s;
  s.uid = r.get<std::string>("uid");
  s.subject_name = r.get<std::string>("subject_name");
  s.stage_name = r.get<std::string>("stage_name");
  s.instructor_name = r.get<std::string>("instructor_name");
  s.session_date = r.get<std::string>("session_date");
  s.is_active = r.get<bool>("is_active");
  s.started_at = r.get<core::Instant>("started_at");
  s.ended_at = r.get<std::optional<core::Instant>>("ended_at");
  s.present_count = r.get<int64_t>("present_count");
  s.override_count = r.get<int64_t>("override_count");
  return s;
}

// The scope takes ?1 to ?3, so the first extra argument becomes ?4. Callers must pass the rest in
// the statement's own numbering; a swapped pair of texts would still run and filter on the wrong
// column.
template <class... A>
core::Rows scoped_query(core::UnitOfWork& uow, const char* sql, const Scope& scope, const A&... rest) {
  return uow.query(sql, kind_text(scope.kind), scope.instructor_id, scope.department, rest...);
}

ordered_json optional_iso(const std::optional<core::Instant>& t) {
  return t ? ordered_json(core::to_iso(*t)) : ordered_json(nullptr);
}

}  // namespace

Scope Scope::of(const models::User& user) {
  Scope s;
  // A role text that is not recognised is treated as instructor, so it opens no more than that
  // account's own lectures.
  switch (models::parse_role(user.role).value_or(models::Role::instructor)) {
    case models::Role::admin:
    case models::Role::registrar:
      s.kind = Kind::all;
      break;
    case models::Role::dept_head:
      // Without the test for an empty department, the condition would match accounts whose
      // department is also empty.
      s.kind = user.department.empty() ? Kind::none : Kind::department;
      s.department = user.department;
      break;
    case models::Role::instructor:
      s.kind = Kind::own;
      s.instructor_id = user.id;
      break;
  }
  return s;
}

// ordered_json keeps the keys in the order written here.
ordered_json SessionRow::to_json() const {
  return {{"uid", uid},
          {"subject_name", subject_name},
          {"stage_name", stage_name},
          {"instructor_name", instructor_name},
          {"session_date", session_date},
          {"is_active", is_active},
          {"started_at", core::to_iso(started_at)},
          {"ended_at", optional_iso(ended_at)},
          {"present_count", present_count},
          {"override_count", override_count}};
}

std::vector<SessionRow> list_sessions(core::UnitOfWork& uow, const Scope& scope, const SessionFilters& f) {
  std::vector<SessionRow> out;
  // The order follows ?4 to ?9 of the statement: stage, subject, instructor, first date, last
  // date, limit.
  for (const auto& r : scoped_query(uow, kListSessions, scope, f.stage, f.subject, f.instructor, f.date_from,
                                    f.date_to, f.limit))
    out.push_back(session_row(r));
  return out;
}

std::optional<SessionRow> find_session(core::UnitOfWork& uow, const Scope& scope, std::string_view uid) {
  const auto rows = scoped_query(uow, kOneSession, scope, uid);
  if (rows.empty()) return std::nullopt;
  return session_row(rows.front());
}

FilterValues filter_values(core::UnitOfWork& uow, const Scope& scope) {
  FilterValues out;
  for (const auto& r : scoped_query(uow, kFilterValues, scope)) {
    const auto kind = r.get<std::string>(0);
    // Whatever is neither "stage" nor "subject" lands in the instructors, so a new tag in the
    // statement needs its own branch here.
    auto& list = kind == "stage" ? out.stages : kind == "subject" ? out.subjects : out.instructors;
    list.push_back(r.get<std::string>(1));
  }
  // std::string compares bytes, and UTF-8 byte order is code-point order.
  for (auto* list : {&out.stages, &out.subjects, &out.instructors}) std::sort(list->begin(), list->end());
  return out;
}

ordered_json ActivityRow::to_json() const {
  return {{"at", core::to_iso(at)}, {"kind", kind}, {"label", label}, {"detail", detail}};
}

// Takes up to `limit` from each source, because the newest rows may all come from one of them,
// then merges and cuts. With limit 2 up to 4 lecture rows (two starts, two ends), 2 check-ins and
// 2 exceptions are gathered, and the newest 2 of those 8 remain.
std::vector<ActivityRow> activity(core::UnitOfWork& uow, const Scope& scope, int limit) {
  std::vector<ActivityRow> out;
  for (const auto& r : scoped_query(uow, kActivitySessions, scope, limit)) {
    const auto subject = r.get<std::string>("subject_name");
    const auto stage = r.get<std::string>("stage_name");
    out.push_back({r.get<core::Instant>("started_at"), "session_start", "بدء جلسة",
                   subject + " — " + stage + " (" + r.get<std::string>("session_date") + ")"});
    // A lecture still running adds just its start row.
    if (auto ended = r.get<std::optional<core::Instant>>("ended_at"))
      out.push_back({*ended, "session_stop", "إنهاء جلسة", subject + " — " + stage});
  }
  for (const auto& r : scoped_query(uow, kActivityCheckins, scope, limit))
    out.push_back({r.get<core::Instant>(0), "checkin", "تسجيل حضور",
                   r.get<std::string>(1) + " — " + r.get<std::string>(2) + " · " + r.get<std::string>(3)});
  for (const auto& r : scoped_query(uow, kActivityOverrides, scope, limit)) {
    std::string detail = r.get<std::string>(1) + " — " + r.get<std::string>(2);
    // The separator is added along with the note, so an exception without one does not end in a
    // dangling dot.
    if (const auto note = r.get<std::string>(3); !note.empty()) detail += " · " + note;
    out.push_back({r.get<core::Instant>(0), "override", "استثناء", std::move(detail)});
  }
  // Stable, so rows of the same instant keep the order they were added in: lectures, then
  // check-ins, then exceptions.
  std::stable_sort(out.begin(), out.end(), [](const ActivityRow& a, const ActivityRow& b) { return a.at > b.at; });
  if (out.size() > static_cast<std::size_t>(std::max(limit, 0))) out.resize(static_cast<std::size_t>(limit));
  return out;
}

ordered_json AuditRow::to_json() const {
  return {{"at", core::to_iso(at)},
          {"actor", actor},
          {"actor_role", actor_role},
          {"action", action},
          {"detail", detail}};
}

// The order comes from the id and not from the stored time, so entries read in reverse order of
// insertion even if the clock was changed in between.
std::vector<AuditRow> audit_rows(core::UnitOfWork& uow, std::string_view action, int limit) {
  std::vector<AuditRow> out;
  for (const auto& r : uow.query(kAuditRows, action, limit))
    out.push_back({r.get<core::Instant>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3),
                   r.get<std::string>(4)});
  return out;
}

}  // namespace kiv::services::history
