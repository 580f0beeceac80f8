/*
 * Feeds JSON events to the ingest functions and checks what they leave in the database. Small
 * builders produce well-formed events, which the tests then bend by overriding fields, swapping
 * uids or changing the sender. Events go in singly through apply_event, or together through
 * apply_batch, either as a JSON array or as a body parsed by Batch::read. The outcome is judged
 * twice: by the returned result and reason, and by SQL run on the stored rows. Order matters
 * inside a test, since later events meet the rows, deletions and used event uids left by earlier
 * ones.
 */
#include "services/sync_ingest.h"

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "core/db.h"
#include "support/log_capture.h"
#include "support/test_db.h"

namespace kiv::services::sync_ingest {
namespace {

using nlohmann::json;

constexpr std::string_view ROOM = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view OTHER_ROOM = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// A session uid is the room's id, a colon and 32 more digits. The ownership tests rely on this: a
// session under ROOM's prefix is sent once by ROOM and once by OTHER_ROOM.
const std::string S1 = std::string(ROOM) + ":11111111111111111111111111111111";

json event(std::string uid, std::string type, json payload) {
  return {{"event_uid", std::move(uid)}, {"event_type", std::move(type)}, {"payload", std::move(payload)}};
}

// Payload of a start that matches the seeded rows: username ali and the stage with id 1. Fields in
// extra win over the defaults, so a test can blank the username or add a flag such as resumed
// without spelling out the rest.
json started(const std::string& session, json extra = json::object()) {
  json p = {{"session_uid", session},       {"subject", "برمجة"},         {"stage", "الأولى"},
            {"instructor_name", "د. علي حسن"}, {"instructor_username", "ali"}, {"group", "أ"},
            {"group_declared", true},        {"session_date", "2026-03-10"}, {"started_at", "2026-03-10T08:00:00+00:00"},
            {"origin_instance", ROOM}};
  // update overwrites keys that already exist, so {"subject", "رياضيات"} replaces the default
  // subject instead of being ignored.
  p.update(extra);
  return p;
}

// The event_uid inside this payload identifies the check-in itself and is separate from the
// envelope's event_uid set by event(). The empty full_name makes an unknown student fall back to a
// placeholder name, and the time carries a +03:00 offset on purpose: 11:05 there must be stored as
// 08:05.
json recorded(const std::string& session, const std::string& student_no, const std::string& att_uid) {
  return {{"event_uid", att_uid},  {"session_uid", session},
          {"student_no", student_no}, {"full_name", ""},
          {"department", "حاسبات"},   {"device_fingerprint", "dev-" + student_no},
          {"checked_in_at", "2026-03-10T11:05:00+03:00"}};
}

// gtest builds a new fixture object for each test, so tests can reuse uids such as e1 and att-1
// and compare whole tables without a WHERE clause.
class SyncIngestTest : public ::testing::Test {
 protected:
  SyncIngestTest() {
    db_->transact([](core::UnitOfWork& u) {
      const auto now = core::utcnow();
      // Insertion order gives the ids the tests expect: ali is 1 and omar is 2. The display name
      // of omar2 differs from omar's by a title and a doubled space, which makes the two accounts
      // indistinguishable once names are normalised.
      u.exec("INSERT INTO users (username, password_hash, display_name, created_at, updated_at) VALUES "
             "('ali', '!', 'علي حسن', ?1, ?1), ('omar', '!', 'عمر خالد', ?1, ?1), "
             "('omar2', '!', 'د. عمر  خالد', ?1, ?1)",
             now);
      u.exec("INSERT INTO stages (id, name) VALUES (1, 'الأولى')");
      // 1001 already has a stage and 1002 has none, so 1002 can show a stage being taken over from
      // a session.
      u.exec("INSERT INTO students (student_no, full_name, stage_id, created_at, updated_at) VALUES "
             "('1001', 'أحمد', 1, ?1, ?1), ('1002', 'سارة', NULL, ?1, ?1)",
             now);
    });
  }

  // One event in its own unit, committed, as a batch of one.
  Applied apply(const json& e, std::string_view sender = ROOM) {
    return db_->transact([&](core::UnitOfWork& u) { return apply_event(u, e, sender); });
  }
  // Both readers go through the database file and not through a unit of work, so they are used
  // after apply or transact has returned.
  std::string one(const std::string& sql) { return test::raw_scalar(db_.file(), sql); }
  std::string dump(const std::string& sql) { return test::raw_dump(db_.file(), sql); }

