/*
 * Checks the absence report from stored lectures, check-ins and exceptions to percentages, alert
 * levels and order, together with the policy that sets the levels. The fixture writes a small
 * college into a fresh test database and reads the report back through a read-only unit. Expected
 * figures are small enough to work out by hand, except in one randomised test, which compares two
 * ways of counting with each other. The remaining tests cover the limits of the policy, its
 * storage and its first use from several threads. Numbers are compared for exact equality,
 * percentages included.
 */
#include "services/reporting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/db.h"
#include "models/user.h"
#include "services/enrolment.h"
#include "support/college_db.h"
#include "support/test_db.h"

namespace kiv::services::reporting {
namespace {

const std::string kFirst = "الأولى";
const std::string kSecond = "الثانية";

class AbsenceEngine : public ::testing::Test {
 protected:
  AbsenceEngine() : college_(db_.db()) {}

  // Every call opens its own read-only unit, so a report sees what was committed before it.
  // Default filters select everything.
  AbsenceReport report(const Filters& f = {}) {
    auto u = db_->unit(core::Access::read_only);
    return absence_report(u, f);
  }
  // The pointer leads into the given report and is valid only while that report lives, so callers
  // keep it in a variable first. Null means that there is no such row.
  static const StudentRow* find(const AbsenceReport& r, const std::string& no, const std::string& subject) {
    for (const auto& row : r.rows)
      if (row.student_no == no && row.subject == subject) return &row;
    return nullptr;
  }
  // Lectures are ended by default because open ones are left out of the count. An empty group
  // means a lecture without a section.
  int64_t lecture(const std::string& stage, const std::string& subject, const std::string& date,
                  const std::string& group = "", bool ended = true) {
    test::LectureSpec l;
    l.stage = stage;
    l.subject = subject;
    l.date = date;
    l.group = group;
    l.ended = ended;
    return college_.lecture(l);
  }

