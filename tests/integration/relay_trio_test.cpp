// The relay box carrier with all three parties as real processes on
// loopback — a room and a centre as kiv processes, the box as kiv-relaybox —
// and a fault proxy in front of the box that picks its fault per call: the
// box restarted while parcels wait in it, the centre or the room killed at
// the worst moment of a cycle, acknowledgements refused, an old account
// state handed out again. Whatever happens, every event is applied once at
// the centre and ends delivered on the room.
//
// Cycles are run as the administrator's "run now" button runs them; the
// room's own worker runs beside them every second, as it would in a hall.
//
// The same room and centre also trade by hand, with a file and its receipt,
// and through a proxy that changes parcels on their way out of the box.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/sealing.h"
#include "services/transfer.h"
#include "support/fault_proxy.h"
#include "support/json_api.h"
#include "support/relaybox_process.h"
#include "support/sync_pair.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Fault = FaultProxy::Fault;
using Exchange = FaultProxy::Exchange;

const std::string KEY = "college-relay-key-for-process-tests";
const std::string ADMIN_PASSWORD = "relay-admin-pass-1";

// ---- which call of the box protocol a request is

std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

bool has(const json& j, const char* key) { return j.is_object() && j.contains(key); }

// A parcel deposited by the centre for one room with no channel: a receipt.
bool is_receipt_deposit(const std::string& request) {
  if (request_route(request) != "POST /relay/parcels") return false;
  const json body = message_json(request);
  return has(body, "recipient") && !has(body, "channel");
}
// A room's own parcel: no recipient, no channel.
bool is_room_deposit(const std::string& request) {
  if (request_route(request) != "POST /relay/parcels") return false;
  const json body = message_json(request);
  return body.is_object() && !has(body, "recipient") && !has(body, "channel");
}
// A deposit on a channel starting with `prefix` ("acct:", "enroll:").
bool is_deposit_on(const std::string& request, std::string_view prefix) {
  if (request_route(request) != "POST /relay/parcels") return false;
  const json body = message_json(request);
  return has(body, "channel") && body["channel"].is_string() &&
         body["channel"].get<std::string>().rfind(prefix, 0) == 0;
}
bool is_ack(const std::string& request) { return request_route(request) == "POST /relay/parcels/ack"; }
bool is_room_ack(const std::string& request) { return is_ack(request) && has(message_json(request), "recipient"); }
bool is_room_listing(const std::string& request) {
  return request_route(request) == "GET /relay/parcels" && request_line(request).find("recipient=") != std::string::npos;
}
bool is_centre_listing(const std::string& request) {
  return request_route(request) == "GET /relay/parcels" && request_line(request).find("recipient=") == std::string::npos;
}

std::string parcel_id_of(const std::string& request) {
  const json body = message_json(request);
  return has(body, "parcel_id") && body["parcel_id"].is_string() ? body["parcel_id"].get<std::string>() : "";
}
bool acks_any(const std::string& request, const std::set<std::string>& ids) {
  const json body = message_json(request);
  if (!has(body, "parcel_ids") || !body["parcel_ids"].is_array()) return false;
  for (const auto& id : body["parcel_ids"])
    if (id.is_string() && ids.count(id.get<std::string>())) return true;
  return false;
}
bool answered_ok(const Exchange& e) { return e.answer.rfind("HTTP/1.1 200", 0) == 0; }
bool stored(const Exchange& e) {
  const json a = message_json(e.answer);
  return answered_ok(e) && has(a, "stored") && a["stored"] == true;
}

