/*
 * Checks that renaming a stage or subject carries through to the sessions, assignments and
 * timetable rows, which store the name as text and not as an id. The fixture commits a small data
 * set. Each rename then runs in a unit that the caller commits or abandons, and the tables are
 * afterwards dumped as text and compared whole. The cases cover counting the uses of a name, a
 * successful rename of each kind, an unknown old name, and a clash that must leave nothing behind.
 */
#include "services/names.h"

#include <string>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/db_error.h"
#include "support/log_capture.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

// Stage "قديم" and subject "جبر" carried by two sessions, one assignment and
// one timetable row each, some inactive; "آخر" / "هندسة" only by one of each.
class NamesTest : public ::testing::Test {
 protected:
  // The old stage starts inactive so that a rename can be seen to activate it. The first subject
  // name is inserted twice on purpose, to show which of two equal rows a rename picks.
  NamesTest() {
    auto uow = db_->unit();
    uow.exec("INSERT INTO stages (name, is_active) VALUES ('قديم', 0), ('آخر', 1)");
    uow.exec("INSERT INTO subjects (name) VALUES ('جبر'), ('جبر'), ('هندسة')");
    session(uow, "u1", "قديم", "جبر", true);
    session(uow, "u2", "قديم", "جبر", false);
    session(uow, "u3", "آخر", "هندسة", false);
    assignment(uow, "قديم", "جبر", false);
    assignment(uow, "آخر", "هندسة", true);
    timetable(uow, 0, "قديم", "جبر");
    timetable(uow, 1, "آخر", "هندسة");
    uow.commit();
  }

  // The uid serves as the join token too, so one distinct argument keeps both columns distinct
  // between rows.
  static void session(core::UnitOfWork& uow, const std::string& uid, const std::string& stage,
                      const std::string& subject, bool active) {
    const auto now = core::utcnow();
    uow.exec(
        "INSERT INTO class_sessions (uid, stage_name, subject_name, session_date, started_at, is_active, "
        "join_token, created_at, updated_at) VALUES (?, ?, ?, '2026-09-05', ?, ?, ?, ?, ?)",
        uid, stage, subject, now, active, uid, now, now);
  }
  static void assignment(core::UnitOfWork& uow, const std::string& stage, const std::string& subject, bool active) {
    const auto now = core::utcnow();
    uow.exec(
        "INSERT INTO teaching_assignments (instructor_name, stage_name, subject_name, is_active, created_at, "
        "updated_at) VALUES ('علي', ?, ?, ?, ?, ?)",
        stage, subject, active, now, now);
  }
  // The rows are always inactive: counting and renaming must not skip them for that.
  static void timetable(core::UnitOfWork& uow, int weekday, const std::string& stage, const std::string& subject) {
    const auto now = core::utcnow();
    uow.exec(
        "INSERT INTO timetable (weekday, start_time, end_time, stage_name, subject_name, is_active, created_at, "
        "updated_at) VALUES (?, '08:00', '09:00', ?, ?, 0, ?, ?)",
        weekday, stage, subject, now, now);
  }

  // Goes to the database file by its path and not through a unit, so the tests end their own unit
  // first. Text comes back in quotes, columns are separated by a bar and each row ends in a
  // newline.
  std::string dump(const std::string& sql) { return test::raw_dump(db_.file(), sql); }
  // Each table's names, in id order, as "stage/subject" lines.
  std::string copies(const char* column) {
    // Column and table names cannot be bound as SQL parameters, so they are joined into the text.
    // Pass only literal column names.
    std::string out;
    for (const char* table : {"class_sessions", "teaching_assignments", "timetable"})
      out += std::string(table) + ":\n" + dump(std::string("SELECT ") + column + " FROM " + table + " ORDER BY id");
    return out;
  }

  test::TestDb db_;
};