  // Must come before college_, which is built on this database; members are initialised in the
  // order of declaration.
  test::TestDb db_;
  test::CollegeData college_;
};

TEST_F(AbsenceEngine, CountsFromTheRosterWithExcusesAndExceptions) {
  const auto st = college_.stage(kFirst);
  const auto never = college_.student("1", "أحمد", st);
  const auto excused = college_.student("2", "باسم", st);
  const auto marked = college_.student("3", "جنى", st);
  std::vector<int64_t> l;
  for (const char* d : {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"}) l.push_back(lecture(kFirst, "برمجة", d));
  lecture(kFirst, "برمجة", "2026-03-05", "", /*ended=*/false);  // still open: never counts
  // Checks in to all four lectures. The excuse then removes the first from both sides, leaving 3
  // present of 3, which is 0 % and not 3 of 4.
  for (int i = 0; i < 4; ++i) college_.checkin(l[i], excused);
  college_.exception(l[0], excused, "excused");  // excused even though checked in: leaves both sides
  college_.checkin(l[0], marked);
  // Leaving early and a manual mark both count as presence. With the one check-in that makes 3 of
  // 4, so 1 absence is 25.0 %, exactly the second limit.
  college_.exception(l[1], marked, "left_early");
  college_.exception(l[2], marked, "manual");
  (void)never;

  const auto r = report();
  EXPECT_EQ(r.sessions_considered, 4);
  ASSERT_EQ(r.rows.size(), 3u);
  struct Want {
    const char* no;
    int64_t total, stage_sessions, present, excused, absent;
    double pct;
    std::string_view level;
  };
  // stage_sessions stays at 4 in every row, while total drops to 3 for the excused student: the
  // first counts lectures held, the second those reckoned against the student.
  const Want wants[] = {{"1", 4, 4, 0, 0, 4, 100.0, LEVEL_FINAL},
                        {"3", 4, 4, 3, 0, 1, 25.0, LEVEL_WARNING2},
                        {"2", 3, 4, 3, 1, 0, 0.0, ""}};
  for (std::size_t i = 0; i < 3; ++i) {  // also the report's order: by percentage, highest first
    SCOPED_TRACE(wants[i].no);
    const auto& row = r.rows[i];
    EXPECT_EQ(row.student_no, wants[i].no);
    EXPECT_EQ(row.stage, kFirst);
    EXPECT_EQ(row.sessions_total, wants[i].total);
    EXPECT_EQ(row.stage_sessions, wants[i].stage_sessions);
    EXPECT_EQ(row.present_count, wants[i].present);
    EXPECT_EQ(row.excused_count, wants[i].excused);
    EXPECT_EQ(row.absent_count, wants[i].absent);
    EXPECT_EQ(row.absence_pct, wants[i].pct);
    EXPECT_EQ(row.alert_level, wants[i].level);
    // No sections exist here, so no student is waiting to be placed in one.
    EXPECT_FALSE(row.blocking);
  }
  EXPECT_EQ(r.rows[2].alert_label, LABEL_NONE);
}

// More sessions than SQLite takes bound parameters in one statement: the
// marks are read through a join on the selection, never as a list of ids.
TEST_F(AbsenceEngine, SelectsMoreSessionsThanAStatementTakesParameters) {
  const auto st = college_.stage(kFirst);
  const auto s = college_.student("1", "أحمد", st);
  // Every generated session gets a date of its own. Lectures on the same day can count as one, so
  // repeated dates could bring the total below 40000.
  test::raw_sql(db_.file(),
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
                "INSERT INTO class_sessions (uid, subject_name, stage_name, session_date, started_at, ended_at, "
                "join_token, created_at, updated_at) SELECT 'bulk:' || i, 'برمجة', '" + kFirst +
                    "', date('1950-01-01', '+' || i || ' days'), '2026-01-01 00:00:00', '2026-01-01 00:00:00', "
                    "'t' || i, '2026-01-01 00:00:00', '2026-01-01 00:00:00' FROM n");
  // Marks every fourth session as attended: 10000 of 40000, which leaves 30000 absences and 75 %.
  test::raw_sql(db_.file(), "INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at) "
                            "SELECT 'ev:' || id, id, " + std::to_string(s) +
                                ", '2026-01-01 00:00:00' FROM class_sessions WHERE id % 4 = 0");
  const auto r = report();
  EXPECT_EQ(r.sessions_considered, 40000);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].sessions_total, 40000);
  EXPECT_EQ(r.rows[0].present_count, 10000);
  EXPECT_EQ(r.rows[0].absence_pct, 75.0);
}

TEST_F(AbsenceEngine, LevelsAreReachedAtTheirThresholds) {
  const Policy p;
  struct Case {
    double pct;
    std::string_view level, label;
  };
  // Each limit belongs to the level it opens: 15.0 is already the first warning while 14.9 is
  // none, and 34.9 is still the second.
  const Case cases[] = {{14.9, "", LABEL_NONE},
                        {15.0, LEVEL_WARNING1, LABEL_WARNING1},
                        {25.0, LEVEL_WARNING2, LABEL_WARNING2},
                        {34.9, LEVEL_WARNING2, LABEL_WARNING2},
                        {35.0, LEVEL_FINAL, LABEL_FINAL},
                        {100.0, LEVEL_FINAL, LABEL_FINAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pct);
    EXPECT_EQ(level_of(c.pct, p).level, c.level);
    EXPECT_EQ(level_of(c.pct, p).label, c.label);
  }

  // 3 absences of 20 lectures is exactly 15.0 %.
  const auto st = college_.stage(kFirst);
  const auto s = college_.student("1", "أحمد", st);
  for (int d = 1; d <= 20; ++d) {
    // Pads the day to two digits, so 7 becomes "2026-03-07".
    const auto id = lecture(kFirst, "برمجة", "2026-03-" + std::string(d < 10 ? "0" : "") + std::to_string(d));
    // Skipping the first three days leaves 17 check-ins. The result must be 15.0 exactly, since a
    // rounding error just below it would lose the warning.
    if (d > 3) college_.checkin(id, s);
  }
  const auto r = report();
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].absence_pct, 15.0);
  EXPECT_EQ(r.rows[0].alert_level, LEVEL_WARNING1);
}