// A receipt for a room as the centre sealed it with the college key; nullopt
// for any other parcel (an account state is sealed with the device key).
std::optional<json> opened_receipt(const std::string& sealed) {
  try {
    json doc = json::parse(core::sealing::unseal(sealed, KEY));
    if (doc.value("kind", "") == "kiv-receipt-v1") return doc;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

class RelayProcess : public ::testing::Test {
 protected:
  RelayProcess()
      : proxy_(started_box()),
        central_(KivNode::with_env({{"KIV_MODE", "central"},
                                    {"KIV_SYNC_SECRET", KEY},
                                    {"KIV_RELAY_URL", box_url()},
                                    {"KIV_RELAY_TOKEN", kBoxCenterToken}})) {
    central_admin_ = first_admin(central_.port());
  }

  std::uint16_t started_box() {
    EXPECT_TRUE(box_.start()) << box_.output();
    return box_.port();
  }
  std::string box_url() const { return "http://127.0.0.1:" + std::to_string(proxy_.port()) + "/relay/"; }

  static std::string first_admin(std::uint16_t port) {
    auto r = call(port, "POST", "/api/auth/setup",
                  json{{"username", "admin"}, {"password", ADMIN_PASSWORD}, {"display_name", "مدير"}});
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.body.value("access_token", "");
  }

  // The room, paired with the box through the proxy with the shared room
  // token; `extra` adds or replaces settings.
  void start_room(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {{"KIV_MODE", "room"},
                                              {"KIV_SYNC_SECRET", KEY},
                                              {"KIV_RELAY_URL", box_url()},
                                              {"KIV_RELAY_TOKEN", kBoxRoomToken},
                                              {"KIV_SYNC_INTERVAL_SECONDS", "1"}};
    for (const auto& [k, v] : extra) env[k] = v;
    room_.emplace(KivNode::with_env(env));
    room_admin_ = first_admin(room_->port());
  }
  KivNode& room() { return *room_; }
  std::string room_id() const { return room_->instance_id(); }

  // One cycle run now; the answer, or a discarded value when the process did
  // not answer (stopped, killed, or killed during the call).
  static json run(std::uint16_t port, const std::string& token) {
    try {
      auto r = call(port, "POST", "/api/sync/relay/run", std::nullopt, token);
      if (r.status == 200) return r.body;
    } catch (const std::exception&) {
    }
    return json(json::value_t::discarded);
  }
  json run_room() { return run(room_->port(), room_admin_); }
  json run_centre() { return run(central_.port(), central_admin_); }
  // Room and centre cycles in turn until `done` holds.
  bool cycle_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return wait_until(
        [&] {
          run_room();
          run_centre();
          return done();
        },
        limit);
  }

  std::string room_setting(const char* key) const {
    const json j = json::parse(room_->file("sync.json"), nullptr, false);
    return has(j, key) && j[key].is_string() ? j[key].get<std::string>() : "";
  }

  // Seen by the centre, approved by the registrar, and enrolled: the room
  // holds its own key and box token.
  void enrol_room() {
    const std::string now = core::to_db_text(core::utcnow());
    central_.sql("INSERT INTO room_devices (instance_id, status, first_seen_at, last_seen_at) VALUES ('" + room_id() +
                 "', 'pending', '" + now + "', '" + now + "');");
    auto r = call(central_.port(), "POST", "/api/security/room-devices/" + room_id(), json{{"status", "approved"}},
                  central_admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_TRUE(cycle_until([&] { return room_setting("device_secret").size() == 64; }, 30s)) << room_->output();
    ASSERT_EQ(room_setting("relay_token").size(), 48u);
  }

  bool seen(const std::function<bool(const Exchange&)>& pred) const {
    for (const auto& e : proxy_.exchanges())
      if (pred(e)) return true;
    return false;
  }

  // What the box holds, asked of the box itself (not through the proxy).
  json mailbox(const std::string& recipient, const std::string& token) const {
    std::string target = "/relay/parcels?limit=100";
    if (!recipient.empty()) target += "&recipient=" + recipient;
    const auto r = box_.call("GET", target, token);
    const json j = json::parse(r.text(), nullptr, false);
    return has(j, "parcels") ? j["parcels"] : json::array();
  }
  std::size_t centre_mailbox_size() const { return mailbox("", kBoxCenterToken).size(); }
  // Receipts waiting for the room (they are sealed with the college key).
  int receipts_for_room() const {
    int n = 0;
    for (const auto& p : mailbox(room_id(), room_setting("relay_token"))) {
      const auto bytes = core::base64_decode(p.value("body_b64", ""));
      if (bytes && opened_receipt(*bytes)) ++n;
    }
    return n;
  }

  RelayBoxProcess box_;
  FaultProxy proxy_;
  KivNode central_;
  std::optional<KivNode> room_;
  std::string central_admin_, room_admin_;
};

TEST_F(RelayProcess, ParcelsWaitingInTheBoxSurviveItsRestarts) {
  start_room();
  ASSERT_NO_FATAL_FAILURE(enrol_room());
  // Each side kept from the box while the other side's parcel waits there.
  std::atomic<bool> hold_centre{true}, hold_room{false};
  proxy_.decide_by([&](const std::string& req) -> std::optional<Fault> {
    if ((hold_centre && is_centre_listing(req)) || (hold_room && is_room_listing(req))) return Fault::server_error;
    return std::nullopt;
  });
  const auto uids = queue_checkins(room(), 25);
  ASSERT_TRUE(wait_until(
      [&] {
        run_room();
        return seen([](const Exchange& e) { return is_room_deposit(e.request) && stored(e); });
      },
      30s));

  // Killed, not stopped: nothing the box had not written survives.
  box_.kill();
  ASSERT_TRUE(box_.start()) << box_.output();
  hold_room = true;
  hold_centre = false;
  ASSERT_TRUE(wait_until(
      [&] {
        run_centre();
        return seen([](const Exchange& e) { return is_receipt_deposit(e.request) && stored(e); });
      },
      30s));
  EXPECT_EQ(undelivered(room()), 26) << "the room has not seen the receipt";

  box_.kill();
  ASSERT_TRUE(box_.start()) << box_.output();
  hold_room = false;
  ASSERT_TRUE(cycle_until([&] { return undelivered(room()) == 0; })) << room().output();
  expect_applied_once(central_, uids, 25);
  // Both mailboxes end empty: the room's own token outlived the restarts too.
  EXPECT_TRUE(cycle_until([&] { return centre_mailbox_size() == 0 && receipts_for_room() == 0; }, 20s));
}

TEST_F(RelayProcess, ACentreKilledBeforeItsReceiptReachesTheBoxAppliesNothingTwice) {
  start_room();
  ASSERT_NO_FATAL_FAILURE(enrol_room());
  std::atomic<bool> killing{false}, dead{false};
  proxy_.decide_by([&](const std::string& req) -> std::optional<Fault> {
    if (!is_receipt_deposit(req) || killing.exchange(true)) return std::nullopt;
    central_.kill();  // its events are committed; the receipt never reaches the box
    dead = true;
    return Fault::drop_request;
  });
  const auto uids = queue_checkins(room(), 30);
  ASSERT_TRUE(cycle_until([&] { return dead.load(); }, 30s));
  EXPECT_EQ(central_.scalar("SELECT COUNT(*) FROM attendance"), "30");
  EXPECT_EQ(undelivered(room()), 31);

  central_.start();
  int applied_again = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        run_room();
        const json d = run_centre();
        if (d.is_object()) applied_again += d.value("applied", 0);
        return undelivered(room()) == 0;
      },
      60s))
      << central_.output();
  EXPECT_EQ(applied_again, 0) << "the restarted centre found every event of the parcel already applied";
  expect_applied_once(central_, uids, 30);
  EXPECT_TRUE(cycle_until([&] { return centre_mailbox_size() == 0 && receipts_for_room() == 0; }, 20s));
}

