/*
 * Fills a test database with one college's data, calls delete_academic_rows and checks which
 * tables are emptied and which rows survive. Timetable, assignments, students, subjects and stages
 * go, while lectures, users and the outbox stay. The other tests cover an empty database and a
 * deletion that a foreign key stops halfway.
 */
#include "services/college_switch.h"

#include <gtest/gtest.h>

#include "core/db.h"
#include "support/test_db.h"

using kiv::core::TouchedTables;
using kiv::test::TestDb;

namespace {

TEST(CollegeSwitch, DeletesTheFormerCollegesAcademicRowsAndKeepsTheLectures) {
  TestDb t;
  kiv::test::raw_sql(t.file(), R"(
    INSERT INTO stages (id, name) VALUES (1, 'الأولى'), (2, 'الثانية');
    INSERT INTO subjects (id, name, stage_id) VALUES (1, 'رياضيات', 1), (2, 'فيزياء', 2), (3, 'كيمياء', NULL);
    INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES (1, 'inst7', 'h', 'n', 'n');
    INSERT INTO students (id, student_no, full_name, stage_id, created_at, updated_at)
      VALUES (1, '1001', 'أ', 1, 'n', 'n'), (2, '1002', 'ب', 1, 'n', 'n');
    INSERT INTO section_members (stage_name, code, student_id, student_no, created_at, updated_at)
      VALUES ('الأولى', 'A', 1, '1001', 'n', 'n');
    INSERT INTO timetable (weekday, start_time, end_time, subject_id, subject_name, stage_id, stage_name, created_at, updated_at)
      VALUES (0, '08:00', '09:00', 1, 'رياضيات', 1, 'الأولى', 'n', 'n');
    INSERT INTO teaching_assignments (instructor_id, instructor_name, subject_id, subject_name, stage_id, stage_name,
                                      created_at, updated_at)
      VALUES (1, 'أستاذ', 1, 'رياضيات', 1, 'الأولى', 'n', 'n'), (1, 'أستاذ', 2, 'فيزياء', 2, 'الثانية', 'n', 'n');
    INSERT INTO class_sessions (id, uid, subject_id, subject_name, stage_id, stage_name, instructor_id, session_date,
                                started_at, join_token, created_at, updated_at)
      VALUES (1, 'r:1', 1, 'رياضيات', 1, 'الأولى', 1, '2026-09-05', 'n', 'tok', 'n', 'n');
    INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at) VALUES ('e1', 1, 1, 'n'), ('e2', 1, 2, 'n');
    INSERT INTO attendance_overrides (session_id, student_id, status, created_at, updated_at)
      VALUES (1, 2, 'excused', 'n', 'n');
    INSERT INTO device_bindings (student_id, fingerprint, first_seen_at) VALUES (1, 'f', 'n');
    INSERT INTO outbox (event_uid, event_type, payload_json, created_at, college_fp)
      VALUES ('e1', 'attendance.recorded', '{}', 'n', 'aaaaaaaaaaaaaaaa');
  )");
  // The callback overwrites rung at each commit, so it holds the tables of the latest one. The
  // check at the end therefore needs all five tables to be reported by a single commit.
  TouchedTables rung;
  t->on_after_commit([&](const TouchedTables& touched) { rung = touched; });

  // The result adds the rows of five tables: 1 timetable, 2 teaching assignments, 2 students, 3
  // subjects and 2 stages, which makes 10.
  EXPECT_EQ(kiv::services::delete_academic_rows(t.db()), 1 + 2 + 2 + 3 + 2);

  auto count = [&](const char* table) {
    return kiv::test::raw_scalar(t.file(), std::string("SELECT count(*) FROM ") + table);
  };
  // The last four tables must be emptied as well, although their rows (2 attendance, 1 override, 1
  // binding, 1 section member) are not part of the returned 10.
  for (const char* table : {"timetable", "teaching_assignments", "students", "subjects", "stages", "attendance",
                            "attendance_overrides", "device_bindings", "section_members"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(table), "0");
  }
  EXPECT_EQ(count("outbox"), "1");
  EXPECT_EQ(count("users"), "1");
  // quote() turns NULL into the text "NULL"; without it, joining with || would make the whole
  // result NULL. The lecture loses its links to subject and stage but keeps both names as text.
  EXPECT_EQ(kiv::test::raw_scalar(t.file(), "SELECT quote(subject_id) || quote(stage_id) || subject_name || '/' || "
                                            "stage_name FROM class_sessions"),
            "NULLNULLرياضيات/الأولى");
  // The deletions reached the update hook (no truncate shortcut), so the change bell hears of them.
  for (const char* table : {"timetable", "teaching_assignments", "students", "subjects", "stages"}) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(rung.count(table));
  }
}

TEST(CollegeSwitch, AnEmptyRoomDeletesNothing) {
  TestDb t;
  EXPECT_EQ(kiv::services::delete_academic_rows(t.db()), 0);
}

TEST(CollegeSwitch, AFailureDeletesNothingAndThrows) {
  TestDb t;
  kiv::test::raw_sql(t.file(), R"(
    INSERT INTO stages (id, name) VALUES (1, 'الأولى');
    INSERT INTO students (id, student_no, full_name, created_at, updated_at) VALUES (1, '1001', 'أ', 'n', 'n');
    CREATE TABLE keeper (student_id INTEGER REFERENCES students (id));
    INSERT INTO keeper VALUES (1);
  )");
  EXPECT_THROW(kiv::services::delete_academic_rows(t.db()), kiv::core::DbError);
  // One stage and one student are both still there, so whatever was deleted before the error has
  // been rolled back.
  EXPECT_EQ(kiv::test::raw_scalar(t.file(), "SELECT (SELECT count(*) FROM stages) + (SELECT count(*) FROM students)"),
            "2");
}

}  // namespace
