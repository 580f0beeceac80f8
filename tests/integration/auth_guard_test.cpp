// The request guards over real HTTP. The routers they will guard are not all
// built yet, so a second server runs stand-in routes with the real guards over
// the same App (its database, settings and throttles), beside the sign-in router.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "core/clock.h"
#include "core/tokens.h"
#include "http/router.h"
#include "http/server.h"
#include "integration/auth_support.h"
#include "support/temp_dir.h"

namespace kiv::test {
namespace {

using nlohmann::json;

// Checks which requests the guards let through and which refusal text the others get; the
// constants here are those texts. A test starts an App with a second server over it, creates
// accounts directly in the database, and gets a token by signing in or by minting one. The request
// then passes the guards of its route, and a handler echoes the username they resolved, so a 200
// also shows whose request it was. Where two guards could refuse the same request, the text tells
// which one did.
constexpr const char* kSignInRequired = "يلزم تسجيل الدخول";
constexpr const char* kExpired = "جلسة منتهية — سجّل الدخول من جديد";
constexpr const char* kInactive = "الحساب غير مفعّل";
constexpr const char* kPasswordChanged = "تغيّرت كلمة مرور هذا الحساب — سجّل الدخول من جديد";
constexpr const char* kTemporary = "غيّر كلمة المرور المؤقّتة أولاً قبل استعمال البرنامج";
constexpr const char* kRole = "صلاحية غير كافية";
constexpr const char* kCentralOnly = "هذه الشاشة تعمل على جهاز المركز في شعبة التسجيل، لا على جهاز القاعة.";
constexpr const char* kRosterOwner =
    "شعبة التسجيل هي مصدر الطلبة والمواد — هذا الجهاز يستقبلها ولا يعدّلها. أيّ تعديل هنا يُمحى عند أوّل سحب "
    "للسجلّ من المركز.";

// The App on its own port, and the stand-in routes on a second server over it.
class GuardServer {
 public:
  // The server starts last, when the routes are complete. Port 0 lets the system pick a free port,
  // so callers must ask port() for the real one.
  GuardServer(const std::filesystem::path& data, ManualClock& clock, core::AppMode mode) {
    app = std::make_unique<AuthApp>(data, clock, AuthAppOptions{.mode = mode});
    api::App& a = app->app();
    router.around(api::unit_of_work_around(a));
    api::mount_auth(router, a);

    // Reads the account that a guard has already resolved and does no lookup of its own, so it
    // depends on the route declaring a guard.
    auto whoami = api::handler([](api::Ctx& c) {
      return http::json(200, json{{"user", api::current_user(c).username}});
    });
    router.get("/api/health", api::current_user_guard, whoami);
    router.get("/api/institution", api::current_user_guard, whoami);
    auto users = router.group("/api/users");
    users.get("/me/profile", api::current_user_guard, whoami);
    users.put("/me/profile", api::current_user_guard, whoami).writes();
    auto students = router.group("/api/students");
    students.get("", api::current_user_guard, whoami);
    students.post("", api::require_roster_owner, whoami).writes();
    // The group's guard applies to the routes under it and runs before the route's own, so the
    // mode is judged before the role.
    auto analytics = router.group("/api/analytics", api::require_central);
    analytics.get("/overview", api::require_staff, whoami);
    router.get("/api/only/admin", api::require_admin, whoami);
    router.get("/api/only/registrar", api::require_registrar, whoami);
    router.get("/api/only/staff", api::require_staff, whoami);
    // A handler that reaches for the account on a route declared without a guard.
    router.get("/api/forgot-guard", whoami);
    // Anything else under /api, so an escaped slash reaches a guarded route.
    router.get("/api/{area}", api::current_user_guard, whoami);
    router.get("/api/{area}/{rest:path}", api::current_user_guard, whoami);

    http::ServerOptions o;
    o.worker_threads = 4;
    server = std::make_unique<http::Server>(router, o);
    server->start("127.0.0.1", 0);
  }
  std::uint16_t port() const { return server->port(); }