TEST_F(RelayProcess, ARoomKilledBeforeAcknowledgingAReceiptKeepsItsDeliveriesAndClearsTheBox) {
  start_room();
  ASSERT_NO_FATAL_FAILURE(enrol_room());
  std::mutex mu;
  std::set<std::string> receipts;
  std::atomic<bool> killing{false}, dead{false};
  proxy_.decide_by([&](const std::string& req) -> std::optional<Fault> {
    std::lock_guard lock(mu);
    if (is_receipt_deposit(req)) receipts.insert(parcel_id_of(req));
    if (!is_room_ack(req) || !acks_any(req, receipts) || killing.exchange(true)) return std::nullopt;
    room().kill();  // the receipt is applied and committed; the box does not hear of it
    dead = true;
    return Fault::drop_request;
  });
  const auto uids = queue_checkins(room(), 20);
  ASSERT_TRUE(cycle_until([&] { return dead.load(); }, 30s));
  EXPECT_EQ(undelivered(room()), 0) << "the receipt was applied before the room went down";
  EXPECT_GE(receipts_for_room(), 1) << "and it is still in the box";

  room().start();
  int marked_again = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        const json r = run_room();
        if (r.is_object()) marked_again += r.value("collected", 0);
        run_centre();
        return receipts_for_room() == 0;
      },
      30s))
      << room().output();
  EXPECT_EQ(marked_again, 0) << "events already delivered are not counted again";
  EXPECT_EQ(undelivered(room()), 0);
  EXPECT_EQ(room().scalar("SELECT COUNT(*) FROM outbox"), "21") << "no event lost";
  expect_applied_once(central_, uids, 20);
  EXPECT_TRUE(seen([&](const Exchange& e) {
    std::lock_guard lock(mu);
    return is_room_ack(e.request) && acks_any(e.request, receipts) && answered_ok(e);
  }));
}

