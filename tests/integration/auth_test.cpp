// The sign-in router over real HTTP: first setup (and its race), sign-in by
// code and login name, the failure ladder on a hand-moved clock, password and
// login-name changes, and the first administrator from the environment.
#include <gtest/gtest.h>

#include <argon2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/passwords.h"
#include "core/settings.h"
#include "integration/auth_support.h"
#include "support/log_capture.h"
#include "support/outside_address.h"
#include "support/temp_dir.h"

namespace kiv::test {
namespace {

using nlohmann::json;

// Replies are compared with these texts whole, so rewording a message on the server fails the
// tests that use it. One text answers a wrong password, an unknown account and an inactive one
// alike, so a reply doesn't reveal which it was.
constexpr const char* kBadCredentials = "اسم المستخدم أو كلمة المرور غير صحيحة";
constexpr const char* kPasswordChanged = "تغيّرت كلمة مرور هذا الحساب — سجّل الدخول من جديد";
constexpr const char* kAlreadySetUp = "هذا الجهاز مُعدٌّ سلفاً — سجّل الدخول بحسابك.";

// Callers pass the full wait even when part of it has gone by: half a second into a 2 s wait, the
// expected text still says 2.
std::string wait_message(int seconds) {
  return "محاولات كثيرة — أعد المحاولة بعد " + std::to_string(seconds) + " ثانية";
}

// Reads the server's database directly, for rows that no reply shows. The query has to yield a
// single integer.
int64_t count(AuthApp& a, const std::string& sql) {
  auto uow = a.app().db().unit(core::Access::read_only);
  return uow.scalar<int64_t>(sql);
}

// The server isn't started by the fixture, because several tests must first set the environment, a
// log capture or options. Members are destroyed in reverse order, so the server goes before the
// clock and the folder it was given; keep it declared last.
class AuthTest : public ::testing::Test {
 protected:
  TempDir data;
  ManualClock clock;
  std::unique_ptr<AuthApp> server;

