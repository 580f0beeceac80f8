// The relay box carrier between a real room, a real central server and a real
// kiv-relaybox process: a room unknown to the centre, its approval and
// enrolment, its events applied once and marked delivered only by the
// receipt, refusals named in the receipt, and what survives a box restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/db.h"
#include "core/runtime_config.h"
#include "core/sealing.h"
#include "services/relay_client.h"
#include "services/room_devices.h"
#include "services/sync_client.h"
#include "services/transfer.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/json_api.h"
#include "support/lecture_server.h"
#include "support/relay_pairing.h"
#include "support/relaybox_process.h"
#include "support/sanitized.h"

namespace kiv::test {
namespace {

using nlohmann::json;

// Given to the room and to the centre alike, and used by the tests themselves to open parcels from
// the box and to seal altered ones.
const std::string kKey = "college-relay-key-0001";

std::function<void(core::Settings&)> paired_with(const std::string& url, const std::string& token) {
  return relay_paired_with(kKey, url, token);
}

// Member order matters: box_ is declared first because the initializer of room_ starts it and
// takes its address, and central_ then reads the same address. Destruction runs the other way, so
// both apps are gone before the box process is.
class RelayCarrier : public ::testing::Test {
 protected:
  // A worker left running could deposit or drain between two steps of a test, and the exact counts
  // the tests compare would then depend on timing.
  RelayCarrier()
      : room_(paired_with(relaybox_started(box_).base_url(), kBoxRoomToken)),
        central_(relay_central_options(kKey, box_.base_url())) {
    // The cycles are driven by hand here.
    room_.app().sync_client().stop_worker();
    central_.app().relay_client().stop_worker();
  }

  // Opens a new read-only unit for each query, so a count taken after a drain sees what that drain
  // committed.
  int64_t central_count(const std::string& sql) {
    auto u = central_.app().db().unit(core::Access::read_only);
    return u.scalar<int64_t>(sql);
  }
  // Counts outbox rows without synced_at. An event the centre refused keeps that column empty and
  // so stays in this count.
  int64_t room_pending() { return room_.scalar<int64_t>("SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL"); }

  // Runs touch before decide in one transaction, which lets a test approve a room whose first
  // parcel has not yet reached the centre.
  void approve_room() {
    central_.app().db().transact([&](core::UnitOfWork& u) {
      services::room_devices::touch(u, room_.app().settings().instance_id());
      services::room_devices::decide(u, room_.app().settings().instance_id(), "approved", "reg");
    });
  }

  services::RelayClient& room_relay() { return room_.app().relay_client(); }
  services::RelayClient& centre() { return central_.app().relay_client(); }

  RelayBoxProcess box_;
  LectureServer room_;
  AppServer central_;
};

TEST_F(RelayCarrier, ApprovalEnrolmentDeliveryAndReceipt) {
  room_.hold_lecture();
  // Taken before any deposit and used as the expected figure for events sent, applied and
  // delivered through the rest of the test.
  const int64_t pending = room_pending();
  ASSERT_GE(pending, 4);
  EXPECT_EQ(room_relay().box_status(), (json{{"role", "room"}}));
  EXPECT_EQ(centre().box_status(), (json{{"role", "center"}}));

  // Sealed with the college key; the same batch again stores nothing.
  auto first = room_relay().deposit_once();
  ASSERT_TRUE(first.ok) << first.reason;
  EXPECT_EQ(first.sent, pending);
  EXPECT_EQ(first.fresh, true);
  auto again = room_relay().deposit_once();
  // The id comes from the key and the event uids. Neither has changed since the first deposit, so
  // the box recognises the parcel and stores no second copy.
  EXPECT_EQ(again.parcel_id, first.parcel_id);
  EXPECT_EQ(again.fresh, false);
  EXPECT_EQ(room_pending(), pending) << "the box taking a parcel is no delivery";

  // Unknown to the centre: recorded as pending, nothing applied.
  auto refused = centre().drain_once();
  ASSERT_TRUE(refused.ok) << refused.reason;
  EXPECT_EQ(refused.applied, 0);
  EXPECT_TRUE(refused.published);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM room_devices WHERE status = 'pending'"), 1);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM synced_events"), 0);

