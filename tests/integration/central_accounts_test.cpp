// A room and a central server in one process: central accounts signing in on
// the room, their refresh, and credential changes decided by the central server.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "core/db.h"
#include "core/passwords.h"
#include "http/router.h"
#include "http/server.h"
#include "services/accounts.h"
#include "services/remote_login.h"
#include "services/sync_client.h"
#include "support/app_server.h"
#include "support/central_server.h"
#include "support/json_api.h"

namespace kiv {
namespace {

using nlohmann::json;

// The central accounts are stored with this password's hash. The room has no copy at first and can
// learn whether it's right only by asking.
constexpr const char* PASSWORD = "central-pass-1";
constexpr const char* MSG_BAD_CREDENTIALS = "اسم المستخدم أو كلمة المرور غير صحيحة";

// Starts a room already paired with the given address. The lambda copies the address, so it
// doesn't depend on the caller's string.
std::unique_ptr<test::AppServer> room_for(const std::string& central_url) {
  test::AppServerOptions o;
  o.mode = core::AppMode::room;
  o.configure = [central_url](core::Settings& s) {
    core::PairingValues p;
    p.central_url = central_url;
    p.sync_secret = test::SYNC_KEY;
    s.set_pairing(p);
  };
  return std::make_unique<test::AppServer>(o);
}

class RoomAndCentral : public ::testing::Test {
 protected:
  // The order is forced: the room needs the central server's address to start, and the approval
  // needs the instance id that the room has only once it exists. The central server is therefore
  // created without an approved room.
  RoomAndCentral() : central_(std::make_unique<test::CentralServer>(/*approve_room=*/false)) {
    room_ = room_for(central_->url());
    central_->decide(room_->app().settings().instance_id(), "approved");
    // t100 starts at token_version 2, not 0, so the tests can tell a version copied from the
    // central server from a default.
    central_->sql("INSERT INTO users (username, password_hash, display_name, role, department, token_version, "
                  "created_at, updated_at) VALUES ('t100', '" + core::hash_password(PASSWORD) +
                  "', 'د. أحمد', 'instructor', 'رياضيات', 2, '2026-01-01 00:00:00.000000', "
                  "'2026-01-01 00:00:00.000000'), ('reg', '" + core::hash_password(PASSWORD) +
                  "', 'المسجّل', 'registrar', '', 0, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000')");
  }

  test::Reply login(const std::string& username, const std::string& password) {
    return test::call(room_->port(), "POST", "/api/auth/login", json{{"username", username}, {"password", password}});
  }
  // Reads the room's database file directly and returns text, hence comparisons such as "0".
  // Joining columns with || checks two values in one query.
  std::string room_scalar(const std::string& sql) {
    return test::raw_scalar(room_->data_dir() / "kiv_room.db", sql);
  }
  // Runs one refresh on demand, so a test needn't wait for the worker. The result counts changes
  // and not accounts: one account with a new password version and a new display name gives 2.
  int refresh() {
    auto uow = room_->app().db().unit();
    const int n = services::refresh_cached(uow, room_->app().sync_client());
    uow.commit();
    return n;
  }

  // Some tests reset this to play a central server that has gone away. Declared before the room,
  // it's otherwise destroyed after it.
  std::unique_ptr<test::CentralServer> central_;
  std::unique_ptr<test::AppServer> room_;
};

TEST_F(RoomAndCentral, FirstSignInThroughTheCentralServerThenWithoutIt) {
  const auto wrong = login("t100", "wrong-pass");
  EXPECT_EQ(wrong.status, 401);
  // A refused sign-in must not leave a cached account behind.
  EXPECT_EQ(room_scalar("SELECT COUNT(*) FROM users"), "0");

  const auto first = login("t100", PASSWORD);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["user"]["origin_central"], true);
  EXPECT_EQ(first.body["user"]["department"], "رياضيات");
  // Two columns joined: "2" is the central token_version, now kept as cached_pw_epoch, and "1" is
  // origin_central.
  EXPECT_EQ(room_scalar("SELECT cached_pw_epoch || origin_central FROM users WHERE username = 't100'"), "21");
  // The central log names the room by the first 12 characters of its instance id.
  EXPECT_EQ(central_->scalar("SELECT detail FROM audit_log WHERE action = 'login_remote'"),
            "جهاز " + room_->app().settings().instance_id().substr(0, 12));

