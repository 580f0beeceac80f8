// The central server's ingest endpoint and the room devices list over real
// HTTP: a room's signed batches through the same client a room uses, the
// checks in their order, signed answers, device approval by the registrar.
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/db_error.h"
#include "core/signing.h"
#include "core/webcall.h"
#include "services/room_devices.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/http_client.h"
#include "support/json_api.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kiv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs a server with a known shared key and sends it signed batches of events, then checks the
// answers and reads the resulting rows straight from the database file. The builders derive event
// ids from the session and the student number, so building the same batch twice gives the same
// ids, which the repeat and retry tests depend on. Tests that need exact control over headers or
// framing bypass push and use the HTTP client directly. The last test has no fixture: it starts
// the application twice on one data directory to check what the second start adds.
constexpr std::string_view KEY = "college-key-0123456789";
constexpr std::string_view ROOM = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view ROOM_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kPending =
    "هذا الجهاز غير معتمَد في المركز بعد. اطلب من شعبة التسجيل اعتمادَه من «الحماية والتدقيق ← أجهزة القاعات». "
    "حضورُ محاضراتك محفوظٌ ويُرفع فور الاعتماد.";

// The event id is the session id plus "-start", so each session has one fixed start event.
json started(const std::string& session) {
  return {{"event_uid", session + "-start"},
          {"event_type", "session.started"},
          {"payload",
           {{"session_uid", session}, {"subject", "برمجة"}, {"stage", "الأولى"}, {"group_declared", true},
            {"session_date", "2026-03-10"}}}};
}

// With n = 9 the student number is 1009 and the event id ends in -e1009. The payload has an id of
// its own, ending in -a1009, so the delivery and the attendance record stay distinct.
json checkin(const std::string& session, int n) {
  const std::string no = std::to_string(1000 + n);
  return {{"event_uid", session + "-e" + no},
          {"event_type", "attendance.recorded"},
          {"payload", {{"event_uid", session + "-a" + no}, {"session_uid", session}, {"student_no", no}}}};
}

// Puts the session start before its check-ins, so a batch with 3 check-ins holds 4 events. The
// expected counts below include that extra one.
json batch(std::string_view room, const std::string& session, int checkins) {
  json events = json::array({started(session)});
  for (int i = 1; i <= checkins; ++i) events.push_back(checkin(session, i));
  return {{"instance_id", room}, {"events", events}};
}

class SyncIngestApi : public ::testing::Test {
 protected:
  // The mode is a parameter so that the room fixture can reuse the same setup and key.
  explicit SyncIngestApi(core::AppMode mode = core::AppMode::central) : server_(options(mode)) {}

