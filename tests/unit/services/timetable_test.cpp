/*
 * Runs the timetable service against a test database: listing, clash checks, adding, editing and
 * deleting, linking names to records, the lecture an instructor is in now, daily coverage and file
 * import. Tests store entries through the fixture, call one service function, then look at its
 * result together with the table and the audit log. Refusals arrive as TimetableError, whose
 * status and Arabic sentence are both compared. Weekdays are numbers from Monday as 0, and a new
 * fixture is built for each test, so no rows carry over.
 */
#include "services/timetable.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "services/accounts.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

using models::TimetableEntry;

// The first value is what the audit rows record as the actor, hence the "reg|" in the expected
// lines.
const Actor kRegistrar{"reg", "registrar"};

// The arguments after the stage are optional and default to empty. An empty group means the entry
// is for the whole stage, not for one section.
EntryFields fields(int weekday, const std::string& start, const std::string& end, const std::string& subject,
                   const std::string& stage, const std::string& group = {}, const std::string& instructor = {},
                   const std::string& room = {}, const std::string& username = {}) {
  EntryFields f;
  f.weekday = weekday;
  f.start_time = start;
  f.end_time = end;
  f.subject_name = subject;
  f.stage_name = stage;
  f.study_group = group;
  f.instructor_name = instructor;
  f.room = room;
  f.instructor_username = username;
  return f;
}

// Fills just the weekday, hour and minute; the date stays zero, so the result cannot serve as a
// calendar date. Sunday, 6 here, becomes (6 + 1) % 7 = 0.
std::tm local_at(int weekday, int hour, int minute) {
  std::tm t{};
  t.tm_wday = (weekday + 1) % 7;  // tm counts from Sunday
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// Holds one database and one unit of work that helpers and service calls share, so what a helper
// has written is visible to the next call without a commit.
class TimetableTest : public ::testing::Test {
 protected:
  TimetableTest() : uow_(db_->unit()) {}

  core::UnitOfWork& uow() { return uow_; }

  // The role defaults to instructor because names are matched to instructor accounts alone. The
  // password hash is a filler, as no test here signs in.
  models::User user(const std::string& username, const std::string& display_name = {},
                    const std::string& role = "instructor") {
    NewUser u;
    u.username = username;
    u.password_hash = "x";
    u.display_name = display_name;
    u.role = role;
    return create_user(uow_, u);
  }
  // Creates the record that an entry's stage name can be linked to. Without it the entry keeps the
  // name but has no stage_id, and two entries with the same start are then not held apart by the
  // uniqueness rule.
  int64_t stage(const std::string& name) {
    uow_.exec("INSERT INTO stages (name) VALUES (?)", name);
    return uow_.last_insert_id();
  }
  int64_t subject(const std::string& name) {
    uow_.exec("INSERT INTO subjects (name) VALUES (?)", name);
    return uow_.last_insert_id();
  }
  // Forced, so that a test can set up overlapping entries. Force does not lift the uniqueness
  // rule, and the call leaves a "timetable_add" audit row of its own, which tests that count those
  // rows must allow for.
  TimetableEntry entry(const EntryFields& f) { return add_entry(uow_, f, /*force=*/true, kRegistrar); }
  // The start is the moment of the test run, whatever the session date, so a session's clock time
  // bears no relation to the timetable slot. The instructor is a fixed name that matches none of
  // the entries.
  void session(const std::string& date, const std::string& subject, const std::string& stage,
               const std::string& uid, bool active = false) {
    const auto now = core::utcnow();
    uow_.exec(
        "INSERT INTO class_sessions (uid, subject_name, stage_name, instructor_name, session_date, started_at, "
        "is_active, join_token, created_at, updated_at) VALUES (?, ?, ?, 'مدرس', ?, ?, ?, 'tok', ?, ?)",
        uid, subject, stage, date, now, active, now, now);
  }
  // Gives "actor|detail" for one action, oldest first, so back() is the latest.
  std::vector<std::string> audits(const std::string& action) {
    std::vector<std::string> out;
    for (const auto& r : uow_.query("SELECT actor, detail FROM audit_log WHERE action = ? ORDER BY id", action))
      out.push_back(r.get<std::string>(0) + "|" + r.get<std::string>(1));
    return out;
  }
  // Counts inactive entries too, unlike list_entries().
  int64_t count() { return uow_.scalar<int64_t>("SELECT COUNT(*) FROM timetable"); }

  // Must stay above uow_: members are built in the order they are declared, and the unit of work
  // is opened from this database. On destruction the order is reversed, so the unit goes first.
  test::TestDb db_;
  core::UnitOfWork uow_;
};

std::vector<std::string> subjects_of(const std::vector<TimetableEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.subject_name);
  return out;
}

