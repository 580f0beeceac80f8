// The sync settings router over real HTTP: the write-only key, the address
// and key rules, the change of college, status and the manual push, the
// offline queue and its re-queue, the pulls' mode rule and audit rows, and
// the central server's list of rooms that delivered.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "core/endpoint.h"
#include "core/signing.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/json_api.h"
#include "support/test_db.h"

namespace kiv {
namespace {

using nlohmann::json;
using test::Reply;

// Starts one real server per test and signs in the two roles that the guards tell apart. server_
// must stay declared before registrar_ and instructor_: members are built in that order, and both
// sign-ins reach the server through app().
class SyncSettingsApi : public ::testing::Test {
 protected:
  // The mode is fixed when server_ is built, so a fixture for another mode has to hand it up
  // through this constructor.
  explicit SyncSettingsApi(core::AppMode mode = core::AppMode::room)
      : server_(options(mode)),
        registrar_(test::sign_in_as(app(), "reg", "registrar")),
        instructor_(test::sign_in_as(app(), "ali", "instructor")) {}

  // Static because it runs while server_ is still being initialised and may touch no member.
  static test::AppServerOptions options(core::AppMode mode) {
    test::AppServerOptions o;
    o.mode = mode;
    return o;
  }
  api::App& app() { return server_.app(); }
  Reply call(std::string_view method, std::string_view target, const std::string& token,
             const std::optional<json>& body = std::nullopt) {
    // The token comes before the body here, the reverse of test::call, so that a request without a
    // body can simply leave it out.
    return test::call(server_.port(), method, target, body, token);
  }
  // Writes to the database file directly, past the routers, to plant rows in states that a test
  // could not easily reach over HTTP.
  void sql(const std::string& script) { test::raw_sql(app().settings().db_path(), script); }
  // One line for each row, columns joined by a bar, text in single quotes and numbers bare:
  // 'u2'|3|'...'.
  std::string dump(const std::string& q) { return test::raw_dump(app().settings().db_path(), q); }
  // Each entry reads username|role|detail, which is the form the expected strings below follow.
  std::vector<std::string> audit(const std::string& action) { return test::audit_trail(app().db(), action); }