  static test::AppServerOptions options(core::AppMode mode) {
    test::AppServerOptions o;
    o.mode = mode;
    o.configure = [](core::Settings& s) {
      // Starts from the current pairing values and replaces just the key, leaving the rest
      // untouched.
      auto p = s.pairing();
      p.sync_secret = std::string(KEY);
      s.set_pairing(p);
    };
    return o;
  }
  api::App& app() { return server_.app(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // The push as a room makes it.
  core::SignedAnswer push(const json& body, std::string_view room = ROOM, std::string key = std::string(KEY)) {
    core::SignedCall call;
    call.central_url = base();
    call.key = std::move(key);
    call.instance = std::string(room);
    call.method = "POST";
    call.path = "/api/sync/ingest";
    call.body = body.dump();
    call.timeout = 30s;
    return core::signed_webcall(call);
  }
  // Records the device and approves it in one transaction, so the tests never see it half done.
  // Going through the services avoids needing a signed-in registrar.
  void approve(std::string_view room) {
    app().db().transact([&](core::UnitOfWork& u) {
      services::room_devices::touch(u, room);
      services::room_devices::decide(u, room, "approved", "reg");
    });
  }
  // Reads the file directly, not through the application, so it sees committed data. The file name
  // is the central server's, and values come back as text, which is why numbers are compared as
  // strings.
  std::string one(const std::string& sql) { return test::raw_scalar(server_.data_dir() / "kiv_central.db", sql); }

  test::AppServer server_;
};

// Sending a batch again must be harmless: the repeat reports the same accepted ids, so the room
// can tick them off, yet no row is added and the device's counter stays at 4.
TEST_F(SyncIngestApi, ABatchIsAppliedOnceAndItsAnswerIsSigned) {
  approve(ROOM);
  const std::string s1 = std::string(ROOM) + ":11111111111111111111111111111111";
  auto first = push(batch(ROOM, s1, 3));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.verified) << first.refusal;
  auto a = json::parse(first.body);
  EXPECT_EQ(a["count"], 4);
  EXPECT_EQ(a["accepted"].size(), 4u);
  EXPECT_EQ(a["errors"], json::object());
  EXPECT_EQ(one("SELECT events_accepted FROM room_devices"), "4");

  // The answer was lost; the room sends the same batch again.
  auto again = push(batch(ROOM, s1, 3));
  EXPECT_EQ(json::parse(again.body)["accepted"], a["accepted"]);
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance"), "3");
  EXPECT_EQ(one("SELECT COUNT(*) FROM synced_events"), "4");
  EXPECT_EQ(one("SELECT events_accepted FROM room_devices"), "4") << "only newly recorded events count";

  // Another room's events are refused one by one; the rest of its batch goes in.
  approve(ROOM_B);
  // Room B sends its own start and one check-in, plus a check-in for room A's session. Two are
  // accepted, and the third is reported under its event id without spoiling the others.
  json mixed = batch(ROOM_B, std::string(ROOM_B) + ":22222222222222222222222222222222", 1);
  mixed["events"].push_back(checkin(s1, 9));
  auto b = json::parse(push(mixed, ROOM_B).body);
  EXPECT_EQ(b["count"], 2);
  EXPECT_EQ(b["errors"][s1 + "-e1009"], "الجلسة ليست لهذه القاعة");
  EXPECT_EQ(one("SELECT events_accepted FROM room_devices WHERE instance_id = '" + std::string(ROOM_B) + "'"), "2");
}

// The refusal still leaves a trace: the device shows up as pending for the registrar, while none
// of its events are stored.
TEST_F(SyncIngestApi, AnUnknownDeviceIsRecordedRefusedAndThenApprovedByTheRegistrar) {
  auto refused = push(batch(ROOM, std::string(ROOM) + ":1", 1));
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.verified) << "a refusal is signed like any answer";
  EXPECT_EQ(json::parse(refused.body)["detail"], kPending);
  EXPECT_EQ(one("SELECT COUNT(*) FROM synced_events"), "0");

  auto reg = test::sign_in_as(app(), "reg", "registrar");
  auto listed = test::call(server_.port(), "GET", "/api/security/room-devices", std::nullopt, reg.token);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["instance_id"], ROOM);
  EXPECT_EQ(listed.body[0]["status"], "pending");
  EXPECT_EQ(listed.body[0]["last_seen_ip"], "127.0.0.1");
  // The list must not give out a secret.
  EXPECT_FALSE(listed.body[0].contains("secret"));

  const std::string target = "/api/security/room-devices/" + std::string(ROOM);
  // A status outside the accepted values fails validation, an unknown id gets 404, and an
  // instructor isn't allowed to decide.
  auto bad = test::call(server_.port(), "POST", target, json{{"status", "deleted"}}, reg.token);
  EXPECT_EQ(bad.status, 422);
  auto unknown = test::call(server_.port(), "POST", "/api/security/room-devices/nobody", json{{"status", "approved"}},
                            reg.token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail(), "لا جهاز بهذه الهُويّة");
  auto instructor = test::sign_in_as(app(), "ali", "instructor");
  EXPECT_EQ(test::call(server_.port(), "POST", target, json{{"status", "approved"}}, instructor.token).status, 403);

  auto ok = test::call(server_.port(), "POST", target, json{{"status", "approved"}, {"label", "قاعة 4"}}, reg.token);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["status"], "approved");
  EXPECT_EQ(ok.body["decided_by"], "reg");
  // One entry although three other decisions were attempted, so the refused ones aren't audited.
  // The device id is shortened to its first 12 characters.
  EXPECT_EQ(test::audit_trail(app().db(), "room_device_decide"),
            std::vector<std::string>{"reg|registrar|اعتمد جهاز aaaaaaaaaaaa — قاعة 4"});

  // The batch refused earlier now goes through unchanged, so waiting for approval costs the room
  // nothing.
  EXPECT_EQ(push(batch(ROOM, std::string(ROOM) + ":1", 1)).status, 200);
}