TEST_F(AbsenceEngine, EmptySelectionStillCarriesThePolicy) {
  college_.student("1", "أحمد", college_.stage(kFirst));
  lecture(kFirst, "برمجة", "2026-03-01", "", /*ended=*/false);
  // Stores limits that differ from the defaults, so the policy in the empty report can only have
  // been read from the table.
  college_.exec("INSERT INTO alert_policy (id, warning1_pct, warning2_pct, final_pct, created_at, updated_at) "
                "VALUES (1, 10, 20, 30, '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  const auto r = report();
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.sessions_considered, 0);
  EXPECT_EQ(r.policy, (Policy{10, 20, 30}));
}

TEST_F(AbsenceEngine, FiltersSelectSessionsAndStudents) {
  const auto st1 = college_.stage(kFirst);
  const auto st2 = college_.stage(kSecond);
  college_.student("1", "أحمد", st1, "حاسبات");
  college_.student("2", "باسم", st1, "رياضيات");
  college_.student("3", "جنى", st2, "حاسبات");
  college_.student("4", "دانة", std::nullopt, "حاسبات");  // no stage: reckoned against stage-less sessions
  lecture(kFirst, "برمجة", "2026-03-01");
  lecture(kFirst, "شبكات", "2026-03-02");
  lecture(kSecond, "برمجة", "2026-03-03");
  lecture("", "عامة", "2026-03-04");
  test::LectureSpec own;
  own.stage = kFirst;
  own.subject = "برمجة";
  own.date = "2026-03-05";
  own.instructor = "د. سعد";
  // The account must exist before the lecture that refers to it by id 77. The same lecture also
  // carries a written instructor name, so the two instructor filters can be tried separately and
  // must give the same rows.
  college_.exec("INSERT INTO users (id, username, password_hash, role, created_at, updated_at) "
                "VALUES (77, 'saad', '!', 'instructor', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  own.instructor_id = 77;
  college_.lecture(own);

  // Reduces a report to sorted "number/subject/total" texts, so that these cases test selection
  // only and not the order of rows.
  auto keys = [](const AbsenceReport& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.student_no + "/" + row.subject + "/" +
                                                 std::to_string(row.sessions_total));
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* name;
    Filters f;
    int64_t sessions;
    std::vector<std::string> rows;
  };
  Filters stage1, dept, dates, by_name, by_id, subject, nobody;
  stage1.stage = kFirst;
  // A department narrows the students and not the sessions: the count stays at 5 in that case, and
  // only the student from the other department disappears.
  dept.department = "حاسبات";
  // The range covers exactly the second and third lecture, one on each boundary day, so leaving
  // out either end would change the result.
  dates.date_from = "2026-03-02";
  dates.date_to = "2026-03-03";
  by_name.instructor = "د. سعد";
  by_id.instructor_id = 77;
  subject.subject = "برمجة";
  nobody.no_students = true;
  const Case cases[] = {
      {"everything", {}, 5, {"1/برمجة/2", "1/شبكات/1", "2/برمجة/2", "2/شبكات/1", "3/برمجة/1", "4/عامة/1"}},
      {"stage (stage-less students left out)", stage1, 3, {"1/برمجة/2", "1/شبكات/1", "2/برمجة/2", "2/شبكات/1"}},
      {"department", dept, 5, {"1/برمجة/2", "1/شبكات/1", "3/برمجة/1", "4/عامة/1"}},
      {"dates, both ends inclusive", dates, 2, {"1/شبكات/1", "2/شبكات/1", "3/برمجة/1"}},
      {"instructor name", by_name, 1, {"1/برمجة/1", "2/برمجة/1"}},
      {"instructor account", by_id, 1, {"1/برمجة/1", "2/برمجة/1"}},
      {"subject", subject, 3, {"1/برمجة/2", "2/برمجة/2", "3/برمجة/1"}},
      {"no students, sessions still counted", nobody, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = report(c.f);
    EXPECT_EQ(r.sessions_considered, c.sessions);
    EXPECT_EQ(keys(r), c.rows);
  }
}

TEST_F(AbsenceEngine, RoleScope) {
  models::User head, lost_head, inst, reg;
  head.role = "dept_head";
  head.department = "رياضيات";
  // A department head without a department must see no students at all. An empty department in the
  // filter would mean no restriction, and so the whole college.
  lost_head.role = "dept_head";
  inst.role = "instructor";
  inst.id = 9;
  reg.role = "registrar";
  Filters f;
  f.stage = kFirst;
  EXPECT_EQ(scoped(f, head).department, "رياضيات");
  EXPECT_FALSE(scoped(f, head).no_students);
  EXPECT_TRUE(scoped(f, lost_head).no_students);
  // An instructor is limited by account id and not by department, so the department filter stays
  // empty.
  EXPECT_EQ(scoped(f, inst).instructor_id, 9);
  EXPECT_EQ(scoped(f, inst).department, "");
  const auto r = scoped(f, reg);
  // A registrar's filter passes through with the chosen stage and nothing added.
  EXPECT_EQ(r.stage, kFirst);
  EXPECT_FALSE(r.no_students);
  EXPECT_FALSE(r.instructor_id);
}

TEST_F(AbsenceEngine, SectionsFollowTheCountingRule) {
  const auto st = college_.stage(kFirst);
  college_.section(kFirst, "A");
  college_.section(kFirst, "B");
  const auto mover = college_.student("1", "أحمد", st);
  college_.student("2", "باسم", st);  // never placed in a section
  // The two memberships meet without a gap or overlap: section A up to and including 9 March,
  // section B from 10 March.
  college_.member(kFirst, "A", mover, "", "2026-03-09");
  college_.member(kFirst, "B", mover, "2026-03-10", "");
  const auto a1 = lecture(kFirst, "برمجة", "2026-03-02", "A");
  const auto a1_again = lecture(kFirst, "برمجة", "2026-03-02", "A");  // restarted: the same day
  lecture(kFirst, "برمجة", "2026-03-12", "A");                          // after the move: not the mover's
  lecture(kFirst, "برمجة", "2026-03-03", "B");                          // before the move: not the mover's
  lecture(kFirst, "برمجة", "2026-03-13", "B");
  // The check-in belongs to the restarted lecture only. It still makes the whole day count as
  // attended, so the result is 1 present of 2 days.
  college_.checkin(a1_again, mover);
  (void)a1;

  const auto r = report();
  const auto* m = find(r, "1", "برمجة");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->sessions_total, 2);  // one day in A, one in B
  EXPECT_EQ(m->present_count, 1);
  EXPECT_FALSE(m->blocking);
  // The five lectures fall on four days, 2, 3, 12 and 13 March, because the restart adds no day of
  // its own.
  const auto* u = find(r, "2", "برمجة");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->sessions_total, 4);  // not yet placed: every day of every section, marked
  EXPECT_TRUE(u->blocking);
}