  // The central server goes away: the cached account signs in on its own, and
  // an unknown account gets exactly the answer of a wrong password.
  central_.reset();
  EXPECT_EQ(login("t100", PASSWORD).status, 200);
  const auto unreachable = login("t999", PASSWORD);
  // Compared with the earlier reply, so that being offline can't be told from a wrong password.
  EXPECT_EQ(unreachable.status, wrong.status);
  EXPECT_EQ(unreachable.detail(), MSG_BAD_CREDENTIALS);
  EXPECT_EQ(wrong.detail(), MSG_BAD_CREDENTIALS);
}

TEST_F(RoomAndCentral, ARemoteSignInNeverTakesOverAnAccountMadeOnTheRoom) {
  // The room's own administrator, and a central account of the same code.
  auto uow = room_->app().db().unit();
  services::NewUser local;
  local.username = "reg";
  local.password_hash = core::hash_password("room-own-pass");
  local.role = "admin";
  services::create_user(uow, local);
  // Needed before the sign-ins below, which go through the server and would otherwise not find the
  // account.
  uow.commit();

  // The password is right on the central server, but the room's own account of that code takes
  // precedence.
  EXPECT_EQ(login("reg", PASSWORD).status, 401);
  // "admin" is the role, followed by origin_central 0: the central registrar role hasn't replaced
  // it.
  EXPECT_EQ(room_scalar("SELECT role || origin_central FROM users WHERE username = 'reg'"), "admin0");
  EXPECT_EQ(login("reg", "room-own-pass").status, 200);
}

TEST_F(RoomAndCentral, RefreshFollowsACentralPasswordChange) {
  ASSERT_EQ(login("t100", PASSWORD).status, 200);
  // The sign-in has just stored the current values, so there's nothing to change.
  EXPECT_EQ(refresh(), 0);

  // The version is raised along with the hash, as a real password change does; the version is what
  // tells the room that its cached hash is out of date.
  central_->sql("UPDATE users SET password_hash = '" + core::hash_password("changed-pass-2") +
                "', token_version = 3, display_name = 'د. أحمد علي' WHERE username = 't100'");
  EXPECT_EQ(refresh(), 2);  // the password version and the display name
  EXPECT_EQ(room_scalar("SELECT cred_notice FROM users WHERE username = 't100'"),
            "تغيّرت كلمةُ مرورك — ادخل بالكلمة الجديدة.");
  // The central server is reachable, so the old password fails on both sides: the cached hash is
  // no longer accepted and the central one is new.
  EXPECT_EQ(login("t100", PASSWORD).status, 401);
  const auto again = login("t100", "changed-pass-2");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["user"]["display_name"], "د. أحمد علي");
  EXPECT_EQ(room_scalar("SELECT cached_pw_epoch FROM users WHERE username = 't100'"), "3");

  central_->sql("UPDATE users SET is_active = 0 WHERE username = 't100'");
  // Deactivation counts as a single change.
  EXPECT_EQ(refresh(), 1);
  // The password is right, so it's the copied inactive state that refuses.
  EXPECT_EQ(login("t100", "changed-pass-2").status, 401);
}