  test::TestDb db_;
};

TEST_F(SyncIngestTest, ACheckInBeforeItsSessionCreatesBothThenTheStartFillsIn) {
  auto a = apply(event("e1", "attendance.recorded", recorded(S1, "1002", "att-1")));
  EXPECT_TRUE(a.newly_recorded()) << a.reason;
  // The session made by the check-in is a shell: its room is known, the subject is empty and it is
  // not active. The expected join_token is ten ones, in line with the digits after the colon in
  // S1.
  EXPECT_EQ(dump("SELECT origin_instance, subject_name, is_active, group_declared, join_token FROM class_sessions"),
            "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'|''|0|0|'1111111111'\n");
  EXPECT_EQ(dump("SELECT event_uid, checked_in_at, device_fingerprint FROM attendance"),
            "'att-1'|'2026-03-10 08:05:00.000000'|'dev-1002'\n")
      << "an offset is turned into UTC";

  // The start completes the shell in place. Stage and instructor end up both as text and as links:
  // "الأولى" becomes stage_id 1 and ali becomes instructor_id 1.
  apply(event("e2", "session.started", started(S1)));
  EXPECT_EQ(dump("SELECT subject_name, stage_name, stage_id, instructor_id, study_group, group_declared, "
                 "session_date, started_at, is_active FROM class_sessions"),
            "'برمجة'|'الأولى'|1|1|'أ'|1|'2026-03-10'|'2026-03-10 08:00:00.000000'|1\n");
  EXPECT_EQ(one("SELECT stage_id FROM students WHERE student_no = '1002'"), "1")
      << "a student present without a stage takes the session's";

  // A later start never replaces what is set.
  apply(event("e3", "session.started", started(S1, {{"subject", "رياضيات"}, {"group", "ب"}})));
  EXPECT_EQ(dump("SELECT subject_name, study_group FROM class_sessions"), "'برمجة'|'أ'\n");
  // The second start counts among the three, so an event that changes nothing in the session is
  // still remembered as processed.
  EXPECT_EQ(one("SELECT COUNT(*) FROM synced_events"), "3");
}

TEST_F(SyncIngestTest, AnEndedSessionIsNotReopenedByALateStart) {
  apply(event("e1", "session.started", started(S1)));
  // Covers the review figures at their edges: a null that must stay NULL and not become 0, a real
  // 0 that must stay 0, and a concentration text well over 16 characters that must be cut to 16.
  json end = {{"session_uid", S1},       {"ended_at", "2026-03-10T09:30:00+00:00"},
              {"devices_minted", 31},    {"devices_expected", 30},
              {"mint_burst", nullptr},   {"mint_concentration", "مرتفع جداً جداً جداً جداً"},
              {"unusual_count", 2},      {"outside_count", 0},
              {"merged_groups", json::array({{{"code", "ب"}, {"live", true}}})}};
  apply(event("e2", "session.ended", end));
  // Tries both kinds of late start, a plain one and one flagged resumed. Both are reported as
  // applied, yet is_active stays 0 and ended_at keeps 09:30.
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    json late = resumed ? started(S1, {{"resumed", true}}) : started(S1);
    EXPECT_TRUE(apply(event(resumed ? "e4" : "e3", "session.started", late)).applied);
    EXPECT_EQ(dump("SELECT is_active, ended_at FROM class_sessions"), "0|'2026-03-10 09:30:00.000000'\n");
  }
  // length() counts characters for text, so 16 is a limit in characters; the Arabic text takes
  // more bytes than that.
  EXPECT_EQ(dump("SELECT rv_devices_minted, rv_devices_expected, rv_burst, rv_unusual, rv_outside, "
                 "length(rv_concentration), merged_groups FROM class_sessions"),
            "31|30|NULL|2|0|16|'[{\"code\":\"ب\",\"live\":true}]'\n");
}

TEST_F(SyncIngestTest, PlaceholderStudentsForCheckInsOnly) {
  apply(event("e1", "session.started", started(S1)));
  apply(event("e2", "attendance.recorded", recorded(S1, "3001", "att-1")));
  json named = recorded(S1, "3002", "att-2");
  named["full_name"] = "منى سعيد";
  apply(event("e3", "attendance.recorded", named));
  // 3001 came without a name and gets the word for student plus the number, while 3002 keeps the
  // name it came with. Both take the department from the check-in and the stage from the session.
  EXPECT_EQ(dump("SELECT student_no, full_name, department, stage_id FROM students WHERE student_no LIKE '300%' "
                 "ORDER BY student_no"),
            "'3001'|'طالب 3001'|'حاسبات'|1\n'3002'|'منى سعيد'|'حاسبات'|1\n");

  // Removals and cleared exceptions of unknown students create nobody.
  EXPECT_TRUE(apply(event("e4", "attendance.removed", {{"session_uid", S1}, {"student_no", "4001"}})).applied);
  EXPECT_TRUE(apply(event("e5", "override.cleared", {{"session_uid", S1}, {"student_no", "4002"}})).applied);
  EXPECT_EQ(one("SELECT COUNT(*) FROM students WHERE student_no LIKE '400%'"), "0");

  // A number made of blanks counts as missing. Without that rule, a student whose number is a
  // space would be created.
  auto none = apply(event("e6", "attendance.recorded", recorded(S1, " ", "att-3")));
  EXPECT_FALSE(none.applied);
  EXPECT_EQ(none.reason, MSG_NO_STUDENT_NO);
}

// Two identities are at play: the envelope uid says whether this event was processed, and the
// payload uid says which check-in it describes. The same facts under either are accepted as
// repeats; a uid pointing at another student, or a second uid for the same student and session, is
// refused.
TEST_F(SyncIngestTest, RepeatsAndClashes) {
  apply(event("e1", "session.started", started(S1)));
  EXPECT_TRUE(apply(event("e2", "attendance.recorded", recorded(S1, "1001", "att-1"))).newly_recorded());

  auto again = apply(event("e2", "attendance.recorded", recorded(S1, "1001", "att-1")));
  // applied is true for a repeat although nothing is written; newly_recorded() is what tells fresh
  // work from a repeat.
  EXPECT_TRUE(again.applied);
  EXPECT_EQ(again.reason, MSG_ALREADY_APPLIED);

  // The same check-in under another event uid (a re-export): the same fact.
  auto same_fact = apply(event("e3", "attendance.recorded", recorded(S1, "1001", "att-1")));
  EXPECT_TRUE(same_fact.applied);
  EXPECT_EQ(same_fact.reason, MSG_ALREADY_RECORDED);

  // att-1 already belongs to 1001, so claiming it for 1002 is a clash and must not move the row.
  auto other_student = apply(event("e4", "attendance.recorded", recorded(S1, "1002", "att-1")));
  EXPECT_FALSE(other_student.applied);
  EXPECT_EQ(other_student.reason, MSG_UID_CLASH);

  auto other_checkin = apply(event("e5", "attendance.recorded", recorded(S1, "1001", "att-9")));
  EXPECT_FALSE(other_checkin.applied) << "a second check-in of the student is not the stored one";
  EXPECT_EQ(other_checkin.reason, MSG_OTHER_CHECKIN);
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance"), "1");
}

TEST_F(SyncIngestTest, OutOfOrderEventsNeverUndoNewerFacts) {
  apply(event("e1", "session.started", started(S1)));
  // On the room: checked in (att-1), removed, checked in again (att-2). The
  // centre refuses att-2 while att-1 stands, then gets the removal.
  apply(event("e2", "attendance.recorded", recorded(S1, "1001", "att-1")));
  // The refusal must not use up the uid e4. If it were remembered as processed, the same event
  // sent again after the removal would be answered as already applied and att-2 would be lost.
  EXPECT_FALSE(apply(event("e4", "attendance.recorded", recorded(S1, "1001", "att-2"))).applied);
  json removal = {{"session_uid", S1}, {"student_no", "1001"}, {"event_uid", "att-1"}, {"removed_by", "ali"}};
  EXPECT_TRUE(apply(event("e3", "attendance.removed", removal)).applied);
  EXPECT_TRUE(apply(event("e4", "attendance.recorded", recorded(S1, "1001", "att-2"))).newly_recorded());
  EXPECT_EQ(dump("SELECT event_uid FROM attendance"), "'att-2'\n");

  // A removal that arrives before its check-in keeps it out.
  json removal2 = {{"session_uid", S1}, {"student_no", "1002"}, {"event_uid", "att-5"}};
  // There is no row to delete yet, so the removal has to be remembered by the check-in uid att-5.
  // The check-in that follows is accepted but stores nothing.
  apply(event("e6", "attendance.removed", removal2));
  EXPECT_TRUE(apply(event("e5", "attendance.recorded", recorded(S1, "1002", "att-5"))).applied);
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance WHERE event_uid = 'att-5'"), "0");

  // Nothing brings a deleted session back.
  apply(event("e7", "session.ended", {{"session_uid", S1}}));
  apply(event("e8", "session.deleted", {{"session_uid", S1}}));
  // Each of these events could otherwise create the session again, as a check-in does in the first
  // test. They are accepted without effect, and the zero attendance count also shows that att-2
  // went away with its session.
  for (const json& late : {event("e9", "attendance.recorded", recorded(S1, "1001", "att-7")),
                           event("e10", "session.started", started(S1)),
                           event("e11", "override.set", {{"session_uid", S1}, {"student_no", "1001"}})}) {
    SCOPED_TRACE(late.dump());
    EXPECT_TRUE(apply(late).applied);
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM class_sessions"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance"), "0");
}