// A date must exist and be written with two-digit month and day, or there is no weekday. Minutes
// count from midnight: 8 * 60 + 30 = 510.
TEST(TimetableNames, WeekdayOfADate) {
  EXPECT_EQ(weekday_of("2026-09-07"), 0);  // a Monday
  EXPECT_EQ(weekday_of("2026-09-13"), 6);  // a Sunday
  EXPECT_EQ(weekday_of("2026-09-11"), 4);  // a Friday
  EXPECT_EQ(weekday_of("2026-02-30"), std::nullopt);
  EXPECT_EQ(weekday_of("2026-9-7"), std::nullopt);
  EXPECT_EQ(minutes_of("08:30"), 510);
  EXPECT_EQ(slot_text("08:00", "09:30"), "08:00–09:30");
}

// The week is sorted from Sunday to Thursday, then Saturday and Friday, which is not the order of
// the stored numbers: 6 comes first and 4 last. Entries go in unsorted, so insertion order cannot
// pass for the right one. Filters narrow together, so stage "T" with Monday finds nothing.
TEST_F(TimetableTest, ListingFollowsTheCollegeWeekThenStartTime) {
  entry(fields(0, "10:00", "11:00", "Mon late", "S"));
  entry(fields(4, "08:00", "09:00", "Fri", "S"));
  entry(fields(0, "08:00", "09:00", "Mon early", "S"));
  entry(fields(5, "08:00", "09:00", "Sat", "S"));
  entry(fields(6, "12:00", "13:00", "Sun", "S"));
  entry(fields(3, "08:00", "09:00", "Thu", "T", {}, "علي"));
  const auto inactive = entry(fields(1, "08:00", "09:00", "Tue off", "S"));
  uow().exec("UPDATE timetable SET is_active = 0 WHERE id = ?", inactive.id);

  EXPECT_EQ(subjects_of(list_entries(uow())),
            (std::vector<std::string>{"Sun", "Mon early", "Mon late", "Thu", "Sat", "Fri"}));
  EXPECT_EQ(subjects_of(list_entries(uow(), "S")),
            (std::vector<std::string>{"Sun", "Mon early", "Mon late", "Sat", "Fri"}));
  EXPECT_EQ(subjects_of(list_entries(uow(), {}, "علي")), (std::vector<std::string>{"Thu"}));
  EXPECT_EQ(subjects_of(list_entries(uow(), "S", {}, 0)), (std::vector<std::string>{"Mon early", "Mon late"}));
  EXPECT_TRUE(list_entries(uow(), "T", {}, 0).empty());
}