  // The new AuthApp is built before the assignment drops the old one. A test that starts twice on
  // the same folder must therefore reset the server in between, or two of them would briefly share
  // the data.
  void start(AuthAppOptions o = {}) { server = std::make_unique<AuthApp>(data.path(), clock, std::move(o)); }
  std::uint16_t port() const { return server->port(); }
};

// ---- first setup -------------------------------------------------------------

TEST_F(AuthTest, SetupCreatesTheSignedInAdministratorOnce) {
  start();
  EXPECT_EQ(call(port(), "GET", "/api/auth/needs-setup").body, json({{"needs_setup", true}}));

  // No display name is sent, so the reply has to fill one in.
  auto r = call(port(), "POST", "/api/auth/setup", json{{"username", "boss"}, {"password", "long-enough"}});
  ASSERT_EQ(r.status, 201) << r.body.dump();
  EXPECT_EQ(r.body["token_type"], "bearer");
  EXPECT_EQ(r.body["user"]["username"], "boss");
  EXPECT_EQ(r.body["user"]["display_name"], "boss");  // left empty: the user name
  EXPECT_EQ(r.body["user"]["role"], "admin");
  EXPECT_EQ(r.body["user"]["must_change_password"], false);
  EXPECT_FALSE(r.body["user"].contains("password_hash"));

  // Signed in at once.
  auto me = call(port(), "GET", "/api/auth/me", std::nullopt, r.body["access_token"]);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["username"], "boss");
  // No call to the login route was made: the setup itself has to record the sign-in time.
  EXPECT_TRUE(server->user("boss").last_login_at.has_value());
  // Nobody was signed in before, so the entry names the new account as its own actor.
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM audit_log WHERE action = 'first_run_setup' AND actor = 'boss' "
                           "AND actor_role = 'admin' AND detail = 'أنشئ حساب المدير الأول'"),
            1);

  EXPECT_EQ(call(port(), "GET", "/api/auth/needs-setup").body, json({{"needs_setup", false}}));
  // A different user name is used on purpose: the 409 then comes from an account being present,
  // not from a clash of names.
  auto again = call(port(), "POST", "/api/auth/setup", json{{"username", "other"}, {"password", "long-enough"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.detail(), kAlreadySetUp);
}

TEST_F(AuthTest, SetupBodyLimitsAnswer422WithTheFields) {
  start();
  // The failed list holds the field names in the order the server reports them, which is compared
  // too.
  struct Case {
    const char* name;
    json body;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"short user name", {{"username", "ab"}, {"password", "long-enough"}}, {"username"}},
      {"blank inside the name", {{"username", "a b c"}, {"password", "long-enough"}}, {"username"}},
      {"Arabic name", {{"username", "مدير"}, {"password", "long-enough"}}, {"username"}},
      {"short password", {{"username", "boss"}, {"password", "seven77"}}, {"password"}},
      {"both and too long a display name",
       {{"username", std::string(81, 'a')}, {"password", std::string(201, 'p')}, {"display_name", std::string(201, 'd')}},
       {"username", "password", "display_name"}},
      {"missing password", {{"username", "boss"}}, {"password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(port(), "POST", "/api/auth/setup", c.body);
    ASSERT_EQ(r.status, 422) << r.body.dump();
    std::vector<std::string> failed;
    // The second element of loc is the field's name. nlohmann sorts object keys, so the body goes
    // out as display_name, password, username, while the errors are expected as username,
    // password, display_name: the order isn't taken from the body.
    for (const auto& d : r.body["detail"]) failed.push_back(d["loc"][1]);
    EXPECT_EQ(failed, c.failed);
  }
  // Counted once after all cases, so a single refused body that still stored a user would show
  // here.
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM users"), 0);
}

// Each racer asks for its own name, admin0 to admin5. A unique user name therefore can't pick the
// winner; the setup itself has to let just one request through.
TEST_F(AuthTest, SimultaneousSetupsGiveOne201AndThe409s) {
  start();
  constexpr int kRacers = 6;
  std::vector<int> statuses(kRacers);
  {
    // The jthreads join when this inner scope ends, so every status is written before the counts
    // below read them. Each thread writes its own element, which is why the vector needs no lock,
    // and its size is fixed beforehand so nothing moves.
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i)
      racers.emplace_back([&, i] {
        statuses[i] = call(port(), "POST", "/api/auth/setup",
                           json{{"username", "admin" + std::to_string(i)}, {"password", "long-enough"}})
                          .status;
      });
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kRacers - 1);
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM users"), 1);
  // The five losers must leave no audit entry either.
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM audit_log WHERE action = 'first_run_setup'"), 1);
}

TEST_F(AuthTest, SetupAndNeedsSetupRefuseAnotherMachine) {
  auto address = outside_address();
  if (!address) GTEST_SKIP() << "no address other than loopback on this machine";
  // Listening on all interfaces is what makes the outside address reachable. A connection from
  // this machine to its own outside address also has that address as its source, so the server
  // sees a peer that isn't loopback, with no second machine needed.
  start({.host = "0.0.0.0"});
  // Even with a forwarded header naming the machine itself: only the socket counts.
  HttpClient remote(port(), *address);
  auto needs = remote.request("GET", "/api/auth/needs-setup", {{"X-Forwarded-For", "127.0.0.1"}});
  // False although there are no users yet: a remote browser isn't offered a setup that it would be
  // refused.
  EXPECT_EQ(json::parse(needs.text()), json({{"needs_setup", false}}));

  HttpClient remote2(port(), *address);
  auto r = remote2.request("POST", "/api/auth/setup",
                           {{"Content-Type", "application/json"}, {"X-Forwarded-For", "127.0.0.1"}},
                           json{{"username", "boss"}, {"password", "long-enough"}}.dump());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.text())["detail"], "إعدادُ الجهاز يجري من الجهاز نفسِه — افتح البرنامج عليه.");
  // Checked before the local request below, so that its true answer is known to come from an empty
  // table.
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM users"), 0);
  // The same machine still may.
  EXPECT_EQ(call(port(), "GET", "/api/auth/needs-setup").body, json({{"needs_setup", true}}));
}

// ---- sign-in -----------------------------------------------------------------