TEST_F(SyncIngestTest, OwnershipAndDeletion) {
  apply(event("e1", "session.started", started(S1)));
  apply(event("e2", "attendance.recorded", recorded(S1, "1001", "att-1")));
  apply(event("e3", "override.set", {{"session_uid", S1}, {"student_no", "1002"}, {"status", "left_early"},
                                      {"note", "مريض"}}));
  EXPECT_EQ(dump("SELECT status, note FROM attendance_overrides"), "'left_early'|'مريض'\n");
  // A second exception for the same student replaces the first instead of adding a row. Missing
  // fields fall back to defaults and don't keep the old values: left_early becomes excused and the
  // note is emptied.
  apply(event("e3b", "override.set", {{"session_uid", S1}, {"student_no", "1002"}}));
  EXPECT_EQ(dump("SELECT status, note FROM attendance_overrides"), "'excused'|''\n");

  // The sender is compared with the session's room for ordinary events as well as deletions, so
  // OTHER_ROOM can neither add to S1 nor remove it.
  for (const json& e : {event("x1", "attendance.recorded", recorded(S1, "1002", "att-x")),
                        event("x2", "session.deleted", {{"session_uid", S1}})}) {
    auto r = apply(e, OTHER_ROOM);
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.reason, MSG_NOT_THIS_ROOM);
  }
  EXPECT_EQ(apply(event("x3", "session.deleted", {{"session_uid", S1}}), "").reason, MSG_NOT_THIS_ROOM)
      << "a deletion needs a verified sender";
  // Another room's deletion of a session the centre never saw blocks nothing of this room's.
  const std::string S2 = std::string(ROOM) + ":22222222222222222222222222222222";
  // The deletion is accepted because no such session is stored, but it must not count against the
  // owner: ROOM's own start of S2 still creates the session afterwards.
  EXPECT_TRUE(apply(event("x4", "session.deleted", {{"session_uid", S2}}), OTHER_ROOM).applied);
  EXPECT_TRUE(apply(event("e5", "session.started", started(S2))).newly_recorded());
  EXPECT_EQ(one("SELECT COUNT(*) FROM class_sessions WHERE uid = '" + S2 + "'"), "1");

  EXPECT_TRUE(apply(event("e4", "session.deleted", {{"session_uid", S1}})).newly_recorded());
  EXPECT_EQ(one("SELECT COUNT(*) FROM class_sessions WHERE uid = '" + S1 + "'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_overrides"), "0");
  // The audit row names the room as actor and keeps what the deletion destroyed: uid, subject and
  // stage, date, and the number of check-ins. That number is 1 for att-1; the exception of 1002 is
  // deleted too but not counted.
  EXPECT_EQ(dump("SELECT actor, actor_role, detail FROM audit_log WHERE action = 'session_delete_synced'"),
            "'" + std::string(ROOM) + "'|'sync'|'" + S1 + " | برمجة — الأولى | 2026-03-10 | حُذف معها 1 تسجيل حضور'\n");
}