TEST_F(AbsenceEngine, OrdersByPercentageThenNameThenSubject) {
  const auto st = college_.stage(kFirst);
  // Student number 1 has the name that sorts second, so ordering by number or by insertion would
  // fail the check.
  const auto b = college_.student("1", "باسم", st);
  const auto a = college_.student("2", "أحمد", st);
  const auto l1 = lecture(kFirst, "شبكات", "2026-03-01");
  const auto l2 = lecture(kFirst, "برمجة", "2026-03-01");
  lecture(kFirst, "برمجة", "2026-03-02");
  college_.checkin(l1, a);
  college_.checkin(l1, b);
  college_.checkin(l2, b);
  std::vector<std::string> got;
  for (const auto& row : report().rows) got.push_back(row.full_name + "/" + row.subject);
  // The percentages behind this order are 100, 50, 0 and 0. In the first subject one student
  // missed both lectures and the other missed one; in the second both were present, so the name
  // decides.
  EXPECT_EQ(got, (std::vector<std::string>{"أحمد/برمجة", "باسم/برمجة", "أحمد/شبكات", "باسم/شبكات"}));
}

// The engine counts through enrolment::count; the same figures must come out
// of reckon + tally, lecture for lecture, whatever the sections, merges,
// restarts, marks and enrolment dates.
TEST(CountingAtScale, AgreesWithReckonAndTally) {
  namespace en = enrolment;
  // A fixed seed gives the same 400 rounds on every run, so the round number in a failure is
  // enough to reproduce it.
  std::mt19937 rng(7);
  // Gives 0 to n - 1, so n must be positive. The remainder is used because the standard
  // distributions may differ between libraries, while the generator's own sequence is fixed.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* groups[] = {"", "A", "B", "C"};
  const char* dates[] = {"", "2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"};
  test::TestDb db;
  auto u = db->unit(core::Access::read_only);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::vector<en::Lecture> rows;
    const int n = 1 + pick(8);
    // About one round in three has no sections at all, which keeps the simple case in the mix.
    const bool split = pick(3) != 0;
    for (int i = 0; i < n; ++i) {
      en::Lecture l;
      l.id = 100 + i;
      // The first entry of the list is empty, so some lectures have no date.
      l.session_date = dates[pick(5)];
      l.study_group = split ? groups[pick(4)] : "";
      l.group_declared = pick(5) != 0;
      if (pick(4) == 0) l.merges.push_back(en::MergeItem{groups[1 + pick(3)], pick(2) == 0, "", ""});
      rows.push_back(l);
    }
    en::Windows windows;
    // Both ends are drawn independently, so a window may be open on either side, cover one day, or
    // even end before it starts. Both ways of counting must treat such windows alike.
    for (int w = pick(3); w > 0; --w) windows.push_back(en::Window{groups[1 + pick(3)], dates[pick(5)], dates[pick(5)]});
    std::set<int64_t> attended, excused;
    std::vector<uint8_t> marks(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Records one fact in two forms: a set of lecture ids for reckon and tally, and a bit in a
      // byte per lecture for count. Both must be written under the same condition, or the
      // comparison means nothing.
      if (pick(2)) attended.insert(rows[i].id), marks[i] |= en::MARK_ATTENDED;
      // Drawn independently of attendance, so a lecture can be both attended and excused and then
      // carries both bits.
      if (pick(4) == 0) excused.insert(rows[i].id), marks[i] |= en::MARK_EXCUSED;
    }
    const std::string enrolled = pick(3) == 0 ? dates[1 + pick(4)] : "";
    // Passes the windows in directly, so both ways of counting work from the same memberships.
    const auto reckoning = en::reckon(u, 1, "x", rows, attended, &windows);
    const auto want = en::tally(reckoning, en::day_of(rows), attended, excused, enrolled);
    const en::SubjectLectures prepared(rows);
    // Marks are matched to lectures by position, so the array needs one byte per lecture in the
    // order of rows.
    const auto got = en::count(prepared, windows, marks.data(), enrolled);
    EXPECT_EQ(got.tally, want);
    EXPECT_EQ(got.status, reckoning.status);
  }
}

