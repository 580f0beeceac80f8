/*
 * Checks how teaching assignments, which may arrive holding only names, are tied to accounts,
 * stages and subjects, and who gets to see them. Text is compared exactly first and then through a
 * normalised key that evens out spelling, case and titles. The fixture keeps one unit of work open
 * for the whole test and does not commit it, so helpers and tested functions see each other's
 * writes through the same unit. Rows are inserted by plain SQL where a test needs links to be
 * missing or stale. Several tests call a function again after adding rows, so the order of their
 * steps matters.
 */
#include "services/assignments.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "services/accounts.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

using models::TeachingAssignment;

class AssignmentsTest : public ::testing::Test {
 protected:
  // The unit opens together with the fixture, so each test body starts with a usable one.
  AssignmentsTest() : uow_(db_->unit()) {}

  core::UnitOfWork& uow() { return uow_; }

  // Returns the stored account, so tests can pass it straight to functions that take a User. The
  // default role is the one that sees only its own assignments.
  models::User user(const std::string& username, const std::string& display_name = {},
                    const std::string& role = "instructor") {
    NewUser u;
    u.username = username;
    u.password_hash = "x";
    u.display_name = display_name;
    u.role = role;
    return create_user(uow_, u);
  }
  int64_t stage(const std::string& name) {
    uow_.exec("INSERT INTO stages (name) VALUES (?)", name);
    return uow_.last_insert_id();
  }
  // Without a stage id the subject is stored with a null stage.
  int64_t subject(const std::string& name, std::optional<int64_t> stage_id = std::nullopt) {
    uow_.exec("INSERT INTO subjects (name, stage_id) VALUES (?, ?)", name, stage_id);
    return uow_.last_insert_id();
  }
  // A row as a room receives it: names and keys exactly as given, no linking.
  int64_t raw_assignment(const std::string& stage_name, const std::string& subject_name,
                         const std::string& instructor_name, const std::string& instructor_username = {},
                         std::optional<int64_t> instructor_id = std::nullopt, bool active = true) {
    // One timestamp serves both columns, so a new row starts with equal creation and update times.
    const auto now = core::utcnow();
    uow_.exec(
        "INSERT INTO teaching_assignments (instructor_id, instructor_name, instructor_username, subject_name, "
        "stage_name, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        instructor_id, instructor_name, instructor_username, subject_name, stage_name, active, now, now);
    return uow_.last_insert_id();
  }
  // The end time is fixed because the tests here look only at the stage, subject, username and
  // active flag.
  void timetable(const std::string& stage_name, const std::string& subject_name, const std::string& username,
                 int weekday = 0, const std::string& start = "08:00", bool active = true,
                 const std::string& instructor_name = {}) {
    const auto now = core::utcnow();
    uow_.exec(
        "INSERT INTO timetable (weekday, start_time, end_time, subject_name, stage_name, instructor_name, "
        "instructor_username, is_active, created_at, updated_at) VALUES (?, ?, '23:59', ?, ?, ?, ?, ?, ?, ?)",
        weekday, start, subject_name, stage_name, instructor_name, username, active, now, now);
  }
  // The optional type keeps a null link apart from a real id.
  std::optional<int64_t> instructor_id_of(int64_t assignment_id) {
    return uow_.scalar<std::optional<int64_t>>("SELECT instructor_id FROM teaching_assignments WHERE id = ?",
                                               assignment_id);
  }
  // Keeps the order of the rows, so comparing ids also checks how the function under test sorted
  // them.
  static std::vector<int64_t> ids(const std::vector<TeachingAssignment>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }

  // Must stay declared before the unit of work: members are built in this order and destroyed in
  // reverse, so the unit is closed while its database still exists.
  test::TestDb db_;
  core::UnitOfWork uow_;
};

TEST_F(AssignmentsTest, InstructorLookupByNameThenByKey) {
  const int64_t ali = user("ali.h", "علي حسن").id;
  const int64_t sara = user("sara", "").id;       // no display name: the username stands for her
  const int64_t dr = user("drali", "د. علي حسن").id;  // same key as ali, later id
  const int64_t huda = user("huda", "هدى", "admin").id;
  // Combined with the admin role, this shows that the lookup filters on neither role nor active
  // flag.
  uow().exec("UPDATE users SET is_active = 0 WHERE id = ?", huda);
  struct Case {
    const char* name;
    std::string instructor_name;
    std::optional<int64_t> want;
  };
  // The order of the tests decides between ali and drali, whose names share one key. The full text
  // with the title equals drali's display name, so it wins. A variant spelling with two spaces
  // equals neither, falls through to the key, and goes to ali as the lower id. Text whose key
  // comes out empty must match nobody.
  const std::vector<Case> cases = {
      {"exact display name", "علي حسن", ali},
      {"exact display name beats an earlier key match", "د. علي حسن", dr},
      {"exact username", "drali", dr},
      {"trimmed before the exact test", "  sara\t", sara},
      {"key of a spelling: first account in id order", "على  حسن", ali},
      {"key of the username", "SARA", sara},
      {"titles cut before the key", "Dr. Sara", sara},
      {"role and active flag do not matter", "هُدى", huda},
      {"empty", "", std::nullopt},
      {"blank", " \t ", std::nullopt},
      {"a title alone has an empty key", "دكتور", std::nullopt},
      {"no such person", "علي حسين", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(instructor_for_name(uow(), c.instructor_name), c.want);
  }
}

TEST_F(AssignmentsTest, LinkNamesFillsKeysFromNames) {
  const int64_t first = stage("المرحلة الأولى");
  const int64_t math_first = subject("رياضيات", first);
  // Gives the subject name two candidates; the earlier one is expected to be linked.
  subject("رياضيات");  // a later subject of the same name
  const int64_t ali = user("ali", "علي").id;

  TeachingAssignment row;
  row.stage_name = "المرحلة الأولى";
  row.subject_name = "رياضيات";
  row.instructor_name = "د. علي";
  row.instructor_username = "someone";
  // The instructor is found through the key, since the row's name carries a title that the
  // account's display name lacks. The username on the row is left as it was, even though it
  // differs from the linked account's.
  link_names(uow(), row);
  EXPECT_EQ(row.stage_id, first);
  EXPECT_EQ(row.subject_id, math_first);
  EXPECT_EQ(row.instructor_id, ali);
  EXPECT_EQ(row.instructor_username, "someone");

  // Names with no record clear the keys; an empty stage or subject name leaves its key alone.
  TeachingAssignment stale;
  // The keys start with values so that clearing can be told from leaving alone: 77 survives
  // because the stage name is empty, while 88 and ali's id are dropped because their names match
  // nothing.
  stale.stage_id = 77;
  stale.subject_id = 88;
  stale.instructor_id = ali;
  stale.stage_name = "";
  stale.subject_name = "فيزياء";
  stale.instructor_name = "مجهول";
  link_names(uow(), stale);
  EXPECT_EQ(stale.stage_id, 77);
  EXPECT_EQ(stale.subject_id, std::nullopt);
  EXPECT_EQ(stale.instructor_id, std::nullopt);
}

TEST_F(AssignmentsTest, ForUserTriesThreeWaysInOrder) {
  const auto ali = user("ali", "د. علي حسن");
  const auto other = user("omar", "عمر");
  // By name only (no username on the row).
  const int64_t by_name = raw_assignment("S1", "فيزياء", "علي  حسن");
  // Someone else's username: never matched by name, whatever the name says.
  raw_assignment("S1", "كيمياء", "علي حسن", "omar");
  // The name would match, but inactive rows are left out.
  raw_assignment("S1", "أحياء", "علي حسن", "", std::nullopt, /*active=*/false);
  EXPECT_EQ(ids(for_user(uow(), ali)), std::vector<int64_t>{by_name});

  // An id on the row wins over any name.
  const int64_t by_id = raw_assignment("S2", "رياضيات", "اسم آخر", "", ali.id);
  // The row found by name is gone from the answer. The ways are not merged: the first one that
  // finds rows supplies the whole result.
  EXPECT_EQ(ids(for_user(uow(), ali)), std::vector<int64_t>{by_id});

  // The username wins over the id.
  const int64_t by_username = raw_assignment("S3", "رياضيات", "اسم ثالث", "ali");
  // The order is therefore username, then id, then name, and each newly added row hides those
  // found by the weaker ways.
  EXPECT_EQ(ids(for_user(uow(), ali)), std::vector<int64_t>{by_username});

  // Omar gets the row that carries his username although the name on it is Ali's.
  EXPECT_EQ(ids(for_user(uow(), other)).size(), 1u);
}

TEST_F(AssignmentsTest, ForUserKeyFallsBackToTheUsername) {
  // A display name that is nothing but a title has an empty key: the username's is used.
  const auto nour = user("nour", "دكتور");
  const int64_t row = raw_assignment("S1", "فيزياء", "Nour");
  // The row says "Nour" and the username is "nour", so the match goes through the key and not
  // through exact text.
  EXPECT_EQ(ids(for_user(uow(), nour)), std::vector<int64_t>{row});
}

TEST_F(AssignmentsTest, EmptyUserKeyMatchesNothing) {
  // Both names reduce to an empty key, as does the user below. If empty keys were compared like
  // others, the user would receive both rows.
  raw_assignment("S1", "فيزياء", "");
  raw_assignment("S1", "كيمياء", "د.");
  models::User nobody;  // not stored: an id no row carries, and a username that is a title alone
  nobody.id = 999;
  nobody.username = "dr";
  EXPECT_TRUE(for_user(uow(), nobody).empty());
}

TEST_F(AssignmentsTest, PairsFromTimetableByUsernameOnly) {
  const auto ali = user("ali", "علي");
  timetable("S1", "فيزياء", "ali", 0, "08:00");
  timetable("S1", "فيزياء", "ali", 1, "08:00");  // the same pair on another day
  timetable("S2", "كيمياء", "ali", 2, "08:00");
  timetable("S3", "أحياء", "ali", 3, "08:00", /*active=*/false);
  timetable("S4", "", "ali", 4, "08:00");
  timetable("S5", "رياضيات", "", 5, "08:00", true, "علي");  // his name, but no username
  // Two days with the same pair collapse into one entry. The inactive row, the row with no subject
  // and the row with no username are left out.
  const std::set<StageSubject> want{{"S1", "فيزياء"}, {"S2", "كيمياء"}};
  EXPECT_EQ(pairs_from_timetable(uow(), ali), want);

  // The S5 row has an empty username too, so an empty one must be stopped before the comparison or
  // it would pick up that row.
  models::User no_username = ali;
  no_username.username.clear();
  EXPECT_TRUE(pairs_from_timetable(uow(), no_username).empty());
}

TEST_F(AssignmentsTest, OptionsForPrefersTheTimetable) {
  const auto ali = user("ali", "علي");
  // This assignment would match by name, but it must not appear: once the timetable gives pairs,
  // assignments are not added to them.
  raw_assignment("S9", "تاريخ", "علي");
  timetable("S2", "كيمياء", "ali", 0, "08:00");
  timetable("S1", "فيزياء", "ali", 1, "08:00");
  timetable("S1", "أحياء", "ali", 2, "08:00");

  const auto o = options_for(uow(), ali);
  EXPECT_TRUE(o.matched);
  // Pairs are sorted by stage and then by subject, whatever the weekday or order of insertion. The
  // stage and subject lists are distinct values taken from the same pairs, so S1 appears once.
  const std::vector<StageSubject> pairs{{"S1", "أحياء"}, {"S1", "فيزياء"}, {"S2", "كيمياء"}};
  EXPECT_EQ(o.pairs, pairs);
  EXPECT_EQ(o.stages, (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(o.subjects, (std::vector<std::string>{"أحياء", "فيزياء", "كيمياء"}));
}

TEST_F(AssignmentsTest, OptionsForFallsBackToAssignments) {
  const auto ali = user("ali", "علي");
  // Two spellings of one instructor for the same pair give it once.
  raw_assignment("b", "Zoology", "علي");
  raw_assignment("b", "Zoology", "د. علي");
  // Differs from the other subject only in case, and must stay a separate subject.
  raw_assignment("a", "zoology", "علي");
  const auto o = options_for(uow(), ali);
  EXPECT_TRUE(o.matched);
  const std::vector<StageSubject> pairs{{"a", "zoology"}, {"b", "Zoology"}};
  EXPECT_EQ(o.pairs, pairs);
  EXPECT_EQ(o.subjects, (std::vector<std::string>{"Zoology", "zoology"}));  // code point order

  const auto omar = user("omar", "عمر");
  const auto none = options_for(uow(), omar);
  // With neither timetable nor assignments, the flag tells the caller that nothing was found, and
  // the lists stay empty.
  EXPECT_FALSE(none.matched);
  EXPECT_TRUE(none.pairs.empty() && none.stages.empty() && none.subjects.empty());
}

TEST_F(AssignmentsTest, UnmatchedNamesAreDistinctAndSorted) {
  const int64_t ali = user("ali", "علي").id;
  raw_assignment("S1", "a", "هدى");
  raw_assignment("S2", "a", "هدى");
  raw_assignment("S1", "b", "Bilal");
  raw_assignment("S1", "c", "");
  raw_assignment("S1", "d", "علي", "", ali);
  raw_assignment("S1", "e", "منسي", "", std::nullopt, /*active=*/false);
  // One name on two rows is listed once. Rows with no name, rows already linked and inactive rows
  // are left out. Latin letters come before Arabic ones in code point order.
  EXPECT_EQ(unmatched(uow()), (std::vector<std::string>{"Bilal", "هدى"}));
}

TEST_F(AssignmentsTest, RelinkAllCountsInstructorChangesOnly) {
  const int64_t s1 = stage("S1");
  const int64_t a_huda = raw_assignment("S1", "فيزياء", "هدى");
  // Linked once to an account that no longer carries this name.
  const int64_t sami = user("sami", "سامي").id;
  // The row is named for someone with no account but linked to sami, so the relink has to remove
  // the link instead of keeping it.
  const int64_t a_gone = raw_assignment("S2", "فيزياء", "عمر", "", sami);
  const int64_t a_inactive = raw_assignment("S3", "فيزياء", "د. هدى", "", std::nullopt, /*active=*/false);

  // Only the stage key changes: written, not counted.
  EXPECT_EQ(relink_all(uow()), 1);  // sami's link is dropped
  EXPECT_EQ(uow().scalar<std::optional<int64_t>>("SELECT stage_id FROM teaching_assignments WHERE id = ?", a_huda),
            s1);
  EXPECT_EQ(instructor_id_of(a_gone), std::nullopt);
  // The inactive row is relinked like the others but not reported here, so its titled spelling
  // does not appear.
  EXPECT_EQ(unmatched(uow()), (std::vector<std::string>{"عمر", "هدى"}));

  const int64_t huda = user("huda", "هدى").id;
  // Both rows naming her now find the new account, one of them after its title is cut. The third
  // name still has no account and does not count.
  EXPECT_EQ(relink_all(uow()), 2);  // the inactive row too
  EXPECT_EQ(instructor_id_of(a_huda), huda);
  EXPECT_EQ(instructor_id_of(a_inactive), huda);
  EXPECT_EQ(unmatched(uow()), std::vector<std::string>{"عمر"});

  // A repeated run finds each link already right and counts nothing.
  EXPECT_EQ(relink_all(uow()), 0);
}

TEST_F(AssignmentsTest, VisibleToDependsOnRole) {
  const auto ali = user("ali", "علي");
  const auto registrar = user("reg", "المسجّل", "registrar");
  const int64_t b = raw_assignment("b", "x", "علي");
  const int64_t a2 = raw_assignment("a", "y", "علي");
  const int64_t a1 = raw_assignment("a", "x", "علي");
  const int64_t other = raw_assignment("a", "w", "عمر");
  raw_assignment("a", "v", "علي", "", std::nullopt, /*active=*/false);
  // Sorted by stage and then by subject: the rows were added in the reverse order, so sorting by
  // id would give b, a2, a1.
  EXPECT_EQ(ids(visible_to(uow(), ali)), (std::vector<int64_t>{a1, a2, b}));
  // The registrar also sees the row of another instructor, but the inactive one stays hidden from
  // both roles.
  EXPECT_EQ(ids(visible_to(uow(), registrar)), (std::vector<int64_t>{other, a1, a2, b}));
}

TEST_F(AssignmentsTest, AddCreatesReusesAndReactivates) {
  const int64_t s1 = stage("S1");

  // The spaces, the tab and the no-break space, written as its two UTF-8 bytes, must all be
  // trimmed. Otherwise the clean names used further down would not find this row again.
  auto created = add_assignment(uow(), "  S1 ", "فيزياء\t", "\xC2\xA0هدى ");
  EXPECT_EQ(created.outcome, AddOutcome::created);
  EXPECT_EQ(created.row.stage_name, "S1");
  EXPECT_EQ(created.row.subject_name, "فيزياء");
  EXPECT_EQ(created.row.instructor_name, "هدى");
  EXPECT_EQ(created.row.stage_id, s1);
  // She has no account yet. The assignment is stored all the same, without a link, and can be
  // linked later.
  EXPECT_EQ(created.row.instructor_id, std::nullopt);
  EXPECT_TRUE(created.row.is_active);
  EXPECT_EQ(find_assignment(uow(), created.row.id)->stage_id, s1);

  EXPECT_EQ(add_assignment(uow(), "S1", "فيزياء", "هدى").outcome, AddOutcome::already_active);

  // Removal only clears the active flag; the row stays and keeps its id, which makes the later
  // reactivation possible.
  ASSERT_TRUE(remove_assignment(uow(), created.row.id));
  EXPECT_FALSE(find_assignment(uow(), created.row.id)->is_active);
  ASSERT_TRUE(remove_assignment(uow(), created.row.id));  // already inactive: still found

  // Her account appears meanwhile: reactivation relinks the same row.
  const int64_t huda = user("huda", "هدى").id;
  auto back = add_assignment(uow(), "S1", "فيزياء", "هدى");
  EXPECT_EQ(back.outcome, AddOutcome::reactivated);
  EXPECT_EQ(back.row.id, created.row.id);
  EXPECT_EQ(back.row.instructor_id, huda);
  // Reads the row again, because the returned copy alone would not show that the flag and the link
  // were stored.
  const auto stored = find_assignment(uow(), created.row.id);
  EXPECT_TRUE(stored->is_active);
  EXPECT_EQ(stored->instructor_id, huda);
  // Creating, repeating, removing twice and adding again all worked on one row.
  EXPECT_EQ(uow().scalar<int64_t>("SELECT COUNT(*) FROM teaching_assignments"), 1);

  // Only an id with no row gives false, which tells an unknown assignment from one already
  // inactive.
  EXPECT_FALSE(remove_assignment(uow(), 9999));
}

}  // namespace
}  // namespace kiv::services