TEST_F(RelayProcess, ARoomKilledBeforeAcknowledgingItsEnrolmentTakesTheSameKeyAgain) {
  start_room();
  std::mutex mu;
  std::set<std::string> enrolments;
  std::atomic<bool> killing{false}, dead{false};
  proxy_.decide_by([&](const std::string& req) -> std::optional<Fault> {
    std::lock_guard lock(mu);
    if (is_deposit_on(req, "enroll:")) enrolments.insert(parcel_id_of(req));
    if (!is_room_ack(req) || !acks_any(req, enrolments) || killing.exchange(true)) return std::nullopt;
    room().kill();  // key and token written to sync.json; the box still holds the parcel
    dead = true;
    return Fault::drop_request;
  });
  ASSERT_NO_FATAL_FAILURE(enrol_room());
  ASSERT_TRUE(wait_until([&] { return dead.load(); }, 30s));
  const std::string key = room_setting("device_secret"), token = room_setting("relay_token");

  room().start();
  const auto uids = queue_checkins(room(), 10);
  ASSERT_TRUE(cycle_until([&] { return undelivered(room()) == 0; })) << room().output();
  expect_applied_once(central_, uids, 10);
  EXPECT_EQ(room_setting("device_secret"), key);
  EXPECT_EQ(room_setting("relay_token"), token);
  EXPECT_EQ(central_.scalar("SELECT COUNT(*) FROM room_devices WHERE secret = '" + key + "' AND relay_token = '" +
                            token + "' AND enrolled_at IS NOT NULL"),
            "1");
}

TEST_F(RelayProcess, AcknowledgementsRefusedForAWhileApplyNothingTwiceAndEndInEmptyMailboxes) {
  start_room();
  ASSERT_NO_FATAL_FAILURE(enrol_room());
  std::atomic<bool> refuse{true};
  std::atomic<int> refused_room{0}, refused_centre{0};
  proxy_.decide_by([&](const std::string& req) -> std::optional<Fault> {
    if (!refuse || !is_ack(req)) return std::nullopt;
    ++(is_room_ack(req) ? refused_room : refused_centre);
    return Fault::server_error;
  });
  const auto uids = queue_checkins(room(), 20);
  // Delivered although no acknowledgement has passed: a receipt is what counts.
  ASSERT_TRUE(cycle_until([&] { return undelivered(room()) == 0; })) << room().output();
  // More rounds with the room's parcel and the receipts still in the box:
  // each is handled again, nothing is applied again.
  const int room_before = refused_room, centre_before = refused_centre;
  ASSERT_TRUE(cycle_until([&] { return refused_room >= room_before + 2 && refused_centre >= centre_before + 2; }, 30s));
  EXPECT_GE(receipts_for_room(), 2) << "a receipt each time the centre handled the parcel again";
  expect_applied_once(central_, uids, 20);

  refuse = false;
  ASSERT_TRUE(cycle_until([&] { return centre_mailbox_size() == 0 && receipts_for_room() == 0; }, 30s));
  EXPECT_EQ(undelivered(room()), 0);
  expect_applied_once(central_, uids, 20);
}

