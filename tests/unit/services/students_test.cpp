/*
 * Exercises the student registry against a test database: adding, listing, counting by stage, bulk
 * moves, edits, deletion and clearing. Writes go through run or sql, each in a transaction of its
 * own, and a refusal comes out as a StudentError whose status and message status_of picks up. The
 * audit_log rows are read back to see what was noted and what was not. SetUp has to insert the
 * stages first, because the registry functions refuse a stage name that is not in that table.
 */
#include "services/students.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "models/user.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

// The first value is the name the audit rows carry, as in "reg1|2021055".
const Actor kRegistrar{"reg1", "registrar"};

class StudentsDb : public ::testing::Test {
 protected:
  // Stage 2 has display_order 1 and stage 1 has 2, so a listing sorted by id instead of
  // display_order would fail the tests.
  void SetUp() override {
    // Stage 3 is retired but still names students and history.
    sql("INSERT INTO stages (id, name, display_order, is_active) VALUES (1, 'الأولى', 2, 1), (2, 'الثانية', 1, 1), "
        "(3, 'القديمة', 0, 0)");
  }
  template <class... A>
  void sql(std::string_view s, const A&... args) {
    // Each statement has its own transaction, so its change is in place before the next unit is
    // opened.
    db_->transact([&](core::UnitOfWork& u) { u.exec(s, args...); });
  }
  template <class F>
  decltype(auto) run(F&& fn) {
    // Hands on whatever the transaction returns, so one helper serves both lambdas with a result
    // and those without.
    return db_->transact(std::forward<F>(fn));
  }
  // Used as read().scalar(...), the unit is a temporary that lives until the end of that full
  // expression, long enough for the query to finish.
  core::UnitOfWork read() { return db_->unit(core::Access::read_only); }

  // NewStudent is filled by position and the fourth value is the stage. An empty stage is allowed
  // and leaves the student without one, while an unknown name is refused.
  StudentOut add(std::string no, std::string name, std::string stage = "الأولى") {
    return run([&](core::UnitOfWork& u) { return add_student(u, {no, name, "", stage, ""}, kRegistrar); });
  }
  // Returns 0 when fn finishes without a refusal, which cannot be mistaken for an expected 400,
  // 404 or 409. The catch stands outside run, so the exception passes through the transaction
  // before it is turned into a number. The message is written only on a refusal; otherwise the
  // caller's string keeps its old text.
  int status_of(const std::function<void(core::UnitOfWork&)>& fn, std::string* message = nullptr) {
    try {
      run(fn);
    } catch (const StudentError& e) {
      if (message) *message = e.what();
      return e.status();
    }
    return 0;
  }
  // Gives "actor|detail" in the order the rows were written, so one comparison checks who acted,
  // what was noted and how many times. Details may hold " | " themselves; the first bar is the one
  // added here.
  std::vector<std::string> audits(const std::string& action) {
    auto u = read();
    std::vector<std::string> out;
    for (const auto& r : u.query("SELECT actor, detail FROM audit_log WHERE action = ? ORDER BY id", action))
      out.push_back(r.get<std::string>(0) + "|" + r.get<std::string>(1));
    return out;
  }
  // One lecture, and either a check-in or an exception for the student.
  void give_history(int64_t student_id, bool as_override) {
    const auto now = core::utcnow();
    // The numbered ?2 fills three columns from one bound value. The uid is built from the
    // student's id, so lectures made for different students do not clash.
    sql("INSERT INTO class_sessions (uid, session_date, started_at, join_token, created_at, updated_at) "
        "VALUES (?1, '2026-01-10', ?2, 't', ?2, ?2)",
        "s:" + std::to_string(student_id), now);
    // Picks the lecture inserted just above, since no other insert comes between.
    const auto session = read().scalar<int64_t>("SELECT MAX(id) FROM class_sessions");
    // Either kind of row counts as history: delete_student and clear_students then deactivate the
    // student instead of removing the row.
    if (as_override)
      sql("INSERT INTO attendance_overrides (session_id, student_id, status, created_at, updated_at) "
          "VALUES (?, ?, 'excused', ?3, ?3)",
          session, student_id, now);
    else
      sql("INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at) VALUES (?, ?, ?, ?)",
          "e:" + std::to_string(student_id), session, student_id, now);
  }
  // Keeps the order of the list, so a comparison checks sorting as well as membership.
  std::vector<std::string> numbers(const std::vector<StudentOut>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.student_no);
    return out;
  }

  test::TestDb db_;
};