  // Approved: the enrolment goes down; the college-key parcel of a device that
  // now has its own key is taken out of the box instead of blocking it.
  approve_room();
  auto enrolling = centre().drain_once();
  EXPECT_EQ(enrolling.enrolled, 1);
  EXPECT_EQ(enrolling.applied, 0);
  // One parcel handled with no event applied: the count includes a parcel that was only taken out
  // of the box.
  EXPECT_EQ(enrolling.parcels, 1);
  EXPECT_FALSE(enrolling.published) << "an unchanged snapshot is not published again";

  auto collected = room_relay().collect_once();
  ASSERT_TRUE(collected.ok) << collected.reason;
  EXPECT_TRUE(collected.snapshot_applied);
  // This is a copy of the settings as the enrolment left them. Key and token are compared with the
  // centre's row as a pair, so a key from one enrolment with a token from another would not match.
  const auto pairing = room_.app().settings().pairing();
  ASSERT_EQ(pairing.device_secret.size(), 64u);
  ASSERT_EQ(pairing.relay_token.size(), 48u);
  // enrolled_at is still empty here although the room already holds the key, since the centre has
  // not yet seen a parcel sealed with it.
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM room_devices WHERE secret = '" + pairing.device_secret +
                          "' AND relay_token = '" + pairing.relay_token + "' AND enrolled_at IS NULL"),
            1);
  EXPECT_EQ(room_relay().box_status()["role"], "room") << "the room now calls with its own token";

  // Under its own key: applied once, enrolled_at proves the key arrived.
  auto own = room_relay().deposit_once();
  ASSERT_TRUE(own.ok) << own.reason;
  EXPECT_NE(own.parcel_id, first.parcel_id) << "another key, another parcel id";
  auto applied = centre().drain_once();
  EXPECT_EQ(applied.applied, pending);
  EXPECT_EQ(centre().drain_once().enrolled, 0) << "enrolment is sent until a parcel under the key proves it";
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM synced_events"), pending);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM room_devices WHERE enrolled_at IS NOT NULL"), 1);
  // Events applied through the box leave events_accepted at 0, so synced_events is the place to
  // count them.
  EXPECT_EQ(central_count("SELECT events_accepted FROM room_devices"), 0);

  // The receipt survives a box restart; collected twice it marks once.
  box_.stop();
  ASSERT_TRUE(box_.start()) << box_.output();
  auto delivered = room_relay().collect_once();
  ASSERT_TRUE(delivered.ok) << delivered.reason;
  EXPECT_EQ(delivered.applied, pending);
  EXPECT_EQ(room_pending(), 0);
  auto nothing = room_relay().collect_once();
  EXPECT_EQ(nothing.applied, 0);
  // With no pending rows the deposit sends nothing and gives "nothing new" as its reason.
  EXPECT_EQ(room_relay().deposit_once().reason, "لا جديد");
  EXPECT_EQ(centre().drain_once().applied, 0);
  // The lecture makes two attendance rows but at least four events, so this figure is independent
  // of pending.
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM attendance"), 2);
}