TEST_F(SyncIngestTest, MalformedEvents) {
  // reason is an owned string so that the shared MSG_ constants and texts containing the event's
  // own type fit in one table.
  struct Case {
    const char* name;
    json e;
    std::string reason;
  };
  const Case cases[] = {
      {"no uid", event("", "session.started", started(S1)), std::string(MSG_INCOMPLETE)},
      {"no type", event("u1", " ", started(S1)), std::string(MSG_INCOMPLETE)},
      {"payload not an object", event("u2", "session.started", json::array()), std::string(MSG_INCOMPLETE)},
      {"unknown type", event("u3", "session.paused", started(S1)), "نوع حدث غير معروف: session.paused"},
      {"no session uid", event("u4", "attendance.recorded", {{"student_no", "1001"}}),
       std::string(MSG_NO_SESSION_UID)},
      {"bad exception status", event("u5", "override.set", {{"session_uid", S1}, {"student_no", "1001"},
                                                            {"status", "absent"}}),
       "حالة استثناء غير معروفة"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply(c.e);
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.reason, c.reason);
  }
  // Refused events leave no trace here, so a corrected event can be sent again under the same uid.
  EXPECT_EQ(one("SELECT COUNT(*) FROM synced_events"), "0");
  // An end without a session is recorded and changes nothing; so is an absent payload of one.
  EXPECT_TRUE(apply(event("u6", "session.ended", {{"ended_at", "x"}})).newly_recorded());
  // A missing payload key is tolerated for this type, unlike the payload in case u2, which is
  // present but an array. The unparsable time "x" in u6 does no harm, as there is no session to
  // write it to.
  EXPECT_TRUE(apply(json{{"event_uid", "u7"}, {"event_type", "session.ended"}}).newly_recorded());
  // The event itself names no room, so the stored origin comes from the sender argument.
  EXPECT_EQ(dump("SELECT origin_instance FROM synced_events WHERE event_uid = 'u6'"), "'" + std::string(ROOM) + "'\n");
}