  // Declared first and therefore destroyed last: the routes and the server below work on this App
  // until they are gone.
  std::unique_ptr<AuthApp> app;
  http::Router router;
  std::unique_ptr<http::Server> server;  // after the router: stops first
};

// Nothing runs until a test calls start(): guarded and app are null before that, so get, token and
// port must not be used earlier. Tests that need several modes or pairings skip start() and build
// their own GuardServer for each case.
class GuardTest : public ::testing::Test {
 protected:
  TempDir data;
  // The App's throttle clock is a function holding a pointer to this object, so it has to outlive
  // guarded and is declared before it.
  ManualClock clock;
  std::unique_ptr<GuardServer> guarded;
  // Not owned: points into guarded and is valid only as long as that is.
  AuthApp* app = nullptr;

  void start(core::AppMode mode = core::AppMode::central) {
    guarded = std::make_unique<GuardServer>(data.path(), clock, mode);
    app = guarded->app.get();
  }
  std::uint16_t port() const { return guarded->port(); }

  Reply get(const std::string& target, const std::string& token) {
    return call(port(), "GET", target, std::nullopt, token);
  }
  // Sends the value exactly as given, scheme included, which lets a test try malformed headers.
  Reply with_header(const std::string& target, const std::string& authorization) {
    return reply_of(http_request(port(), "GET", target, {{"Authorization", authorization}}));
  }
  // Mints a token without signing in, so the subject, version, issue time and key can each be
  // wrong on purpose. Without a secret the App's own key is used. The role claim is always
  // "admin", whatever role the account has.
  std::string token(const std::string& sub, int64_t tv, core::Instant at, int64_t minutes = 720,
                    const std::string& secret = {}) {
    return core::create_access_token(secret.empty() ? app->app().settings().secret_key : secret, sub, "admin", tv,
                                     minutes, at);
  }
};

TEST_F(GuardTest, TokenChecksInOrder) {
  start();
  app->add_user({.username = "nour"});
  app->add_user({.username = "gone"});
  app->sql("UPDATE users SET is_active = 0 WHERE username = 'gone'");
  // Tokens for this account must carry version 3 from here on; the table tries version 2 as the
  // outdated one.
  app->sql("UPDATE users SET token_version = 3 WHERE username = 'nour'");

  // Time stands still, so "expired" means exactly the second of exp.
  const core::Instant now = core::utcnow();
  core::set_test_clock([now] { return now; });
  // The test clock is global, so it must be reset however the test ends, or later tests would run
  // in frozen time.
  struct Restore {
    ~Restore() { core::set_test_clock(nullptr); }
  } restore;
  using std::chrono::seconds;

  struct Case {
    const char* name;
    std::optional<std::string> authorization;  // nullopt: no header
    int status;
    std::string detail;
  };
  const std::string good = token("nour", 3, now);
  // A one-minute token issued 60 seconds ago expires exactly now and is refused; issued 59 seconds
  // ago, it has one second left and passes. A malformed token and a wrong key get the same text as
  // an expired one, and an unknown account the same as an inactive one.
  const Case cases[] = {
      {"no header", std::nullopt, 401, kSignInRequired},
      {"basic scheme", "Basic bm91cjpwYXNz", 401, kSignInRequired},
      {"scheme without token", "Bearer", 401, kSignInRequired},
      {"scheme and blanks", "Bearer   ", 401, kSignInRequired},
      {"scheme in lower case", "bearer " + good, 200, ""},
      {"scheme in upper case", "BEARER " + good, 200, ""},
      {"not a token", "Bearer abc.def.ghi", 401, kExpired},
      {"another key", "Bearer " + token("nour", 3, now, 720, "some-other-key"), 401, kExpired},
      {"expired this very second", "Bearer " + token("nour", 3, now - seconds(60), 1), 401, kExpired},
      {"a second before expiry", "Bearer " + token("nour", 3, now - seconds(59), 1), 200, ""},
      {"unknown account", "Bearer " + token("nobody", 0, now), 401, kInactive},
      {"inactive account", "Bearer " + token("gone", 0, now), 401, kInactive},
      {"older token version", "Bearer " + token("nour", 2, now), 401, kPasswordChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.authorization ? with_header("/api/students", *c.authorization) : get("/api/students", "");
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 200) { EXPECT_EQ(r.body["user"], "nour"); }
    else { EXPECT_EQ(r.body["detail"], c.detail); }
  }
}

TEST_F(GuardTest, TemporaryPasswordOpensOnlyTheSignInRouterAndThreeReads) {
  start();
  // An admin, so that no 403 below can be blamed on the role; the loop also checks that the text
  // is the one about the temporary password.
  app->add_user({.username = "fresh", .role = "admin", .must_change_password = true});
  const std::string t = token_for(port(), "fresh");

  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // The exemption looks at the method as well as the path: reading the own profile is open, while
  // a PUT to the same path is refused.
  const Case cases[] = {
      {"GET", "/api/auth/me", 200},
      {"POST", "/api/auth/notice/dismiss", 200},
      {"GET", "/api/institution", 200},
      {"GET", "/api/users/me/profile", 200},
      {"GET", "/api/health", 200},
      {"PUT", "/api/users/me/profile", 403},
      {"GET", "/api/students", 403},
      {"POST", "/api/students", 403},
      {"GET", "/api/analytics/overview", 403},
      {"GET", "/api/only/admin", 403},
      {"GET", "/api/institution/", 403},  // exactly the path, nothing below it
      {"GET", "/api/auth%2Fx", 403},      // one segment "auth/x", not the sign-in router
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = call(port(), c.method, c.target, std::nullopt, t);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 403) { EXPECT_EQ(r.body["detail"], kTemporary); }
  }