TEST_F(NamesTest, HistoryCountAddsTheThreeTables) {
  auto uow = db_->unit(core::Access::read_only);
  struct Case {
    const char* name;
    NameKind kind;
    std::string text;
    int64_t want;
  };
  // The old stage gives 2 sessions + 1 assignment + 1 timetable row = 4, the other one 1 + 1 + 1 =
  // 3. Inactive rows count as well. The third case asks for a subject's name as a stage and gets
  // 0, so the kind selects the column that is searched.
  const Case cases[] = {
      {"stage with sessions, assignment and timetable", NameKind::stage, "قديم", 4},
      {"another stage", NameKind::stage, "آخر", 3},
      {"subject name counts as subject only", NameKind::stage, "جبر", 0},
      {"subject", NameKind::subject, "جبر", 4},
      {"unknown", NameKind::subject, "تاريخ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history_count(uow, c.kind, c.text), c.want);
  }
}

TEST_F(NamesTest, RenamingAStageFollowsEveryCopy) {
  // Has to exist before the rename, or the warning checked at the end would not be captured.
  test::LogCapture log;
  {
    auto uow = db_->unit();
    EXPECT_TRUE(rename_in_place(uow, NameKind::stage, "قديم", "جديد"));
    uow.commit();
  }
  // The row itself, made active again.
  EXPECT_EQ(dump("SELECT name, is_active FROM stages ORDER BY id"), "'جديد'|1\n'آخر'|1\n");
  // Every copy, active or not; the other stage and every subject untouched.
  EXPECT_EQ(copies("stage_name"),
            "class_sessions:\n'جديد'\n'جديد'\n'آخر'\n"
            "teaching_assignments:\n'جديد'\n'آخر'\n"
            "timetable:\n'جديد'\n'آخر'\n");
  EXPECT_EQ(dump("SELECT DISTINCT subject_name FROM class_sessions ORDER BY 1"), "'جبر'\n'هندسة'\n");
  // One entry for the whole rename, however many copies followed it.
  EXPECT_EQ(dump("SELECT kind, old_name, new_name FROM name_changes"), "'stage'|'قديم'|'جديد'\n");
  EXPECT_TRUE(log.contains("WARNING kiv.names :: أُعيدت تسمية stages: «قديم» ← «جديد»"));
}

TEST_F(NamesTest, RenamingASubjectRenamesItsFirstRow) {
  {
    auto uow = db_->unit();
    EXPECT_TRUE(rename_in_place(uow, NameKind::subject, "جبر", "الجبر"));
    uow.commit();
  }
  // Of the two equal subject rows only the one with the lower id changes. The copies hold nothing
  // but the text, so they cannot tell the two apart and all of them follow.
  EXPECT_EQ(dump("SELECT name FROM subjects ORDER BY id"), "'الجبر'\n'جبر'\n'هندسة'\n");
  EXPECT_EQ(copies("subject_name"),
            "class_sessions:\n'الجبر'\n'الجبر'\n'هندسة'\n"
            "teaching_assignments:\n'الجبر'\n'هندسة'\n"
            "timetable:\n'الجبر'\n'هندسة'\n");
  EXPECT_EQ(dump("SELECT kind, old_name, new_name FROM name_changes"), "'subject'|'جبر'|'الجبر'\n");
}

TEST_F(NamesTest, AnUnknownOldNameChangesNothing) {
  // Both columns are recorded, since one attempt is made on a stage and one on a subject.
  const std::string before = copies("stage_name") + copies("subject_name");
  {
    auto uow = db_->unit();
    // Copies of the name exist, but no stage row of that name: nothing follows.
    uow.exec("UPDATE stages SET name = 'مؤقت' WHERE name = 'قديم'");
    // The stage row was changed earlier in this same unit, so the lookup has to see uncommitted
    // work. The old name still stands in the copies, yet the missing stage row alone decides the
    // result.
    EXPECT_FALSE(rename_in_place(uow, NameKind::stage, "قديم", "جديد"));
    EXPECT_FALSE(rename_in_place(uow, NameKind::subject, "تاريخ", "جديد"));
    // Committing matters here: a change made by mistake would be stored and show up in the dumps
    // below.
    uow.commit();
  }
  EXPECT_EQ(copies("stage_name") + copies("subject_name"), before);
  EXPECT_EQ(dump("SELECT COUNT(*) FROM name_changes"), "0\n");
}

TEST_F(NamesTest, ATakenStageNameFailsAndTheRollbackKeepsEverything) {
  const std::string before = copies("stage_name");
  {
    auto uow = db_->unit();
    // Unlike an unknown old name, which returns false, a clash with an existing stage name throws.
    // The commit is never reached, so ending the block discards whatever the rename had already
    // written.
    EXPECT_THROW(rename_in_place(uow, NameKind::stage, "قديم", "آخر"), core::DbError);
  }  // the caller's unit rolls back
  EXPECT_EQ(copies("stage_name"), before);
  EXPECT_EQ(dump("SELECT name FROM stages ORDER BY id"), "'قديم'\n'آخر'\n");
  EXPECT_EQ(dump("SELECT COUNT(*) FROM name_changes"), "0\n");
}

}  // namespace
}  // namespace kiv::services
