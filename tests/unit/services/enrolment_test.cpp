/*
 * Covers who belongs to a lecture and which lectures count for a student. Merge lists are parsed
 * into a Lecture, whose codes are matched against dated membership windows to give its audience.
 * In the other direction, reckon picks the lectures a student owes and tally turns them into days,
 * attendance and an absence percentage. The first tests work on values in memory; those built on
 * EnrolmentDb use one set of stages, sections and students whose dates and order were chosen for
 * the expected lists.
 */
#include "services/enrolment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "models/session.h"
#include "support/log_capture.h"
#include "support/test_db.h"

namespace kiv::services::enrolment {
namespace {

const std::string kStage = "الأولى";       // sections A, B (and C, empty); students s1 … s5
const std::string kPlain = "الثانية";      // no sections; students t1, t2
const std::string kAllPlaced = "الثالثة";  // sections X, Y; everyone in X

TEST(EnrolmentMerges, ReadsTheMergeListForgivingly) {
  const std::string long_code(30, 'Z');
  const std::string arabic_code = "شعبة_المسائية_الأولى_للطلبة_الجدد";  // more than 24 characters
  struct Case {
    const char* name;
    std::string text;
    std::vector<MergeItem> want;
    bool warns = false;
  };
  // Broken JSON gives no merges and a warning, while valid JSON that is not a list gives no merges
  // silently. The time is cut to 32 characters, which drops "-extra". For live, 1 and "no" count
  // as true and "" as false. Codes are cut by characters, not bytes: the Arabic code keeps 24
  // characters although its letters take two bytes each in UTF-8.
  const Case cases[] = {
      {"empty text", "", {}},
      {"not JSON", "[{\"code\": \"B\"", {}, true},
      {"not a list", R"({"code": "B", "live": true})", {}},
      {"objects, trimmed and cut",
       R"([{"code": " B ", "live": true, "at": "2026-03-10T08:15:00.123456+00:00-extra", "by": "inst1"}])",
       {{"B", true, "2026-03-10T08:15:00.123456+00:00", "inst1"}}},
      {"missing live is false", R"([{"code": "C"}])", {{"C", false, "", ""}}},
      {"loosely typed live", R"([{"code": "C", "live": 1}, {"code": "D", "live": ""}, {"code": "E", "live": "no"}])",
       {{"C", true, "", ""}, {"D", false, "", ""}, {"E", true, "", ""}}},
      {"blank codes skipped", R"([{"code": "  ", "live": true}, {"live": true}, {"code": null}])", {}},
      {"plain texts", R"([" F ", "", "   "])", {{"F", false, "", ""}}},
      {"other items skipped", R"([3, null, true, ["G"], "H"])", {{"H", false, "", ""}}},
      {"long codes cut to 24 characters", "[\"" + long_code + "\", {\"code\": \"" + arabic_code + "\"}]",
       {{std::string(24, 'Z'), false, "", ""}, {"شعبة_المسائية_الأولى_للط", false, "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    // The uid serves to name the lecture in the warning.
    EXPECT_EQ(merges_of(c.text, "inst:uid-1"), c.want);
    // Comparing with c.warns also fails the test when a warning appears that was not expected.
    EXPECT_EQ(log.contains("WARNING kiv.enrolment :: merged_groups تالف على الجلسة inst:uid-1"), c.warns)
        << log.text();
  }
}

// Builds a lecture in memory without a database row. The merge text goes through merges_of, so the
// tests use the same parsing as stored lectures, and the uid is set first because a warning would
// name it.
Lecture lecture(int64_t id, std::string date, std::string group, std::string merged = "", bool declared = true,
                std::string stage = kStage) {
  Lecture l;
  l.id = id;
  l.uid = "u" + std::to_string(id);
  l.stage_name = std::move(stage);
  l.session_date = std::move(date);
  l.study_group = std::move(group);
  l.group_declared = declared;
  l.merges = merges_of(merged, l.uid);
  return l;
}

// live tells whether B was merged while the lecture was running. Just that kind changes the
// audience; the late kind matters later, when a visit is credited.
const std::string kLiveB = R"([{"code": "B", "live": true}])";
const std::string kLateB = R"([{"code": "B", "live": false}])";

TEST(EnrolmentCodes, OwnGroupThenLiveMergesOnce) {
  struct Case {
    const char* name;
    Lecture l;
    std::vector<std::string> want;
  };
  // In the last case A comes first as the own group, then C. The second A is a repeat, the plain
  // text "D" is not live, B is added and the second C is dropped, which leaves A, C, B.
  const Case cases[] = {
      {"shared takes no merges", lecture(1, "2026-03-10", "", kLiveB), {}},
      {"own group alone", lecture(1, "2026-03-10", "A"), {"A"}},
      {"late merge is no code", lecture(1, "2026-03-10", "A", kLateB), {"A"}},
      {"live merges in order, each once",
       lecture(1, "2026-03-10", "A",
               R"([{"code": "C", "live": true}, {"code": "A", "live": true}, "D", {"code": "B", "live": true},
                   {"code": "C", "live": true}])"),
       {"A", "C", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audience_codes(c.l), c.want);
  }
}

TEST(EnrolmentWindow, BothEndsInclusiveEmptyEndsOpen) {
  struct Case {
    const char* name;
    Window w;
    std::string group, date;
    bool want;
  };
  // A window is written as code, first day, last day. An empty lecture date skips the check of the
  // range but not that of the code.
  const Case cases[] = {
      {"open window", {"A", "", ""}, "A", "2026-03-10", true},
      {"other code", {"A", "", ""}, "B", "2026-03-10", false},
      {"last day admitted", {"A", "", "2026-03-10"}, "A", "2026-03-10", true},
      {"day after the last refused", {"A", "", "2026-03-10"}, "A", "2026-03-11", false},
      {"first day admitted", {"A", "2026-03-11", ""}, "A", "2026-03-11", true},
      {"day before the first refused", {"A", "2026-03-11", ""}, "A", "2026-03-10", false},
      {"empty date admitted by a closed window", {"A", "2026-03-11", "2026-03-12"}, "A", "", true},
      {"empty date still needs the code", {"A", "2026-03-11", "2026-03-12"}, "B", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.w.admits(c.group, c.date), c.want);
  }
}

TEST(EnrolmentTally, CountsByDayKey) {
  // Lectures 1 … 9 of one subject, each with its day key; the reckoning counts
  // the ids it is given.
  const std::map<int64_t, DayKey> days{
      {1, {"2026-03-01", "A"}}, {2, {"2026-03-01", "A"}}, {3, {"2026-03-02", "A"}},
      {4, {"2026-03-03", ""}},  {5, {"2026-04-01", "A"}}, {6, {"2026-04-02", "A"}},
      {7, {"2026-03-04", "B"}},
  };
  // Fills ids and day keys together, as tally expects them to match. Lectures 1 and 2 share one
  // key, so the set holds one day for them. An id that is not in days makes at() throw.
  auto reckoning = [&](std::vector<int64_t> ids) {
    Reckoning r;
    r.status = std::string(OK);
    for (auto id : ids) {
      r.session_ids.push_back(id);
      r.day_keys.insert(days.at(id));
    }
    return r;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> own;
    std::set<int64_t> attended, excused;
    std::string enrolled_from;
    // The values are, in order, total, attended, excused, absent and the percentage of absence.
    Tally want;
  };
  // Take "an excused record excuses its day": lectures 1 and 2 fall on the same day, so the excuse
  // on 2 removes that day although 1 was attended. Lecture 3 remains and was missed, giving total
  // 1, attended 0, excused 1, absent 1 and 100 %. Lecture 7 is not among the owed ones, so neither
  // a visit nor an excuse for it changes anything. Days before enrolled_from are dropped before
  // excuses are counted, hence 0 excused in that case.
  const Case cases[] = {
      {"two records of one day are one lecture", {1, 2, 3}, {2}, {}, "", {2, 1, 0, 1, 50.0}},
      {"attending both records is still one day", {1, 2}, {1, 2}, {}, "", {1, 1, 0, 0, 0.0}},
      {"excused leaves both sides even when attended", {1, 3, 4}, {3}, {3}, "", {2, 0, 1, 2, 100.0}},
      {"an excused record excuses its day", {1, 2, 3}, {1}, {2}, "", {1, 0, 1, 1, 100.0}},
      {"attendance outside own gains nothing", {3, 4}, {7}, {}, "", {2, 0, 0, 2, 100.0}},
      {"an excuse outside own changes nothing", {3, 4}, {}, {7}, "", {2, 0, 0, 2, 100.0}},
      {"before enrolled_from nothing counts", {1, 3, 5, 6}, {1, 5}, {3}, "2026-04-01", {2, 1, 0, 1, 50.0}},
      {"nothing to count", {}, {}, {}, "", {0, 0, 0, 0, 0.0}},
      {"all before enrolment", {1, 3}, {1}, {}, "2026-05-01", {0, 0, 0, 0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tally(reckoning(c.own), days, c.attended, c.excused, c.enrolled_from), c.want);
  }
}

TEST(EnrolmentTally, PercentRoundsHalfToEvenOnTheBinaryValue) {
  struct Case {
    int total, absent;
    double want;
  };
  // 1/80 is exactly 1.25 %: half to even gives 1.2, where rounding x*10 would give 1.3.
  const Case cases[] = {{8, 1, 12.5}, {3, 1, 33.3}, {3, 2, 66.7}, {80, 1, 1.2},
                        {80, 9, 11.2}, {80, 3, 3.8},  {16, 1, 6.2}, {4, 4, 100.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.absent) + " of " + std::to_string(c.total));
    Reckoning r;
    std::map<int64_t, DayKey> days;
    std::set<int64_t> attended;
    for (int i = 1; i <= c.total; ++i) {
      // With 80 lectures the day number runs past 31. That does no harm, because no enrolment date
      // is given and the keys just have to differ; two equal keys would merge into one day and
      // lower the total.
      const DayKey k{"2026-03-" + std::string(i < 10 ? "0" : "") + std::to_string(i), ""};
      r.session_ids.push_back(i);
      r.day_keys.insert(k);
      days[i] = k;
      // The first c.absent lectures are missed and the rest attended, so 1 of 8 leaves lecture 1
      // as the absence.
      if (i > c.absent) attended.insert(i);
    }
    const auto t = tally(r, days, attended, {});
    EXPECT_EQ(t.total, c.total);
    EXPECT_EQ(t.absent, c.absent);
    EXPECT_DOUBLE_EQ(t.pct, c.want);
  }
}

// Data shared by the database tests. The first stage has sections A, B and C, the second has none,
// and in the third all students sit in X. ids_ and nos_ translate between student numbers and
// database ids in both directions.
class EnrolmentDb : public ::testing::Test {
 protected:
  // Students come before memberships, because member looks their ids up in ids_ and at() throws
  // for an unknown number.
  void SetUp() override {
    sql("INSERT INTO stages (id, name) VALUES (1, ?), (2, ?), (3, ?)", kStage, kPlain, kAllPlaced);
    // import_order deliberately differs from the insertion order.
    add_student("s3", 1, 3);
    add_student("s1", 1, 1);
    add_student("s2", 1, 2);
    add_student("s4", 1, 4);
    add_student("s5", 1, 5);
    // An inactive student with the lowest import order, who would head the audience lists if
    // inactive students were not left out.
    add_student("gone", 1, 0, false);
    add_student("t1", 2, 1);
    add_student("t2", 2, 2);
    add_student("x1", 3, 1);
    add_student("x2", 3, 2);
    add_section(kStage, "B", 1);
    add_section(kStage, "A", 1);  // same display order: the record id decides
    add_section(kStage, "C", 2);
    // Inactive, and first by display order if it were not filtered out.
    add_section(kStage, "OLD", 0, false);
    add_section(kAllPlaced, "X", 0);
    add_section(kAllPlaced, "Y", 1);
    member(kStage, "A", "s1");
    member(kStage, "B", "s2");
    // s3 belongs to A from 03-11 on and has no section before that day.
    member(kStage, "A", "s3", "2026-03-11");
    // s5 is in A up to and including 03-10 and in B from 03-11, so the two windows neither overlap
    // nor leave a gap. s4 gets no membership at all and serves as the unassigned student.
    member(kStage, "A", "s5", "", "2026-03-10");
    member(kStage, "B", "s5", "2026-03-11");
    member(kStage, "A", "gone");
    member(kAllPlaced, "X", "x1");
    member(kAllPlaced, "X", "x2");
    member(kAllPlaced, "Y", "x2", "2020-01-01", "", false);  // an inactive slice is no window
  }

  template <class... A>
  void sql(std::string_view s, const A&... args) {
    // Each statement runs in a transaction of its own, so its rows are stored before a test opens
    // its unit of work.
    db_->transact([&](core::UnitOfWork& u) { u.exec(s, args...); });
  }
  void add_student(const std::string& no, int64_t stage, int order, bool active = true) {
    const auto now = core::utcnow();
    sql("INSERT INTO students (student_no, full_name, stage_id, import_order, is_active, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        no, "name " + no, stage, order, active, now, now);
    // The database assigns the id, so it is read back before it can be entered in both maps.
    ids_[no] = db_->unit().scalar<int64_t>("SELECT id FROM students WHERE student_no = ?", no);
    nos_[ids_[no]] = no;
  }
  void add_section(const std::string& stage, const std::string& code, int order, bool active = true) {
    const auto now = core::utcnow();
    sql("INSERT INTO stage_sections (stage_name, code, display_order, is_active, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        stage, code, order, active, now, now);
  }
  void member(const std::string& stage, const std::string& code, const std::string& no, const std::string& from = "",
              const std::string& to = "", bool active = true) {
    const auto now = core::utcnow();
    sql("INSERT INTO section_members (stage_name, code, student_id, student_no, from_date, to_date, is_active, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        stage, code, ids_.at(no), no, from, to, active, now, now);
  }
  // A session row, so that check-ins and exceptions have something to point at.
  int64_t add_session(const Lecture& l) {
    const auto now = core::utcnow();
    // merged_groups is stored empty whatever l.merges holds. A test that needs a merge has to pass
    // it in the Lecture it hands to the function.
    sql("INSERT INTO class_sessions (id, uid, stage_name, session_date, study_group, group_declared, "
        "merged_groups, started_at, join_token, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '', ?, 't', ?, ?)",
        l.id, l.uid, l.stage_name, l.session_date, l.study_group, l.group_declared, now, now, now);
    return l.id;
  }
  // Keeps the given order, so comparisons against these lists also check the sorting by import
  // order.
  std::vector<std::string> nos(const std::vector<models::Student>& students) {
    std::vector<std::string> out;
    for (const auto& s : students) out.push_back(s.student_no);
    return out;
  }
  // A set of ids runs in order of insertion, where s3 precedes s1, so the numbers are sorted to
  // make the expected lists easy to write.
  std::vector<std::string> nos(const std::set<int64_t>& ids) {
    std::vector<std::string> out;
    for (auto id : ids) out.push_back(nos_.at(id));
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TestDb db_;
  std::map<std::string, int64_t> ids_;
  std::map<int64_t, std::string> nos_;
};

TEST_F(EnrolmentDb, SectionsOfAStageInDisplayOrder) {
  auto u = db_->unit();
  std::vector<std::string> codes;
  for (const auto& s : sections_of(u, kStage)) codes.push_back(s.code);
  // B and A share display order 1 and B was inserted first, so it leads; C follows with order 2.
  EXPECT_EQ(codes, (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_TRUE(sections_of(u, kPlain).empty());
}

TEST_F(EnrolmentDb, WindowsOfOneStudentAndOfTheStageAgree) {
  auto u = db_->unit();
  const auto map = windows_map(u, kStage);
  EXPECT_EQ(map.at(ids_["s5"]), (Windows{{"A", "", "2026-03-10"}, {"B", "2026-03-11", ""}}));
  // A student without memberships has no entry in the map at all, rather than an empty one.
  EXPECT_FALSE(map.count(ids_["s4"]));
  // Checks the single lookup against the stage-wide map for each student, including the inactive
  // one and those of other stages; a missing entry must correspond to an empty list.
  for (const auto& [no, id] : ids_) {
    SCOPED_TRACE(no);
    auto it = map.find(id);
    EXPECT_EQ(windows_for(u, id, kStage), it == map.end() ? Windows{} : it->second);
  }
  EXPECT_TRUE(windows_for(u, ids_["x2"], kStage).empty());  // memberships of another stage
  // The inactive membership of x2 in Y does not appear, although its first day lies in the past.
  EXPECT_EQ(windows_for(u, ids_["x2"], kAllPlaced), (Windows{{"X", "", ""}}));
}

TEST_F(EnrolmentDb, AudienceOfALecture) {
  struct Case {
    const char* name;
    Lecture l;
    std::vector<std::string> members, unassigned;
    std::string label;
    bool narrowed;
    std::string reason, notice;
  };
  const std::vector<std::string> whole{"s1", "s2", "s3", "s4", "s5"};
  // For A on 03-10 the members are s1 and s5, since s3 joins a day later; s4 has no section and is
  // listed apart as unassigned. On 03-11 s5 has moved to B and s3 has arrived. Section Y has no
  // active member, so the lecture falls back to the whole stage with narrowed false and a notice.
  // Z is no section of that stage, yet a live merge with it still appears in the label.
  const Case cases[] = {
      {"stage without sections", lecture(1, "2026-03-10", "", "", false, kPlain), {"t1", "t2"}, {}, "", false,
       "stage", ""},
      {"shared lecture of a split stage", lecture(1, "2026-03-10", "", kLiveB), whole, {}, "مشترَكة", false,
       "shared", ""},
      {"shared lecture from an older room device", lecture(1, "2026-03-10", "", "", false), whole, {},
       "شعبة غير مصرَّح بها", false, "undeclared",
       "شعبة غير مصرَّح بها — جهازٌ على إصدارٍ أقدم؛ الغيابُ محسوبٌ على المرحلة كاملة"},
      {"A before s3 joins it, on s5's last day in it", lecture(1, "2026-03-10", "A"), {"s1", "s5"}, {"s4"}, "A",
       true, "narrow", ""},
      {"A after s5 moved to B", lecture(1, "2026-03-11", "A"), {"s1", "s3"}, {"s4"}, "A", true, "narrow", ""},
      {"A with B merged while running", lecture(1, "2026-03-11", "A", kLiveB), {"s1", "s2", "s3", "s5"}, {"s4"},
       "A + B — مضمومة", true, "narrow", ""},
      {"a merge after the end leaves the audience", lecture(1, "2026-03-11", "A", kLateB), {"s1", "s3"}, {"s4"},
       "A", true, "narrow", ""},
      {"empty section of a fully placed stage", lecture(1, "2026-03-10", "Y", "", true, kAllPlaced), {"x1", "x2"},
       {}, "Y", false, "no_members",
       "لا طلبة في «Y» بتاريخ 2026-03-10 — الكشفُ على المرحلة كاملة حتى يصل التوزيع"},
      {"merged label in the notice", lecture(1, "2026-03-10", "Y", R"([{"code": "Z", "live": true}])", true,
                                             kAllPlaced),
       {"x1", "x2"}, {}, "Y + Z — مضمومة", false, "no_members",
       "لا طلبة في «Y + Z — مضمومة» بتاريخ 2026-03-10 — الكشفُ على المرحلة كاملة حتى يصل التوزيع"},
  };
  auto u = db_->unit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto map = windows_map(u, c.l.stage_name);
    // Each case runs once with no map, where audience has to find the windows itself, and once
    // with the map made beforehand. Both ways must give the same result.
    for (const WindowsMap* given : {static_cast<const WindowsMap*>(nullptr), &map}) {
      const auto a = audience(u, c.l, given);
      EXPECT_EQ(nos(a.members), c.members);
      EXPECT_EQ(nos(a.unassigned), c.unassigned);
      EXPECT_EQ(a.label, c.label);
      EXPECT_EQ(a.narrowed, c.narrowed);
      EXPECT_EQ(a.reason, c.reason);
      EXPECT_EQ(a.notice, c.notice);
      EXPECT_EQ(a.codes, audience_codes(c.l));
      EXPECT_EQ(a.count(), c.members.size() + c.unassigned.size());
      // rows() must list the members first and the unassigned students after them, so the expected
      // list is joined in that order.
      auto all = c.members;
      all.insert(all.end(), c.unassigned.begin(), c.unassigned.end());
      EXPECT_EQ(nos(a.rows()), all);
    }
  }
}

TEST_F(EnrolmentDb, AudienceOfAStoredSession) {
  const auto now = core::utcnow();
  // Stores a live merge as text, so this test covers the way from the database column to the
  // parsed merge list, which the lectures built in memory skip.
  sql("INSERT INTO class_sessions (uid, stage_name, session_date, study_group, group_declared, merged_groups, "
      "started_at, join_token, created_at, updated_at) VALUES ('u9', ?, '2026-03-11', 'A', 1, ?, ?, 't', ?, ?)",
      kStage, kLiveB, now, now, now);
  auto u = db_->unit();
  auto row = u.query_one(models::select_from<models::ClassSession>() + " WHERE uid = 'u9'");
  const auto session = models::ClassSession::from_row(*row);
  EXPECT_EQ(audience(u, session).label, "A + B — مضمومة");
  EXPECT_EQ(audience_codes(session), (std::vector<std::string>{"A", "B"}));
  // Reads the same row through the shorter column list. Lecture::from_row has to agree with the
  // full session model on the id and on the parsed merges.
  auto lrow = u.query_one("SELECT " + std::string(LECTURE_COLUMNS) + " FROM class_sessions WHERE uid = 'u9'");
  const auto from_row = Lecture::from_row(*lrow);
  EXPECT_EQ(from_row.id, session.id);
  EXPECT_EQ(from_row.merges, merges_of(session));
  EXPECT_TRUE(from_row.group_declared);
}

TEST_F(EnrolmentDb, OffGroupCheckInsOfANarrowedLecture) {
  // Both lectures get the same check-ins, so the differing results come from the sections alone.
  // Lecture 10 is narrowed to A and lecture 11 is shared.
  const auto a = add_session(lecture(10, "2026-03-11", "A"));
  const auto shared = add_session(lecture(11, "2026-03-11", ""));
  const auto now = core::utcnow();
  for (auto session : {a, shared}) {
    for (const char* no : {"s1", "s2", "t1"})
      sql("INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at) VALUES (?, ?, ?, ?)",
          "e" + std::to_string(session) + no, session, ids_[no], now);
    // s5 has an exception but no check-in, which shows that an exception alone is enough to be
    // listed as off-group.
    sql("INSERT INTO attendance_overrides (session_id, student_id, status, created_at, updated_at) "
        "VALUES (?, ?, 'manual', ?, ?)",
        session, ids_["s5"], now, now);
  }
  auto u = db_->unit();
  struct Case {
    const char* name;
    Lecture l;
    std::vector<std::string> want;
  };
  // On 03-11 section A holds s1 and s3, so s2, s5 and t1 (from another stage) are outside it. Once
  // B is merged live, s2 and s5 belong to the audience and t1 remains.
  const Case cases[] = {
      {"check-ins and exceptions outside the sections", lecture(a, "2026-03-11", "A"), {"s2", "s5", "t1"}},
      {"a live merge brings B in at once", lecture(a, "2026-03-11", "A", kLiveB), {"t1"}},
      {"not narrowed: nobody is off-group", lecture(shared, "2026-03-11", ""), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nos(off_group_ids(u, c.l, audience(u, c.l))), c.want);
  }
}

TEST_F(EnrolmentDb, WhichLecturesCount) {
  // One subject of the split stage.
  const std::vector<Lecture> subject{
      lecture(1, "2026-03-09", ""),                // shared
      lecture(2, "2026-03-10", "A"),
      lecture(3, "2026-03-10", "B"),
      lecture(4, "2026-03-11", "A", kLiveB),       // B merged while running
      lecture(5, "2026-03-12", "A", kLateB),       // B merged after the end
      lecture(6, "2026-03-12", "C"),
  };
  struct Case {
    const char* name;
    std::string student;
    std::vector<Lecture> rows;
    std::set<int64_t> attended;
    std::vector<int64_t> want_ids;
    std::string want_status, want_groups;
  };
  // Adds a shared lecture whose group was not declared, as older room devices send it, to a
  // subject that is otherwise split into sections.
  auto plus_undeclared = subject;
  plus_undeclared.push_back(lecture(7, "2026-03-13", "", "", false));
  // Trace of s5 without visits: lecture 1 is shared, 2 is A on the last day in A, 3 is B one day
  // too early, 4 reaches B through the live merge, 5 merged B too late and 6 belongs to C. That
  // leaves 1, 2 and 4. A visit to lecture 5 adds it, because the late merge named B. A visit to
  // lecture 2 does nothing for s2, since that lecture has no merge with B.
  const Case cases[] = {
      {"member of A", "s1", subject, {}, {1, 2, 4, 5}, "ok", "A"},
      {"member of B owes the live merge, not the late one", "s2", subject, {}, {1, 3, 4}, "ok", "B"},
      {"a late merge credits the B member who came", "s2", subject, {5}, {1, 3, 4, 5}, "ok", "B"},
      {"attending another section's lecture gains nothing", "s2", subject, {2}, {1, 3, 4}, "ok", "B"},
      {"joined A on 03-11", "s3", subject, {}, {1, 4, 5}, "ok", "A"},
      {"moved from A to B on 03-11", "s5", subject, {}, {1, 2, 4}, "ok", "A · B"},
      {"after the move a late B merge credits a visit", "s5", subject, {5}, {1, 2, 4, 5}, "ok", "A · B"},
      {"no membership: every lecture, marked", "s4", subject, {}, {1, 2, 3, 4, 5, 6}, "unassigned", ""},
      {"an undeclared shared lecture blocks members", "s1", plus_undeclared, {}, {1, 2, 4, 5, 7}, "undeclared", "A"},
      {"unassigned wins over undeclared", "s4", plus_undeclared, {}, {1, 2, 3, 4, 5, 6, 7}, "unassigned", ""},
      {"a subject that is not split counts all, undeclared or not", "s4",
       {lecture(1, "2026-03-09", ""), lecture(7, "2026-03-13", "", "", false)}, {}, {1, 7}, "ok", ""},
      {"stage without sections", "t1",
       {lecture(1, "2026-03-09", "", "", true, kPlain), lecture(2, "2026-03-10", "", "", false, kPlain)}, {},
       {1, 2}, "ok", ""},
  };
  auto u = db_->unit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stage is taken from the first lecture, so a case needs at least one row and all its rows
    // must belong to one stage.
    const auto stage = c.rows.front().stage_name;
    const auto windows = windows_for(u, ids_.at(c.student), stage);
    // As with the audience, the windows may be left out or handed in, and the result must not
    // depend on it.
    for (const Windows* given : {static_cast<const Windows*>(nullptr), &windows}) {
      const auto r = reckon(u, ids_.at(c.student), stage, c.rows, c.attended, given);
      EXPECT_EQ(r.session_ids, c.want_ids);
      EXPECT_EQ(r.status, c.want_status);
      // Any status other than ok blocks, so "unassigned" and "undeclared" both do, even though
      // their lectures are still listed.
      EXPECT_EQ(r.blocking(), c.want_status != "ok");
      EXPECT_EQ(r.groups, c.want_groups);
      std::set<DayKey> keys;
      // The expected keys are derived from the expected ids, so the check ties the two parts of
      // the result together.
      for (auto id : c.want_ids) keys.insert(day_of(c.rows).at(id));
      EXPECT_EQ(r.day_keys, keys);
    }
  }
}

TEST_F(EnrolmentDb, ReckonAndTallyTogether) {
  // Lecture 2 restarted after a crash (record 3, same day and group); an
  // excused lecture; enrolment from 03-10.
  const std::vector<Lecture> rows{
      lecture(1, "2026-03-09", ""),      lecture(2, "2026-03-10", "A"), lecture(3, "2026-03-10", "A"),
      lecture(4, "2026-03-11", "A"),     lecture(5, "2026-03-12", ""),  lecture(6, "2026-03-12", "B"),
      lecture(7, "2026-03-13", "A"),
  };
  auto u = db_->unit();
  // Lecture 6 belongs to B and is attended by a member of A. It falls on the same date as the
  // shared lecture 5 but has a different day key, so it is neither owed nor credited.
  const std::set<int64_t> attended{1, 3, 5, 6};
  const std::set<int64_t> excused{4};
  const auto r = reckon(u, ids_["s1"], kStage, rows, attended);
  // reckon still lists both records of 03-10 and the lecture before enrolment. Merging records
  // into days and cutting by date are left to tally.
  EXPECT_EQ(r.session_ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 7}));
  // The visit to record 3 covers 03-10, although record 2 of the same day was missed, and the
  // visit to lecture 5 covers 03-12. Lecture 7 is the one absence: 1 of 3 days is 33.3 %.
  const auto t = tally(r, day_of(rows), attended, excused, "2026-03-10");
  // Days kept: 03-10 A, 03-12 shared, 03-13 A (03-11 excused, 03-09 before enrolment).
  EXPECT_EQ(t, (Tally{3, 2, 1, 1, 33.3}));
}

}  // namespace
}  // namespace kiv::services::enrolment