  auto changed = call(port(), "POST", "/api/auth/change-password",
                      json{{"current_password", kPassword}, {"new_password", "my-own-choice"}}, t);
  ASSERT_EQ(changed.status, 200);
  // The same read was refused in the table above. It opens with the token that the password change
  // returned, without another sign-in.
  EXPECT_EQ(get("/api/students", changed.body["access_token"]).status, 200);
}

TEST_F(GuardTest, RoleGuards) {
  start();
  const char* roles[] = {"admin", "registrar", "dept_head", "instructor"};
  for (const char* role : roles) app->add_user({.username = std::string("u_") + role, .role = role});

  struct Case {
    const char* target;
    std::vector<std::string> allowed;
  };
  // The sets are nested: admin passes all three routes, registrar two, dept_head one and
  // instructor none.
  const Case cases[] = {
      {"/api/only/admin", {"admin"}},
      {"/api/only/registrar", {"admin", "registrar"}},
      {"/api/only/staff", {"admin", "registrar", "dept_head"}},
  };
  for (const char* role : roles) {
    const std::string t = token_for(port(), std::string("u_") + role);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(role) + " " + c.target);
      // The list holds std::string, so role is compared by its text; with a list of const char*
      // this would compare pointers.
      const bool allowed = std::find(c.allowed.begin(), c.allowed.end(), role) != c.allowed.end();
      auto r = get(c.target, t);
      EXPECT_EQ(r.status, allowed ? 200 : 403);
      if (!allowed) { EXPECT_EQ(r.body["detail"], kRole); }
    }
  }
  // Decisions use the account's role now, not the one in the token.
  const std::string t = token_for(port(), "u_admin");
  // Only the role changes. The token itself stays valid, so the answer is 403 for the role and not
  // 401.
  app->sql("UPDATE users SET role = 'instructor' WHERE username = 'u_admin'");
  EXPECT_EQ(get("/api/only/admin", t).status, 403);
}

