#include "core/schema.h"

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/schema_upgrades.h"
#include "models/audit.h"
#include "models/institution.h"
#include "models/roster.h"
#include "models/session.h"
#include "models/sync.h"
#include "models/timetable.h"
#include "models/user.h"
#include "support/test_db.h"

using kiv::core::Access;
using kiv::core::DbError;
using kiv::test::TestDb;

namespace {

std::vector<std::string> column_names(kiv::core::UnitOfWork& u, const std::string& table) {
  std::vector<std::string> out;
  for (auto& r : u.query("SELECT name FROM pragma_table_info(?)", table)) out.push_back(r.get<std::string>(0));
  return out;
}

// Collects the first result column into a set, so the query needs no ORDER BY and repeated values
// fold into one.
std::set<std::string> strings(kiv::core::UnitOfWork& u, const std::string& sql) {
  std::set<std::string> out;
  for (auto& r : u.query(sql)) out.insert(r.get<std::string>(0));
  return out;
}

// Both lists are compared for equality, so an extra table or index fails just like a missing or
// renamed one. The upgrades run first, which means the names have to hold after a start and not
// just after the tables are created.
TEST(SchemaInit, CreatesEveryTableAndIndexUnderItsExactName) {
  TestDb t;
  kiv::core::apply_upgrades(t.db(), false, "");
  auto u = t->unit(Access::read_only);
  const std::set<std::string> tables{
      "institution", "local_state", "name_changes", "stages", "subjects", "users", "stage_sections",
      "section_members", "students", "alert_policy", "timetable", "teaching_assignments", "class_sessions",
      "attendance", "attendance_overrides", "device_bindings", "student_presence", "session_devices", "outbox",
      "synced_events", "room_devices", "sync_tombstones", "audit_log"};
  // Tables whose names begin with sqlite_ belong to SQLite itself and are not part of the declared
  // schema.
  EXPECT_EQ(strings(u, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), tables);

  // "U:" marks a unique index.
  const std::set<std::string> indexes{
      "ix_name_changes_kind", "U:ix_users_username", "ix_users_login_name", "U:uq_users_login_name",
      "ix_stage_sections_stage_name", "U:ix_students_student_no", "ix_section_members_stage_name",
      "ix_section_members_code", "ix_section_members_student_id", "ix_section_members_student_no",
      "ix_timetable_weekday", "ix_timetable_instructor_username", "ix_timetable_study_group",
      "ix_timetable_is_active", "ix_teaching_assignments_instructor_id", "ix_teaching_assignments_instructor_name",
      "ix_teaching_assignments_instructor_username", "ix_teaching_assignments_stage_name",
      "ix_teaching_assignments_is_active", "U:ix_class_sessions_uid", "ix_class_sessions_origin_instance",
      "ix_class_sessions_instructor_username", "ix_class_sessions_study_group", "ix_class_sessions_session_date",
      "ix_class_sessions_is_active", "ix_class_sessions_join_token", "U:ix_attendance_event_uid",
      "ix_attendance_session_id", "ix_attendance_student_id", "ix_attendance_overrides_session_id",
      "ix_attendance_overrides_student_id", "ix_device_bindings_student_id", "ix_device_bindings_fingerprint",
      "ix_student_presence_session_id", "ix_student_presence_fingerprint", "ix_student_presence_last_seen",
      "ix_session_devices_session_id", "ix_session_devices_device_id", "U:ix_outbox_event_uid",
      "ix_outbox_event_type", "ix_outbox_synced_at", "ix_outbox_college_fp", "U:ix_synced_events_event_uid",
      "ix_synced_events_origin_instance", "U:ix_room_devices_instance_id", "ix_room_devices_status",
      "U:ix_sync_tombstones_kind_uid",
      "ix_audit_log_at", "ix_audit_log_action"};
  // Filled in the same notation as the expected list: uq_users_login_name is unique and becomes
  // "U:uq_users_login_name", while ix_users_login_name stays as it is. An index that loses or
  // gains uniqueness therefore shows up as a different entry.
  std::set<std::string> have;
  // sqlite_master knows the index names but not their uniqueness, so each index row is joined to
  // the index list of its own table and matched by name. The test on m.sql drops the indexes
  // SQLite builds by itself for UNIQUE and PRIMARY KEY constraints, which have no SQL text. The
  // column is quoted because UNIQUE is a keyword.
  for (auto& r : u.query("SELECT m.name, i.\"unique\" FROM sqlite_master m, pragma_index_list(m.tbl_name) i "
                         "WHERE m.type = 'index' AND m.sql IS NOT NULL AND i.name = m.name"))
    have.insert((r.get<int64_t>(1) ? "U:" : "") + r.get<std::string>(0));
  EXPECT_EQ(have, indexes);
  // The index list does not give the condition of a partial index, so that is looked up in the
  // stored SQL. The condition is what lets many accounts have an empty login name while a filled
  // one stays unique. The text is matched literally, spacing included.
  EXPECT_NE(u.scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'uq_users_login_name'")
                .find("WHERE login_name != ''"),
            std::string::npos);
}

// The records map their tables column for column, in order.
template <class M>
void expect_model_matches(kiv::core::UnitOfWork& u) {
  // The same assertion line serves each record type, so the trace is what tells which table
  // failed.
  SCOPED_TRACE(std::string(M::table));
  // Vectors are compared position by position: two swapped columns fail here even though the set
  // of names is the same.
  std::vector<std::string> expected(M::columns.begin(), M::columns.end());
  EXPECT_EQ(column_names(u, std::string(M::table)), expected);
}

// Runs on the database as TestDb creates it, with no upgrade in between, so the records are held
// against the plain table definitions. A new record type is covered only once it gets a line of
// its own below.
TEST(SchemaInit, RecordsListTheColumnsOfTheirTables) {
  TestDb t;
  auto u = t->unit(Access::read_only);
  using namespace kiv::models;
  expect_model_matches<Institution>(u);
  expect_model_matches<LocalState>(u);
  expect_model_matches<NameChange>(u);
  expect_model_matches<Stage>(u);
  expect_model_matches<Subject>(u);
  expect_model_matches<User>(u);
  expect_model_matches<StageSection>(u);
  expect_model_matches<SectionMember>(u);
  expect_model_matches<Student>(u);
  expect_model_matches<AlertPolicy>(u);
  expect_model_matches<TimetableEntry>(u);
  expect_model_matches<TeachingAssignment>(u);
  expect_model_matches<ClassSession>(u);
  expect_model_matches<Attendance>(u);
  expect_model_matches<AttendanceOverride>(u);
  expect_model_matches<DeviceBinding>(u);
  expect_model_matches<StudentPresence>(u);
  expect_model_matches<SessionDevice>(u);
  expect_model_matches<OutboxEvent>(u);
  expect_model_matches<SyncedEvent>(u);
  expect_model_matches<RoomDevice>(u);
  expect_model_matches<AuditLog>(u);
}

// Compares in both directions: a column that loses its NOT NULL appears as an extra entry, and one
// that gains it goes missing from the result.
TEST(SchemaInit, OnlyTheDeclaredColumnsAreNullable) {
  TestDb t;
  auto u = t->unit(Access::read_only);
  // Several of these are references that a delete sets to NULL, such as
  // class_sessions.instructor_id or student_presence.student_id. Making one of those NOT NULL
  // would turn the deletion of the parent row into a constraint failure.
  const std::set<std::string> nullable{
      "institution.synced_at", "subjects.stage_id", "users.last_login_at", "stage_sections.stage_id",
      "students.stage_id", "timetable.subject_id", "timetable.stage_id", "timetable.instructor_id",
      "teaching_assignments.instructor_id", "teaching_assignments.subject_id", "teaching_assignments.stage_id",
      "class_sessions.subject_id", "class_sessions.stage_id", "class_sessions.instructor_id",
      "class_sessions.ended_at", "class_sessions.checkin_closes_at", "class_sessions.qr_rotated_at",
      "class_sessions.rv_devices_minted", "class_sessions.rv_devices_expected", "class_sessions.rv_burst",
      "class_sessions.rv_distinct_ips", "class_sessions.rv_top_count", "class_sessions.rv_unusual",
      "class_sessions.rv_outside", "attendance_overrides.set_by_id", "device_bindings.expires_at",
      "device_bindings.revoked_at", "student_presence.student_id", "session_devices.student_id",
      "outbox.synced_at", "room_devices.decided_at", "room_devices.enrolled_at"};
  std::set<std::string> have;
  // Expands every table into its columns and keeps those without NOT NULL. Primary key columns are
  // left out, since table_info can report them as nullable. SQLite's own tables are not filtered
  // here, so an AUTOINCREMENT key would add sqlite_sequence.name and sqlite_sequence.seq to the
  // result.
  for (auto& r : u.query("SELECT m.name, c.name FROM sqlite_master m, pragma_table_info(m.name) c "
                         "WHERE m.type = 'table' AND c.\"notnull\" = 0 AND c.pk = 0"))
    have.insert(r.get<std::string>(0) + "." + r.get<std::string>(1));
  EXPECT_EQ(have, nullable);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own database
// and the same rows: one stage, one subject, one account, two students and one session that refers
// to the stage, subject and account. The tests refer to these rows by their fixed ids.
class SchemaRules : public ::testing::Test {
 protected:
  SchemaRules() {
    kiv::core::apply_upgrades(t_.db(), false, "");
    auto u = t_->unit();
    // Parents are inserted before the rows that refer to them, because the foreign keys are
    // checked as each statement ends. Columns that are not listed take the defaults of the schema;
    // the account, for example, gets its role and its empty login name that way.
    u.exec_script(R"(
      INSERT INTO stages (id, name) VALUES (1, 'المرحلة الأولى');
      INSERT INTO subjects (id, name, stage_id) VALUES (1, 'رياضيات', 1);
      INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES (1, 'u1', 'h', '2026-09-05 07:00:00.000000', '2026-09-05 07:00:00.000000');
      INSERT INTO students (id, student_no, full_name, stage_id, created_at, updated_at)
        VALUES (1, '1001', 'طالب', 1, '2026-09-05 07:00:00.000000', '2026-09-05 07:00:00.000000'), (2, '1002', 'طالب ثان', 1, '2026-09-05 07:00:00.000000', '2026-09-05 07:00:00.000000');
      INSERT INTO class_sessions (id, uid, subject_id, subject_name, stage_id, stage_name, instructor_id,
                                  session_date, started_at, join_token, created_at, updated_at)
        VALUES (1, 'i:1', 1, 'رياضيات', 1, 'المرحلة الأولى', 1, '2026-09-05', '2026-09-05 07:00:00.000000', 'tok', '2026-09-05 07:00:00.000000', '2026-09-05 07:00:00.000000');
    )");
    // The tests and count() open units of their own, so the rows have to be committed to be there
    // for them.
    u.commit();
  }
  // Opens a new read-only unit for each call and so sees what has been committed. A caller with
  // changes of its own has to commit them and close its unit first.
  int64_t count(const std::string& sql) {
    auto u = t_->unit(Access::read_only);
    return u.scalar<int64_t>(sql);
  }
  TestDb t_;
};

// Each case is a single statement that is either accepted or refused by one named rule. The text
// is checked as well as the failure, because a statement could be refused for some other reason,
// such as a forgotten NOT NULL column, and the case would then prove nothing.
TEST_F(SchemaRules, ConstraintsAcceptAndRefuseAsDeclared) {
  // What refused_by holds follows SQLite's messages: a failed CHECK gives the constraint name, a
  // failed UNIQUE gives the columns as table.column, and a failed foreign key gives no name, so
  // there "FOREIGN KEY" is all that can be matched. Renaming a CHECK constraint therefore breaks
  // its case.
  struct Case {
    const char* name;
    const char* sql;
    const char* refused_by;  // nullptr: accepted; otherwise text of the constraint failure
  };
  // The refused values sit next to the allowed ones. Levels 20, 20, 35 show that the first must be
  // strictly below the second, and 10, 40, 35 that the second may not pass the final one. Weekday
  // 7 is one past the last day. Times compare as text, so '10:00' sorts after '09:30' and needs
  // its leading digits. Two subjects named alike pass without a stage because UNIQUE treats NULLs
  // as different from each other. Some cases insert two rows at once so that they bring their own
  // conflict.
  const Case cases[] = {
      {"second institution row", "INSERT INTO institution (id, created_at, updated_at) VALUES (2, 'n', 'n')",
       "ck_institution_singleton"},
      {"first institution row takes id 1 by default",
       "INSERT INTO institution (created_at, updated_at) VALUES ('n', 'n')", nullptr},
      {"second policy row", "INSERT INTO alert_policy (id, created_at, updated_at) VALUES (2, 'n', 'n')",
       "ck_policy_singleton"},
      {"policy with equal first and second level",
       "INSERT INTO alert_policy (warning1_pct, warning2_pct, final_pct, created_at, updated_at) "
       "VALUES (20, 20, 35, 'n', 'n')",
       "ck_policy_order"},
      {"policy with second above final",
       "INSERT INTO alert_policy (warning1_pct, warning2_pct, final_pct, created_at, updated_at) "
       "VALUES (10, 40, 35, 'n', 'n')",
       "ck_policy_order"},
      {"unknown role", "INSERT INTO users (username, password_hash, role, created_at, updated_at) "
                       "VALUES ('x', 'h', 'student', 'n', 'n')",
       "ck_user_role"},
      {"second empty login name", "INSERT INTO users (username, password_hash, created_at, updated_at) "
                                  "VALUES ('u2', 'h', 'n', 'n'), ('u3', 'h', 'n', 'n')",
       nullptr},
      {"shared login name", "INSERT INTO users (username, login_name, password_hash, created_at, updated_at) "
                            "VALUES ('u4', 'ali', 'h', 'n', 'n'), ('u5', 'ali', 'h', 'n', 'n')",
       "users.login_name"},
      {"duplicate account code", "INSERT INTO users (username, password_hash, created_at, updated_at) "
                                 "VALUES ('u1', 'h', 'n', 'n')",
       "users.username"},
      {"lecture ends before it starts",
       "INSERT INTO timetable (weekday, start_time, end_time, subject_name, stage_name, created_at, updated_at) "
       "VALUES (0, '10:00', '09:30', 's', 'st', 'n', 'n')",
       "ck_timetable_times"},
      {"weekday 7",
       "INSERT INTO timetable (weekday, start_time, end_time, subject_name, stage_name, created_at, updated_at) "
       "VALUES (7, '08:00', '09:30', 's', 'st', 'n', 'n')",
       "ck_timetable_weekday"},
      {"two subjects alike without a stage", "INSERT INTO subjects (name) VALUES ('فيزياء'), ('فيزياء')", nullptr},
      {"two subjects alike in one stage", "INSERT INTO subjects (name, stage_id) VALUES ('رياضيات', 1)",
       "subjects.name, subjects.stage_id"},
      {"manual exception", "INSERT INTO attendance_overrides (session_id, student_id, status, created_at, updated_at) "
                           "VALUES (1, 1, 'manual', 'n', 'n')",
       nullptr},
      {"late exception", "INSERT INTO attendance_overrides (session_id, student_id, status, created_at, updated_at) "
                         "VALUES (1, 2, 'late', 'n', 'n')",
       "ck_override_status"},
      {"active room device", "INSERT INTO room_devices (instance_id, status, first_seen_at, last_seen_at) "
                             "VALUES ('r1', 'active', 'n', 'n')",
       "ck_room_device_status"},
      {"pending room device by default", "INSERT INTO room_devices (instance_id, first_seen_at, last_seen_at) "
                                         "VALUES ('r2', 'n', 'n')",
       nullptr},
      {"second check-in of a student",
       "INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at) "
       "VALUES ('e1', 1, 1, 'n'), ('e2', 1, 1, 'n')",
       "attendance.session_id, attendance.student_id"},
      {"one device, two students",
       "INSERT INTO session_devices (session_id, device_id, student_id, minted_at) "
       "VALUES (1, 'd1', 1, 'n'), (1, 'd1', 2, 'n')",
       "session_devices.session_id, session_devices.device_id"},
      {"check-in of an unknown student",
       "INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at) VALUES ('e3', 1, 99, 'n')",
       "FOREIGN KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a unit of its own and none commits, so a case must not count on rows inserted
    // by an earlier one.
    auto u = t_->unit();
    if (!c.refused_by) {
      EXPECT_NO_THROW(u.exec(c.sql));
      continue;
    }
    try {
      u.exec(c.sql);
      // Reached only when exec did not throw, that is, when the schema let the row in. An
      // exception other than DbError is not caught below and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const DbError& e) {
      // The refusal has to come out of exec itself. For the unknown student this means that the
      // foreign key is checked with the statement and not put off until the commit.
      EXPECT_TRUE(e.is_constraint());
      EXPECT_NE(std::string(e.what()).find(c.refused_by), std::string::npos) << e.what();
    }
  }
}

// Follows what happens to dependent rows when a parent is deleted: they either go along with it or
// stay with an empty reference and the copied name.
TEST_F(SchemaRules, DeleteRulesCascadeOrClear) {
  {
    auto u = t_->unit();
    // Session 2 has no subject, stage or instructor; it exists to be deleted first, and its rows
    // show what a cascade takes while those of session 1 stay. Subject 2 belongs to stage 1 so
    // that one subject is left to be cleared after subject 1 is gone.
    u.exec_script(R"(
      INSERT INTO subjects (id, name, stage_id) VALUES (2, 'كيمياء', 1);
      INSERT INTO stage_sections (stage_id, stage_name, code, created_at, updated_at) VALUES (1, 'المرحلة الأولى', 'A', 'n', 'n');
      INSERT INTO section_members (stage_name, code, student_id, student_no, created_at, updated_at)
        VALUES ('المرحلة الأولى', 'A', 1, '1001', 'n', 'n');
      INSERT INTO timetable (weekday, start_time, end_time, subject_id, subject_name, stage_id, stage_name, instructor_id,
                             created_at, updated_at) VALUES (0, '08:00', '09:00', 1, 'رياضيات', 1, 'المرحلة الأولى', 1, 'n', 'n');
      INSERT INTO teaching_assignments (instructor_id, instructor_name, subject_id, subject_name, stage_id, stage_name,
                                        created_at, updated_at) VALUES (1, 'أستاذ', 1, 'رياضيات', 1, 'المرحلة الأولى', 'n', 'n');
      INSERT INTO class_sessions (id, uid, session_date, started_at, join_token, created_at, updated_at)
        VALUES (2, 'i:2', '2026-09-06', 'n', 'tok2', 'n', 'n');
      INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at)
        VALUES ('a1', 1, 1, 'n'), ('a2', 1, 2, 'n'), ('a3', 2, 1, 'n'), ('a4', 2, 2, 'n');
      INSERT INTO attendance_overrides (session_id, student_id, status, set_by_id, created_at, updated_at)
        VALUES (1, 2, 'excused', 1, 'n', 'n'), (2, 1, 'left_early', 1, 'n', 'n');
      INSERT INTO device_bindings (student_id, fingerprint, first_seen_at) VALUES (1, 'f1', 'n');
      INSERT INTO student_presence (session_id, student_id, fingerprint, last_seen) VALUES (1, 1, 'f1', 'n'), (2, 2, 'f2', 'n');
      INSERT INTO session_devices (session_id, device_id, student_id, minted_at) VALUES (1, 'd1', 1, 'n'), (2, 'd2', 2, 'n');
    )");
    u.commit();
  }
  // The counts are read after the deletion has been committed, each pair being a query and the
  // number it must return.
  struct Case {
    const char* name;
    const char* remove;
    std::vector<std::pair<const char*, int64_t>> counts;
  };
  // Earlier deletions are part of the numbers. Attendance starts with four rows and keeps two once
  // session 2 is gone. The account case then finds one session without instructor; with session 2
  // still there it would find two, as that one never had an instructor. Deleting student 1 removes
  // the binding and the membership, but the presence and device rows of session 1 stay with an
  // empty student_id.
  const Case cases[] = {
      {"a session takes its check-ins, exceptions, presence and devices",
       "DELETE FROM class_sessions WHERE id = 2",
       {{"SELECT COUNT(*) FROM attendance WHERE session_id = 2", 0},
        {"SELECT COUNT(*) FROM attendance_overrides WHERE session_id = 2", 0},
        {"SELECT COUNT(*) FROM student_presence WHERE session_id = 2", 0},
        {"SELECT COUNT(*) FROM session_devices WHERE session_id = 2", 0},
        {"SELECT COUNT(*) FROM attendance", 2}}},
      {"an account leaves its names behind", "DELETE FROM users WHERE id = 1",
       {{"SELECT COUNT(*) FROM timetable WHERE instructor_id IS NULL", 1},
        {"SELECT COUNT(*) FROM teaching_assignments WHERE instructor_id IS NULL AND instructor_name = 'أستاذ'", 1},
        {"SELECT COUNT(*) FROM class_sessions WHERE instructor_id IS NULL", 1},
        {"SELECT COUNT(*) FROM attendance_overrides WHERE set_by_id IS NULL", 1}}},
      {"a subject is cleared from timetable, assignments and sessions", "DELETE FROM subjects WHERE id = 1",
       {{"SELECT COUNT(*) FROM timetable WHERE subject_id IS NULL AND subject_name = 'رياضيات'", 1},
        {"SELECT COUNT(*) FROM teaching_assignments WHERE subject_id IS NULL", 1},
        {"SELECT COUNT(*) FROM class_sessions WHERE subject_id IS NULL AND uid = 'i:1'", 1}}},
      {"a stage is cleared everywhere", "DELETE FROM stages WHERE id = 1",
       {{"SELECT COUNT(*) FROM subjects WHERE stage_id IS NULL", 1},
        {"SELECT COUNT(*) FROM stage_sections WHERE stage_id IS NULL", 1},
        {"SELECT COUNT(*) FROM students WHERE stage_id IS NULL", 2},
        {"SELECT COUNT(*) FROM timetable WHERE stage_id IS NULL", 1},
        {"SELECT COUNT(*) FROM teaching_assignments WHERE stage_id IS NULL", 1},
        {"SELECT COUNT(*) FROM class_sessions WHERE stage_id IS NULL AND stage_name = 'المرحلة الأولى'", 1}}},
      {"a student takes check-ins, exceptions, bindings and memberships", "DELETE FROM students WHERE id = 1",
       {{"SELECT COUNT(*) FROM attendance WHERE student_id = 1", 0},
        {"SELECT COUNT(*) FROM attendance_overrides WHERE student_id = 1", 0},
        {"SELECT COUNT(*) FROM device_bindings", 0},
        {"SELECT COUNT(*) FROM section_members", 0},
        {"SELECT COUNT(*) FROM student_presence WHERE student_id IS NULL AND session_id = 1", 1},
        {"SELECT COUNT(*) FROM session_devices WHERE student_id IS NULL AND session_id = 1", 1}}},
  };
  for (const auto& c : cases) {  // in order: each case builds on the one before
    SCOPED_TRACE(c.name);
    {
      auto u = t_->unit();
      // Exactly one row must be hit: a wrong id would delete nothing, and the checks that expect 0
      // could still pass. Rows removed or cleared through foreign keys are not in this number, so
      // it is 1 for a cascade too.
      EXPECT_EQ(u.exec(c.remove), 1);
      u.commit();
    }
    for (const auto& [sql, n] : c.counts) EXPECT_EQ(count(sql), n) << sql;
  }
}

// Sends one time through the whole path, from a bound parameter to the stored text, the record and
// the ISO form, with the process in a zone that is not UTC. Any step that used local time would
// shift the value.
TEST_F(SchemaRules, TimestampsReadBackAsUtcWhateverTheLocalZone) {
  // The value is copied at once because setenv may invalidate the pointer that getenv returned.
  // After that old_tz only serves to tell whether TZ was set at all.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // Baghdad is three hours ahead of UTC all year, so a mistaken conversion of 08:00 would show as
  // 05:00 or 11:00.
  setenv("TZ", "Asia/Baghdad", 1);
  // Makes the C library take over the changed variable before any time is converted.
  tzset();
  const auto closes = kiv::core::from_db_text("2026-09-05 08:00:00.000000").value();
  {
    auto u = t_->unit();
    u.exec("UPDATE class_sessions SET checkin_closes_at = ? WHERE id = 1", closes);
    u.commit();
  }
  auto u = t_->unit(Access::read_only);
  auto row = u.query_one(kiv::models::select_from<kiv::models::ClassSession>() + " WHERE id = 1").value();
  // Looks at the raw text before the record parses it. Otherwise two opposite shifts, one on
  // writing and one on reading, would cancel out unnoticed.
  EXPECT_EQ(row.get<std::string>("checkin_closes_at"), "2026-09-05 08:00:00.000000");
  auto s = kiv::models::ClassSession::from_row(row);
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(s.checkin_closes_at);
  EXPECT_EQ(*s.checkin_closes_at, closes);
  EXPECT_EQ(kiv::core::to_iso(*s.checkin_closes_at), "2026-09-05T08:00:00+00:00");
  // A TZ that was not set is removed again instead of being set to an empty string, which the C
  // library treats differently from no variable.
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// init_db creates what is missing and does not touch a table that is already there, not even to
// add its newer columns or indexes.
TEST(SchemaInit, LeavesAnExistingTableExactlyAsItIs) {
  TestDb t(false);
  // Compared word for word with the stored SQL further down, so it is written the way SQLite keeps
  // it, without a closing semicolon.
  const std::string old_users =
      "CREATE TABLE users (id INTEGER NOT NULL, username VARCHAR(80) NOT NULL, password_hash VARCHAR(255) NOT NULL, "
      "PRIMARY KEY (id))";
  kiv::test::raw_sql(t.file(), old_users + "; INSERT INTO users VALUES (1, 'admin', 'h');");
  kiv::core::init_db(t.db());
  kiv::core::init_db(t.db());  // twice is harmless
  auto u = t->unit(Access::read_only);
  EXPECT_EQ(u.scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'users'"), old_users);
  // This table has no login_name column, so trying to create the index would fail. The indexes of
  // an existing table are left out together with the table.
  EXPECT_FALSE(u.query_one("SELECT 1 FROM sqlite_master WHERE name = 'ix_users_login_name'"));
  // The students table was missing and has been created, so its index must be there: one old table
  // does not keep the others from being completed.
  EXPECT_TRUE(u.query_one("SELECT 1 FROM sqlite_master WHERE name = 'ix_students_student_no'"));
  EXPECT_EQ(u.scalar<int64_t>("SELECT COUNT(*) FROM users"), 1);
}

}  // namespace
