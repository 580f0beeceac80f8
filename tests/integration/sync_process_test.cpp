// A room and its central server as two real kiv processes with a fault proxy
// between them: whatever the network or the processes do, every event reaches
// the central server exactly once, and the room believes only answers that
// the central server signed for the very request it sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fault_proxy.h"
#include "support/json_api.h"
#include "support/sync_pair.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using Fault = FaultProxy::Fault;

const std::string KEY = "college-sync-key-for-tests";

class SyncProcess : public ::testing::Test {
 protected:
  SyncProcess() : central_(KivNode::central(KEY)), proxy_(central_.port()), room_(KivNode::room(KEY, proxy_.port())) {
    approve(central_, room_.instance_id());
  }

  // Each uid is in the central ledger exactly once, and each check-in is one attendance row.
  void expect_exactly_once(const std::vector<std::string>& uids, int checkins) {
    expect_applied_once(central_, uids, checkins);
    EXPECT_EQ(undelivered(room_), 0);
  }

  bool delivered(std::chrono::milliseconds limit = 60s) {
    return wait_until([&] { return undelivered(room_) == 0; }, limit);
  }

  std::string room_token() {
    auto r = call(room_.port(), "POST", "/api/auth/setup",
                  nlohmann::json{{"username", "admin"}, {"password", "room-admin-pass-1"}, {"display_name", "مدير"}});
    return r.body.value("access_token", "");
  }

  KivNode central_;
  FaultProxy proxy_;
  KivNode room_;
};

TEST_F(SyncProcess, DroppedAnswersAndCutRequestsStillDeliverEveryEventOnce) {
  proxy_.then(Fault::drop_answer, 2);
  proxy_.then(Fault::reset_request);
  proxy_.then(Fault::delay_answer);
  proxy_.set_delay(1500ms);
  const auto uids = queue_checkins(room_, 30);
  ASSERT_TRUE(delivered()) << room_.output();
  expect_exactly_once(uids, 30);

  // The central server did apply the batches whose answers were dropped.
  const auto ex = proxy_.exchanges();
  ASSERT_GE(ex.size(), 4u);
  EXPECT_EQ(ex[0].fault, Fault::drop_answer);
  EXPECT_NE(ex[0].answer.find(" 200 "), std::string::npos);
  EXPECT_EQ(ex[2].fault, Fault::reset_request);
  EXPECT_EQ(ex[3].fault, Fault::delay_answer);
  EXPECT_EQ(central_.scalar("SELECT events_accepted FROM room_devices WHERE instance_id = '" + room_.instance_id() + "'"),
            "31");
}

TEST_F(SyncProcess, ACentralRestartInTheMiddleOfAPushLosesAndRepeatsNothing) {
  std::atomic<bool> killed{false};
  proxy_.on_forwarded([&] {
    if (killed.exchange(true)) return;
    central_.kill();  // the request has just reached it
  });
  const auto uids = queue_checkins(room_, 40);
  ASSERT_TRUE(wait_until([&] { return killed.load() && !proxy_.exchanges().empty(); }, 30s));
  proxy_.on_forwarded(nullptr);
  EXPECT_GT(undelivered(room_), 0);
  central_.start();
  ASSERT_TRUE(delivered()) << room_.output();
  expect_exactly_once(uids, 40);
}

TEST_F(SyncProcess, ARoomKilledDuringAPushSendsTheBatchAgainAndTheCentralServerAppliesItOnce) {
  std::atomic<bool> killed{false};
  proxy_.on_forwarded([&] {
    if (killed.exchange(true)) return;
    room_.kill();
  });
  const auto uids = queue_checkins(room_, 25);
  ASSERT_TRUE(wait_until([&] { return killed.load() && !proxy_.exchanges().empty(); }, 30s));
  proxy_.on_forwarded(nullptr);
  // The central server applies the batch; the room never hears of it.
  EXPECT_TRUE(wait_until([&] { return central_.scalar("SELECT COUNT(*) FROM attendance") == "25"; }, 30s));
  EXPECT_EQ(undelivered(room_), 26);
  room_.start();
  ASSERT_TRUE(delivered()) << room_.output();
  expect_exactly_once(uids, 25);
}