TEST_F(StudentsDb, AddNormalisesTheNumberOnTheWayIn) {
  // "٢٠٢١٠٥٥" typed on an Arabic keyboard, pasted with blanks around it.
  const auto s = add("  \u0662\u0660\u0662\u0661\u0660\u0665\u0665 ", "  علي حسن ");
  EXPECT_EQ(s.student_no, "2021055");
  EXPECT_EQ(s.full_name, "علي حسن");
  EXPECT_EQ(s.stage_name, "الأولى");
  // The audit line holds the cleaned number, not the text that was typed.
  EXPECT_EQ(audits("student_create"), std::vector<std::string>{"reg1|2021055"});
  EXPECT_EQ(add("20211234.0", "ب").student_no, "20211234");
  EXPECT_EQ(add(".0", "ج").student_no, ".0");
  // Three adds on an empty table reach 3: a new student goes to the end of the roster order.
  EXPECT_EQ(read().scalar<int64_t>("SELECT MAX(import_order) FROM students"), 3);
}

TEST_F(StudentsDb, AddRefusals) {
  add("2021055", "علي");
  sql("UPDATE students SET is_active = 0");
  struct Case {
    const char* name;
    NewStudent in;
    int status;
    std::string message;
  };
  // 409 answers a clash with a stored row, 400 an input that cannot be used at all. In the first
  // row "۲۰۲۱۰۵۵" becomes 2021055 before the lookup and so meets the inactive student, who still
  // holds the number.
  const Case cases[] = {
      {"same number again, even inactive", {"۲۰۲۱۰۵۵", "x", "", "", ""}, 409, "الرقم الجامعي مسجّل مسبقاً"},
      {"blank number", {"  ", "x", "", "", ""}, 400, "الرقم الجامعي مطلوب"},
      {"unknown stage", {"9", "x", "", "لا توجد", ""}, 400, "المرحلة غير معرّفة في الإعدادات"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(status_of([&](core::UnitOfWork& u) { add_student(u, c.in, kRegistrar); }, &message), c.status);
    EXPECT_EQ(message, c.message);
  }
  // One row and one audit line are left, both from the first add, so a refusal writes neither.
  EXPECT_EQ(read().scalar<int64_t>("SELECT COUNT(*) FROM students"), 1);
  EXPECT_EQ(audits("student_create").size(), 1u);
}

TEST_F(StudentsDb, ListingFollowsTheRosterOrderAndTheInstructorsStages) {
  add("3", "c", "الثانية");
  add("1", "a", "الأولى");
  add("2", "b", "الأولى");
  add("4", "d", "");
  add("5", "e", "الأولى");
  sql("UPDATE students SET is_active = 0 WHERE student_no = '5'");
  sql("UPDATE students SET import_order = 0 WHERE student_no = '2'");

  models::User registrar;
  registrar.role = "registrar";
  models::User instructor;
  // The assignments inserted below name the instructor by username and leave instructor_id out, so
  // the match cannot rest on this id.
  instructor.id = 77;
  instructor.username = "ali";
  instructor.role = "instructor";

  auto u = read();
  // The adds gave import orders 1 to 5 to the numbers 3, 1, 2, 4, 5. With 2 reset to 0 and 5
  // inactive, the order is 2 (0), 3 (1), 1 (2), 4 (4). The registrar also sees 4, who has no
  // stage.
  EXPECT_EQ(numbers(list_students(u, registrar, "")), (std::vector<std::string>{"2", "3", "1", "4"}));
  EXPECT_EQ(numbers(list_students(u, registrar, "الأولى")), (std::vector<std::string>{"2", "1"}));
  EXPECT_TRUE(list_students(u, instructor, "").empty()) << "no assignment, no students";

  const auto now = core::utcnow();
  sql("INSERT INTO teaching_assignments (instructor_name, instructor_username, subject_name, stage_name, is_active, "
      "created_at, updated_at) VALUES ('علي', 'ali', 'فيزياء', 'الأولى', 1, ?1, ?1), "
      "('علي', 'ali', 'كيمياء', 'الثانية', 0, ?1, ?1)",
      now);
  // A new unit, opened after the insert, so the assignments are sure to be visible to it.
  auto v = read();
  // Asking for no stage means the instructor's own stages, not all of them: 3 is left out because
  // the assignment for its stage is inactive, and 4 because it has no stage.
  EXPECT_EQ(numbers(list_students(v, instructor, "")), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(numbers(list_students(v, instructor, "الأولى")), (std::vector<std::string>{"2", "1"}));
  EXPECT_TRUE(list_students(v, instructor, "الثانية").empty()) << "an inactive assignment opens nothing";
}

TEST_F(StudentsDb, StagesWithCountsInDisplayOrderThenTheStageless) {
  add("1", "a", "الأولى");
  add("2", "b", "الأولى");
  add("3", "c", "");
  // A retired stage is still accepted when adding. This student is active and yet counted in none
  // of the rows below, since retired stages are not listed and the last row is only for students
  // without a stage.
  add("4", "d", "القديمة");
  add("5", "e", "الثانية");
  sql("UPDATE students SET is_active = 0 WHERE student_no = '5'");
  auto u = read();
  const auto rows = stages_with_counts(u);
  // The second stage comes first by display_order and is listed even with 0 students, as 5 is
  // inactive. The first stage has 1 and 2, and the unnamed row has 3.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "الثانية");
  EXPECT_EQ(rows[0].students, 0);
  EXPECT_EQ(rows[1].name, "الأولى");
  EXPECT_EQ(rows[1].students, 2);
  EXPECT_EQ(rows[2].name, "");
  EXPECT_EQ(rows[2].students, 1);

  sql("UPDATE students SET stage_id = 1 WHERE student_no = '3'");
  auto v = read();
  EXPECT_EQ(stages_with_counts(v).size(), 2u) << "no stageless row when every active student has a stage";
}

TEST_F(StudentsDb, BulkMoveNeedsAScopeAndCountsOnlyRealMoves) {
  add("1", "a", "الأولى");
  add("2", "b", "الأولى");
  add("3", "c", "الثانية");
  add("4", "d", "الأولى");
  sql("UPDATE students SET is_active = 0 WHERE student_no = '4'");

  struct Refusal {
    const char* name;
    std::vector<std::string> nos;
    std::string from, to, message;
  };
  // An empty list together with an empty source would mean everyone, so it is refused.
  // clear_students differs here: there an empty stage does mean all, behind a typed confirmation.
  const Refusal refusals[] = {
      {"no scope", {}, "", "الثانية", "حدّد طلبة أو مرحلة مصدر — النقل بلا نطاق مرفوض"},
      {"unknown target", {"1"}, "", "لا توجد", "المرحلة الهدف غير معرّفة في الإعدادات"},
      {"unknown source", {}, "لا توجد", "الثانية", "المرحلة المصدر غير معرّفة"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(status_of([&](core::UnitOfWork& u) { bulk_stage(u, c.nos, c.from, c.to, kRegistrar); }, &message), 400);
    EXPECT_EQ(message, c.message);
  }

  // "missing" belongs to no student and is skipped without an error. The audit line below counts
  // the four numbers asked for and, apart from them, the one student moved.
  auto by_numbers = run([&](core::UnitOfWork& u) {
    return bulk_stage(u, {"1", "3", "4", "missing"}, "", "الثانية", kRegistrar);
  });
  EXPECT_EQ(by_numbers.moved, 1) << "3 is there already, 4 is inactive";
  EXPECT_EQ(by_numbers.to_stage, "الثانية");
  // Only 2 is still active in the first stage: 1 was moved above and 4 is inactive.
  auto by_stage = run([&](core::UnitOfWork& u) { return bulk_stage(u, {}, "الأولى", "الثانية", kRegistrar); });
  EXPECT_EQ(by_stage.moved, 1);
  // Repeating the move succeeds with 0 and still leaves an audit line.
  auto again = run([&](core::UnitOfWork& u) { return bulk_stage(u, {}, "الأولى", "الثانية", kRegistrar); });
  EXPECT_EQ(again.moved, 0);
  EXPECT_EQ(audits("students_bulk_stage"),
            (std::vector<std::string>{"reg1|4 طالباً محدَّداً → «الثانية» | نُقل 1", "reg1|من «الأولى» → «الثانية» | نُقل 1",
                                      "reg1|من «الأولى» → «الثانية» | نُقل 0"}));
  EXPECT_EQ(read().scalar<int64_t>("SELECT stage_id FROM students WHERE student_no = '4'"), 1)
      << "an inactive student is not moved";
}

TEST_F(StudentsDb, EditInPlaceKeepsTheRecordAndNotesWhatChanged) {
  const auto s = add("100", "علي حسن");
  add("200", "زينب علي");
  give_history(s.id, /*as_override=*/false);
  const auto now = core::utcnow();
  // This row carries its own copy of the number, '100', which has to follow when the number is
  // edited. The attendance row points to the student's id, which an edit must not change.
  sql("INSERT INTO section_members (stage_name, code, student_id, student_no, created_at, updated_at) "
      "VALUES ('الأولى', 'A', ?, '100', ?2, ?2)",
      s.id, now);

  // An unset field is not the same as an empty one: an unset number is left alone, as in the
  // second edit below, while a blank one is refused.
  StudentEdit e;
  e.student_no = " \u0661\u0660\u0661 ";
  e.full_name = " علي حسين ";
  e.department = " الفيزياء ";
  e.enrolled_from = "2026-02-01";
  e.stage_name = "الثانية";
  const auto after = run([&](core::UnitOfWork& u) { return edit_student(u, "100", e, kRegistrar); });
  EXPECT_EQ(after.id, s.id);
  EXPECT_EQ(after.student_no, "101");
  EXPECT_EQ(after.full_name, "علي حسين");
  EXPECT_EQ(after.department, "الفيزياء");
  EXPECT_EQ(after.enrolled_from, "2026-02-01");
  EXPECT_EQ(after.stage_name, "الثانية");
  EXPECT_EQ(read().scalar<int64_t>("SELECT student_id FROM attendance"), s.id);
  EXPECT_EQ(read().scalar<std::string>("SELECT student_no FROM section_members"), "101");

  StudentEdit back;
  // An empty date removes the start day, and the audit line then reads "من البداية".
  back.enrolled_from = "";
  back.full_name = "   ";  // blank: left alone
  back.department = "";    // changed, but not noted
  back.stage_name = "";    // empty: left alone
  run([&](core::UnitOfWork& u) { edit_student(u, "101", back, kRegistrar); });
  // Values equal to the stored ones are no change, so the third edit leaves no audit line: three
  // edits, two lines.
  StudentEdit same;
  same.full_name = "علي حسين";
  same.student_no = "101";
  run([&](core::UnitOfWork& u) { edit_student(u, "101", same, kRegistrar); });

  // Each line opens with the number the student had before the edit, 100 and then 101. Number and
  // name show the old and the new value, day and stage only the new one, and the department is not
  // mentioned even where it changed.
  EXPECT_EQ(audits("student_edit"),
            (std::vector<std::string>{"reg1|100 | الرقم: 100 ← 101 · الاسم: علي حسن ← علي حسين · يوم المداومة ← "
                                      "2026-02-01 · المرحلة ← الثانية",
                                      "reg1|101 | يوم المداومة ← من البداية"}));
  auto u = read();
  const auto now_row = find_student(u, "101");
  ASSERT_TRUE(now_row);
  EXPECT_EQ(now_row->full_name, "علي حسين");
  EXPECT_EQ(now_row->department, "");
  EXPECT_EQ(now_row->stage_name, "الثانية");
}

TEST_F(StudentsDb, EditRefusals) {
  add("100", "علي حسن");
  add("200", "زينب علي");
  struct Case {
    const char* name;
    std::string path;
    StudentEdit edit;
    int status;
    std::string message;
  };
  // Each row sets at most one field and leaves the others unset, so only that field can cause the
  // refusal. "٢٠٠" is normalised to 200 before the search for another holder, whose name goes into
  // the message. The path is compared as it comes, so " 100" finds nobody.
  std::vector<Case> cases = {
      {"unknown student", "999", {}, 404, "طالب غير معروف"},
      {"number held by another", "100", {.student_no = "٢٠٠"}, 409, "الرقم 200 مسجَّلٌ لطالبٍ آخر (زينب علي)."},
      {"blank number", "100", {.student_no = " "}, 400, "الرقم الجامعي مطلوب"},
      {"unknown stage", "100", {.stage_name = "لا توجد"}, 400, "المرحلة غير معرّفة في الإعدادات"},
      {"the path is not normalised", " 100", {}, 404, "طالب غير معروف"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(status_of([&](core::UnitOfWork& u) { edit_student(u, c.path, c.edit, kRegistrar); }, &message), c.status);
    EXPECT_EQ(message, c.message);
  }
  EXPECT_TRUE(audits("student_edit").empty());
}

TEST_F(StudentsDb, DeleteKeepsStudentsWithHistory) {
  const auto plain = add("1", "بلا سجل");
  const auto excused = add("2", "له استثناء");
  const auto attended = add("3", "حضر");
  give_history(excused.id, /*as_override=*/true);
  give_history(attended.id, /*as_override=*/false);

  auto del = [&](const std::string& no) {
    return run([&](core::UnitOfWork& u) { return delete_student(u, no, kRegistrar); });
  };
  struct Case {
    const char* no;
    int removed, deactivated;
    std::string detail;
  };
  // The order of the rows matters: the second "2" meets the student that the row before it
  // deactivated, and reports 0 and 0 without another audit line.
  const Case cases[] = {
      {"1", 1, 0, "حُذف نهائياً — لا سجل حضور له"},
      {"2", 0, 1, "له سجل حضور — عُطّل ولم يُحذف حفاظاً على التقارير"},
      {"2", 0, 0, "الطالب معطَّل مسبقاً"},
      {"3", 0, 1, "له سجل حضور — عُطّل ولم يُحذف حفاظاً على التقارير"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no);
    const auto r = del(c.no);
    EXPECT_EQ(r.removed, c.removed);
    EXPECT_EQ(r.deactivated, c.deactivated);
    EXPECT_EQ(r.detail, c.detail);
  }
  // The row of student 1 is gone, so a second delete is a 404; a deactivated student can still be
  // found, as the repeated "2" showed.
  EXPECT_EQ(status_of([&](core::UnitOfWork& u) { delete_student(u, "1", kRegistrar); }), 404);
  EXPECT_EQ(audits("student_delete"), std::vector<std::string>{"reg1|1 — بلا سجل"});
  EXPECT_EQ(audits("student_deactivate"),
            (std::vector<std::string>{"reg1|2 — له سجل حضور فعُطّل بدل الحذف", "reg1|3 — له سجل حضور فعُطّل بدل الحذف"}));
  EXPECT_EQ(read().scalar<int64_t>("SELECT COUNT(*) FROM attendance_overrides"), 1);
  (void)plain;
}

TEST_F(StudentsDb, ClearIsGuardedByTheCollegeName) {
  std::string message;
  // There is no institution row yet and so no name to compare with. The call has to refuse, or an
  // empty confirmation would match an empty name.
  EXPECT_EQ(status_of([&](core::UnitOfWork& u) { clear_students(u, "", "", kRegistrar); }, &message), 400);
  EXPECT_EQ(message, "أكمل هوية المؤسسة أولاً — التأكيد يعتمد على اسم الكلية");

  const auto now = core::utcnow();
  // Stored with blanks at both ends, while a confirmation below has two at its end. Both still
  // match, so the two sides are trimmed before they are compared.
  sql("INSERT INTO institution (id, college_name, created_at, updated_at) VALUES (1, ' كلية العلوم ', ?1, ?1)", now);
  EXPECT_EQ(status_of([&](core::UnitOfWork& u) { clear_students(u, "كلية الآداب", "", kRegistrar); }, &message), 400);
  EXPECT_EQ(message, "نصّ التأكيد لا يطابق اسم الكلية");
  EXPECT_EQ(status_of([&](core::UnitOfWork& u) { clear_students(u, "كلية العلوم", "لا توجد", kRegistrar); }, &message),
            400);
  EXPECT_EQ(message, "المرحلة غير معرّفة");

  const auto a = add("1", "a", "الأولى");
  add("2", "b", "الأولى");
  const auto c = add("3", "c", "الأولى");
  add("4", "d", "الثانية");
  give_history(a.id, false);
  give_history(c.id, true);
  sql("UPDATE students SET is_active = 0 WHERE student_no = '3'");

  // In the first stage, 1 has attendance and is deactivated, 2 has no history and is removed, and
  // 3 has an exception but was inactive already, so it is in neither count.
  const auto one = run([&](core::UnitOfWork& u) { return clear_students(u, "كلية العلوم  ", "الأولى", kRegistrar); });
  EXPECT_EQ(one.removed, 1);
  EXPECT_EQ(one.deactivated, 1) << "the inactive one with history is not counted again";
  EXPECT_EQ(one.detail, "مرحلة «الأولى»: حُذف 1 وعُطّل 1");
  // An empty stage means all of them. Only 4 is left to remove; 1 and 3 are inactive with history,
  // stay uncounted and are the two rows that remain.
  const auto all = run([&](core::UnitOfWork& u) { return clear_students(u, "كلية العلوم", "", kRegistrar); });
  EXPECT_EQ(all.removed, 1);
  EXPECT_EQ(all.deactivated, 0);
  EXPECT_EQ(all.detail, "كل المراحل: حُذف 1 وعُطّل 0");
  EXPECT_EQ(audits("students_clear"),
            (std::vector<std::string>{"reg1|مرحلة «الأولى» | حُذف 1 | عُطّل 1", "reg1|كل المراحل | حُذف 1 | عُطّل 0"}));
  EXPECT_EQ(read().scalar<int64_t>("SELECT COUNT(*) FROM students"), 2);
  EXPECT_EQ(read().scalar<int64_t>("SELECT COUNT(*) FROM students WHERE is_active = 1"), 0);
}

}  // namespace
}  // namespace kiv::services