// Slots overlap when each starts before the other ends, so 10:00 after an 08:00–10:00 lecture is
// free. Within a stage, an entry for the whole stage clashes with any section, while two different
// sections may run side by side. Instructor and room clash across stages.
TEST_F(TimetableTest, ConflictsByStageInstructorAndRoom) {
  entry(fields(0, "08:00", "10:00", "رياضيات", "الأولى", {}, "علي", "A1"));
  entry(fields(0, "08:00", "10:00", "فيزياء", "الثانية", "ب", "سارة", "A2"));
  // A copy of the first entry, switched off. If inactive entries counted, the clashes with the
  // first stage would be found twice.
  const auto off = entry(fields(0, "08:00", "10:00", "قديمة", "الأولى", {}, "علي", "A1"));
  uow().exec("UPDATE timetable SET is_active = 0 WHERE id = ?", off.id);

  struct Case {
    const char* name;
    EntryFields in;
    std::vector<std::string> kinds;
    std::string first_message;
  };
  const std::vector<Case> cases = {
      {"overlapping slot of the same stage", fields(0, "09:00", "11:00", "كيمياء", "الأولى"), {"stage"},
       "«الأولى» لها محاضرة رياضيات في 08:00–10:00"},
      {"starts when the other ends", fields(0, "10:00", "11:00", "كيمياء", "الأولى", {}, "علي", "A1"), {}, ""},
      {"ends when the other starts", fields(0, "07:00", "08:00", "كيمياء", "الأولى"), {}, ""},
      {"another weekday", fields(1, "08:00", "10:00", "كيمياء", "الأولى", {}, "علي", "A1"), {}, ""},
      {"a section beside a whole-stage entry", fields(0, "09:00", "09:30", "كيمياء", "الأولى", "أ"), {"stage"},
       "«الأولى» شعبة «أ» لها محاضرة رياضيات في 08:00–10:00"},
      {"another section of the same stage", fields(0, "09:00", "09:30", "كيمياء", "الثانية", "أ"), {}, ""},
      {"the same section", fields(0, "09:00", "09:30", "كيمياء", "الثانية", "ب"), {"stage"},
       "«الثانية» شعبة «ب» لها محاضرة فيزياء في 08:00–10:00"},
      {"the whole stage beside a section", fields(0, "09:00", "09:30", "كيمياء", "الثانية"), {"stage"},
       "«الثانية» لها محاضرة فيزياء في 08:00–10:00"},
      {"the same instructor", fields(0, "09:00", "09:30", "كيمياء", "الثالثة", {}, "علي"), {"instructor"},
       "علي لديه رياضيات في 08:00–10:00"},
      {"the same room", fields(0, "09:00", "09:30", "كيمياء", "الثالثة", {}, {}, "A2"), {"room"},
       "القاعة «A2» محجوزة لـفيزياء في 08:00–10:00"},
      {"stage, instructor and room of one entry",
       fields(0, "09:00", "09:30", "كيمياء", "الأولى", {}, "علي", "A1"), {"stage", "instructor", "room"},
       "«الأولى» لها محاضرة رياضيات في 08:00–10:00"},
      {"empty names never conflict", fields(0, "08:00", "10:00", "كيمياء", "", {}, "", ""), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find_conflicts(uow(), c.in.weekday, c.in.start_time, c.in.end_time, c.in.stage_name,
                                      c.in.instructor_name, c.in.room, std::nullopt, c.in.study_group);
    std::vector<std::string> kinds;
    // One stored entry can give several conflicts, in the order stage, instructor, room, so the
    // kinds are compared as a list and not as a set.
    for (const auto& f : found) kinds.push_back(f.kind);
    EXPECT_EQ(kinds, c.kinds);
    if (!found.empty()) {
      EXPECT_EQ(found.front().message, c.first_message);
    }
  }
}

// The new slot 09:00–11:00 overlaps both stored lectures: the first shares its stage and
// instructor, the second its instructor alone. That makes three sentences, joined into one message
// so that the user sees all reasons at once. The refused call stores nothing; the same call with
// force adds the third entry.
TEST_F(TimetableTest, AddingRefusesConflictsUnlessForced) {
  entry(fields(0, "08:00", "10:00", "رياضيات", "الأولى", {}, "علي"));
  entry(fields(0, "09:30", "10:30", "فيزياء", "الثانية", {}, "علي"));
  try {
    add_entry(uow(), fields(0, "09:00", "11:00", "كيمياء", "الأولى", {}, "علي"), false, kRegistrar);
    FAIL() << "no refusal";
  } catch (const TimetableError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(),
                 "«الأولى» لها محاضرة رياضيات في 08:00–10:00 · علي لديه رياضيات في 08:00–10:00 · "
                 "علي لديه فيزياء في 09:30–10:30");
  }
  EXPECT_EQ(count(), 2);
  const auto forced = add_entry(uow(), fields(0, "09:00", "11:00", "كيمياء", "الأولى", {}, "علي"), true, kRegistrar);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(audits("timetable_add").back(), "reg|الاثنين 09:00 · كيمياء · الأولى");
  EXPECT_GT(forced.id, 0);
}

