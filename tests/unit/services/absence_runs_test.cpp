// The current run of missed lectures, on lectures built in memory: which
// days the counting rule lets into the run, and what ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/db.h"
#include "services/absence_runs.h"
#include "services/enrolment.h"
#include "support/college_db.h"
#include "support/test_db.h"

namespace kiv::services::enrolment {
namespace {

// A lecture with its section declared, all in one stage. An empty group means a lecture shared by
// the whole stage.
Lecture lecture(int64_t id, std::string date, std::string group = "", std::vector<MergeItem> merges = {}) {
  Lecture l;
  l.id = id;
  l.stage_name = "الأولى";
  l.session_date = std::move(date);
  l.study_group = std::move(group);
  l.group_declared = true;
  l.merges = std::move(merges);
  return l;
}

constexpr uint8_t P = MARK_ATTENDED;  // a check-in, "left_early" or "manual"
constexpr uint8_t X = MARK_EXCUSED;

TEST(AbsenceRuns, CurrentRunUnderTheCountingRule) {
  // Shared lectures of a stage without sections, one a day.
  const std::vector<Lecture> plain{lecture(1, "2026-03-01"), lecture(2, "2026-03-02"), lecture(3, "2026-03-03"),
                                   lecture(4, "2026-03-04"), lecture(5, "2026-03-05")};
  // A split subject: section A's lectures, one of B's between them (held
  // the same week), and a restarted A lecture (two records on 03-04).
  const std::vector<Lecture> split{lecture(11, "2026-03-01", "A"), lecture(12, "2026-03-02", "A"),
                                   lecture(13, "2026-03-03", "B"), lecture(14, "2026-03-04", "A"),
                                   lecture(15, "2026-03-04", "A"), lecture(16, "2026-03-05", "A")};
  // A shared lecture and a section lecture on the same date.
  const std::vector<Lecture> same_day{lecture(21, "2026-03-01", "A"), lecture(22, "2026-03-02", "A"),
                                      lecture(23, "2026-03-02", "")};
  // B merged while the lecture ran (03-02), and after it ended (03-03).
  const std::vector<Lecture> merged{
      lecture(31, "2026-03-01", "B"), lecture(32, "2026-03-02", "A", {{"B", true, "", ""}}),
      lecture(33, "2026-03-03", "A", {{"B", false, "", ""}}), lecture(34, "2026-03-04", "B")};
  // A window is a section, a first day and a last day; an empty day leaves that side open.
  const Windows in_a{{"A", "", ""}};
  const Windows in_b{{"B", "", ""}};
  // Both ends are inclusive: 03-02 still belongs to A and 03-03 is the first day in B.
  const Windows a_then_b{{"A", "", "2026-03-02"}, {"B", "2026-03-03", ""}};
  // With no window at all the student has no section yet, and then every lecture counts.
  const Windows unplaced;

  // last is the latest lecture that counts, so it is filled even when the run is 0. It is empty
  // only when no lecture counts, as for an enrolment after the last one.
  struct Case {
    const char* name;
    const std::vector<Lecture>* lectures;
    Windows windows;
    std::map<int64_t, uint8_t> marks;
    std::string enrolled_from;
    int64_t length;
    std::string since, last;
  };
  // What is counted is a pair of date and section. Lectures 14 and 15 share both and make one day,
  // while 22 and 23 share only the date and make two, so missing all of same_day gives 3. The walk
  // back stops at a date with any mark on it. For B in merged, lecture 33 is left out unless the
  // student came: 31, 32 and 34 give 3, and attending 33 leaves only 34.
  const Case cases[] = {
      {"never came: every lecture", &plain, unplaced, {}, "", 5, "2026-03-01", "2026-03-05"},
      {"a present lecture breaks the run", &plain, unplaced, {{2, P}}, "", 3, "2026-03-03", "2026-03-05"},
      {"present at the latest: no run", &plain, unplaced, {{5, P}}, "", 0, "", "2026-03-05"},
      {"an excused lecture breaks the run", &plain, unplaced, {{3, X}}, "", 2, "2026-03-04", "2026-03-05"},
      {"an excused latest lecture: no run", &plain, unplaced, {{5, X}}, "", 0, "", "2026-03-05"},
      {"excused and checked in is still an end", &plain, unplaced, {{4, P | X}}, "", 1, "2026-03-05", "2026-03-05"},
      {"enrolled mid-run: earlier days do not count", &plain, unplaced, {}, "2026-03-03", 3, "2026-03-03",
       "2026-03-05"},
      {"enrolled after the last lecture", &plain, unplaced, {}, "2026-04-01", 0, "", ""},
      {"another section's lecture neither breaks nor extends it", &split, in_a, {{11, P}}, "", 3, "2026-03-02",
       "2026-03-05"},
      {"checking into another section's lecture is no attendance", &split, in_a, {{11, P}, {13, P}}, "", 3,
       "2026-03-02", "2026-03-05"},
      {"a restarted lecture is one day", &split, in_a, {{12, P}}, "", 2, "2026-03-04", "2026-03-05"},
      {"present in either record of a restarted lecture", &split, in_a, {{15, P}}, "", 1, "2026-03-05",
       "2026-03-05"},
      {"the other section sees only its own lecture", &split, in_b, {}, "", 1, "2026-03-03", "2026-03-03"},
      {"moved from A to B: one run across both", &split, a_then_b, {{11, P}}, "", 2, "2026-03-02", "2026-03-03"},
      {"not yet placed: every lecture counts", &split, unplaced, {{11, P}}, "", 4, "2026-03-02", "2026-03-05"},
      {"two lectures of one date both missed", &same_day, in_a, {}, "", 3, "2026-03-01", "2026-03-02"},
      {"attending one lecture of a date ends the run there", &same_day, in_a, {{23, P}}, "", 0, "", "2026-03-02"},
      {"a live merge counts, a late one only for those there", &merged, in_b, {}, "", 3, "2026-03-01",
       "2026-03-04"},
      {"a late merge counts for a member who came", &merged, in_b, {{33, P}}, "", 1, "2026-03-04", "2026-03-04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SubjectLectures prepared(*c.lectures);
    std::vector<uint8_t> flags;
    // current_run takes a bare pointer, so there must be one byte for each entry of rows(), at the
    // same position. A lecture without a mark gets 0.
    for (const auto& l : prepared.rows()) flags.push_back(c.marks.count(l.id) ? c.marks.at(l.id) : 0);
    const auto run = current_run(prepared, c.windows, flags.data(), c.enrolled_from);
    EXPECT_EQ(run.length, c.length);
    EXPECT_EQ(run.since, c.since);
    EXPECT_EQ(run.last_lecture, c.last);
  }
}

// The run read off reckon's day keys and the id sets, date by date from the
// latest: the batch walk must agree with the rule's other entry point.
struct Expected {
  int64_t length = 0;
  std::string since, last;
};
// Rebuilds the run from a Reckoning: the marks are gathered per day key, the keys grouped by date,
// and the dates walked from the latest back. It favours plainness over speed, as it serves as the
// yardstick for current_run.
Expected run_by_reckoning(const Reckoning& r, const std::vector<Lecture>& rows, const std::set<int64_t>& attended,
                          const std::set<int64_t>& excused, const std::string& enrolled_from) {
  std::map<DayKey, std::pair<bool, bool>> keys;  // (attended, excused) per day key of the reckoning
  // Indexing inserts the key with both marks false, so a day without any mark is present and
  // counts as missed.
  for (const auto& k : r.day_keys) keys[k];
  for (const auto& l : rows) {
    // Lectures the rule left out must not lend their marks: checking into another section's
    // lecture is no attendance.
    if (std::find(r.session_ids.begin(), r.session_ids.end(), l.id) == r.session_ids.end()) continue;
    auto& k = keys[{l.session_date, l.study_group}];
    // Two records of a restarted lecture fall on one key, and a mark on either is enough.
    k.first = k.first || attended.count(l.id);
    k.second = k.second || excused.count(l.id);
  }
  // std::greater puts the latest date first. ISO dates sort as text, and an empty date lands at
  // the end.
  std::map<std::string, std::vector<std::pair<bool, bool>>, std::greater<>> by_date;
  for (const auto& [k, marks] : keys)
    if (enrolled_from.empty() || k.first >= enrolled_from) by_date[k.first].push_back(marks);
  Expected run;
  for (const auto& [date, marks] : by_date) {
    // Set before the break below, so that a run of 0 still reports the latest lecture.
    if (run.last.empty()) run.last = date;
    if (std::any_of(marks.begin(), marks.end(), [](auto m) { return m.first || m.second; })) break;
    // Adds the day keys of the date, not 1: two sections' lectures missed on one date add 2.
    run.length += static_cast<int64_t>(marks.size());
    run.since = date;
  }
  return run;
}

TEST(AbsenceRuns, AgreesWithReckonOnRandomLectures) {
  // The fixed seed makes a failing round repeat exactly, and the trace gives its number.
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* groups[] = {"", "A", "B", "C"};
  // The empty entry is deliberate input: a lecture without a date, or a window open on that side.
  const char* dates[] = {"", "2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04", "2026-03-05"};
  test::TestDb db;
  auto u = db->unit(core::Access::read_only);
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    std::vector<Lecture> rows;
    const bool split = pick(3) != 0;
    for (int i = 0, n = 1 + pick(9); i < n; ++i) {
      Lecture l = lecture(100 + i, dates[pick(6)], split ? groups[pick(4)] : "");
      l.group_declared = pick(6) != 0;
      // groups[1 + pick(3)] skips the empty group. The merge may name the lecture's own section,
      // and the flag makes it live or late with equal chance.
      if (pick(4) == 0) l.merges.push_back(MergeItem{groups[1 + pick(3)], pick(2) == 0, "", ""});
      rows.push_back(l);
    }
    Windows windows;
    // Zero to two windows. They may overlap, or end before they begin, and both sides have to
    // agree on those as well.
    for (int w = pick(3); w > 0; --w) windows.push_back(Window{groups[1 + pick(3)], dates[pick(6)], dates[pick(6)]});
    std::set<int64_t> attended, excused;
    std::vector<uint8_t> marks(rows.size(), 0);
    // The id sets feed the reckoning and the flag bytes feed current_run, so both must be written
    // together. A lecture can be both attended and excused.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (pick(3) == 0) attended.insert(rows[i].id), marks[i] |= MARK_ATTENDED;
      if (pick(6) == 0) excused.insert(rows[i].id), marks[i] |= MARK_EXCUSED;
    }
    const std::string enrolled = pick(3) == 0 ? dates[1 + pick(5)] : "";
    // reckon needs the attendance because a late merge counts only for those who came; the excuses
    // are applied afterwards, in run_by_reckoning.
    const auto want = run_by_reckoning(reckon(u, 1, "x", rows, attended, &windows), rows, attended, excused, enrolled);
    const SubjectLectures prepared(rows);
    const auto got = current_run(prepared, windows, marks.data(), enrolled);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.since, want.since);
    EXPECT_EQ(got.last_lecture, want.last);
  }
}