TEST_F(AuthTest, SignInByCodeExactlyAndByLoginNameInAnyCase) {
  start();
  server->add_user({.username = "t100"});
  server->add_user({.username = "Nour"});
  // Written straight to the row, so this test doesn't depend on the route that changes login
  // names.
  server->sql("UPDATE users SET login_name = 'Layla' WHERE username = 't100'");
  server->add_user({.username = "off"});
  server->sql("UPDATE users SET is_active = 0 WHERE username = 'off'");

  struct Case {
    const char* name;
    std::string username, password;
    // Holds the account's code, not the name typed: "lAYLA" is expected to answer with "t100".
    std::optional<std::string> signs_in_as;  // nullopt: 401
  };
  // Codes must match exactly, login names in any case. "nour" fails because it differs from the
  // code "Nour" and that account has no login name. The three failures for Nour share one throttle
  // key but stay below five, so they get 401 and not 429; add further failing cases for it with
  // care.
  const Case cases[] = {
      {"code", "t100", kPassword, "t100"},
      {"login name as chosen", "Layla", kPassword, "t100"},
      {"login name in other case", "lAYLA", kPassword, "t100"},
      {"code in other case is not a code", "nour", kPassword, std::nullopt},
      {"code with a blank is not the code", "Nour ", kPassword, std::nullopt},
      {"wrong password", "Nour", "wrong-one", std::nullopt},
      {"unknown account", "ghost", kPassword, std::nullopt},
      {"inactive account", "off", kPassword, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = login(port(), c.username, c.password);
    if (c.signs_in_as) {
      ASSERT_EQ(r.status, 200) << r.body.dump();
      EXPECT_EQ(r.body["user"]["username"], *c.signs_in_as);
      EXPECT_EQ(r.body["token_type"], "bearer");
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.detail(), kBadCredentials);
    }
  }
  // Three cases sign in as t100, two of them by login name, and all are logged under the code.
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM audit_log WHERE action = 'login' AND actor = 't100' "
                           "AND actor_role = 'instructor' AND detail = ''"),
            3);
  EXPECT_TRUE(server->user("t100").last_login_at.has_value());
  // Nour has only had failed attempts, which must not set the sign-in time.
  EXPECT_FALSE(server->user("Nour").last_login_at.has_value());
}

TEST_F(AuthTest, SignInReplacesAHashMadeWithOtherParameters) {
  start();
  server->add_user({.username = "old"});
  // What an earlier release with lighter parameters would have stored.
  const std::string salt = "0123456789abcdef";
  char weak[256];
  // One pass, 4096 KiB of memory, one lane and a 32-byte hash. The encoded form carries these
  // parameters and the salt with it, which is how verification can still work on it and how the
  // server can tell that it differs from its current settings.
  ASSERT_EQ(argon2id_hash_encoded(1, 4096, 1, kPassword, std::strlen(kPassword), salt.data(), salt.size(), 32, weak,
                                  sizeof weak),
            ARGON2_OK);
  server->sql("UPDATE users SET password_hash = ? WHERE username = 'old'", std::string(weak));

  // Sign-in is the moment to replace the hash, since only then is the plain password at hand.
  ASSERT_EQ(login(port(), "old").status, 200);
  const std::string stored = server->user("old").password_hash;
  // Compares the contents, as one side is a std::string.
  EXPECT_NE(stored, weak);
  EXPECT_FALSE(core::needs_rehash(stored));
  EXPECT_TRUE(core::verify_password(kPassword, stored));
  // The second sign-in goes through the replaced hash, so a rehash that locked the owner out would
  // fail here.
  EXPECT_EQ(login(port(), "old").status, 200);
}

// The server reads time from the fixture's clock, so minutes of waiting pass without sleeping and
// each attempt falls at an exact moment. Attempts made without moving the clock happen at the same
// instant.
TEST_F(AuthTest, FailureLadderOnTheClock) {
  start();
  server->add_user({.username = "admin", .role = "admin"});
  auto wrong = [&] { return login(port(), "admin", "wrong-one"); };

  // Five failures are answered normally.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wrong().status, 401);
  }
  // The sixth attempt within 2 s of the fifth failure waits, even with the
  // right password; nothing is counted while refused.
  clock.advance(0.5);
  auto r = login(port(), "admin");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.detail(), wait_message(2));

  // The ladder: after the n-th failure the next attempt waits 2^(n-4) s, at most 60.
  const int waits[] = {4, 8, 16, 32, 60, 60};
  // With the 0.5 s above this makes exactly 2 s, so an attempt at the very end of the wait must
  // already be allowed.
  clock.advance(1.5);
  for (int wait : waits) {
    SCOPED_TRACE(wait);
    EXPECT_EQ(wrong().status, 401);  // allowed again, and fails
    clock.advance(0.25);
    // This refused attempt must not count as a failure. If it did, the next round would find the
    // wait two steps further up the ladder instead of one.
    auto refused = wrong();
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.detail(), wait_message(wait));
    // Completes the wait to the exact second. Quarters are exact in binary floating point, so no
    // rounding error builds up over the rounds.
    clock.advance(wait - 0.25);
  }

  // The right password when allowed: signed in, and the count is forgotten.
  ASSERT_EQ(login(port(), "admin").status, 200);
  // Five normal answers in a row show that the count really began at zero: with the eleven
  // failures kept, the second one here would already be refused.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wrong().status, 401);
  EXPECT_EQ(wrong().status, 429);

  // 15 minutes without failures start the count over.
  clock.advance(901);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wrong().status, 401);
  EXPECT_EQ(wrong().status, 429);
}