// With no usable username the name decides, and then just when it fits a single account. "علي
// حسن" matches ali despite the doubled space; "عمر خالد" fits both omar and omar2, so the session
// stays unlinked and a warning is logged; an unknown username with an empty name also gives NULL.
TEST_F(SyncIngestTest, InstructorsAreNeverAttributedByGuess) {
  test::LogCapture log;
  const std::string S2 = std::string(ROOM) + ":22222222222222222222222222222222";
  const std::string S3 = std::string(ROOM) + ":33333333333333333333333333333333";
  apply(event("e1", "session.started", started(S1, {{"instructor_username", ""}, {"instructor_name", "علي  حسن"}})));
  apply(event("e2", "session.started", started(S2, {{"instructor_username", ""}, {"instructor_name", "عمر خالد"}})));
  apply(event("e3", "session.started", started(S3, {{"instructor_username", "nobody"}, {"instructor_name", ""}})));
  EXPECT_EQ(dump("SELECT uid, instructor_id FROM class_sessions ORDER BY uid"),
            "'" + S1 + "'|1\n'" + S2 + "'|NULL\n'" + S3 + "'|NULL\n");
  EXPECT_TRUE(log.contains("اسم تدريسي ملتبس في المركز (عمر خالد) — لم تُنسب الجلسة"));

  // One of the two accounts goes away: the start-up repair links the session.
  db_->transact([](core::UnitOfWork& u) { u.exec("UPDATE users SET is_active = 0 WHERE username = 'omar2'"); });
  int linked = db_->transact([](core::UnitOfWork& u) { return backfill_instructor_ids(u); });
  EXPECT_EQ(linked, 1);
  EXPECT_EQ(one("SELECT instructor_id FROM class_sessions WHERE uid = '" + S2 + "'"), "2");
}

TEST_F(SyncIngestTest, BatchKeepsGoingPastRefusalsAndStopsOnADatabaseFailure) {
  // The bare string has no uid to report under, so it appears in neither accepted nor errors. The
  // repeated e3 is accepted both times but counted once, which gives newly_recorded 2: e1 and the
  // first e3.
  json events = json::array({event("e1", "session.started", started(S1)), "not an object",
                             event("e2", "session.paused", json::object()),
                             event("e3", "attendance.recorded", recorded(S1, "1001", "att-1")),
                             event("e3", "attendance.recorded", recorded(S1, "1001", "att-1"))});
  auto r = db_->transact([&](core::UnitOfWork& u) { return apply_batch(u, events, ROOM); });
  EXPECT_EQ(r.accepted, (std::vector<std::string>{"e1", "e3", "e3"}));
  EXPECT_EQ(r.errors.dump(), R"({"e2":"نوع حدث غير معروف: session.paused"})");
  EXPECT_EQ(r.newly_recorded, 2);

  // A failure of the database itself is not an event's refusal: the batch stops.
  test::raw_sql(db_.file(), "DROP TABLE sync_tombstones");
  json more = json::array({event("e4", "attendance.recorded", recorded(S1, "1002", "att-2"))});
  // Opens the unit directly, so the expectation covers apply_batch alone and the unit is never
  // committed.
  auto u = db_->unit();
  EXPECT_THROW(apply_batch(u, more, ROOM), core::DbError);
}

