/*
 * Covers the outbox, the table in which a room instance queues events for later delivery. It first
 * pins the event names and the exact JSON of each payload without a database, then checks how emit
 * stores a row. The central rule is that emit writes inside the caller's unit: the event appears
 * with the caller's commit and vanishes with its rollback. Emit also stamps each payload with the
 * identity of the instance and each row with the fingerprint of the key in force, and in central
 * mode it does nothing.
 */
#include "services/outbox.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/db.h"
#include "core/db_error.h"
#include "core/settings.h"
#include "core/tenancy.h"
#include "models/roster.h"
#include "models/session.h"
#include "models/sync.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

using nlohmann::ordered_json;

// 2026-09-05 08:01:02.345678 UTC, and the same second without a fraction.
core::Instant at(bool fraction = true) {
  // The parsed value is dereferenced unchecked, which holds because both texts are fixed and well
  // formed.
  return *core::from_db_text(fraction ? "2026-09-05 08:01:02.345678" : "2026-09-05 08:01:02");
}

TEST(OutboxEventTypeTest, NamesTravelExactly) {
  const std::vector<std::pair<EventType, std::string>> expected = {
      {EventType::SESSION_STARTED, "session.started"},
      {EventType::SESSION_ENDED, "session.ended"},
      {EventType::SESSION_DELETED, "session.deleted"},
      {EventType::ATTENDANCE_RECORDED, "attendance.recorded"},
      {EventType::ATTENDANCE_REMOVED, "attendance.removed"},
      {EventType::OVERRIDE_SET, "override.set"},
      {EventType::OVERRIDE_CLEARED, "override.cleared"},
  };
  // Ties the table to the full list of types: a new event type fails here until its name is added
  // above.
  ASSERT_EQ(ALL_EVENT_TYPES.size(), expected.size());
  for (const auto& [type, name] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(to_string(type), name);
    EXPECT_EQ(parse_event_type(name), type);
  }
  // Parsing is exact: another letter case, a shortened name, a trailing blank and an empty text
  // all give no value.
  for (std::string_view unknown : {"Session.Started", "session.start", "session.started ", "", "review.digest"})
    EXPECT_FALSE(parse_event_type(unknown).has_value()) << unknown;
}