TEST_F(SyncProcess, ARequestSentAgainIsRefusedAndAppliesNothing) {
  const auto uids = queue_checkins(room_, 5);
  ASSERT_TRUE(delivered());
  std::string push;
  for (const auto& e : proxy_.exchanges())
    if (e.request.rfind("POST /api/sync/ingest", 0) == 0 && e.answer.find(" 200 ") != std::string::npos)
      push = e.request;
  ASSERT_FALSE(push.empty());
  central_.sql("DELETE FROM synced_events WHERE 1; DELETE FROM attendance WHERE 1;");
  const std::string answer = proxy_.send_to_target(push);
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  EXPECT_NE(answer.find("طلب مُعاد — رقم الاستعمال مستهلك"), std::string::npos) << answer;
  EXPECT_EQ(central_.scalar("SELECT COUNT(*) FROM synced_events"), "0");
}

TEST_F(SyncProcess, AForgedOrReplayedAnswerIsNotBelieved) {
  const std::string token = room_token();
  ASSERT_FALSE(token.empty());
  const auto first = queue_checkins(room_, 3);
  ASSERT_TRUE(delivered());

  for (Fault fault : {Fault::replay_answer, Fault::forge_answer}) {
    SCOPED_TRACE(static_cast<int>(fault));
    proxy_.set_default(fault);
    const int asked = proxy_.requests();
    const auto more = queue_checkins(room_, 2);
    ASSERT_TRUE(wait_until([&] { return proxy_.requests() >= asked + 2; }, 30s));
    // Two answers that named the offered events as accepted, or an old
    // answer of the central server: neither marks anything delivered.
    EXPECT_GE(undelivered(room_), 3);
    auto status = call(room_.port(), "GET", "/api/sync/status", std::nullopt, token);
    EXPECT_EQ(status.body["last_ok"], false) << status.raw;
    EXPECT_NE(status.body.value("last_reason", "").find("ردّ المركز"), std::string::npos) << status.raw;
    // Nothing counted against the events: a forgery cannot make them stuck.
    EXPECT_EQ(room_.scalar("SELECT MAX(attempts) FROM outbox"), "0");
  }
  proxy_.set_default(Fault::pass);
  ASSERT_TRUE(delivered());
  EXPECT_EQ(central_.scalar("SELECT COUNT(*) FROM attendance"), "7");
  EXPECT_EQ(central_.scalar("SELECT COUNT(*) FROM synced_events"), "10");
}

TEST_F(SyncProcess, ARedirectIsRefusedNotFollowed) {
  const std::string token = room_token();
  proxy_.set_default(Fault::redirect);
  queue_checkins(room_, 2);
  ASSERT_TRUE(wait_until([&] { return proxy_.requests() >= 2; }, 30s));
  // Followed, the 307 would have carried the batch to the central server itself.
  EXPECT_EQ(central_.scalar("SELECT COUNT(*) FROM synced_events"), "0");
  EXPECT_EQ(undelivered(room_), 3);
  auto status = call(room_.port(), "GET", "/api/sync/status", std::nullopt, token);
  EXPECT_EQ(status.body.value("last_reason", ""), "لا اتصال بالمركز") << status.raw;
  EXPECT_EQ(room_.scalar("SELECT MAX(attempts) FROM outbox"), "0");
}

TEST(SyncProcessAlone, ARoomPointedAtANotFoundServerAsksOncePerInterval) {
  FaultProxy not_central(free_port());
  not_central.set_default(Fault::not_found);
  // A long interval: the only other reason for a cycle is the change bell.
  KivNode room = KivNode::room(KEY, not_central.port(), 20);
  queue_checkins(room, 3);
  ASSERT_TRUE(wait_until([&] { return not_central.requests() >= 1; }, 30s)) << room.output();
  std::this_thread::sleep_for(12s);
  EXPECT_LE(not_central.requests(), 2);
  // An answer the central server did not sign is believed in nothing: no attempt is counted.
  EXPECT_EQ(room.scalar("SELECT MAX(attempts) FROM outbox"), "0");
  EXPECT_EQ(undelivered(room), 4);
}

}  // namespace
}  // namespace kiv::test