TEST_F(RelayCarrier, ALostReceiptIsAnsweredAgainAndNothingAppliesTwice) {
  approve_room();
  centre().drain_once();
  ASSERT_TRUE(room_relay().collect_once().ok);  // enrolled
  room_.hold_lecture();
  const int64_t pending = room_pending();
  ASSERT_TRUE(room_relay().deposit_once().ok);
  ASSERT_EQ(centre().drain_once().applied, pending);
  // The receipt goes missing (taken out of the box unread), as when the
  // centre stopped between its commit and the receipt.
  std::vector<std::string> receipt;
  // The room already has its own key, yet the centre seals receipts with the college key, which is
  // why kKey opens them. The kind field tells a receipt from whatever else waits for the room.
  for (const auto& p : room_relay().list_parcels(room_.app().settings().instance_id()))
    if (json::parse(core::sealing::unseal(*core::base64_decode(p.body_b64), kKey))["kind"] == "kiv-receipt-v1")
      receipt.push_back(p.parcel_id);
  ASSERT_EQ(receipt.size(), 1u);
  // Acknowledging removes the parcel from the box without applying it, so the outbox rows stay
  // pending although the centre has the events.
  room_relay().acknowledge(receipt, room_.app().settings().instance_id());
  EXPECT_EQ(room_relay().collect_once().applied, 0);
  EXPECT_EQ(room_pending(), pending);

  // Still pending, so deposited again; the centre recognises every event and
  // answers with a receipt naming them all.
  auto again = room_relay().deposit_once();
  // The same pending events under the same key would give the same parcel id as before. The
  // deposit is still fresh because the centre's drain took the earlier parcel out of the box.
  EXPECT_EQ(again.fresh, true);
  auto drained = centre().drain_once();
  EXPECT_EQ(drained.applied, 0);
  EXPECT_EQ(drained.parcels, 1);
  // On the room's side applied counts rows newly marked delivered. It is the full number here,
  // although the centre applied nothing in the drain that produced this receipt.
  EXPECT_EQ(room_relay().collect_once().applied, pending);
  EXPECT_EQ(room_pending(), 0);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM synced_events"), pending);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM attendance"), 2);
}

TEST_F(RelayCarrier, RefusedEventsAreNamedAndGoLast) {
  approve_room();
  room_.exec(
      "INSERT INTO outbox (event_uid, event_type, payload_json, created_at) VALUES "
      "('bad-1', 'no.such.event', '{}', '2026-01-01 08:00:00')");
  room_.hold_lecture();
  // Includes bad-1, so the centre is expected to apply one event fewer than this.
  const int64_t pending = room_pending();
  // Enrolment first, so the room deposits under its own key.
  centre().drain_once();
  ASSERT_TRUE(room_relay().collect_once().ok);
  ASSERT_FALSE(room_.app().settings().device_secret().empty());

  ASSERT_TRUE(room_relay().deposit_once().ok);
  auto drained = centre().drain_once();
  EXPECT_EQ(drained.applied, pending - 1);
  auto collected = room_relay().collect_once();
  EXPECT_EQ(collected.applied, pending - 1);
  // One refused event does not hold back the others in its parcel. It alone stays pending, with
  // the attempt counted and the reason from the receipt kept in its row.
  EXPECT_EQ(room_pending(), 1);
  EXPECT_EQ(room_.scalar<int64_t>("SELECT attempts FROM outbox WHERE event_uid = 'bad-1'"), 1);
  EXPECT_NE(room_.scalar<std::string>("SELECT last_error FROM outbox WHERE event_uid = 'bad-1'"), "");

  // A newer event now goes before the refused one, though the refused is older.
  room_.exec(
      "INSERT INTO outbox (event_uid, event_type, payload_json, created_at) VALUES "
      "('fresh-1', 'no.such.event', '{}', '2026-01-02 08:00:00')");
  // Builds the next batch directly, without depositing it, so that the order of its events can be
  // read.
  auto uow = room_.app().db().unit(core::Access::read_only);
  const json file = json::parse(
      services::transfer::export_pending(uow, room_.app().settings(), 10, false, /*refused_last=*/true));
  // The refused event is moved back, not left out. By age bad-1 (1 January) would precede fresh-1
  // (2 January), but bad-1 has a failed attempt and fresh-1 has none.
  ASSERT_EQ(file["body"]["events"].size(), 2u);
  EXPECT_EQ(file["body"]["events"][0]["event_uid"], "fresh-1");
}

