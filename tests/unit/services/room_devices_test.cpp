/*
 * Follows a room device from its first sighting through a registrar's decisions to the events
 * credited to it. The guard records an unknown device as pending and refuses it until it is
 * approved, while decide changes the status and gives or clears the secret key. The tests run
 * these calls in separate committed units, so each step sees what the one before it stored.
 * Adoption is tested last: it turns senders found among earlier synced events into approved
 * records.
 */
#include "services/room_devices.h"

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "core/db.h"
#include "support/test_db.h"

namespace kiv::services::room_devices {
namespace {

constexpr std::string_view ROOM_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view ROOM_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// guard reports a refusal by throwing, so guard_word turns both outcomes into a word that tests
// can compare. It commits after a refusal too, because the pending record made by a first sighting
// has to outlive that refusal.
class RoomDevicesTest : public ::testing::Test {
 protected:
  // Runs fn in a unit of work and commits, as a request does.
  template <class F>
  decltype(auto) in_unit(F&& fn) {
    return db_->transact(std::forward<F>(fn));
  }
  // The guard's refusal word, or "approved".
  std::string guard_word(std::string_view id, std::string_view ip = "10.0.0.7") {
    auto u = db_->unit();
    try {
      guard(u, id, ip);
      u.commit();
      return "approved";
    } catch (const DeviceNotAllowed& e) {
      u.commit();  // callers keep the sighting
      return e.status_word;
    }
  }
  int64_t count(const std::string& sql) {
    auto u = db_->unit();
    return u.scalar<int64_t>(sql);
  }

