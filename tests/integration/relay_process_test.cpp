// Faults around the relay box carrier, with the box as a real kiv-relaybox
// process and the room and the centre as in-process apps: a receipt handed to
// a room again after it already applied it, and a room enrolled while two
// drains of the centre run at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/sealing.h"
#include "services/relay_client.h"
#include "services/room_devices.h"
#include "services/sync_client.h"
#include "support/app_server.h"
#include "support/lecture_server.h"
#include "support/relay_pairing.h"
#include "support/relaybox_process.h"

namespace kiv::test {
namespace {

using nlohmann::json;

const std::string kKey = "college-relay-key-0002";

// The box is declared before the two apps because the room's initializer starts it and the
// centre's reads its address. Both apps are destroyed before it.
class RelayFaults : public ::testing::Test {
 protected:
  // With these workers stopped, a drain happens only where a test calls for one, including the two
  // that are meant to overlap.
  RelayFaults()
      : room_(relay_paired_with(kKey, relaybox_started(box_).base_url(), kBoxRoomToken)),
        central_(relay_central_options(kKey, box_.base_url())) {
    room_.app().sync_client().stop_worker();
    central_.app().relay_client().stop_worker();
  }

  int64_t central_count(const std::string& sql) {
    auto u = central_.app().db().unit(core::Access::read_only);
    return u.scalar<int64_t>(sql);
  }
  int64_t room_pending() { return room_.scalar<int64_t>("SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL"); }
  std::string instance() { return room_.app().settings().instance_id(); }

  // Records the device and approves it in one transaction, so it works whether or not the centre
  // has already met the room.
  void approve_room() {
    central_.app().db().transact([&](core::UnitOfWork& u) {
      services::room_devices::touch(u, instance());
      services::room_devices::decide(u, instance(), "approved", "reg");
    });
  }

  services::RelayClient& room_relay() { return room_.app().relay_client(); }
  services::RelayClient& centre() { return central_.app().relay_client(); }

  RelayBoxProcess box_;
  LectureServer room_;
  AppServer central_;
};

TEST_F(RelayFaults, AReceiptAppliedButNotAcknowledgedIsHandledAgainHarmlessly) {
  approve_room();
  centre().drain_once();
  ASSERT_TRUE(room_relay().collect_once().ok);  // enrolled
  room_.hold_lecture();
  const int64_t pending = room_pending();
  ASSERT_GE(pending, 4);
  ASSERT_TRUE(room_relay().deposit_once().ok);
  ASSERT_EQ(centre().drain_once().applied, pending);

  // The receipt waiting for the room, kept to be handed over again as if the
  // room had stopped between applying it and acknowledging it.
  auto receipts = [&] {
    // Lists the parcels without acknowledging them, so looking does not change the box. The
    // college key opens receipts even after the room has its own key.
    std::vector<services::BoxParcel> out;
    for (const auto& p : room_relay().list_parcels(instance()))
      if (json::parse(core::sealing::unseal(*core::base64_decode(p.body_b64), kKey))["kind"] == "kiv-receipt-v1")
        out.push_back(p);
    return out;
  };
  // Keeps the sealed bytes and the parcel id, because the collect that follows removes the receipt
  // from the box.
  const auto held = receipts();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(room_relay().collect_once().applied, pending);
  ASSERT_EQ(room_pending(), 0);
  EXPECT_TRUE(receipts().empty());
  // Puts back the same bytes under the same id. The box stores them as new, since the acknowledged
  // parcel is no longer there.
  ASSERT_TRUE(centre().deposit(*core::base64_decode(held[0].body_b64), held[0].parcel_id, instance()));
  ASSERT_EQ(receipts().size(), 1u);

  auto again = room_relay().collect_once();
  ASSERT_TRUE(again.ok) << again.reason;
  // Rows that already have synced_at are not counted, while the parcel is still handled and
  // acknowledged. Otherwise the receipt would come back with every collect.
  EXPECT_EQ(again.applied, 0) << "events already delivered are not counted again";
  EXPECT_GE(again.parcels, 1);
  EXPECT_TRUE(receipts().empty()) << "acknowledged this time";
  EXPECT_EQ(room_pending(), 0);
  EXPECT_EQ(room_.scalar<int64_t>("SELECT COUNT(*) FROM outbox"), pending) << "no event lost";
  EXPECT_EQ(room_relay().deposit_once().reason, "لا جديد");
  EXPECT_EQ(centre().drain_once().applied, 0);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM synced_events"), pending);
  // Looks for uids stored more than once, which the plain total above would miss if one event were
  // doubled and another lost.
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM (SELECT event_uid FROM synced_events GROUP BY event_uid "
                          "HAVING COUNT(*) > 1)"),
            0);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM attendance"), 2);
}

TEST_F(RelayFaults, ARoomEnrolledWhileTwoDrainsRunKeepsOneTokenAndItsOwnKey) {
  room_.hold_lecture();
  const int64_t pending = room_pending();
  // Deposited before the approval, so both drains find a college-key parcel of an approved room
  // that has no key yet.
  ASSERT_TRUE(room_relay().deposit_once().ok);
  approve_room();
  // Each thread writes its own result. The jthreads join at the end of the inner block, so both
  // results are complete before they are read.
  services::DrainResult a, b;
  {
    std::jthread t1([&] { a = centre().drain_once(); });
    std::jthread t2([&] { b = centre().drain_once(); });
  }
  EXPECT_TRUE(a.ok) << a.reason;
  EXPECT_TRUE(b.ok) << b.reason;
  // Either drain may send the enrolment, or both may, so only the lower bound is fixed.
  EXPECT_GE(a.enrolled + b.enrolled, 1);

  ASSERT_TRUE(room_relay().collect_once().ok);
  const auto pairing = room_.app().settings().pairing();
  ASSERT_EQ(pairing.device_secret.size(), 64u);
  ASSERT_EQ(pairing.relay_token.size(), 48u);
  // Asks for key and token in the same row. Had the second drain replaced either one after the
  // room's copy was sent, the count would be 0.
  auto matches = [&] {
    return central_count("SELECT COUNT(*) FROM room_devices WHERE secret = '" + pairing.device_secret +
                         "' AND relay_token = '" + pairing.relay_token + "'");
  };
  EXPECT_EQ(matches(), 1) << "the centre keeps the key and token the room took";
  EXPECT_EQ(room_relay().box_status()["role"], "room") << "the box knows the token the room took";

  // Any second enrolment still in the box changes nothing on the room.
  room_relay().collect_once();
  // pairing is a copy taken after the first collect, so this compares the settings now with the
  // ones the room first accepted.
  EXPECT_EQ(room_.app().settings().pairing().device_secret, pairing.device_secret);
  EXPECT_EQ(room_.app().settings().pairing().relay_token, pairing.relay_token);

  // The room's events under its own key, applied once and delivered.
  ASSERT_TRUE(room_relay().deposit_once().ok);
  // The full number is applied only now, because the earlier college-key parcel was taken out
  // without its events being applied.
  EXPECT_EQ(centre().drain_once().applied, pending);
  EXPECT_EQ(room_relay().collect_once().applied, pending);
  EXPECT_EQ(room_pending(), 0);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM room_devices WHERE enrolled_at IS NOT NULL"), 1);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM synced_events"), pending);
  // Checked again after the proof of the key, since recording enrolled_at must leave the key and
  // token in that row unchanged.
  EXPECT_EQ(matches(), 1);
  EXPECT_EQ(room_.app().settings().pairing().relay_token, pairing.relay_token);
}

}  // namespace
}  // namespace kiv::test