// A roster large enough to be counted in several slices: the list still
// comes in one order — run length, then name, then the roster's order.
TEST(AbsenceRuns, OneOrderAcrossTheRosterSlices) {
  test::TestDb db;
  test::CollegeData college(db.db());
  const auto st = college.stage("الأولى");
  test::LectureSpec l;
  // One spec is reused for all five lectures, and only the date changes.
  l.stage = "الأولى";
  l.subject = "برمجة";
  std::vector<int64_t> lectures;
  for (const char* d : {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04", "2026-03-05"}) {
    l.date = d;
    lectures.push_back(college.lecture(l));
  }
  // Each name is shared by 800 students, and the three are not in alphabetical order, so neither
  // the tie on the name nor the sorting can come out right by chance.
  const char* names[] = {"سارة", "أحمد", "زيد"};
  constexpr int kStudents = 2400;
  db->transact([&](core::UnitOfWork& w) {
    for (int i = 0; i < kStudents; ++i)
      w.exec("INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, "
             "created_at, updated_at) VALUES (?1, ?2, '', ?3, ?4, '', ?5, ?5)",
             std::to_string(100000 + i), names[i % 3], st, i, core::utcnow());
    // Every fourth student came to the second lecture (a run of three),
    // every seventh to the fourth (a run of one, under any threshold).
    for (int i = 0; i < kStudents; ++i) {
      // Numbers from 100000 up keep six digits, so their text order is also the roster's order;
      // the last comparison below relies on that.
      const int64_t id = w.scalar<int64_t>("SELECT id FROM students WHERE student_no = ?", std::to_string(100000 + i));
      // Sevens are tested first, so student 28 gets only the lecture of 03-04 and a run of 1. A
      // plain fourth came on 03-02 and has missed three since; everyone else has missed all five.
      if (i % 7 == 0)
        w.exec("INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at) VALUES (?1, ?2, ?3, ?4)",
               "ev7:" + std::to_string(i), lectures[3], id, core::utcnow());
      else if (i % 4 == 0)
        w.exec("INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at) VALUES (?1, ?2, ?3, ?4)",
               "ev4:" + std::to_string(i), lectures[1], id, core::utcnow());
    }
  });
  auto u = db->unit(core::Access::read_only);
  // The last argument is the threshold: runs shorter than 3 are left out.
  const auto rows = absence_runs::consecutive_absences(u, {}, 3);
  int want = 0;
  // Drops the multiples of 7, which are 343 of 2400, and leaves 2057.
  for (int i = 0; i < kStudents; ++i) want += i % 7 != 0;
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(want));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto &a = rows[i - 1], &b = rows[i];
    // ASSERT rather than EXPECT, so that one misplaced row does not bring thousands of failures.
    ASSERT_GE(a.run_length, b.run_length);
    if (a.run_length == b.run_length) {
      ASSERT_LE(a.full_name, b.full_name);
      if (a.full_name == b.full_name) {
        ASSERT_LT(a.student_no, b.student_no);  // the roster's order
      }
    }
  }
  EXPECT_EQ(rows.front().run_length, 5);
  EXPECT_EQ(rows.back().run_length, 3);
  // A run of 3 begins the day after the attended lecture of 03-02.
  EXPECT_EQ(rows.back().since, "2026-03-03");
}

}  // namespace
}  // namespace kiv::services::enrolment
