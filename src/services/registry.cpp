/*
 * Builds JSON answers from the database for rooms and a dashboard. Each function runs its reads in
 * the caller's unit of work and turns rows into objects by column position, so the column order of
 * a query and the indexes that read it must change together. Nothing here writes or commits.
 */
#include "services/registry.h"

#include "core/clock.h"
#include "core/db.h"
#include "services/accounts.h"
#include "services/assignments.h"
#include "services/students.h"

namespace kiv::services {

namespace {

using nlohmann::json;

// Ends inside an open WHERE with a trailing space, so that kOfStage and kStudentOrder can be
// appended. The left join keeps students without a stage, whose stage name comes out as an empty
// string.
constexpr const char* kStudents =
    "SELECT st.student_no, st.full_name, st.department, COALESCE(sg.name, '') FROM students st "
    "LEFT JOIN stages sg ON sg.id = st.stage_id WHERE st.is_active = 1 ";
constexpr const char* kOfStage = "AND sg.name = ? ";
constexpr const char* kStudentOrder = "ORDER BY st.import_order, st.id";
constexpr const char* kInstitution =
    "SELECT university_name, college_name, university_logo, college_logo, vendor_name FROM institution WHERE id = 1";
// Five scalar subqueries, so there is one row even on empty tables. The last column is NULL while
// synced_events is empty, and an event without an origin does not count as a room.
constexpr const char* kCounts =
    "SELECT (SELECT COUNT(*) FROM students WHERE is_active = 1), (SELECT COUNT(*) FROM class_sessions), "
    "(SELECT COUNT(*) FROM attendance), "
    "(SELECT COUNT(DISTINCT origin_instance) FROM synced_events WHERE origin_instance != ''), "
    "(SELECT MAX(applied_at) FROM synced_events)";
constexpr const char* kTimetable =
    "SELECT weekday, start_time, end_time, subject_name, stage_name, instructor_username, instructor_name, room, "
    "study_group FROM timetable WHERE is_active = 1 ORDER BY weekday, start_time, id";

json student_of(const core::Row& r) {
  return {{"student_no", r.get<std::string>(0)},
          {"full_name", r.get<std::string>(1)},
          {"department", r.get<std::string>(2)},
          {"stage_name", r.get<std::string>(3)}};
}

}  // namespace

json registry_students(core::UnitOfWork& uow, std::string_view stage) {
  json students = json::array();
  // An empty stage means no filter. A given name is bound as a parameter and does not become part
  // of the SQL text.
  const core::Rows rows = stage.empty() ? uow.query(std::string(kStudents) + kStudentOrder)
                                        : uow.query(std::string(kStudents) + kOfStage + kStudentOrder, stage);
  for (const auto& r : rows) students.push_back(student_of(r));
  return {{"stage", stage}, {"students", std::move(students)}};
}

json registry_stages(core::UnitOfWork& uow) {
  json stages = json::array();
  // The row without a name stands for the students without a stage, which is no stage.
  for (const auto& s : stages_with_counts(uow))
    if (!s.name.empty()) stages.push_back({{"name", s.name}, {"students", s.students}});
  return {{"stages", std::move(stages)}};
}

json registry_institution(core::UnitOfWork& uow) {
  auto r = uow.query_one(kInstitution);
  if (!r) return json::object();
  return {{"university_name", r->get<std::string>(0)},
          {"college_name", r->get<std::string>(1)},
          {"university_logo", r->get<std::string>(2)},
          {"college_logo", r->get<std::string>(3)},
          {"vendor_name", r->get<std::string>(4)}};
}

json registry_summary(core::UnitOfWork& uow, std::string_view version) {
  // This may be an empty object when the record is absent; the value() calls below then fall back
  // to empty names.
  const auto identity = registry_institution(uow);
  const auto c = uow.query_one(kCounts);
  // Read as optional because MAX over no rows is NULL; last_sync_at is then null in the answer.
  const auto last = c->get<std::optional<core::Instant>>(4);
  return {{"college_name", identity.value("college_name", "")},
          {"university_name", identity.value("university_name", "")},
          {"version", version},
          {"counts",
           {{"students", c->get<int64_t>(0)},
            {"sessions", c->get<int64_t>(1)},
            {"attendance", c->get<int64_t>(2)},
            {"rooms", c->get<int64_t>(3)}}},
          {"last_sync_at", last ? json(core::to_iso(*last)) : json(nullptr)}};
}

json registry_assignments(core::UnitOfWork& uow, std::string_view username) {
  auto user = find_user_by_username(uow, username);
  // The known flag lets the caller tell an account that does not exist from one that has no
  // assignments.
  if (!user) return {{"known", false}, {"assignments", json::array()}};
  json rows = json::array();
  for (const auto& a : for_user(uow, *user))
    rows.push_back({{"stage_name", a.stage_name}, {"subject_name", a.subject_name}, {"instructor_name", a.instructor_name}});
  // An account without a display name is shown under its username.
  return {{"known", true},
          {"instructor_name", user->display_name.empty() ? user->username : user->display_name},
          {"assignments", std::move(rows)}};
}

json registry_timetable(core::UnitOfWork& uow) {
  json entries = json::array();
  // The indexes 0 to 8 follow the column list of kTimetable, and the order of the entries comes
  // from its ORDER BY.
  for (const auto& r : uow.query(kTimetable)) {
    entries.push_back({{"weekday", r.get<int64_t>(0)},
                       {"start_time", r.get<std::string>(1)},
                       {"end_time", r.get<std::string>(2)},
                       {"subject_name", r.get<std::string>(3)},
                       {"stage_name", r.get<std::string>(4)},
                       {"instructor_username", r.get<std::string>(5)},
                       {"instructor_name", r.get<std::string>(6)},
                       {"room", r.get<std::string>(7)},
                       {"study_group", r.get<std::string>(8)}});
  }
  return {{"entries", std::move(entries)}};
}

}  // namespace kiv::services