// Approves the device first, so that the body cases further down aren't stopped by the pending
// check.
TEST_F(SyncIngestApi, RefusalsInTheirOrder) {
  approve(ROOM);
  const std::string path = "/api/sync/ingest";
  // Signs anew on each call. Reusing one set of headers would get the later requests refused as
  // replays before their bodies were examined.
  auto signed_post = [&](const std::string& body, std::string_view room = ROOM) {
    auto h = core::signing::build_headers(KEY, room, body, "POST", path);
    test::HttpClient c(server_.port());
    return c.request("POST", path, h, body);
  };

  auto unsigned_post = test::HttpClient(server_.port()).post(path, R"({"events": []})");
  EXPECT_EQ(unsigned_post.status, 401);
  EXPECT_EQ(json::parse(unsigned_post.body)["detail"], "طلب غير موقّع");
  EXPECT_FALSE(unsigned_post.header(core::signing::HEADER_SIGNATURE)) << "an unverified request gets no signed answer";

  // The key differs but everything else is well formed, so this isolates the signature comparison.
  auto wrong_key = push(batch(ROOM, "x", 0), ROOM, "another-college-key");
  EXPECT_EQ(wrong_key.status, 401);
  EXPECT_EQ(json::parse(wrong_key.body)["detail"], "توقيع غير صحيح");

  // The same signed request twice.
  const std::string body = R"({"events": []})";
  // Built once and sent twice on purpose: identical headers carry the same single-use number. The
  // first request succeeds, even with an empty event list, and the second is refused.
  auto h = core::signing::build_headers(KEY, ROOM, body, "POST", path);
  EXPECT_EQ(test::HttpClient(server_.port()).request("POST", path, h, body).status, 200);
  auto replay = test::HttpClient(server_.port()).request("POST", path, h, body);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(json::parse(replay.body)["detail"], "طلب مُعاد — رقم الاستعمال مستهلك");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string detail;
  };
  json too_many = {{"events", json::array()}};
  // Counts from 0 to 2000, which makes 2001 events, one over the limit named in the message.
  for (int i = 0; i < 2001; ++i) too_many["events"].push_back(checkin("x", i));
  // These bodies are correctly signed, so each refusal is about the content.
  const Case cases[] = {
      {"not JSON", "{not json", 400, "حمولة غير صالحة"},
      {"not an object", "[1]", 400, "حمولة غير صالحة"},
      {"no events", R"({"instance_id": "x"})", 400, "قائمة الأحداث مفقودة"},
      {"2001 events", too_many.dump(), 413, "عدد الأحداث أكبر من الحدّ (2000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = signed_post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body)["detail"], c.detail);
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM synced_events"), "0");

  // An unparsable body is refused before the device is looked at.
  auto before_guard = signed_post("{not json", ROOM_B);
  EXPECT_EQ(before_guard.status, 400);
  EXPECT_EQ(one("SELECT COUNT(*) FROM room_devices"), "1");
}

TEST_F(SyncIngestApi, BodySizeIsCappedWhileItStreams) {
  test::HttpClient declared(server_.port());
  declared.connect();
  // 8388609 is 8 * 1024 * 1024 + 1, one byte over. No body follows and the request is unsigned, so
  // the 413 shows that size is judged from the header and before the signature.
  declared.send_raw("POST /api/sync/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\n");
  auto r = declared.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json::parse(r.body)["detail"], "حمولة أكبر من الحدّ (8 م.ب)");

  test::HttpClient chunked(server_.port());
  chunked.connect();
  chunked.send_raw("POST /api/sync/ingest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(256 * 1024, ' ');
  // Hexadecimal 40000 is 262144, the chunk's 256 KiB. The limit is reached after 32 pieces, so the
  // 36 sent below go well past it.
  const std::string piece = "40000\r\n" + chunk + "\r\n";
  try {
    for (int i = 0; i < 36; ++i) chunked.send_raw(piece);  // 9 MiB, no terminating chunk
  } catch (const std::exception&) {
    // The server may stop reading once 8 MiB have passed.
  }
  // The answer has to be readable even if sending broke off early, so it's read on both paths.
  auto cut = chunked.read_response();
  EXPECT_EQ(cut.status, 413);
  EXPECT_EQ(json::parse(cut.body)["detail"], "حمولة أكبر من الحدّ (8 م.ب)");
}

// Acceptance is all or nothing at commit time: when the commit fails, the session is rolled back
// along with the events, and the room is told to send the batch again.
TEST_F(SyncIngestApi, AFailedCommitRefusesTheWholeBatch) {
  approve(ROOM);
  bool fail = true;
  // Throwing from this hook stops the commit. The table test confines the failure to transactions
  // that write events, so other writes go through, and capturing fail by reference lets the test
  // switch it off later.
  app().db().on_before_commit([&](core::UnitOfWork&, const core::TouchedTables& t) {
    if (fail && t.contains("synced_events")) throw core::DbError(13 /* SQLITE_FULL */, "database or disk is full");
  });
  const json b = batch(ROOM, std::string(ROOM) + ":1", 2);
  auto refused = push(b);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(json::parse(refused.body)["detail"], "تعذّر حفظ الدفعة في المركز — لم يُقبل منها شيء، أعد الرفع");
  EXPECT_EQ(one("SELECT COUNT(*) FROM synced_events"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM class_sessions"), "0");

  fail = false;
  // The same ids are accepted on the retry, 1 start and 2 check-ins, so the failed attempt didn't
  // leave them marked as already applied.
  auto ok = push(b);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body)["count"], 3);
}

// Same key, but running as a room, where the ingest endpoint isn't available.
class SyncIngestOnRoom : public SyncIngestApi {
 protected:
  SyncIngestOnRoom() : SyncIngestApi(core::AppMode::room) {}
};

TEST_F(SyncIngestOnRoom, ARoomRefusesBeforeLookingAtSizeOrSignature) {
  test::HttpClient c(server_.port());
  c.connect();
  // Declares 100 MiB without a signature, so it would fail the size and signature checks too.
  // Getting 400 shows that the mode is checked first.
  c.send_raw("POST /api/sync/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["detail"], "هذا المسار يعمل في وضع المركز فقط");

  auto reg = test::sign_in_as(app(), "reg", "registrar");
  // The device list is closed in this mode even to the registrar, who can read it on the central
  // server.
  EXPECT_EQ(test::call(server_.port(), "GET", "/api/security/room-devices", std::nullopt, reg.token).status, 403);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Events and a session are inserted with no matching device rows or instructor link, as the
// starting state. The second start has to fill both in from what is already stored.
TEST(CentralStartup, RoomsThatDeliveredBeforeTheListAreApprovedAndSessionsLinked) {
  test::TempDir dir;
  core::Settings s;
  s.mode = core::AppMode::central;
  s.data_dir = dir.path();
  s.host = "127.0.0.1";
  // Port 0 lets the system pick a free one, so the test can't collide with another server.
  s.port = 0;
  api::AppOptions o;
  o.static_dir = dir.path() / "no-interface";
  {
    // The inner scope ends this instance before the second one opens the same data directory. Its
    // start also prepares the tables that the inserts need.
    api::App first(s, o);
    first.start();
    first.db().transact([](core::UnitOfWork& u) {
      const auto now = core::utcnow();
      // ?1 is used for two events and ?3 for one, which is where the expected counters of 2 and 1
      // come from.
      u.exec("INSERT INTO synced_events (event_uid, event_type, origin_instance, applied_at) VALUES "
             "('e1', 'session.started', ?1, ?2), ('e2', 'attendance.recorded', ?1, ?2), "
             "('e3', 'attendance.recorded', ?3, ?2)",
             ROOM, now, ROOM_B);
      u.exec("INSERT INTO users (username, password_hash, display_name, created_at, updated_at) "
             "VALUES ('ali', '!', 'علي حسن', ?1, ?1)",
             now);
      // The name has a title and a double space that the account's display name lacks, so linking
      // them takes more than a plain text comparison.
      u.exec("INSERT INTO class_sessions (uid, instructor_name, session_date, started_at, join_token, created_at, "
             "updated_at) VALUES ('r:1', 'د. علي  حسن', '2026-03-10', ?1, 't', ?1, ?1)",
             now);
    });
    first.stop();
  }
  api::App second(s, o);
  second.start();
  const auto file = dir.path() / "kiv_central.db";
  // Both rooms are approved without anyone deciding, and decided_by holds a fixed marker in place
  // of a user name. Sorting by id keeps the dump's order stable.
  EXPECT_EQ(test::raw_dump(file, "SELECT instance_id, status, events_accepted, decided_by FROM room_devices "
                                 "ORDER BY instance_id"),
            "'" + std::string(ROOM) + "'|'approved'|2|'ترقية'\n'" + std::string(ROOM_B) + "'|'approved'|1|'ترقية'\n");
  EXPECT_EQ(test::raw_scalar(file, "SELECT instructor_id FROM class_sessions"), "1");
  second.stop();
}

}  // namespace
}  // namespace kiv