TEST_F(RoomAndCentral, CredentialChangesAreDecidedByTheCentralServer) {
  const auto signed_in = login("t100", PASSWORD);
  ASSERT_EQ(signed_in.status, 200);
  const std::string token = signed_in.body["access_token"];

  const auto changed = test::call(room_->port(), "POST", "/api/auth/change-password",
                                  json{{"current_password", PASSWORD}, {"new_password", "new-pass-33"}}, token);
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_TRUE(core::verify_password("new-pass-33", central_->scalar("SELECT password_hash FROM users WHERE username = 't100'")));
  EXPECT_EQ(central_->scalar("SELECT token_version FROM users WHERE username = 't100'"), "3");
  // Epoch 3, followed by password_local 0: the central server made the change, so the room doesn't
  // mark the password as its own.
  EXPECT_EQ(room_scalar("SELECT cached_pw_epoch || password_local FROM users WHERE username = 't100'"), "30");
  EXPECT_EQ(central_->scalar("SELECT COUNT(*) FROM synced_events WHERE event_type = 'credentials.changed'"), "1");
  // The stored request is removed once answered; a leftover would mean that the change still
  // looked pending.
  EXPECT_EQ(room_scalar("SELECT COUNT(*) FROM local_state WHERE key LIKE 'cred_request:%'"), "0");
  // The room now holds the version it set: a refresh does not erase its hash.
  EXPECT_EQ(refresh(), 0);
  EXPECT_EQ(login("t100", "new-pass-33").status, 200);

  // The password change ended the first token. This one serves all later requests, since a
  // login-name change leaves tokens alone.
  const std::string token2 = changed.body["access_token"];
  const auto named = test::call(room_->port(), "POST", "/api/auth/login-name",
                                json{{"current_password", "new-pass-33"}, {"new_login_name", "ahmed.k"}}, token2);
  ASSERT_EQ(named.status, 200) << named.raw;
  EXPECT_EQ(central_->scalar("SELECT login_name FROM users WHERE username = 't100'"), "ahmed.k");
  EXPECT_EQ(room_scalar("SELECT login_name FROM users WHERE username = 't100'"), "ahmed.k");

  // The central server refuses (a reserved shape is caught on the room; a
  // name taken at the college only there): nothing changes on the room.
  central_->sql("UPDATE users SET login_name = 'taken.name' WHERE username = 'reg'");
  const auto taken = test::call(room_->port(), "POST", "/api/auth/login-name",
                                json{{"current_password", "new-pass-33"}, {"new_login_name", "taken.name"}}, token2);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.detail(), "هذا الاسم مستعمل في الكليّة — اختر غيره.");
  // The room must apply a name only after the central server has agreed, so a refusal leaves the
  // earlier one in place.
  EXPECT_EQ(room_scalar("SELECT login_name FROM users WHERE username = 't100'"), "ahmed.k");

  // Without the central server nothing changes, and the answer says so.
  central_.reset();
  const auto offline = test::call(room_->port(), "POST", "/api/auth/change-password",
                                  json{{"current_password", "new-pass-33"}, {"new_password", "other-pass-4"}}, token2);
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.detail(), services::MSG_CENTRAL_UNREACHABLE);
  // Signs in from the cached hash, which shows that the failed change didn't touch it.
  EXPECT_EQ(login("t100", "new-pass-33").status, 200);
}

TEST_F(RoomAndCentral, APasswordChangeWhoseAnswerWasLostIsRecognisedOnRetry) {
  ASSERT_EQ(login("t100", PASSWORD).status, 200);
  auto uow = room_->app().db().unit();
  // Read once and used for both attempts, so the retry starts from the same account data as the
  // first try.
  const auto account = services::find_user_by_username(uow, "t100");
  ASSERT_TRUE(account);

  // The room's path to the central server, losing the first answer after the
  // central server acted on the request.
  int calls = 0;
  // The last argument replaces the way requests are sent, so the loss can be staged without
  // touching the network.
  services::SyncClient lossy(room_->app().settings(), room_->app().db(), room_->app().bell(),
                             [&](const core::PairingValues& p, const std::string& id,
                                 const services::CentralRequest& rq) {
                               // The real call comes first and the exception after it. Thrown
                               // earlier, it would play a request that never arrived, and the
                               // retry would have nothing to recognise.
                               auto reply = services::signed_call(p, id, rq);
                               if (++calls == 1) throw services::CentralUnreachable("answer lost");
                               return reply;
                             });
  // Both attempts send the same passwords and no login name; the lambda keeps them identical.
  auto change = [&] {
    return services::arbitrate_and_apply(room_->app().db(), room_->app().settings(), lossy, *account, PASSWORD,
                                         std::string("new-pass-33"), std::nullopt);
  };
  // The caller sees a CredentialError, not the CentralUnreachable thrown below it. Yet the version
  // is already 3 on the central server.
  EXPECT_THROW(change(), services::CredentialError);
  EXPECT_EQ(central_->scalar("SELECT token_version FROM users WHERE username = 't100'"), "3");

  // The owner tries again with the password the room still holds.
  const auto state = change();
  EXPECT_EQ(state.pw_epoch, 3);  // answered again, no second version
  EXPECT_EQ(central_->scalar("SELECT token_version FROM users WHERE username = 't100'"), "3");
  // One event for two requests: the repeat was answered without being applied again.
  EXPECT_EQ(central_->scalar("SELECT COUNT(*) FROM synced_events"), "1");
}