TEST_F(GuardTest, CentralOnlyRoutersAnswerTheModeBeforeTheRole) {
  struct Case {
    core::AppMode mode;
    const char* role;
    int status;
    const char* detail;
  };
  // The instructor in room mode would fail both guards, so the text proves which one ran first.
  // The admin would pass the role check and is still refused, which shows that no role opens these
  // routes on a room.
  const Case cases[] = {
      {core::AppMode::central, "instructor", 403, kRole},
      {core::AppMode::central, "registrar", 200, ""},
      {core::AppMode::room, "instructor", 403, kCentralOnly},  // the router's guard runs first
      {core::AppMode::room, "admin", 403, kCentralOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::to_string(c.mode)) + " " + c.role);
    // The mode is fixed when the App is built, so each case gets its own server. A fresh folder
    // means a fresh database, where "someone" can be created again; it is declared before the
    // server so that it is removed after the server has stopped.
    TempDir dir;
    GuardServer s(dir.path(), clock, c.mode);
    s.app->add_user({.username = "someone", .role = c.role});
    auto r = call(s.port(), "GET", "/api/analytics/overview", std::nullopt, token_for(s.port(), "someone"));
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) { EXPECT_EQ(r.body["detail"], c.detail); }
  }
}

// Leaving out the relay arguments leaves those two values empty, which is how the cases describe a
// room that has no relay.
core::PairingValues paired_by(std::string central_url, std::string sync_secret, std::string relay_url = {},
                              std::string relay_token = {}) {
  core::PairingValues p;
  p.central_url = std::move(central_url);
  p.sync_secret = std::move(sync_secret);
  p.relay_url = std::move(relay_url);
  p.relay_token = std::move(relay_token);
  return p;
}

TEST_F(GuardTest, RosterOwnerOnRoomsFollowsThePairing) {
  struct Case {
    const char* name;
    core::AppMode mode;
    const char* role;
    core::PairingValues pairing;
    int status;
    const char* detail;
  };
  // A room gives up its roster once it has the key and a way to reach the centre: either the
  // central address, or the relay address together with its token. With a part missing, as in the
  // key and relay address alone, the room still edits its own roster. Central mode ignores these
  // values, and an instructor is refused by role even where the roster is open.
  const Case cases[] = {
      {"unpaired room", core::AppMode::room, "registrar", paired_by("", ""), 200, ""},
      {"key and central address", core::AppMode::room, "registrar", paired_by("http://10.0.0.5:8600", "k"), 403,
       kRosterOwner},
      {"key, relay address and token", core::AppMode::room, "admin", paired_by("", "k", "https://box.example", "tok"),
       403, kRosterOwner},
      {"key and relay address only", core::AppMode::room, "registrar", paired_by("", "k", "https://box.example"), 200,
       ""},
      {"central address without a key", core::AppMode::room, "registrar", paired_by("http://10.0.0.5:8600", ""), 200,
       ""},
      {"central mode with every value", core::AppMode::central, "registrar",
       paired_by("http://10.0.0.5:8600", "k", "https://b", "t"), 200, ""},
      {"instructor on an unpaired room", core::AppMode::room, "instructor", paired_by("", ""), 403, kRole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GuardServer s(dir.path(), clock, c.mode);
    // Set after the server has started, so the guard has to read the pairing at the time of the
    // request and not keep a copy from startup.
    s.app->app().settings().set_pairing(c.pairing);
    s.app->add_user({.username = "someone", .role = c.role});
    auto r = call(s.port(), "POST", "/api/students", json::object(), token_for(s.port(), "someone"));
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status != 200) { EXPECT_EQ(r.body["detail"], c.detail); }
  }
}

// The token is valid, yet the route answers 500: with no guard declared, there is no resolved
// account for the handler to read. A forgotten guard thus shows up as an error instead of quietly
// serving the request.
TEST_F(GuardTest, AHandlerNeverResolvesTheAccountItself) {
  start();
  app->add_user({.username = "nour"});
  auto r = get("/api/forgot-guard", token_for(port(), "nour"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["detail"], "حدث خطأ داخلي في الخادم.");
}

}  // namespace
}  // namespace kiv::test
