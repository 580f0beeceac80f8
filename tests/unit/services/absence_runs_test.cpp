// The current run of missed lectures, on lectures built in memory: which
// days the counting rule lets into the run, and what ends it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "services/enrolment.h"

namespace kiv::services::enrolment {
namespace {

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
  const Windows in_a{{"A", "", ""}};
  const Windows in_b{{"B", "", ""}};
  const Windows a_then_b{{"A", "", "2026-03-02"}, {"B", "2026-03-03", ""}};
  const Windows unplaced;

  struct Case {
    const char* name;
    const std::vector<Lecture>* lectures;
    Windows windows;
    std::map<int64_t, uint8_t> marks;
    std::string enrolled_from;
    int64_t length;
    std::string since, last;
  };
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
    for (const auto& l : prepared.rows()) flags.push_back(c.marks.count(l.id) ? c.marks.at(l.id) : 0);
    const auto run = current_run(prepared, c.windows, flags.data(), c.enrolled_from);
    EXPECT_EQ(run.length, c.length);
    EXPECT_EQ(run.since, c.since);
    EXPECT_EQ(run.last_lecture, c.last);
  }
}

}  // namespace
}  // namespace kiv::services::enrolment