TEST_F(RelayCarrier, BatchesHalvedUnderTheSizeCapAndStableWhileUnanswered) {
  // Some 40 MB of JSON built and read back: two minutes under the sanitizers.
  if (kSanitizedBuild) GTEST_SKIP() << "runs in the normal build";
  // 500 events of about 20 KB: 400 of them would pass 6 MiB, 300 would not.
  const std::string big(20000, 'x');
  room_.app().db().transact([&](core::UnitOfWork& u) {
    // Numbering from 1000 gives big-1000 to big-1499, all of one length, so sorting the uids as
    // text gives the same order as sorting them by number.
    for (int i = 0; i < 500; ++i)
      u.exec("INSERT INTO outbox (event_uid, event_type, payload_json, created_at) VALUES (?, 'no.such.event', ?, "
             "'2026-01-01 08:00:00')",
             "big-" + std::to_string(1000 + i), json{{"filler", big}}.dump());
  });
  // One call empties the whole outbox over several parcels. sent is the total of all of them, not
  // the size of the first.
  auto first = room_relay().deposit_once();
  ASSERT_TRUE(first.ok) << first.reason;
  EXPECT_EQ(first.sent, 500);
  EXPECT_EQ(first.fresh, true);
  std::vector<std::size_t> sizes;
  for (const auto& p : centre().list_parcels({})) {
    // No enrolment takes place in this test, so every parcel here is sealed with the college key.
    const auto file = core::sealing::unseal(*core::base64_decode(p.body_b64), kKey);
    EXPECT_LE(file.size(), services::MAX_DEPOSIT_BYTES);
    sizes.push_back(json::parse(file)["body"]["events"].size());
  }
  // Sorted so that the check does not depend on the order in which the box lists parcels. 400
  // events of 20,000 bytes make 8.0 MB, over the cap of 6,291,456, so they are halved to 200; the
  // remaining 300 make about 6.0 MB and go as one parcel.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 300})) << "halved to 200, then the 300 left fit";
  auto again = room_relay().deposit_once();
  // The split must come out the same each time. Other boundaries would give other uid sets, hence
  // other ids, and the box would hold the same events twice.
  EXPECT_EQ(again.fresh, false) << "the same batches carry the same ids";
  EXPECT_EQ(again.parcel_id, first.parcel_id);
}

TEST_F(RelayCarrier, RefusalsOfTheCarrier) {
  room_.hold_lecture();
  ASSERT_TRUE(room_relay().deposit_once().ok);
  // A parcel naming another room under this room's college key, and one
  // whose bytes were changed in the box: neither is applied, both stay.
  approve_room();
  const std::string instance = room_.app().settings().instance_id();
  auto u = room_.app().db().unit();
  const std::string file = services::transfer::export_pending(u, room_.app().settings());
  // The unit served only to build the file, and rolling it back leaves the outbox as it was before
  // the export.
  u.rollback();
  json forged = json::parse(file);
  // The type is changed after the file was signed and the result is sealed with the right key. The
  // seal therefore opens, and it is the signature inside that no longer fits.
  forged["body"]["events"][0]["event_type"] = "session.deleted";
  room_relay().deposit(core::sealing::seal(forged.dump(), kKey), "forged-1");

  json sealed = json::parse(core::sealing::seal(file, kKey));
  std::string box = *core::base64_decode(sealed["box_b64"].get<std::string>());
  // One bit is flipped in the decoded bytes, which are then encoded again. The envelope remains
  // valid JSON and base64, so the damage shows only when the seal is opened.
  box[box.size() / 2] ^= 0x01;
  sealed["box_b64"] = core::base64_encode(box);
  room_relay().deposit(sealed.dump(), "damaged-1");

  // The room's own college-key parcel is dropped (the device has its key);
  // the forged and damaged ones stay in the box.
  auto d = centre().drain_once();
  EXPECT_EQ(d.applied, 0);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM synced_events"), 0);
  std::vector<std::string> left;
  for (const auto& p : centre().list_parcels({})) left.push_back(p.parcel_id);
  std::sort(left.begin(), left.end());
  // applied is 0 for all three parcels, so what remains in the box is what separates a dropped
  // parcel from a refused one.
  EXPECT_EQ(left, (std::vector<std::string>{"damaged-1", "forged-1"}));

  // Calls of a side that is not paired, and of a room on the centre's calls.
  EXPECT_EQ(room_relay().drain_once().reason, "السحب في المركز وحده");
  EXPECT_EQ(centre().deposit_once().reason, "الإيداع من القاعة وحدها");
  // The drain above has already sent the enrolment, but the room has not collected it and so holds
  // no key of its own.
  EXPECT_EQ(room_relay().announce_accounts().reason, "لا مفتاح لهذا الجهاز بعد");
  room_.app().runtime_config().save_relay("", std::string());
  EXPECT_EQ(room_relay().collect_once().reason, "لم يُضبط الصندوق");
  // The cycle calls report an unpaired box in their reason, while box_status throws, so this case
  // needs a try block.
  try {
    room_relay().box_status();
    ADD_FAILURE() << "an unpaired box call went out";
  } catch (const services::BoxError& e) {
    EXPECT_STREQ(e.what(), "لم يُضبط الصندوق على هذا الجهاز");
  }
  (void)instance;
}