TEST_F(AuthTest, ThrottleKeyIsNormalisedAsAWhole) {
  start();
  // One account, four spellings, five failures: unless they add up under one key, the ladder
  // wouldn't start and the last attempt would sign in.
  server->add_user({.username = "admin", .role = "admin"});
  // "ADMIN" and "admin " are other names (no account matches them exactly), but
  // the same throttle key as "admin".
  for (const char* name : {"ADMIN", "ADMIN", "admin ", "Admin", "admin"}) EXPECT_EQ(login(port(), name, "x").status, 401);
  clock.advance(0.1);
  // The password is right this time, so only the throttle can refuse it.
  auto r = login(port(), "admin");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.detail(), wait_message(2));
  // Another account's key is untouched.
  server->add_user({.username = "nour"});
  EXPECT_EQ(login(port(), "nour").status, 200);
}

// No account is created, so a body that passed the limits would get 401 for an unknown name. The
// 422 shows that it was turned away before credentials were looked at.
TEST_F(AuthTest, LoginBodyLimits) {
  start();
  struct Case {
    const char* name;
    json body;
  };
  const Case cases[] = {
      {"empty name", {{"username", ""}, {"password", "x"}}},
      {"name of 81", {{"username", std::string(81, 'a')}, {"password", "x"}}},
      {"empty password", {{"username", "a"}, {"password", ""}}},
      {"password of 201", {{"username", "a"}, {"password", std::string(201, 'x')}}},
      {"number for a name", {{"username", 12}, {"password", "x"}}},
      {"not an object", json::array({"a", "b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(port(), "POST", "/api/auth/login", c.body).status, 422);
  }
  // Sent as raw text because call() takes a JSON value and so can't carry a malformed body. A
  // syntax error gets the same status as a body that breaks a limit.
  auto bad_json = http_request(port(), "POST", "/api/auth/login", {{"Content-Type", "application/json"}}, "{nope");
  EXPECT_EQ(bad_json.status, 422);
}

// ---- password change ---------------------------------------------------------

TEST_F(AuthTest, PasswordChangeEndsEveryOlderToken) {
  start();
  server->add_user({.username = "nour"});
  // Two sign-ins stand for two devices. Neither moves the account's token_version, so a single
  // step of that number ends both tokens at once.
  const std::string first = token_for(port(), "nour");
  const std::string second = token_for(port(), "nour");

  struct Case {
    const char* name;
    json body;
    int status;
    // Left empty for the 422 cases, whose detail is a list of fields and not a sentence; only the
    // status is compared there.
    std::string detail;
  };
  const Case refusals[] = {
      {"wrong current password", {{"current_password", "nope"}, {"new_password", "brand-new-pass"}}, 400,
       "كلمة المرور الحالية غير صحيحة"},
      {"same password", {{"current_password", kPassword}, {"new_password", kPassword}}, 400, "اختر كلمة مرور مختلفة"},
      {"new password too short", {{"current_password", kPassword}, {"new_password", "short"}}, 422, ""},
      {"empty current password", {{"current_password", ""}, {"new_password", "brand-new-pass"}}, 422, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = call(port(), "POST", "/api/auth/change-password", c.body, first);
    EXPECT_EQ(r.status, c.status);
    if (!c.detail.empty()) { EXPECT_EQ(r.detail(), c.detail); }
  }
  // None of the four refusals may end a token, so the version has to be where it started.
  EXPECT_EQ(server->user("nour").token_version, 0);

  auto r = call(port(), "POST", "/api/auth/change-password",
                json{{"current_password", kPassword}, {"new_password", "brand-new-pass"}}, first);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The reply carries the new token and nothing else, such as a user object.
  ASSERT_EQ(r.body.size(), 1u);
  const std::string fresh = r.body["access_token"];

  // The token that made the change ends as well. Its owner stays signed in only by switching to
  // the fresh one.
  for (const auto& old : {first, second}) {
    auto me = call(port(), "GET", "/api/auth/me", std::nullopt, old);
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.detail(), kPasswordChanged);
  }
  EXPECT_EQ(call(port(), "GET", "/api/auth/me", std::nullopt, fresh).status, 200);
  EXPECT_EQ(login(port(), "nour").status, 401);
  EXPECT_EQ(login(port(), "nour", "brand-new-pass").status, 200);

  const auto u = server->user("nour");
  EXPECT_EQ(u.token_version, 1);
  EXPECT_TRUE(u.password_local);
  // Empty here, whereas the same change on a room leaves a notice, as the tests further down
  // expect.
  EXPECT_EQ(u.cred_notice, "");
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM audit_log WHERE action = 'change_password' AND actor = 'nour'"), 1);
}

// ---- temporary password from the environment ---------------------------------

class EnvPassword {
 public:
  // A null value clears the variable, to give a known state whatever the surrounding environment
  // holds. The variable belongs to the whole process, so an object of this class should live just
  // around the start-up that reads it.
  explicit EnvPassword(const char* value) {
    if (value) setenv("KIV_ADMIN_PASSWORD", value, 1);
    else unsetenv("KIV_ADMIN_PASSWORD");
  }
  // Removes the variable and doesn't bring back an earlier value; nested objects would therefore
  // not restore the outer one.
  ~EnvPassword() { unsetenv("KIV_ADMIN_PASSWORD"); }
};

TEST_F(AuthTest, FirstAdministratorFromTheEnvironmentMustChangeItsPassword) {
  // Created before start(), because the line it looks for is logged during start-up.
  LogCapture log;
  {
    // Gone as soon as the server is up: the password is needed at start-up only, and the requests
    // below must work without it.
    EnvPassword env("  from-the-env  ");
    start();
  }
  EXPECT_TRUE(log.contains("kiv.bootstrap :: أُنشئ حساب المدير من KIV_ADMIN_PASSWORD."));
  const auto admin = server->user("admin");
  EXPECT_EQ(admin.display_name, "مدير النظام");
  EXPECT_EQ(admin.role, "admin");
  EXPECT_TRUE(admin.must_change_password);
  EXPECT_EQ(call(port(), "GET", "/api/auth/needs-setup").body, json({{"needs_setup", false}}));

  // Trimmed; signs in normally, and the sign-in router stays open to it.
  EXPECT_EQ(login(port(), "admin", "  from-the-env  ").status, 401);
  auto r = login(port(), "admin", "from-the-env");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["user"]["must_change_password"], true);
  const std::string token = r.body["access_token"];
  EXPECT_EQ(call(port(), "GET", "/api/auth/me", std::nullopt, token).status, 200);
  // The duty to change the password must not block these routes, or the account could never get
  // out of that state.
  EXPECT_EQ(call(port(), "POST", "/api/auth/notice/dismiss", json::object(), token).body, json({{"ok", true}}));

  auto changed = call(port(), "POST", "/api/auth/change-password",
                      json{{"current_password", "from-the-env"}, {"new_password", "chosen-by-me"}}, token);
  ASSERT_EQ(changed.status, 200);
  // Changing the password clears the flag; nothing else has to be called.
  EXPECT_FALSE(server->user("admin").must_change_password);
}

TEST_F(AuthTest, EnvironmentNeverAddsASecondAccount) {
  {
    EnvPassword env("first-pass");
    start();
  }
  // Closes the first server before another opens the same folder, since start() alone would build
  // the new one first.
  server.reset();
  {
    EnvPassword env("second-pass");
    start();  // same data folder, users present
  }
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM users"), 1);
  // The count alone wouldn't show a replaced password, so both are tried: the one from the first
  // start is still in force.
  EXPECT_EQ(login(port(), "admin", "second-pass").status, 401);
  EXPECT_EQ(login(port(), "admin", "first-pass").status, 200);
}

TEST_F(AuthTest, NoEnvironmentPasswordOffersTheSetup) {
  LogCapture log;
  {
    // Blanks only: trimmed, nothing is left, and that counts as no password being given.
    EnvPassword env("   ");
    start();
  }
  EXPECT_TRUE(log.contains("kiv.bootstrap :: لا مستخدمين — ستُعرض شاشة الإعداد عند أول فتح."));
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(call(port(), "GET", "/api/auth/needs-setup").body, json({{"needs_setup", true}}));
}

// ---- login names -------------------------------------------------------------

TEST_F(AuthTest, LoginNameRules) {
  start();
  server->add_user({.username = "t500"});
  server->add_user({.username = "Rami"});
  server->sql("UPDATE users SET login_name = 'Sunny' WHERE username = 'Rami'");
  const std::string token = token_for(port(), "t500");

  struct Case {
    const char* name;
    std::string wanted;
    int status;
    std::string detail;      // checked when not empty
    std::string login_name;  // after a 200
  };
  // The cases run in order on one account and the two accepted names come last, so the account
  // ends as "Layla.K", which the checks after the loop rely on. "t12a" is free because the
  // reserved shape is t followed by digits alone.
  const Case cases[] = {
      {"reserved t + digits", "t123", 409, "هذا الشكل محجوز لرموز المركز — اختر اسماً آخر.", ""},
      {"reserved T + digits", "T9999", 409, "هذا الشكل محجوز لرموز المركز — اختر اسماً آخر.", ""},
      {"another account's code, other case", "rAMI", 409, "هذا الاسم مستعمل — اختر غيره.", ""},
      {"another account's login name, other case", "SUNNY", 409, "هذا الاسم مستعمل — اختر غيره.", ""},
      {"too short", "ab", 422, "", ""},
      {"blank inside", "my name", 422, "", ""},
      {"Arabic letters", "ليلى", 422, "", ""},
      {"a letter after the digits", "t12a", 200, "", "t12a"},
      {"another free name", "Layla.K", 200, "", "Layla.K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(port(), "POST", "/api/auth/login-name",
                  json{{"new_login_name", c.wanted}, {"current_password", kPassword}}, token);
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    if (!c.detail.empty()) { EXPECT_EQ(r.detail(), c.detail); }
    if (c.status == 200) {
      EXPECT_EQ(r.body, json({{"login_name", c.login_name}, {"username", "t500"}}));
      EXPECT_EQ(server->user("t500").login_name, c.login_name);
    }
  }
  // The left side is the account's code and not the name it had before, which was "t12a".
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM audit_log WHERE action = 'login_name_change' AND actor = 't500' "
                           "AND detail = 't500 → Layla.K'"),
            1);

  // The chosen name signs in, in any case; the code still does.
  EXPECT_EQ(login(port(), "layla.k").body["user"]["username"], "t500");
  EXPECT_EQ(login(port(), "t500").status, 200);

  auto wrong = call(port(), "POST", "/api/auth/login-name",
                    json{{"new_login_name", "Another"}, {"current_password", "nope"}}, token);
  // 400 and not 401: the token is still good, and only the password given as proof was wrong.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.detail(), "كلمة المرور الحالية غير صحيحة");

  // One's own code, in any case, clears the chosen name.
  auto cleared = call(port(), "POST", "/api/auth/login-name",
                      json{{"new_login_name", "T500"}, {"current_password", kPassword}}, token);
  // "T500" has the reserved shape and also matches an existing code, yet it's accepted. The test
  // for one's own code must come before both refusals.
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, json({{"login_name", ""}, {"username", "t500"}}));
  EXPECT_EQ(server->user("t500").login_name, "");
  // With the name cleared nothing matches it any more, so it's answered like an unknown account.
  EXPECT_EQ(login(port(), "Layla.K").status, 401);
  EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM audit_log WHERE action = 'login_name_clear' AND detail = 't500'"), 1);
}