// The accounts path: a central account signed in on the room, announced
// through the box, its state published by the centre and applied by the
// room; a deactivation reaches the room with no direct path left, and an
// older state handed out again by the box changes nothing.
TEST_F(RelayProcess, ADeactivationAtTheCentreReachesTheRoomAndAnOlderStateIsIgnored) {
  FaultProxy direct(central_.port());
  start_room({{"KIV_CENTRAL_URL", "http://127.0.0.1:" + std::to_string(direct.port())}});
  ASSERT_NO_FATAL_FAILURE(enrol_room());
  const json ali = {{"username", "ali"}, {"password", "ali-pass-2026x"}, {"display_name", "د. علي"},
                    {"role", "instructor"}, {"department", ""}};
  auto made = call(central_.port(), "POST", "/api/users", ali, central_admin_);
  ASSERT_EQ(made.status, 201) << made.raw;
  const json credentials = {{"username", "ali"}, {"password", "ali-pass-2026x"}};
  auto signed_in = call(room().port(), "POST", "/api/auth/login", credentials);
  ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
  ASSERT_EQ(room().scalar("SELECT origin_central || is_active FROM users WHERE username = 'ali'"), "11");

  // From here on only the box connects the two.
  direct.set_default(Fault::not_found);
  const std::string known = "SELECT known_accounts FROM room_devices WHERE instance_id = '" + room_id() + "'";
  ASSERT_TRUE(cycle_until([&] { return central_.scalar(known) == R"(["ali"])"; }, 30s)) << central_.output();

  // The state of the active account, as the centre deposited it and the room took it.
  std::string active_state;
  ASSERT_TRUE(cycle_until(
      [&] {
        std::set<std::string> ids;
        for (const auto& e : proxy_.exchanges())
          if (is_deposit_on(e.request, "acct:") && stored(e)) {
            ids.insert(parcel_id_of(e.request));
            if (active_state.empty()) active_state = e.request;
          }
        return seen([&](const Exchange& e) { return is_room_ack(e.request) && acks_any(e.request, ids) && answered_ok(e); });
      },
      30s));
  ASSERT_FALSE(active_state.empty());

  auto off = call(central_.port(), "PUT", "/api/users/" + std::to_string(made.body.value("id", 0)),
                  json{{"is_active", false}}, central_admin_);
  ASSERT_EQ(off.status, 200) << off.raw;
  ASSERT_TRUE(cycle_until([&] { return room().scalar("SELECT is_active FROM users WHERE username = 'ali'") == "0"; },
                          30s))
      << room().output();

  // However many cycles ran, the unchanged list went into the box once (the
  // room has no events: its deposits are its asks).
  std::map<std::string, int> asks;
  for (const auto& e : proxy_.exchanges())
    if (is_room_deposit(e.request)) ++asks[parcel_id_of(e.request)];
  EXPECT_FALSE(asks.empty());
  for (const auto& [id, times] : asks) EXPECT_EQ(times, 1) << id;

  // The centre gone quiet, the box hands out the older state once more.
  central_.stop();
  const std::string replayed = parcel_id_of(active_state);
  const auto acks_of_replay = [&] {
    int n = 0;
    for (const auto& e : proxy_.exchanges())
      if (is_room_ack(e.request) && acks_any(e.request, {replayed}) && answered_ok(e)) ++n;
    return n;
  };
  const int before = acks_of_replay();
  const std::string answer = proxy_.send_to_target(active_state);
  const json taken = message_json(answer);
  ASSERT_TRUE(has(taken, "stored") && taken["stored"] == true) << answer;
  ASSERT_TRUE(wait_until(
      [&] {
        run_room();
        return acks_of_replay() > before;
      },
      30s));
  EXPECT_EQ(room().scalar("SELECT is_active FROM users WHERE username = 'ali'"), "0")
      << "an older state taken from the box does not bring the account back";
  EXPECT_NE(call(room().port(), "POST", "/api/auth/login", credentials).status, 200);
}

// ---- by hand and by a box that cannot be trusted with the bytes

// Another digit or letter in place of `c`, so that JSON text still reads.
char other_than(char c) { return c == '1' ? '2' : '1'; }

// `text` with one character changed: the first of the string value that
// follows `key`.
std::string one_byte_changed(std::string text, const std::string& key) {
  const auto at = text.find('"', text.find("\"" + key + "\"") + key.size() + 2) + 1;
  text[at] = other_than(text[at]);
  return text;
}