// Force skips the overlap check, but two entries linked to the same stage and section still cannot
// start at the same time on one weekday. The service answers this with a 409 and a readable
// sentence. Only the start matters here: the end times 09:00 and 10:00 differ.
TEST_F(TimetableTest, AForcedEntryOnATakenStartGetsASentenceNotACrash) {
  stage("الأولى");  // the uniqueness rule holds only for entries linked to a stage record
  entry(fields(2, "08:00", "09:00", "رياضيات", "الأولى", "أ"));
  // Taken after the setup entry, which was audited itself. An equal size later shows that the
  // refused add left no audit row.
  const auto audited = audits("timetable_add").size();
  try {
    add_entry(uow(), fields(2, "08:00", "10:00", "كيمياء", "الأولى", "أ"), true, kRegistrar);
    FAIL() << "no refusal";
  } catch (const TimetableError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(),
                 "«الأولى» شعبة «أ» لها محاضرة تبدأ الأربعاء 08:00 سلفاً — لا تُسجَّل محاضرتان تبدآن في الوقت "
                 "نفسه للمرحلة نفسها حتى مع التجاوز");
  }
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(audits("timetable_add").size(), audited);
  // Another section at the same start is a different slot.
  entry(fields(2, "08:00", "09:00", "كيمياء", "الأولى", "ب"));
  EXPECT_EQ(count(), 2);

  // Editing onto the taken start is refused the same way.
  const auto moved = entry(fields(2, "11:00", "12:00", "أحياء", "الأولى", "أ"));
  // The entry is free at 11:00 and is moved onto the 08:00 start held by section «أ». Force is on,
  // so the refusal comes from the uniqueness rule and not from the overlap check.
  try {
    update_entry(uow(), moved.id, fields(2, "08:00", "08:30", "أحياء", "الأولى", "أ"), true, kRegistrar);
    FAIL() << "no refusal";
  } catch (const TimetableError& e) {
    EXPECT_EQ(e.status(), 409);
  }
}

TEST_F(TimetableTest, EditingLeavesTheEntryItselfOutAndDeletingIsForGood) {
  const auto e = entry(fields(0, "08:00", "10:00", "رياضيات", "الأولى", {}, "علي", "A1"));
  // The new slot 09:00–11:00 overlaps the entry's own old one, 08:00–10:00, with the same stage,
  // instructor and room. Without force this passes only if the entry is not compared with itself.
  const auto moved = update_entry(uow(), e.id, fields(0, "09:00", "11:00", "رياضيات", "الأولى", {}, "علي", "A1"),
                                  false, kRegistrar);
  EXPECT_EQ(moved.start_time, "09:00");
  // Read back from the table, because the returned object alone would not show that the change was
  // stored.
  EXPECT_EQ(find_entry(uow(), e.id)->end_time, "11:00");
  EXPECT_EQ(audits("timetable_update"), (std::vector<std::string>{"reg|" + std::to_string(e.id) + ": رياضيات · الأولى"}));

  // The plus turns each lambda into a plain function pointer. The two lambdas have different
  // types, and the braced list needs a single one.
  for (auto call : {+[](core::UnitOfWork& u) { update_entry(u, 999, fields(0, "08:00", "09:00", "x", "y"), false, kRegistrar); },
                    +[](core::UnitOfWork& u) { delete_entry(u, 999, kRegistrar); }}) {
    try {
      call(uow());
      // ADD_FAILURE lets the loop go on to the second call, where FAIL would leave the test.
      ADD_FAILURE() << "no refusal";
    } catch (const TimetableError& err) {
      EXPECT_EQ(err.status(), 404);
      EXPECT_STREQ(err.what(), "محاضرة غير معروفة");
    }
  }

  delete_entry(uow(), e.id, kRegistrar);
  EXPECT_EQ(count(), 0);
  // The detail shows 09:00, the time after the edit, so the log describes the entry as it stood
  // when it was deleted.
  EXPECT_EQ(audits("timetable_delete"), (std::vector<std::string>{"reg|الاثنين 09:00 · رياضيات · الأولى"}));
}