TEST(AlertPolicy, FirstUseFromManyRequestsAtOnce) {
  test::TestDb db;
  // ready acts as a starting gate: each thread opens its unit, reports itself and waits until all
  // 8 have done so, which makes the first uses overlap instead of running one after another.
  std::atomic<int> ready{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      try {
        auto u = db->unit();
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();  // every one reads "no row" first
        EXPECT_EQ(ensure_policy(u), Policy{});
        u.commit();
      } catch (...) {
        // An exception leaving a thread's function would end the whole process, so it is counted
        // here and checked after the joins.
        ++failed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // However many threads found the table empty, one row must remain and none of them may have
  // failed.
  EXPECT_EQ(test::raw_scalar(db.file(), "SELECT COUNT(*) FROM alert_policy"), "1");
}

TEST(WorstPerStudent, KeepsEachStudentsHighestRow) {
  auto row = [](std::string no, std::string name, std::string subject, double pct) {
    StudentRow r;
    r.student_no = std::move(no);
    r.full_name = std::move(name);
    r.subject = std::move(subject);
    r.absence_pct = pct;
    return r;
  };
  // Student 2 has two rows at 40, and the earlier one is kept. Student 1's 20 gives way to the
  // later 40. The result is ordered by percentage and then by name, so student 2 comes first
  // although student 1 leads the input.
  const std::vector<StudentRow> rows = {row("1", "باسم", "أ", 20.0), row("2", "أحمد", "أ", 40.0),
                                        row("1", "باسم", "ب", 40.0), row("2", "أحمد", "ب", 40.0),
                                        row("3", "جنى", "أ", 10.0)};
  std::vector<std::string> got;
  for (const auto& r : worst_per_student(rows)) got.push_back(r.student_no + "/" + r.subject);
  EXPECT_EQ(got, (std::vector<std::string>{"2/أ", "1/ب", "3/أ"}));
}

TEST(AlertPolicy, ChecksAndStorage) {
  struct Case {
    Policy p;
    bool ok;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The limits must rise strictly, start above 0 and end at no more than 100, with 100 itself
  // allowed. Infinity and NaN are refused. The pair 99.5 and 100 is refused as well, so rising
  // order alone is not enough.
  const Case cases[] = {{{15, 25, 35}, true},  {{10, 20, 100}, true},          {{25, 25, 35}, false},
                        {{0, 20, 30}, false},  {{10, 20, 101}, false},         {{30, 20, 40}, false},
                        {{10, 99.5, 100}, false}, {{10, 20, inf}, false},
                        {{std::nan(""), 20, 30}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<double>{c.p.warning1_pct, c.p.warning2_pct, c.p.final_pct}));
    EXPECT_EQ(policy_in_order(c.p), c.ok);
  }

  test::TestDb db;
  {
    auto u = db->unit(core::Access::read_only);
    // Reading works in a read-only unit and returns the defaults without writing them, which the
    // count of 0 below confirms.
    EXPECT_EQ(load_policy(u), Policy{});  // defaults, not stored
  }
  EXPECT_EQ(test::raw_scalar(db.file(), "SELECT COUNT(*) FROM alert_policy"), "0");
  db->transact([](core::UnitOfWork& u) { EXPECT_EQ(ensure_policy(u), Policy{}); });
  // The second call finds the row stored by the first and must not add another.
  db->transact([](core::UnitOfWork& u) { EXPECT_EQ(ensure_policy(u), Policy{}); });
  EXPECT_EQ(test::raw_scalar(db.file(), "SELECT COUNT(*) FROM alert_policy"), "1");
  db->transact([](core::UnitOfWork& u) {
    EXPECT_EQ(store_policy(u, Policy{10, 20.5, 100}, "reg", "registrar"), (Policy{10, 20.5, 100}));
  });
  // The entry shows the old and new limits with one decimal each. Being the only one under this
  // action, it also shows that storing the defaults on first use left no such entry.
  EXPECT_EQ(test::audit_trail(db.db(), "alert_policy_update"),
            std::vector<std::string>{"reg|registrar|15.0/25.0/35.0 → 10.0/20.5/100.0"});
}

}  // namespace
}  // namespace kiv::services::reporting