  test::AppServer server_;
  test::SignedIn registrar_, instructor_;
};

TEST_F(SyncSettingsApi, TheKeyIsWriteOnlyAndTheAddressAndKeyAreCheckedFirst) {
  auto r = call("GET", "/api/sync/config", registrar_.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  // The whole body is compared, not single fields, so an added field that showed the key would
  // fail here too.
  EXPECT_EQ(r.raw, R"({"central_url":"","secret_set":false,"sync_interval_seconds":60,"source":"متغيّرات البيئة",)"
                   R"("mode":"room"})");
  EXPECT_EQ(call("GET", "/api/sync/config", instructor_.token).status, 403);

  struct Case {
    const char* name;
    json body;
    int status;
    std::string detail;  // "" for a 422 list
  } refused[] = {
      {"key too short", {{"sync_secret", "short"}}, 422, ""},
      {"interval too short", {{"sync_interval_seconds", 5}}, 422, ""},
      {"address too long", {{"central_url", std::string(301, 'a')}}, 422, ""},
      {"plain http outside the college", {{"central_url", "http://registry.example.org"}}, 400,
       std::string(core::endpoint::MSG_NOT_HTTPS)},
      {"a user-info part", {{"central_url", "http://10.0.0.1:1@registry.example.org"}}, 400,
       std::string(core::endpoint::MSG_BAD_ADDRESS)},
      {"blanks around the key", {{"sync_secret", " a-college-key-with-blanks "}}, 400,
       std::string(core::signing::MSG_KEY_BLANKS)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto bad = call("PUT", "/api/sync/config", registrar_.token, c.body);
    EXPECT_EQ(bad.status, c.status) << bad.raw;
    if (!c.detail.empty()) {
      EXPECT_EQ(bad.detail(), c.detail);
    }
  }
  // Looked at once after all the cases, so a row left by any one of the refused updates would
  // show.
  EXPECT_TRUE(audit("sync_config_update").empty());

  const std::string key = "first-college-key-0001";
  r = call("PUT", "/api/sync/config", registrar_.token,
           json{{"central_url", "192.168.1.10:8600/"}, {"sync_secret", key}, {"sync_interval_seconds", 30}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["central_url"], "http://192.168.1.10:8600");
  EXPECT_EQ(r.body["secret_set"], true);
  EXPECT_EQ(r.body["source"], "الواجهة");
  // Searching the raw text finds the key wherever it might appear, whatever the field is called.
  EXPECT_EQ(r.raw.find(key), std::string::npos);
  EXPECT_EQ(call("GET", "/api/sync/config", registrar_.token).raw.find(key), std::string::npos);
  // No reply shows the key, so the settings object is the one place to confirm that it was stored.
  EXPECT_EQ(app().settings().sync_secret(), key);
  EXPECT_EQ(app().settings().sync_interval_seconds(), 30);

  // Leaving the key out keeps it.
  r = call("PUT", "/api/sync/config", registrar_.token, json{{"central_url", ""}, {"sync_interval_seconds", 60}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["secret_set"], true);
  EXPECT_EQ(app().settings().sync_secret(), key);
  // The trail tells only whether the key was changed or kept, never its text. An emptied address
  // is written as a dash.
  EXPECT_EQ(audit("sync_config_update"),
            (std::vector<std::string>{"reg|registrar|المركز: http://192.168.1.10:8600 | المفتاح: غُيّر | كل 30ث",
                                      "reg|registrar|المركز: — | المفتاح: كما هو | كل 60ث"}));
}

TEST_F(SyncSettingsApi, AKeyOfAnotherCollegeClearsTheFormerCollegesRecords) {
  // Address and interval stay the same in every call, so the key alone decides whether the records
  // are cleared.
  const auto put_key = [&](const std::string& k) {
    return call("PUT", "/api/sync/config", registrar_.token,
                json{{"central_url", "http://127.0.0.1:9"}, {"sync_secret", k}, {"sync_interval_seconds", 60}});
  };
  // The insert goes past the application, so the timestamps have to be put into its own database
  // text form here.
  const std::string now = core::to_db_text(core::utcnow());
  const std::string student = "INSERT INTO students (student_no, full_name, created_at, updated_at) VALUES ('1', 'أ', '" +
                              now + "', '" + now + "');";
  sql(student);
  ASSERT_EQ(put_key("college-a-key-000001").status, 200);  // the first pairing deletes nothing
  EXPECT_EQ(dump("SELECT COUNT(*) FROM students"), "1\n");
  ASSERT_EQ(put_key("college-a-key-000001").status, 200);  // the same college again
  EXPECT_EQ(dump("SELECT COUNT(*) FROM students"), "1\n");
  ASSERT_EQ(put_key("college-b-key-000002").status, 200);
  EXPECT_EQ(dump("SELECT COUNT(*) FROM students"), "0\n");
  // All three updates are audited, including the second, which changed nothing.
  EXPECT_EQ(audit("sync_config_update").size(), 3u);
}

TEST_F(SyncSettingsApi, TheManualPushIsRememberedAndShownByTheStatus) {
  EXPECT_EQ(call("POST", "/api/sync/push", instructor_.token).status, 403);
  auto r = call("POST", "/api/sync/push", registrar_.token);
  // A push that cannot run is still a 200; the failure is told by ok and reason in the body, so
  // callers must read those and not the status alone.
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["reason"], "لم يُضبط عنوان المركز");
  // Another user than the one who pushed reads the result, which shows that the server keeps the
  // outcome and does not tie it to the caller.
  auto s = call("GET", "/api/sync/status", instructor_.token);  // any signed-in user reads it
  ASSERT_EQ(s.status, 200) << s.raw;
  EXPECT_EQ(s.body["last_ok"], false);
  EXPECT_EQ(s.body["last_reason"], "لم يُضبط عنوان المركز");
  EXPECT_TRUE(s.body["last_attempt_at"].is_string());
  EXPECT_EQ(s.body["configured"], false);
  EXPECT_EQ(s.body["instance_id"], app().settings().instance_id());
  EXPECT_EQ(call("GET", "/api/sync/status", "").status, 401);

  // The connection test gives the same sentence as the push when no address is set.
  auto t = call("POST", "/api/sync/config/test", registrar_.token);
  ASSERT_EQ(t.status, 200);
  EXPECT_EQ(t.body["ok"], false);
  EXPECT_EQ(t.body["reason"], "لم يُضبط عنوان المركز");
}

TEST_F(SyncSettingsApi, TheOfflineQueueShowsWhatWaitsAndReQueuesOnlyTheStuck) {
  // u1 is stuck with 25 attempts and a 250-character error, u2 is still being tried after 3, and
  // u3 has a synced_at and so is already delivered.
  const std::string t1 = "2026-09-05 08:00:00.000000", t2 = "2026-09-05 09:00:00.000000";
  sql("INSERT INTO outbox (event_uid, event_type, payload_json, created_at, attempts, last_error) VALUES "
      "('u1', 'attendance.recorded', '{}', '" + t1 + "', 25, '" + std::string(250, 'x') + "'), "
      "('u2', 'session.ended', '{}', '" + t2 + "', 3, 'بلا رقم جامعي');"
      "INSERT INTO outbox (event_uid, event_type, payload_json, created_at, synced_at) VALUES "
      "('u3', 'session.started', '{}', '" + t1 + "', '" + t2 + "');");
  auto q = call("GET", "/api/sync/offline-queue", registrar_.token);
  ASSERT_EQ(q.status, 200) << q.raw;
  // Stuck events count as pending too: u1 and u2 make 2, while the delivered u3 is left out
  // although it is as old as u1.
  EXPECT_EQ(q.body["pending"], 2);
  EXPECT_EQ(q.body["stuck"], 1);
  EXPECT_EQ(q.body["oldest_at"], "2026-09-05T08:00:00+00:00");
  ASSERT_EQ(q.body["rows"].size(), 2u);
  EXPECT_EQ(q.body["rows"][0]["event_uid"], "u1");
  EXPECT_EQ(q.body["rows"][0]["stuck"], true);
  // The listing cuts the error text, here from 250 characters to 200.
  EXPECT_EQ(q.body["rows"][0]["last_error"].get<std::string>().size(), 200u);
  EXPECT_EQ(q.body["rows"][1]["stuck"], false);
  EXPECT_EQ(call("GET", "/api/sync/offline-queue", instructor_.token).status, 403);

  auto r = call("POST", "/api/sync/offline-queue/retry", registrar_.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["requeued"], 1);
  // Re-queuing sets u1 back to 0 attempts and clears its error; u2 keeps its count and its error
  // because it was not stuck.
  EXPECT_EQ(dump("SELECT event_uid, attempts, last_error FROM outbox ORDER BY id"),
            "'u1'|0|''\n'u2'|3|'بلا رقم جامعي'\n'u3'|0|''\n");
  // The second call finds nothing stuck, since the first one reset u1, yet it is audited as well,
  // with a count of 0.
  EXPECT_EQ(call("POST", "/api/sync/offline-queue/retry", registrar_.token).body["requeued"], 0);
  EXPECT_EQ(audit("outbox_retry"), (std::vector<std::string>{"reg|registrar|أُعيد 1 حدثاً إلى الطابور",
                                                             "reg|registrar|أُعيد 0 حدثاً إلى الطابور"}));
}

TEST_F(SyncSettingsApi, APullThatCannotReachTheCentralServerSaysWhyAndIsAudited) {
  auto r = call("POST", "/api/sync/timetable/pull", instructor_.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["detail"], "تعذّر الوصول: لم يُضبط عنوان المركز");
  EXPECT_EQ(r.body["count"], 0);
  // The audit row carries the same sentence as the reply, so a failed pull can be traced later.
  EXPECT_EQ(audit("timetable_pull"), (std::vector<std::string>{"ali|instructor|تعذّر الوصول: لم يُضبط عنوان المركز"}));
  EXPECT_EQ(call("POST", "/api/sync/assignments/pull", instructor_.token).body["ok"], false);
  // An instructor may pull the timetable and the assignments, but the roster is kept for the
  // registrar.
  EXPECT_EQ(call("POST", "/api/sync/roster/pull", instructor_.token).status, 403);
  auto roster = call("POST", "/api/sync/roster/pull", registrar_.token);
  EXPECT_EQ(roster.body["inserted"], 0);
  // One row only, from the registrar's attempt: the instructor's refused call left none.
  EXPECT_EQ(audit("roster_pull").size(), 1u);
  EXPECT_EQ(call("GET", "/api/sync/sources", registrar_.token).raw, R"({"mode":"room","sources":[]})");
}

// The same server and users in central mode, for the rules that turn round there: sources are
// listed and pulls are refused.
class SyncSettingsCentralApi : public SyncSettingsApi {
 protected:
  SyncSettingsCentralApi() : SyncSettingsApi(core::AppMode::central) {}
};

TEST_F(SyncSettingsCentralApi, TheRoomsThatDeliveredNewestFirstWithTheStaleMark) {
  using namespace std::chrono_literals;
  // All ages are counted back from this one instant. The server takes its own later time, so the
  // exact minutes below hold as long as the request follows within the minute.
  const auto now = core::utcnow();
  const auto at = [&](std::chrono::minutes ago) { return core::to_db_text(now - ago); };
  // The newest event of each room decides its place and its mark: room-b 5 minutes, the unnamed
  // one 119, room-a 121 and not 200. With 119 fresh and 121 stale, the limit is pinned to about
  // two hours.
  sql("INSERT INTO synced_events (event_uid, event_type, origin_instance, applied_at) VALUES "
      "('a1', 'session.started', 'room-a', '" + at(200min) + "'), "
      "('a2', 'attendance.recorded', 'room-a', '" + at(121min) + "'), "
      "('b1', 'attendance.recorded', 'room-b', '" + at(5min) + "'), "
      "('c1', 'attendance.recorded', '', '" + at(119min) + "');");
  auto r = call("GET", "/api/sync/sources", registrar_.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["mode"], "central");
  const auto& s = r.body["sources"];
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["instance"], "room-b");
  EXPECT_EQ(s[0]["minutes_since"], 5);
  EXPECT_EQ(s[0]["stale"], false);
  // Events without an origin are not dropped; they form one group under a placeholder name and are
  // sorted like the others.
  EXPECT_EQ(s[1]["instance"], "(غير معروف)");
  EXPECT_EQ(s[1]["stale"], false);
  EXPECT_EQ(s[2]["instance"], "room-a");
  // Both events of room-a are counted, while its time comes from the newer one alone.
  EXPECT_EQ(s[2]["events"], 2);
  EXPECT_EQ(s[2]["minutes_since"], 121);
  EXPECT_EQ(s[2]["stale"], true);
  EXPECT_EQ(s[2]["last_applied_at"], core::to_iso(*core::from_db_text(at(121min))));

  // In central mode the pulls fail with a 400, whereas the connection test and the push below give
  // their refusal as a reason in the body.
  for (const char* pull : {"/api/sync/roster/pull", "/api/sync/timetable/pull", "/api/sync/assignments/pull"}) {
    auto p = call("POST", pull, registrar_.token);
    EXPECT_EQ(p.status, 400) << pull;
    EXPECT_EQ(p.detail(), "السحب يعمل في وضع القاعة فقط");
  }
  EXPECT_EQ(call("GET", "/api/sync/roster/stages", registrar_.token).detail(), "يعمل في وضع القاعة فقط");
  EXPECT_EQ(call("POST", "/api/sync/config/test", registrar_.token).body["reason"], "الاختبار يعمل في وضع القاعة فقط");
  EXPECT_EQ(call("POST", "/api/sync/push", registrar_.token).body["reason"], "المزامنة تعمل في وضع القاعة فقط");
}

}  // namespace
}  // namespace kiv