// link_names() fills ids from names on an entry in memory. A known username decides first and
// replaces the given name with the account's; otherwise the name is compared without titles, extra
// blanks or letter case. Thus «علي  حسن» finds «د. علي حسن». If nothing matches, the texts stay as
// given and the id is empty.
TEST_F(TimetableTest, LinksFromNames) {
  const int64_t s = stage("الأولى");
  const int64_t m1 = subject("رياضيات");
  subject("رياضيات");  // a second of the same name: the first is taken
  const auto ali = user("ali.h", "د. علي حسن");
  const auto sara = user("Sara", "");
  // Same kind of name as the others but with another role, so «هدى» must stay unlinked.
  const auto huda = user("huda", "هدى", "registrar");
  const auto nameless = user("omar", "عمر");

  struct Case {
    const char* name;
    std::string username, instructor_name;
    std::optional<int64_t> id;
    std::string out_username, out_name;
  };
  const std::vector<Case> cases = {
      {"username wins and brings the display name", "ali.h", "اسم قديم", ali.id, "ali.h", "د. علي حسن"},
      {"username of an account without display name", "Sara", "", sara.id, "Sara", "Sara"},
      {"unknown username keeps the name", "nobody", "علي", std::nullopt, "nobody", "علي"},
      {"name key without titles and letter forms", "", "علي  حسن", ali.id, "ali.h", "د. علي حسن"},
      {"the username typed as the name, other case", "", " SARA ", sara.id, "Sara", "Sara"},
      {"only instructor accounts are matched", "", "هدى", std::nullopt, "", "هدى"},
      {"no match", "", "خالد", std::nullopt, "", "خالد"},
      {"nothing to match", "", "", std::nullopt, "", ""},
  };
  (void)huda;
  (void)nameless;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimetableEntry e;
    e.stage_name = "الأولى";
    e.subject_name = "رياضيات";
    e.instructor_username = c.username;
    e.instructor_name = c.instructor_name;
    e.instructor_id = 12345;  // stale: always recomputed
    link_names(uow(), e);
    EXPECT_EQ(e.stage_id, s);
    EXPECT_EQ(e.subject_id, m1);
    EXPECT_EQ(e.instructor_id, c.id);
    EXPECT_EQ(e.instructor_username, c.out_username);
    EXPECT_EQ(e.instructor_name, c.out_name);
  }
  // Starts with real ids beside names that have no record. Both ids must be cleared, or a renamed
  // entry would stay tied to its old stage and subject.
  TimetableEntry unknown;
  unknown.stage_name = "غير موجودة";
  unknown.subject_name = "غير موجودة";
  unknown.stage_id = s;
  unknown.subject_id = m1;
  link_names(uow(), unknown);
  EXPECT_EQ(unknown.stage_id, std::nullopt);
  EXPECT_EQ(unknown.subject_id, std::nullopt);
}