TEST(RoomWorker, RefreshesTheCachedAccountsInItsCycle) {
  // Declared before the room, so the room and its worker are gone before the server they call.
  // This also keeps the reference captured below valid.
  test::CentralServer central(/*approve_room=*/false);
  central.sql("INSERT INTO users (username, password_hash, display_name, role, created_at, updated_at) VALUES "
              "('t100', '" + core::hash_password(PASSWORD) +
              "', 'د. أحمد', 'instructor', '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000')");
  test::AppServerOptions o;
  o.mode = core::AppMode::room;
  o.configure = [&](core::Settings& s) {
    core::PairingValues p;
    p.central_url = central.url();
    p.sync_secret = test::SYNC_KEY;
    p.sync_interval_seconds = 600;  // the refresh then runs in every cycle
    s.set_pairing(p);
  };
  test::AppServer room(o);
  central.decide(room.app().settings().instance_id(), "approved");
  // Signed in before the worker's first cycle, five seconds after start-up.
  ASSERT_EQ(test::call(room.port(), "POST", "/api/auth/login", json{{"username", "t100"}, {"password", PASSWORD}})
                .status,
            200);
  central.sql("UPDATE users SET is_active = 0 WHERE username = 't100'");

  const auto db = room.data_dir() / "kiv_room.db";
  // Polls for up to 200 × 100 ms, about 20 s, and stops as soon as the worker has copied the
  // change, which leaves ample room for a first cycle at five seconds.
  for (int i = 0; i < 200 && test::raw_scalar(db, "SELECT is_active FROM users WHERE username = 't100'") != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Asked again because the loop also ends when its tries run out.
  EXPECT_EQ(test::raw_scalar(db, "SELECT is_active FROM users WHERE username = 't100'"), "0");
}

TEST(RoomAnswers, AnUnsignedCentralAnswerIsNotBelieved) {
  // Something at the central address that answers "yes" to every sign-in check.
  http::Router router;
  // The reply has a plausible shape and grants the admin role, but carries no signature, and that
  // is what the room must refuse it for.
  router.post("/api/sync/registry/verify", [](http::Request&) {
    return http::json(200, json::parse(R"({"ok": true, "user": {"username": "t100", "role": "admin",
        "display_name": "x", "is_active": true, "pw_epoch": 0}})"));
  });
  http::Server forger(router, {});
  // Port 0 lets the system pick a free one, so the address can be put together only after the
  // start.
  forger.start("127.0.0.1", 0);
  auto room = room_for("http://127.0.0.1:" + std::to_string(forger.port()));

  const auto r = test::call(room->port(), "POST", "/api/auth/login", json{{"username", "t100"}, {"password", "x"}});
  EXPECT_EQ(r.status, 401);
  // Without this, an account could have been cached from the reply even though the sign-in failed.
  EXPECT_EQ(test::raw_scalar(room->data_dir() / "kiv_room.db", "SELECT COUNT(*) FROM users"), "0");
  // The room goes first, so that it doesn't call a server that is shutting down.
  room.reset();
  forger.stop();
}

}  // namespace
}  // namespace kiv