TEST_F(SyncIngestTest, BodyAndEventList) {
  EXPECT_FALSE(Batch::read("").has_value());
  EXPECT_FALSE(Batch::read("[]").has_value());
  EXPECT_FALSE(Batch::read("{\"a\": \"\xff\"}").has_value()) << "not UTF-8";
  EXPECT_FALSE(Batch::read("{\"events\": [] } x").has_value()) << "trailing bytes";

  // Folds both outcomes into one int: the event count when the list is acceptable, or the negated
  // status when it is refused. A body that can't be read at all makes value() throw a different
  // exception, which is not caught here and fails the test.
  auto refused = [](const std::string& body) {
    try {
      return static_cast<int>(Batch::read(body).value().check_events());
    } catch (const BatchRefused& e) {
      return -e.status;
    }
  };
  EXPECT_EQ(refused("{}"), -400);
  EXPECT_EQ(refused(R"({"events": "x"})"), -400);
  EXPECT_EQ(refused(R"({"events": []})"), 0);
  json many = {{"events", json::array()}};
  // Plain integers are enough, since check_events looks at the list and its size and not at the
  // elements. The limit is inclusive: 2000 pass and 2001 give 413.
  for (int i = 0; i < 2000; ++i) many["events"].push_back(i);
  EXPECT_EQ(refused(many.dump()), 2000);
  many["events"].push_back(1);
  EXPECT_EQ(refused(many.dump()), -413);
}

TEST_F(SyncIngestTest, ABatchReadFromBytesAppliesLikeEventsHandedIn) {
  // The body as a room sends it, through the endpoint's parser, with a
  // refusal that comes after a write (a session created for a check-in
  // without a number): that event alone is undone.
  const std::string S2 = std::string(ROOM) + ":22222222222222222222222222222222";
  json events = json::array({event("e1", "session.started", started(S1)),
                             event("e2", "attendance.recorded", recorded(S1, "1001", "att-1")),
                             event("e3", "attendance.recorded", recorded(S2, "", "att-2")),
                             event("e4", "attendance.recorded", recorded(S1, "5001", "att-3")),
                             event("e5", "session.ended", {{"session_uid", S1}, {"merged_groups", json::array({"ب"})}})});
  auto batch = Batch::read(json{{"instance_id", ROOM}, {"events", events}}.dump()).value();
  auto r = db_->transact([&](core::UnitOfWork& u) { return apply_batch(u, batch, ROOM); });
  EXPECT_EQ(r.accepted, (std::vector<std::string>{"e1", "e2", "e4", "e5"}));
  EXPECT_EQ(r.errors.dump(), R"({"e3":"بلا رقم جامعي"})");
  EXPECT_EQ(r.newly_recorded, 4);
  EXPECT_EQ(one("SELECT COUNT(*) FROM class_sessions WHERE uid = '" + S2 + "'"), "0") << "undone with its event";
  EXPECT_EQ(dump("SELECT s.student_no, s.full_name FROM attendance a JOIN students s ON s.id = a.student_id "
                 "ORDER BY s.student_no"),
            "'1001'|'أحمد'\n'5001'|'طالب 5001'\n");
  // merged_groups is stored in the form it arrives in: plain strings here, objects with code and
  // live in the ended-session test.
  EXPECT_EQ(one("SELECT merged_groups FROM class_sessions"), R"(["ب"])");

  // Sent again: everything accepted, nothing new.
  auto again = db_->transact([&](core::UnitOfWork& u) { return apply_batch(u, batch, ROOM); });
  EXPECT_EQ(again.accepted, r.accepted);
  EXPECT_EQ(again.newly_recorded, 0);
  // Four rows and not five: the refused e3 is not remembered, and sending the batch again adds
  // none.
  EXPECT_EQ(one("SELECT COUNT(*) FROM synced_events"), "4");
}

}  // namespace
}  // namespace kiv::services::sync_ingest