TEST_F(RelayCarrier, SettingsRunAndThePullThroughTheBox) {
  auto central_registrar = sign_in_as(central_.app(), "creg", "registrar");
  const std::string url = box_.base_url();
  auto get = room_.call("GET", "/api/sync/relay", room_.registrar.token);
  ASSERT_EQ(get.status, 200) << get.raw.text();
  EXPECT_EQ(get.body["configured"], true);
  EXPECT_EQ(get.body["token_set"], true);
  EXPECT_EQ(get.body["mode"], "room");
  EXPECT_EQ(get.body["last_run"], nullptr);

  struct Case {
    const char* name;
    bool on_room;
    std::string token;
    std::string warning;
  };
  // The order matters. A wrong card is saved all the same and answered with 200 and a warning, so
  // the two rows with the right cards come last and leave both sides paired for the steps below.
  const std::vector<Case> cases = {
      {"the centre's card on a room", true, kBoxCenterToken,
       "هذه بطاقةُ المركز، وهذا جهازُ قاعة — الحضورُ سيُودَع في اتّجاهٍ لا يقرؤه أحد. الصق البطاقة ② المخصَّصة للقاعات."},
      {"the rooms' card on the centre", false, kBoxRoomToken,
       "هذه بطاقةُ القاعات، وهذا حاسوبُ التسجيل — لن يصلك ما تُودعه القاعات. الصق البطاقة ① المخصَّصة للمركز."},
      {"a token the box does not know", true, "not-a-token-of-this-box", ""},
      {"the right cards", true, kBoxRoomToken, ""},
      {"the right cards", false, kBoxCenterToken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = c.on_room ? room_.port() : central_.port();
    const auto& token = c.on_room ? room_.registrar.token : central_registrar.token;
    // The address is sent with /relay at the end and comes back without it, so both spellings name
    // the same box.
    auto put = reply_of(json_request(port, "PUT", "/api/sync/relay", json{{"relay_url", url + "/relay"}, {"relay_token", c.token}}, token));
    ASSERT_EQ(put.status, 200) << put.raw;
    EXPECT_EQ(put.body["role_warning"], c.warning);
    EXPECT_EQ(put.body["relay_url"], url);
  }
  // The token kept when none is sent; a public plain-http box refused.
  auto kept = room_.call("PUT", "/api/sync/relay", room_.registrar.token, json{{"relay_url", url}, {"relay_token", nullptr}});
  EXPECT_EQ(kept.body["token_set"], true);
  EXPECT_EQ(room_.app().settings().relay_token(), kBoxRoomToken);
  EXPECT_EQ(room_.call("PUT", "/api/sync/relay", room_.registrar.token, json{{"relay_url", "http://box.example.org"}}).status, 400);
  EXPECT_EQ(room_.call("PUT", "/api/sync/relay", room_.instructor.token, json{{"relay_url", url}}).status, 403);
  // Three cases above were saved on the room and the call with a null token makes the fourth. The
  // calls answered 400 and 403 leave no entry, and the centre's two saves are in its own database.
  EXPECT_EQ(room_.scalar<int64_t>("SELECT COUNT(*) FROM audit_log WHERE action = 'relay_config_update'"), 4);

  // A room with no central address pulls its roster through the box.
  auto empty = room_.call("POST", "/api/sync/roster/pull", room_.registrar.token);
  EXPECT_EQ(empty.body["ok"], true);
  // Only the start of the message is compared, since rfind with position 0 matches nowhere else.
  // An empty box still counts as a successful pull.
  EXPECT_EQ(empty.body["detail"].get<std::string>().rfind("الصندوقُ فارغٌ الآن", 0), 0u) << empty.body;
  central_.app().db().transact([](core::UnitOfWork& u) {
    u.exec("INSERT INTO students (student_no, full_name, department, import_order, enrolled_from, is_active, created_at, "
           "updated_at) VALUES ('7001', 'طالب من المركز', '', 0, '', 1, '2026-01-01 08:00:00', '2026-01-01 08:00:00')");
  });
  room_.hold_lecture({"1001"});
  auto run_room = room_.call("POST", "/api/sync/relay/run", room_.registrar.token);
  ASSERT_EQ(run_room.status, 200) << run_room.raw.text();
  EXPECT_EQ(run_room.body["ok"], true);
  EXPECT_GE(run_room.body["sent"].get<int>(), 3);
  EXPECT_EQ(run_room.body["collected"], 0);
  // The order of the next steps is needed: the student exists only at the centre, whose run
  // publishes the roster to the box, and only then can the room's pull find it.
  auto run_centre = reply_of(json_request(central_.port(), "POST", "/api/sync/relay/run", std::nullopt, central_registrar.token));
  ASSERT_EQ(run_centre.status, 200) << run_centre.raw;
  EXPECT_EQ(run_centre.body["published"], true);
  auto pulled = room_.call("POST", "/api/sync/roster/pull", room_.registrar.token);
  EXPECT_EQ(pulled.body["detail"].get<std::string>().rfind("فُتح الصندوق", 0), 0u) << pulled.body;
  EXPECT_EQ(room_.scalar<int64_t>("SELECT COUNT(*) FROM students WHERE student_no = '7001'"), 1);
  EXPECT_EQ(room_.call("GET", "/api/sync/relay", room_.registrar.token).body["last_run"]["ok"], true);

  room_.call("PUT", "/api/sync/relay", room_.registrar.token, json{{"relay_url", ""}, {"relay_token", ""}});
  auto unpaired = room_.call("POST", "/api/sync/relay/run", room_.registrar.token);
  EXPECT_EQ(unpaired.status, 400);
  EXPECT_EQ(unpaired.detail(), "لم يُضبط الصندوق");
}

TEST(RelayAnswers, UntrustedAnswersAreShapeChecked) {
  EXPECT_EQ(services::parse_untrusted(""), json::object());
  EXPECT_EQ(services::parse_untrusted("{\"a\":1}"), (json{{"a", 1}}));
  // Being valid JSON is not enough. [1] and "text" parse but are not objects, and the last two are
  // well formed but nested too deeply, one of them with an object on the outside.
  for (const std::string& bad : {std::string("[1]"), std::string("not json"), std::string("\"text\""),
                                std::string(200, '[') + std::string(200, ']'),
                                "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}"}) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_THROW(services::parse_untrusted(bad), services::BoxError);
  }
  EXPECT_EQ(services::box_base(" https://box.example/relay// "), "https://box.example");
  EXPECT_EQ(services::box_base("https://box.example/"), "https://box.example");
  // The next line shows that the order of the uids has no effect, so the difference here comes
  // from the key alone.
  EXPECT_NE(services::upward_parcel_id("k1", {"b", "a"}), services::upward_parcel_id("k2", {"a", "b"}));
  EXPECT_EQ(services::upward_parcel_id("k1", {"b", "a"}), services::upward_parcel_id("k1", {"a", "b"}));
  // The period is held between 30 and 600 seconds: 5 is raised to 30, 120 passes unchanged and
  // 3600 is cut to 600.
  EXPECT_EQ(services::RelayClient::worker_period(5), 30);
  EXPECT_EQ(services::RelayClient::worker_period(120), 120);
  EXPECT_EQ(services::RelayClient::worker_period(3600), 600);
}

}  // namespace
}  // namespace kiv::test