TEST(OutboxPayloadTest, EveryCatalogueEntryHasItsExactKeys) {
  models::ClassSession s;
  // Has the same shape as the uids emit makes: 32 characters, a colon and 32 more.
  s.uid = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6:0123456789abcdef0123456789abcdef";
  s.subject_name = "الفيزياء";
  s.stage_name = "الأولى";
  s.instructor_name = "د. علي";
  s.instructor_username = "ali";
  s.study_group = "A";
  s.session_date = "2026-09-05";
  s.started_at = at();
  // Copied once all fields are set, so the two sessions differ only in the three fields changed
  // below.
  models::ClassSession whole_stage = s;
  whole_stage.study_group = "";
  whole_stage.instructor_username = "";
  whole_stage.started_at = at(false);

  models::Attendance row;
  row.event_uid = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6:ffffffffffffffffffffffffffffffff";
  row.device_fingerprint = "dev-42";
  row.checked_in_at = at();
  models::Student student;
  student.student_no = "2024001";
  student.full_name = "سارة أحمد";
  student.department = "";

  // The figures from devices_minted to mint_concentration can be missing, while the last two are
  // plain counts. A default digest therefore gives null for the former and 0 for the latter.
  ReviewDigest digest;
  digest.devices_minted = 50;
  digest.devices_expected = 59;
  digest.mint_burst = 4;
  digest.mint_distinct_ips = 48;
  digest.mint_top_count = 2;
  digest.mint_concentration = "normal";
  digest.unusual_count = 1;
  digest.outside_count = 0;
  ReviewDigest empty_digest;  // nothing minted yet: the review knows no figures

  const std::string uid = s.uid;
  struct Case {
    const char* name;
    ordered_json payload;
    std::string expected;
  };
  // Whole strings are compared, so key order is part of what is checked. An absent key and a null
  // differ: a digest without figures writes nulls, no digest at all leaves its keys out. In the
  // same way "resumed" appears only when set, an empty merge list adds no key, and a session
  // closed at start-up carries "auto_closed" and no "ended_by". An empty group or username, by
  // contrast, is still written as an empty string.
  const std::vector<Case> cases = {
      {"session.started", session_started_payload(s),
       R"({"session_uid":")" + uid +
           R"(","subject":"الفيزياء","stage":"الأولى","instructor_name":"د. علي","instructor_username":"ali",)"
           R"("group":"A","group_declared":true,"session_date":"2026-09-05",)"
           R"("started_at":"2026-09-05T08:01:02.345678+00:00"})"},
      {"session.started, whole stage, no username, whole second", session_started_payload(whole_stage),
       R"({"session_uid":")" + uid +
           R"(","subject":"الفيزياء","stage":"الأولى","instructor_name":"د. علي","instructor_username":"",)"
           R"("group":"","group_declared":true,"session_date":"2026-09-05",)"
           R"("started_at":"2026-09-05T08:01:02+00:00"})"},
      {"session.started, resumed", session_started_payload(s, true),
       R"({"session_uid":")" + uid +
           R"(","subject":"الفيزياء","stage":"الأولى","instructor_name":"د. علي","instructor_username":"ali",)"
           R"("group":"A","group_declared":true,"session_date":"2026-09-05",)"
           R"("started_at":"2026-09-05T08:01:02.345678+00:00","resumed":true})"},
      {"session.ended with the digest", session_ended_payload(uid, at(false), std::string("ali"), digest),
       R"({"session_uid":")" + uid +
           R"(","ended_at":"2026-09-05T08:01:02+00:00","ended_by":"ali","devices_minted":50,)"
           R"("devices_expected":59,"mint_burst":4,"mint_distinct_ips":48,"mint_top_count":2,)"
           R"("mint_concentration":"normal","unusual_count":1,"outside_count":0})"},
      {"session.ended, digest without figures", session_ended_payload(uid, at(), std::nullopt, empty_digest),
       R"({"session_uid":")" + uid +
           R"(","ended_at":"2026-09-05T08:01:02.345678+00:00","ended_by":null,"devices_minted":null,)"
           R"("devices_expected":null,"mint_burst":null,"mint_distinct_ips":null,"mint_top_count":null,)"
           R"("mint_concentration":null,"unusual_count":0,"outside_count":0})"},
      {"session.ended, the digest failed", session_ended_payload(uid, at(), std::nullopt, std::nullopt),
       R"({"session_uid":")" + uid + R"(","ended_at":"2026-09-05T08:01:02.345678+00:00","ended_by":null})"},
      {"session.ended with merged sections",
       session_ended_payload(uid, at(), std::nullopt, std::nullopt, R"([{"code":"B","live":true}])"),
       R"({"session_uid":")" + uid +
           R"(","ended_at":"2026-09-05T08:01:02.345678+00:00","ended_by":null,)"
           R"("merged_groups":[{"code":"B","live":true}]})"},
      {"session.ended, no merges travel as no key", session_ended_payload(uid, at(), std::nullopt, std::nullopt, "[]"),
       R"({"session_uid":")" + uid + R"(","ended_at":"2026-09-05T08:01:02.345678+00:00","ended_by":null})"},
      {"session.ended, closed at start-up", session_auto_closed_payload(uid, at()),
       R"({"session_uid":")" + uid + R"(","ended_at":"2026-09-05T08:01:02.345678+00:00","auto_closed":true})"},
      {"session.deleted", session_deleted_payload(uid), R"({"session_uid":")" + uid + R"("})"},
      {"attendance.recorded", attendance_recorded_payload(uid, row, student),
       R"({"event_uid":")" + row.event_uid + R"(","session_uid":")" + uid +
           R"(","student_no":"2024001","full_name":"سارة أحمد","department":"","device_fingerprint":"dev-42",)"
           R"("checked_in_at":"2026-09-05T08:01:02.345678+00:00"})"},
      {"attendance.removed", attendance_removed_payload(uid, "2024001", row.event_uid, "ali"),
       R"({"session_uid":")" + uid + R"(","student_no":"2024001","event_uid":")" + row.event_uid +
           R"(","removed_by":"ali"})"},
      {"override.set, excused", override_set_payload(uid, "2024001", models::OverrideStatus::excused, "مريض", "ali"),
       R"({"session_uid":")" + uid + R"(","student_no":"2024001","status":"excused","note":"مريض","set_by":"ali"})"},
      {"override.set, left early", override_set_payload(uid, "2024001", models::OverrideStatus::left_early, "", "reg"),
       R"({"session_uid":")" + uid + R"(","student_no":"2024001","status":"left_early","note":"","set_by":"reg"})"},
      {"override.set, manual", override_set_payload(uid, "2024001", models::OverrideStatus::manual, "", "ali"),
       R"({"session_uid":")" + uid + R"(","student_no":"2024001","status":"manual","note":"","set_by":"ali"})"},
      {"override.cleared", override_cleared_payload(uid, "2024001"),
       R"({"session_uid":")" + uid + R"(","student_no":"2024001"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.payload.dump(-1, ' ', false), c.expected);
  }
}