  test::TestDb db_;
};

TEST_F(RoomDevicesTest, IdentityForms) {
  EXPECT_EQ(normalize("  abc \t"), "abc");
  // normalize trims and then cuts to 40 characters, whereas the guard refuses an identity of 41
  // characters outright. Two long identities sharing their first 40 characters therefore cannot
  // pass the guard as one device.
  EXPECT_EQ(normalize(std::string(45, 'x')), std::string(40, 'x'));
  // Each of these letters takes two bytes in UTF-8, so a cut at two bytes would return one letter
  // instead of two.
  EXPECT_EQ(cut("أبجد", 2), "أب") << "cut counts characters, never splits one";

  EXPECT_EQ(guard_word(""), "unidentified");
  EXPECT_EQ(guard_word("   "), "unidentified");
  EXPECT_EQ(guard_word(std::string(41, 'c')), "unidentified") << "over-long is refused, not cut";
  // The three refusals above leave no row behind. An identity of exactly 40 characters is accepted
  // and becomes the first record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM room_devices"), 0);
  EXPECT_EQ(guard_word(std::string(40, 'c')), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM room_devices"), 1);
}

TEST_F(RoomDevicesTest, FirstSightingIsPendingThenDecisionsRule) {
  EXPECT_EQ(guard_word(ROOM_A, "10.0.0.7"), "pending");
  EXPECT_EQ(guard_word(ROOM_A, ""), "pending") << "a second sighting makes no second record";
  auto listed = in_unit([](core::UnitOfWork& u) { return list(u); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].instance_id, ROOM_A);
  EXPECT_EQ(listed[0].status, "pending");
  EXPECT_EQ(listed[0].last_seen_ip, "10.0.0.7") << "kept when a path has no address";

  // Approval creates the 64-character secret. The label is trimmed before it is stored, so the
  // spaces around it are gone in the next check.
  auto approved = in_unit([](core::UnitOfWork& u) { return decide(u, ROOM_A, "approved", "registrar1", " قاعة 3 "); });
  EXPECT_EQ(approved.secret.size(), 64u);
  EXPECT_EQ(approved.label, "قاعة 3");
  EXPECT_EQ(approved.decided_by, "registrar1");
  EXPECT_EQ(guard_word(ROOM_A), "approved");

  auto again = in_unit([](core::UnitOfWork& u) { return decide(u, ROOM_A, "approved", "registrar2"); });
  EXPECT_EQ(again.secret, approved.secret) << "re-approving never cuts off a working room";
  EXPECT_EQ(again.label, "قاعة 3") << "a label not sent is kept";

  // Blocking clears the secret, and going back to pending does not restore it. A later approval
  // finds no key and has to make a new one, so a key held from before the block no longer matches.
  auto blocked = in_unit([](core::UnitOfWork& u) { return decide(u, ROOM_A, "blocked", "registrar1"); });
  EXPECT_EQ(blocked.secret, "");
  EXPECT_EQ(guard_word(ROOM_A), "blocked");

  auto back = in_unit([](core::UnitOfWork& u) { return decide(u, ROOM_A, "pending", "registrar1", std::nullopt, "x"); });
  EXPECT_EQ(back.secret, "");
  EXPECT_EQ(back.note, "x");
  EXPECT_EQ(guard_word(ROOM_A), "pending");

  auto reapproved = in_unit([](core::UnitOfWork& u) { return decide(u, ROOM_A, "approved", "registrar1"); });
  EXPECT_EQ(reapproved.secret.size(), 64u);
  EXPECT_NE(reapproved.secret, approved.secret) << "approval after blocking mints a new key";

  auto u = db_->unit();
  try {
    // Nothing has been recorded for ROOM_B, and a decision does not create a record. The not_found
    // field separates this case from the unknown status word "deleted" below, which fails for a
    // device that does exist.
    decide(u, ROOM_B, "approved", "r");
    FAIL();
  } catch (const DecisionError& e) {
    EXPECT_TRUE(e.not_found);
    EXPECT_EQ(std::string(e.what()), MSG_NO_SUCH_DEVICE);
  }
  try {
    decide(u, ROOM_A, "deleted", "r");
    FAIL();
  } catch (const DecisionError& e) {
    EXPECT_FALSE(e.not_found);
  }
}

TEST_F(RoomDevicesTest, ListOrderAndCredit) {
  for (auto id : {"r1", "r2", "r3", "r4"}) guard_word(id);
  in_unit([](core::UnitOfWork& u) {
    decide(u, "r1", "approved", "a");
    decide(u, "r2", "blocked", "a");
  });
  // A new sighting moves a device up within its group, so r3 passes r4. Pending devices stand
  // before decided ones, since they still wait for a registrar.
  guard_word("r3");  // r3 seen after r4: first among the pending
  auto order = in_unit([](core::UnitOfWork& u) {
    std::string out;
    for (const auto& d : list(u)) out += d.instance_id + " ";
    return out;
  });
  EXPECT_EQ(order, "r3 r4 r2 r1 ");

  in_unit([](core::UnitOfWork& u) {
    // 5 and 2 add up to 7, the second through an identity that is trimmed first. Zero and negative
    // amounts are ignored, so -3 does not bring the total down to 4.
    credit(u, "r1", 5);
    credit(u, " r1 ", 2);
    credit(u, "r1", 0);
    credit(u, "r1", -3);
    credit(u, "unknown", 9);
  });
  EXPECT_EQ(count("SELECT events_accepted FROM room_devices WHERE instance_id = 'r1'"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM room_devices"), 4) << "credit creates no record";
}

TEST_F(RoomDevicesTest, AdoptKnownApprovesEarlierSenders) {
  // The events table may hold identities longer than 40 characters. Adoption has to file them
  // under the cut form, yet still count events stored under the whole text.
  const std::string long_id = std::string(ROOM_B) + "-stored-whole-before-the-40-limit";
  in_unit([&](core::UnitOfWork& u) {
    const char* ins = "INSERT INTO synced_events (event_uid, event_type, origin_instance, applied_at) VALUES (?, ?, ?, ?)";
    auto t0 = core::from_db_text("2026-03-01 08:00:00").value();
    // The later event is inserted first, so first_seen_at must come from the earliest applied_at
    // and not from the first row found.
    u.exec(ins, "e1", "session.started", ROOM_A, t0 + std::chrono::hours(2));
    u.exec(ins, "e2", "attendance.recorded", ROOM_A, t0);
    u.exec(ins, "e3", "attendance.recorded", long_id, t0 + std::chrono::hours(1));
    u.exec(ins, "e4", "attendance.recorded", "", t0);
    u.exec(ins, "e5", "attendance.recorded", "known-room", t0);
    u.exec(ins, "e6", "attendance.recorded", "a_b%", t0);
    // As a LIKE pattern, "_" would match X and "%" would match YZ, so "a_b%" would be credited
    // with 2 events instead of 1.
    u.exec(ins, "e7", "attendance.recorded", "aXbYZ", t0);  // must not match "a_b%" as a pattern
  });
  // This sighting must come before adoption: it leaves a pending record that adopt_known has to
  // pass over, even though event e5 came from the same room.
  guard_word("known-room");
  // Seven events have six different origins. The empty one and known-room drop out, which leaves
  // 4.
  int n = in_unit([](core::UnitOfWork& u) { return adopt_known(u); });
  EXPECT_EQ(n, 4);  // ROOM_A, ROOM_B's 40-character form, "a_b%", "aXbYZ"
  auto u = db_->unit();
  auto a = find(u, ROOM_A).value();
  EXPECT_EQ(a.status, "approved");
  EXPECT_EQ(a.events_accepted, 2);
  EXPECT_EQ(core::to_db_text(a.first_seen_at), "2026-03-01 08:00:00.000000");
  EXPECT_EQ(a.decided_by, ADOPTED_BY);
  EXPECT_EQ(a.note, ADOPTED_NOTE);
  EXPECT_EQ(a.secret, "") << "adopted devices get a key only from a registrar";
  auto b = find(u, normalize(long_id)).value();
  EXPECT_EQ(b.events_accepted, 1);
  EXPECT_EQ(find(u, "a_b%").value().events_accepted, 1) << "pattern characters are escaped";
  EXPECT_EQ(find(u, "known-room").value().status, "pending") << "existing records are left alone";
  // A second run finds a record for each usable origin, so it adopts nobody and may be repeated.
  EXPECT_EQ(adopt_known(u), 0);
}

}  // namespace
}  // namespace kiv::services::room_devices