// The window opens 20 minutes before the start and closes 30 minutes after the end, both limits
// included. For 08:00–09:30 that is 07:40 to 10:00, so 07:39 and 10:01 find nothing.
TEST_F(TimetableTest, CurrentLectureWindowAndOwnership) {
  const auto ali = user("ali", "علي حسن");
  entry(fields(0, "08:00", "09:30", "رياضيات", "الأولى", {}, "علي حسن"));

  struct Case {
    const char* name;
    int hour, minute;
    bool found;
  };
  const Case cases[] = {
      {"20 minutes before the start", 7, 40, true},
      {"15 minutes before", 7, 45, true},
      {"21 minutes before", 7, 39, false},
      {"30 minutes after the end", 10, 0, true},
      {"31 minutes after the end", 10, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(current_for_instructor(uow(), ali, local_at(0, c.hour, c.minute)).has_value(), c.found);
  }
  EXPECT_FALSE(current_for_instructor(uow(), ali, local_at(1, 8, 30)).has_value());  // another weekday
}

// When several lectures are within their windows, the one whose start is closest wins. At 08:45
// the 08:00 start is 45 minutes away and the 09:00 start 15, so the second is chosen. A username
// on an entry outranks the name, so the 08:40 lecture, just 5 minutes away, belongs to sami alone.
TEST_F(TimetableTest, CurrentLectureIsTheNearestStartOfTheCallersOwn) {
  const auto ali = user("ali", "علي حسن");
  const auto other = user("sami", "سامي");
  entry(fields(2, "08:00", "09:00", "أولى", "S1", {}, "علي حسن"));
  entry(fields(2, "09:00", "10:00", "ثانية", "S2", {}, "علي حسن"));
  // Carries another account's username: never Ali's, whatever its name says
  // (at 08:45 it would be his nearest).
  entry(fields(2, "08:40", "09:40", "لغيره", "S3", {}, "علي حسن", {}, "sami"));

  struct Case {
    const char* name;
    const models::User* who;
    int hour, minute;
    std::string subject;  // empty: none
  };
  const std::vector<Case> cases = {
      {"nearer the first start", &ali, 8, 20, "أولى"},
      {"equally near: the earlier", &ali, 8, 30, "أولى"},
      {"nearer the second start", &ali, 8, 45, "ثانية"},
      {"by username", &other, 9, 0, "لغيره"},
      {"before the window of their own entry", &other, 8, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = current_for_instructor(uow(), *c.who, local_at(2, c.hour, c.minute));
    EXPECT_EQ(found ? found->subject_name : std::string(), c.subject);
  }
}

// A lecture counts as held when a session with its subject and stage exists on that date; the
// session's start and instructor play no part. Physics is missing on Monday although it has a
// session on Tuesday.
TEST_F(TimetableTest, CoverageMatchesByPairNotByTime) {
  // 2026-09-07 is a Monday.
  entry(fields(0, "08:00", "09:00", "رياضيات", "الأولى", {}, "علي", "A1"));
  entry(fields(0, "10:00", "11:00", "فيزياء", "الأولى", "ب", "سارة", "A2"));
  entry(fields(1, "08:00", "09:00", "كيمياء", "الأولى"));
  session("2026-09-07", "رياضيات", "الأولى", "r:1");  // started late, still held
  session("2026-09-07", "أحياء", "الثانية", "r:2", true);
  session("2026-09-08", "فيزياء", "الأولى", "r:3");  // another day

  const auto c = coverage(uow(), "2026-09-07");
  EXPECT_EQ(c.date, "2026-09-07");
  EXPECT_EQ(c.weekday, "الاثنين");
  EXPECT_EQ(c.expected, 2);
  // Counts the sessions of the day, planned or not: mathematics and the unscheduled biology.
  // Expected minus held is therefore 0 here while one lecture is still missing, so the difference
  // cannot replace the missing list.
  EXPECT_EQ(c.held, 2);
  ASSERT_EQ(c.missing.size(), 1u);
  EXPECT_EQ(c.missing[0].subject, "فيزياء");
  EXPECT_EQ(c.missing[0].instructor, "سارة");
  EXPECT_EQ(c.missing[0].room, "A2");
  EXPECT_EQ(c.missing[0].study_group, "ب");
  EXPECT_EQ(c.missing[0].slot, "10:00–11:00");
  ASSERT_EQ(c.unscheduled.size(), 1u);
  EXPECT_EQ(c.unscheduled[0].subject, "أحياء");
  EXPECT_EQ(c.unscheduled[0].uid, "r:2");
}

// Adds a shortcut that imports CSV text under a fixed file name, which comes back in the audit
// detail. Replace is off unless a test asks for it.
class TimetableImportStore : public TimetableTest {
 protected:
  ImportResult import(const std::string& csv, bool replace = false) {
    return import_timetable(uow(), "جدول.csv", csv, replace, kRegistrar);
  }
};

// Rows are stored one after another, so a row is checked against the table and against the rows
// accepted before it. Chemistry fails on room A1 and biology on the instructor, both taken by the
// physics row just above. The order of lines in the file thus decides which one is kept.
TEST_F(TimetableImportStore, RowsAreCheckedAgainstTheTableAndEachOther) {
  user("ali", "علي حسن");
  entry(fields(0, "08:00", "10:00", "قائمة", "الأولى"));
  const auto r = import(
      "اليوم,من,إلى,المادة,المرحلة,المدرس,القاعة\n"
      "الاثنين,9:00,10:00,رياضيات,الأولى,,\n"          // the stored entry's stage
      "الثلاثاء,8:00,10:00,فيزياء,الثانية,علي حسن,A1\n"
      "الثلاثاء,9:00,11:00,كيمياء,الثالثة,,A1\n"        // the room of the row before
      "الثلاثاء,9:00,11:00,أحياء,الرابعة,علي حسن,\n"   // the instructor of the row before
      "الخميس,8:00,,تاريخ,الأولى,,\n");
  EXPECT_EQ(r.inserted, 2);
  EXPECT_EQ(r.skipped, 3);
  // Clashes are named by subject and stage, not by line number as the reading errors are.
  EXPECT_EQ(r.errors, (std::vector<std::string>{
                          "رياضيات (الأولى): «الأولى» لها محاضرة قائمة في 08:00–10:00",
                          "كيمياء (الثالثة): القاعة «A1» محجوزة لـفيزياء في 08:00–10:00",
                          "أحياء (الرابعة): علي حسن لديه فيزياء في 08:00–10:00",
                      }));
  const auto thursday = list_entries(uow(), {}, {}, 3);
  ASSERT_EQ(thursday.size(), 1u);
  EXPECT_EQ(thursday[0].end_time, "09:00");
  const auto tuesday = list_entries(uow(), {}, {}, 1);
  ASSERT_EQ(tuesday.size(), 1u);
  // The file gives just the display name; the username comes from linking it to the account.
  EXPECT_EQ(tuesday[0].instructor_username, "ali");
  EXPECT_EQ(audits("timetable_import"), (std::vector<std::string>{"reg|جدول.csv | أُضيف 2 | تُخطّي 3"}));
}

// The old entries go before the new rows are checked. Otherwise the stored 08:00–10:00 lecture of
// the same stage would block the imported 08:00 one. Stages that the file does not mention are
// emptied as well.
TEST_F(TimetableImportStore, ReplaceRemovesEveryEntryFirst) {
  entry(fields(0, "08:00", "10:00", "قائمة", "الأولى"));
  entry(fields(5, "08:00", "10:00", "أخرى", "مرحلة ليست في الملف"));
  const auto r = import("day,start,subject,stage\nmon,8:00,رياضيات,الأولى\n", /*replace=*/true);
  EXPECT_EQ(r.inserted, 1);
  EXPECT_EQ(r.skipped, 0);
  EXPECT_EQ(subjects_of(list_entries(uow())), (std::vector<std::string>{"رياضيات"}));
}

// The overlap check ignores inactive entries, so the Monday row passes it and is stopped only by
// the uniqueness rule when stored. That refusal has to count as one skipped row, and the Tuesday
// row after it must still go in.
TEST_F(TimetableImportStore, AStartHeldByAnInactiveEntryIsSkippedNotFatal) {
  stage("الأولى");
  const auto old = entry(fields(0, "08:00", "09:00", "قديمة", "الأولى"));
  uow().exec("UPDATE timetable SET is_active = 0 WHERE id = ?", old.id);
  const auto r = import("day,start,subject,stage\nmon,8:00,رياضيات,الأولى\ntue,8:00,رياضيات,الأولى\n");
  EXPECT_EQ(r.inserted, 1);
  EXPECT_EQ(r.skipped, 1);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind("رياضيات (الأولى): «الأولى» لها محاضرة تبدأ الاثنين 08:00 سلفاً", 0), 0u);
  EXPECT_EQ(count(), 2);
}

TEST_F(TimetableImportStore, NothingReadableIsARefusalWithTheFirstThreeErrors) {
  entry(fields(0, "08:00", "10:00", "قائمة", "الأولى"));
  try {
    import("day,start,subject,stage\nx,8:00,a,b\nmon,25:00,a,b\nmon,8:00,,b\nmon,8:00,a,\n", /*replace=*/true);
    FAIL() << "no refusal";
  } catch (const TimetableError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_STREQ(e.what(), "سطر 2: يوم غير مفهوم «x» · سطر 3: وقت غير صالح · سطر 4: ينقصه المادة أو المرحلة");
  }
  EXPECT_EQ(count(), 1);  // replace did not happen
  EXPECT_TRUE(audits("timetable_import").empty());
}

TEST_F(TimetableImportStore, AtMostTwentyErrorsAreAnswered) {
  std::string csv = "day,start,subject,stage\nmon,8:00,a,b\n";
  for (int i = 0; i < 30; ++i) csv += "noday,8:00,a,b\n";
  const auto r = import(csv);
  EXPECT_EQ(r.inserted, 1);
  ASSERT_EQ(r.errors.size(), 20u);
  EXPECT_EQ(r.errors.back(), "سطر 22: يوم غير مفهوم «noday»");
}

}  // namespace
}  // namespace kiv::services