// Gives each test its own directory, settings and database, with no key set at the start.
class OutboxEmitTest : public ::testing::Test {
 protected:
  OutboxEmitTest() {
    // Needed for the tests that expect rows, because emit queues nothing in central mode.
    settings_.mode = core::AppMode::room;
    settings_.data_dir = dir_.path();
  }
  // Reads the current pairing, changes the key alone and stores the whole value back, so its other
  // fields are kept.
  void set_key(const std::string& key) {
    auto p = settings_.pairing();
    p.sync_secret = key;
    settings_.set_pairing(p);
  }
  // Opens a second, read-only unit, so it returns committed rows only, even while a test still
  // holds a writing unit open. Ordering by id gives the order of queueing.
  std::vector<models::OutboxEvent> rows() {
    auto u = db_->unit(core::Access::read_only);
    std::vector<models::OutboxEvent> out;
    for (const auto& r : u.query(models::select_from<models::OutboxEvent>() + " ORDER BY id"))
      out.push_back(models::OutboxEvent::from_row(r));
    return out;
  }

  // Declared first and therefore destroyed last, so the directory outlives the settings that point
  // to it.
  test::TempDir dir_;
  core::Settings settings_;
  test::TestDb db_;
};

TEST_F(OutboxEmitTest, QueuesOneRowInTheCallersTransaction) {
  // Taken before the emit, to bracket the created_at of the row between two clock readings.
  const auto before = core::utcnow();
  std::optional<std::string> uid;
  {
    auto u = db_->unit();
    uid = emit(u, settings_, EventType::SESSION_DELETED, session_deleted_payload("room:1"));
    EXPECT_TRUE(u.in_transaction()) << "written in the caller's transaction, not committed apart";
    // The writing unit is still open at this point, so a row found here would have been committed
    // behind the caller's back.
    EXPECT_TRUE(rows().empty()) << "nothing is visible before the caller commits";
    u.commit();
  }
  const std::string iid = settings_.instance_id();
  ASSERT_TRUE(uid.has_value());
  // 65 = 32 characters of instance id + 1 colon + 32 lowercase hex digits. The next two checks
  // split the text at position 33, just after the colon.
  EXPECT_EQ(uid->size(), 65u);
  EXPECT_EQ(uid->substr(0, 33), iid + ":");
  EXPECT_EQ(uid->find_first_not_of("0123456789abcdef", 33), std::string::npos);

  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  const auto& e = all[0];
  EXPECT_EQ(e.event_uid, *uid);
  EXPECT_EQ(e.event_type, "session.deleted");
  // The payload passed in held only session_uid. The origin is added during emit, so callers do
  // not supply it.
  EXPECT_EQ(e.payload_json, R"({"session_uid":"room:1","origin_instance":")" + iid + R"("})");
  EXPECT_GE(e.created_at, before);
  EXPECT_LE(e.created_at, core::utcnow());
  // From here on the fields describe an event that nobody has tried to deliver yet: no sync time,
  // no attempts and no error.
  EXPECT_FALSE(e.synced_at.has_value());
  EXPECT_EQ(e.college_fp, "");
  EXPECT_EQ(e.attempts, 0);
  EXPECT_EQ(e.last_error, "");
}

TEST_F(OutboxEmitTest, OriginInstanceIsAddedOrReplacedInPlace) {
  const std::string iid = settings_.instance_id();
  struct Case {
    const char* name;
    ordered_json payload;
    std::string expected;
  };
  // A payload that already names an origin cannot keep it: the value is overwritten but the key
  // stays in its position, here between b and a. Without such a key, the origin goes to the end.
  const std::vector<Case> cases = {
      {"added at the end", ordered_json{{"b", 1}, {"a", "x"}}, R"({"b":1,"a":"x","origin_instance":")" + iid + R"("})"},
      {"a claimed identity is replaced where it stands",
       ordered_json{{"b", 1}, {"origin_instance", "someone-else"}, {"a", 2}},
       R"({"b":1,"origin_instance":")" + iid + R"(","a":2})"},
      {"Arabic travels as itself", ordered_json{{"full_name", "سارة"}},
       R"({"full_name":"سارة","origin_instance":")" + iid + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->transact([&](core::UnitOfWork& u) { emit(u, settings_, EventType::OVERRIDE_CLEARED, c.payload); });
    // Rows of the earlier cases stay in the table, so the newest one is the last.
    EXPECT_EQ(rows().back().payload_json, c.expected);
  }
}