// The room with no path to the centre but the registrar's USB stick: the
// file applies once however often it is imported, its receipt marks the
// events delivered once, and a file or receipt with one byte changed is
// refused with its own message and changes nothing.
TEST_F(RelayProcess, AFileCarriedToTheCentreAndItsReceiptBackTakeEffectOnceAndRefuseAChangedByte) {
  start_room({{"KIV_RELAY_URL", ""}});  // no box either
  const auto uids = queue_checkins(room(), 12);
  const int events = static_cast<int>(uids.size());
  const auto status = [&] { return call(room().port(), "GET", "/api/sync/transfer/status", std::nullopt, room_admin_); };
  ASSERT_EQ(status().body["pending"], events) << "the count the registrar sees before exporting";

  const auto exported = call(room().port(), "GET", "/api/sync/transfer/export", std::nullopt, room_admin_);
  ASSERT_EQ(exported.status, 200) << exported.raw;
  const std::string file = exported.raw;
  ASSERT_EQ(json::parse(file)["count"], events);
  EXPECT_EQ(undelivered(room()), events) << "an export delivers nothing by itself";

  const auto import_file = [&](const std::string& content) {
    return upload(central_.port(), "/api/sync/transfer/import", central_admin_, "room.kivx", content);
  };
  const auto import_receipt = [&](const std::string& content) {
    return upload(room().port(), "/api/sync/transfer/receipt", room_admin_, "r.kivr", content);
  };
  struct Changed {
    const char* what;
    std::string content;
    std::string_view message;
  };
  const auto expect_refused = [](const std::vector<Changed>& cases, const std::function<Reply(const std::string&)>& send) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto r = send(c.content);
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(r.detail(), c.message);
    }
  };
  namespace transfer = services::transfer;
  expect_refused({{"a student number", one_byte_changed(file, "student_no"), transfer::MSG_BAD_SIGNATURE},
                  {"an event's uid", one_byte_changed(file, "event_uid"), transfer::MSG_BAD_SIGNATURE},
                  {"the signing stamp", one_byte_changed(file, "timestamp"), transfer::MSG_BAD_SIGNATURE}},
                 import_file);
  EXPECT_EQ(central_.scalar("SELECT COUNT(*) FROM synced_events"), "0");
  EXPECT_EQ(central_.scalar("SELECT COUNT(*) FROM attendance"), "0");

  std::vector<std::string> receipts;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto r = import_file(file);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["applied"], round == 0 ? events : 0);
    EXPECT_EQ(r.body["duplicates"], round == 0 ? 0 : events);
    EXPECT_EQ(r.body["errors"], json::object());
    receipts.push_back(*core::base64_decode(r.body.value("receipt_b64", "")));
    EXPECT_EQ(json::parse(receipts.back())["count"], events) << "each receipt names every event of the file";
  }
  expect_applied_once(central_, uids, 12);

  expect_refused({{"a delivered event", one_byte_changed(receipts[0], "applied"), transfer::MSG_BAD_RECEIPT_SIGNATURE},
                  {"the signing stamp", one_byte_changed(receipts[0], "timestamp"), transfer::MSG_BAD_RECEIPT_SIGNATURE}},
                 import_receipt);
  EXPECT_EQ(undelivered(room()), events);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto r = import_receipt(receipts[round]);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["cleared"], round == 0 ? events : 0);
    EXPECT_EQ(r.body["pending"], 0);
  }
  EXPECT_EQ(undelivered(room()), 0);
  EXPECT_EQ(status().body["pending"], 0);
  expect_applied_once(central_, uids, 12);
}

// How a parcel is changed between the box and its reader.
struct Tamper {
  const char* what;
  bool receipt;  // the centre's receipt on its way to the room; otherwise the room's events on their way to the centre
  // New parcel bytes from the sealed ones, the opened payload and the key that opened it.
  std::function<std::string(const std::string& sealed, json opened, const std::string& key)> change;
};

std::string sealed_byte_flipped(const std::string& sealed, const json&, const std::string&) {
  json envelope = json::parse(sealed);
  std::string box = *core::base64_decode(envelope["box_b64"].get<std::string>());
  box[box.size() / 2] ^= 0x01;
  envelope["box_b64"] = core::base64_encode(box);
  return envelope.dump();
}
// The last event's student number changed in the opened envelope.
json event_changed(json doc) {
  auto& no = doc["body"]["events"].back()["payload"]["student_no"];
  std::string text = no.get<std::string>();
  text[0] = other_than(text[0]);
  no = text;
  return doc;
}