// ---- rooms without an acceptable central path --------------------------------
// (a host name is never private, whatever it resolves to: no call is made)

TEST_F(AuthTest, RoomCredentialChangesByCentralPath) {
  // An empty notice means that cred_notice isn't compared for that case, not that it must be
  // empty.
  struct Case {
    const char* name;
    std::string central_url;
    bool origin_central;
    bool temporary;
    int password_status;    // change-password
    int login_name_status;  // login-name (set a new one)
    std::string notice;     // cred_notice after the password change
  };
  const std::string pw_notice(services::NOTICE_PASSWORD_LOCAL);
  // With no central address, or for a local account, changes are made on the room. A central
  // account behind a refused address gets 503 for both, except that a temporary password may still
  // be changed locally, so its owner isn't stuck with it; the login name stays refused even then.
  const Case cases[] = {
      {"no central address, central account", "", true, false, 200, 200, pw_notice},
      {"no central address, local account", "", false, false, 200, 200, pw_notice},
      {"plain http central outside, central account", "http://central.example.org:8600", true, false, 503, 503, ""},
      {"same, with a temporary password", "http://central.example.org:8600", true, true, 200, 503, ""},
      {"plain http central outside, local account", "http://central.example.org:8600", false, false, 200, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and server, so an account changed in one can't affect the
    // next. The fixture's own server isn't started here.
    TempDir dir;
    AuthApp room(dir.path(), clock, {.mode = core::AppMode::room, .configure = [&](core::Settings& s) {
                                       core::PairingValues p;
                                       p.central_url = c.central_url;
                                       s.set_pairing(p);
                                     }});
    room.add_user({.username = "t700", .must_change_password = c.temporary});
    room.sql("UPDATE users SET origin_central = ? WHERE username = 't700'", c.origin_central);
    const std::string token = token_for(room.port(), "t700");

    // The login name goes first because a successful password change ends this token. A login-name
    // change doesn't, so the token still serves the second request.
    auto name = call(room.port(), "POST", "/api/auth/login-name",
                     json{{"new_login_name", "roomy"}, {"current_password", kPassword}}, token);
    EXPECT_EQ(name.status, c.login_name_status) << name.body.dump();
    if (c.login_name_status == 503) {
      EXPECT_EQ(name.detail(), services::CENTRAL_ADDRESS_REFUSED);
      EXPECT_EQ(room.user("t700").login_name, "");
    }
    // Looked at before the password change, which sets cred_notice anew.
    if (c.login_name_status == 200 && c.central_url.empty()) {
      EXPECT_EQ(room.user("t700").cred_notice, services::NOTICE_LOGIN_NAME_LOCAL);
    }

    auto pw = call(room.port(), "POST", "/api/auth/change-password",
                   json{{"current_password", kPassword}, {"new_password", "room-only-pass"}}, token);
    EXPECT_EQ(pw.status, c.password_status) << pw.body.dump();
    const auto after = room.user("t700");
    if (c.password_status == 503) {
      EXPECT_EQ(pw.detail(), services::CENTRAL_ADDRESS_REFUSED);
      // The version is untouched and the old password still signs in, so the refusal came before
      // anything was written.
      EXPECT_EQ(after.token_version, 0);  // nothing changed
      EXPECT_EQ(login(room.port(), "t700").status, 200);
    } else {
      EXPECT_TRUE(after.password_local);
      EXPECT_FALSE(after.must_change_password);
      if (!c.notice.empty()) { EXPECT_EQ(after.cred_notice, c.notice); }
      EXPECT_EQ(login(room.port(), "t700", "room-only-pass").status, 200);
    }
  }
}

TEST_F(AuthTest, NoticeIsShownThenDismissed) {
  start({.mode = core::AppMode::room});
  server->add_user({.username = "t800"});
  const std::string token = token_for(port(), "t800");
  auto r = call(port(), "POST", "/api/auth/change-password",
                json{{"current_password", kPassword}, {"new_password", "another-pass"}}, token);
  ASSERT_EQ(r.status, 200);
  const std::string fresh = r.body["access_token"];
  // Read with the fresh token, as the change has just ended the first one.
  EXPECT_EQ(call(port(), "GET", "/api/auth/me", std::nullopt, fresh).body["cred_notice"],
            services::NOTICE_PASSWORD_LOCAL);
  // Sent without a body here and with an empty object in an earlier test: the route accepts both.
  EXPECT_EQ(call(port(), "POST", "/api/auth/notice/dismiss", std::nullopt, fresh).status, 200);
  auto me = call(port(), "GET", "/api/auth/me", std::nullopt, fresh);
  EXPECT_EQ(me.body["cred_notice"], "");
  // The exact set of keys is pinned, so a field added to the account's JSON by accident, such as
  // the hash, fails here just as a dropped one does.
  const json keys = json::array({"id", "username", "login_name", "display_name", "role", "department",
                                 "must_change_password", "origin_central", "cred_notice"});
  json got = json::array();
  for (auto it = me.body.begin(); it != me.body.end(); ++it) got.push_back(it.key());
  // Both lists are sorted so that only membership counts, not the order.
  std::sort(got.begin(), got.end());
  json want = keys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kiv::test