TEST_F(OutboxEmitTest, CarriesTheFingerprintOfTheKeyInForce) {
  db_->transact([&](core::UnitOfWork& u) { emit(u, settings_, EventType::SESSION_DELETED, session_deleted_payload("s1")); });
  // The blanks around the key are deliberate: the row must carry the fingerprint of the trimmed
  // text.
  set_key("  college-key-A-0123456789  ");
  db_->transact([&](core::UnitOfWork& u) { emit(u, settings_, EventType::SESSION_DELETED, session_deleted_payload("s2")); });
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  // The key was set after this row was queued, so the row also shows that a stored fingerprint is
  // not filled in later.
  EXPECT_EQ(all[0].college_fp, "") << "no key: an empty fingerprint, delivered under any later key";
  EXPECT_EQ(all[1].college_fp, core::tenancy::fingerprint("college-key-A-0123456789"));
  EXPECT_EQ(all[1].college_fp.size(), 16u);
}

TEST_F(OutboxEmitTest, EveryEventHasItsOwnUid) {
  // Type and payload are the same in all five calls, so nothing but the uid can tell the events
  // apart. A set drops duplicates, and a repeated uid would leave fewer than five.
  std::set<std::string> uids;
  db_->transact([&](core::UnitOfWork& u) {
    for (int i = 0; i < 5; ++i) uids.insert(*emit(u, settings_, EventType::SESSION_DELETED, session_deleted_payload("s")));
  });
  EXPECT_EQ(uids.size(), 5u);
  EXPECT_EQ(rows().size(), 5u);
  EXPECT_EQ(new_event_uid(settings_).substr(0, 33), settings_.instance_id() + ":");
}

TEST_F(OutboxEmitTest, AFailureAfterEmitLeavesNoRow) {
  // Committed on its own, so that the same insert fails in the unit below.
  db_->transact([](core::UnitOfWork& u) { u.exec("INSERT INTO stages (name) VALUES ('الأولى')"); });
  try {
    auto u = db_->unit();
    // The emit itself succeeds. What is tested is that a later failure in the same unit takes the
    // queued event away with it.
    emit(u, settings_, EventType::SESSION_STARTED, ordered_json{{"session_uid", "s"}});
    u.exec("INSERT INTO stages (name) VALUES ('الأولى')");  // breaks the unique name
    u.commit();
    // Reached only if both the second insert and the commit went through.
    FAIL() << "the duplicate was accepted";
  } catch (const core::DbError&) {
  }
  EXPECT_TRUE(rows().empty());

  {
    // The same rule for a caller that gives up by choice: an explicit rollback must drop the event
    // as the exception did.
    auto u = db_->unit();
    emit(u, settings_, EventType::SESSION_STARTED, ordered_json{{"session_uid", "s"}});
    u.rollback();
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxEmitTest, ACentralServerNeverQueues) {
  // Overrides the room mode set by the fixture before anything is emitted.
  settings_.mode = core::AppMode::central;
  auto u = db_->unit();
  for (EventType t : ALL_EVENT_TYPES) {
    SCOPED_TRACE(std::string(to_string(t)));
    EXPECT_FALSE(emit(u, settings_, t, ordered_json{{"session_uid", "s"}}).has_value());
  }
  // A unit does not begin a transaction merely by being opened, so this shows that emit returned
  // before it wrote anything.
  EXPECT_FALSE(u.in_transaction()) << "not even a transaction was begun";
  u.commit();
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxEmitTest, APayloadIsAnObject) {
  auto u = db_->unit();
  // Origin_instance is stored as a key, which an array has no place for, so the payload is
  // rejected.
  EXPECT_THROW(emit(u, settings_, EventType::SESSION_DELETED, ordered_json::array()), std::invalid_argument);
  // The exception was caught by the check above and the unit still commits. The empty table
  // therefore proves that emit threw before writing, not that a rollback cleaned up after it.
  u.commit();
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace kiv::services