// A parcel changed on its way out of the box — its sealed bytes, or its
// events by someone holding the room's key, or handed over unsealed — is
// refused and left in the box, nothing applied; once the bytes pass
// untouched, delivery completes, each event applied once.
TEST_F(RelayProcess, AParcelChangedOnItsWayOutOfTheBoxIsRefusedAndLeftUntilItComesUntouched) {
  start_room();
  ASSERT_NO_FATAL_FAILURE(enrol_room());
  const std::string device_key = room_setting("device_secret");
  const std::vector<Tamper> cases = {
      {"a byte of the sealed events", false, sealed_byte_flipped},
      {"an event changed and sealed again with the room's key", false,
       [](const std::string&, json doc, const std::string& key) {
         return core::sealing::seal(event_changed(std::move(doc)).dump(), key);
       }},
      {"an event changed and handed over unsealed", false,
       [](const std::string&, json doc, const std::string&) { return event_changed(std::move(doc)).dump(); }},
      {"a byte of the sealed receipt", true, sealed_byte_flipped},
      {"the receipt handed over unsealed", true, [](const std::string&, json doc, const std::string&) { return doc.dump(); }},
  };

  std::mutex mu;
  const Tamper* active = nullptr;
  std::string marked;  // the first event of the batch under test: only its parcels are changed
  int changed = 0;
  // The parcel's payload and the key that opened it, when it carries `marked`.
  const auto carrying_marked = [&](const std::string& sealed) -> std::optional<std::pair<json, std::string>> {
    for (const std::string& key : {device_key, KEY}) {
      json doc;
      try {
        doc = json::parse(core::sealing::unseal(sealed, key));
      } catch (const std::exception&) {
        continue;
      }
      for (const auto& e : doc.value("body", json::object()).value("events", json::array()))
        if (e.value("event_uid", "") == marked) return std::pair{doc, key};
      for (const auto& uid : doc.value("applied", json::array()))
        if (uid == marked) return std::pair{doc, key};
    }
    return std::nullopt;
  };
  proxy_.rewrite_by([&](const std::string& request, const std::string& answer) {
    std::lock_guard lock(mu);
    if (!active || !(active->receipt ? is_room_listing(request) : is_centre_listing(request))) return answer;
    json listing = message_json(answer);
    if (!has(listing, "parcels")) return answer;
    bool any = false;
    for (auto& p : listing["parcels"]) {
      const auto sealed = core::base64_decode(p.value("body_b64", ""));
      if (!sealed || (active->receipt && !opened_receipt(*sealed))) continue;
      if (const auto opened = carrying_marked(*sealed)) {
        p["body_b64"] = core::base64_encode(active->change(*sealed, opened->first, opened->second));
        any = true;
      }
    }
    if (!any) return answer;
    ++changed;
    return with_body(answer, listing.dump());
  });
  const auto changed_so_far = [&] {
    std::lock_guard lock(mu);
    return changed;
  };
  const auto applied_at_centre = [&] { return std::stoi(central_.scalar("SELECT COUNT(*) FROM synced_events")); };

  std::vector<std::string> uids;
  int checkins = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    const int before = applied_at_centre();
    const auto batch = queue_checkins(room(), 5);
    const int events = static_cast<int>(batch.size());
    uids.insert(uids.end(), batch.begin(), batch.end());
    checkins += 5;
    const int seen = [&] {
      std::lock_guard lock(mu);
      active = &t;
      marked = batch.front();
      return changed;
    }();

    // Handed out changed twice at least: refused the first time, still there the second.
    int applied = 0, collected = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          const json r = run_room();
          if (r.is_object()) collected += r.value("collected", 0);
          const json d = run_centre();
          if (d.is_object()) applied += d.value("applied", 0);
          return changed_so_far() >= seen + 2;
        },
        30s));
    EXPECT_EQ(collected, 0);
    EXPECT_EQ(undelivered(room()), events);
    if (t.receipt) {
      EXPECT_EQ(applied_at_centre(), before + events) << "the events themselves reached the centre";
      EXPECT_GE(receipts_for_room(), 1) << "the receipt stays in the box";
    } else {
      EXPECT_EQ(applied, 0);
      EXPECT_EQ(applied_at_centre(), before);
      EXPECT_GE(centre_mailbox_size(), 1u) << "the parcel stays in the box";
    }

    {
      std::lock_guard lock(mu);
      active = nullptr;
    }
    ASSERT_TRUE(cycle_until([&] { return undelivered(room()) == 0; })) << room().output() << central_.output();
    expect_applied_once(central_, uids, checkins);
  }
  EXPECT_TRUE(cycle_until([&] { return centre_mailbox_size() == 0 && receipts_for_room() == 0; }, 20s));
}

}  // namespace
}  // namespace kiv::test
