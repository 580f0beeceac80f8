// The guard of the central server's machine endpoints, on endpoints of its
// own (a GET with a query and a POST with a body), called the way a room calls
// them: signature over the path with its query, the clock window, replays,
// device approval, body limits and shape, and signed answers.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/machine.h"
#include "core/db.h"
#include "core/schema.h"
#include "core/signing.h"
#include "core/webcall.h"
#include "http/router.h"
#include "http/server.h"
#include "services/room_devices.h"
#include "support/http_client.h"
#include "support/lecture_db.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kiv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The same key goes into the server's pairing values and into each signed call, so both sides can
// check the other's signature.
constexpr std::string_view KEY = "college-key-0123456789";
// Names the calling room in the headers and in approve(). The two must agree, or the approval
// would apply to another device.
constexpr std::string_view ROOM = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class MachineGuardTest : public ::testing::Test {
 protected:
  // Builds settings, app, tables, routes and server in that order. The tables must exist and the
  // routes must be in place before the server starts taking requests.
  explicit MachineGuardTest(core::AppMode mode = core::AppMode::central) {
    core::Settings s;
    s.mode = mode;
    s.data_dir = dir_.path();
    auto p = s.pairing();
    p.sync_secret = std::string(KEY);
    s.set_pairing(p);
    api::AppOptions o;
    o.static_dir = dir_.path() / "no-interface";
    app_ = std::make_unique<api::App>(std::move(s), o);
    core::init_db(app_->db());

    router_.around(api::unit_of_work_around(*app_));
    auto g = router_.group("/api/sync");
    // Marked with writes() although it is a GET, because a call records the device that made it:
    // the first test finds its row as pending.
    api::machine::route(g.get("/registry/students", api::machine::handler([](api::Ctx& c, api::machine::Call& call) {
                              api::machine::guard(c, call);
                              return http::json(200, json{{"stage", c.req.query.get("stage").value_or("")}});
                            })).writes().query("stage"),
                        *app_);
    // Calls body() alone, without guard(), and the tests below still get signed answers and size
    // and shape refusals from it.
    api::machine::route(g.post("/registry/assignments", api::machine::handler([](api::Ctx& c, api::machine::Call& call) {
                               json body = api::machine::body(c, call);
                               return http::json(200, json{{"username", body.value("username", "")}});
                             })).writes(),
                        *app_);
    server_ = std::make_unique<http::Server>(router_);
    // Port 0 lets the system choose a free port, which call() then reads back from the server.
    server_->start("127.0.0.1", 0);
  }
  // Stops the server while the router and app it works with still exist.
  ~MachineGuardTest() override { server_->stop(); }

  // Signs a request as the room would and returns the answer together with whether its signature
  // was verified. The path includes the query, since the signature covers it.
  core::SignedAnswer call(std::string method, std::string path, std::string body = {}) {
    core::SignedCall c;
    c.central_url = "http://127.0.0.1:" + std::to_string(server_->port());
    c.key = std::string(KEY);
    c.instance = std::string(ROOM);
    c.method = std::move(method);
    c.path = std::move(path);
    c.body = std::move(body);
    c.timeout = 10s;
    return core::signed_webcall(c);
  }
  static std::string detail(const core::SignedAnswer& a) { return json::parse(a.body).value("detail", ""); }
  // Most tests call this before the room has made any request, so touch() registers the device
  // first and decide() then has something to approve. Both run in one transaction.
  void approve() {
    app_->db().transact([](core::UnitOfWork& u) {
      services::room_devices::touch(u, ROOM);
      services::room_devices::decide(u, ROOM, "approved", "reg");
    });
  }

  // Members are destroyed in reverse order: the server goes first, then the router and the app,
  // and the folder that holds the database last.
  test::TempDir dir_;
  std::unique_ptr<api::App> app_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(MachineGuardTest, AnApprovedRoomReadsWithASignedAnswer) {
  auto pending = call("GET", "/api/sync/registry/students?stage=");
  EXPECT_EQ(pending.status, 403);
  // A refusal is signed as well, so the room can tell a real "pending" from an answer by someone
  // else.
  EXPECT_TRUE(pending.verified);
  EXPECT_EQ(detail(pending), services::room_devices::PENDING_MESSAGE);
  EXPECT_EQ(test::raw_scalar(app_->db().path(), "SELECT status FROM room_devices"), "pending")
      << "the sighting survives the refusal";

  approve();
  auto empty_stage = call("GET", "/api/sync/registry/students?stage=");
  EXPECT_EQ(empty_stage.status, 200);
  EXPECT_TRUE(empty_stage.verified) << empty_stage.refusal;
  EXPECT_EQ(json::parse(empty_stage.body)["stage"], "");

  auto post = call("POST", "/api/sync/registry/assignments", R"({"username": "ali"})");
  EXPECT_TRUE(post.verified);
  EXPECT_EQ(json::parse(post.body)["username"], "ali");
}

TEST_F(MachineGuardTest, ReplaysElsewhereAndLateClocksAreRefused) {
  approve();
  const std::string path = "/api/sync/registry/students?stage=A";
  // One set of headers serves the next three requests, and their order matters. The attempt on
  // another query fails without using the headers up, the proper one is accepted, and only its
  // repetition counts as a replay.
  auto h = core::signing::build_headers(KEY, ROOM, "", "GET", path);
  auto send = [&](const std::string& target) { return test::HttpClient(server_->port()).request("GET", target, h); };
  EXPECT_EQ(send("/api/sync/registry/students?stage=B").status, 401) << "signed for A, replayed for B";
  EXPECT_EQ(send(path).status, 200);
  auto again = send(path);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(json::parse(again.body)["detail"], core::signing::MSG_REPLAY);

  // A room whose clock is six minutes behind.
  test::ManualClock clock(core::utcnow() - 6min);
  // The headers take their time from the manual clock, six minutes back. Advancing it brings the
  // server's view to the present, so the headers arrive too old. They have not been used before,
  // which rules out the replay refusal.
  auto late_headers = core::signing::build_headers(KEY, ROOM, "", "GET", path);
  clock.advance(6min);
  auto late = test::HttpClient(server_->port()).request("GET", path, late_headers);
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(json::parse(late.body)["detail"], core::signing::MSG_OUT_OF_WINDOW);
}

TEST_F(MachineGuardTest, PostBodiesAreBoundedAndMustBeObjects) {
  approve();
  // Valid JSON and correctly signed, but an array, so only the shape can be the reason for the
  // 400.
  auto list = call("POST", "/api/sync/registry/assignments", "[1, 2]");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(detail(list), api::machine::MSG_BAD_BODY);
  EXPECT_TRUE(list.verified);

  // The limit is 512 × 1024 = 524288 bytes. The value alone reaches it, and the 16 characters of
  // JSON around it bring the body to 524304.
  auto big = call("POST", "/api/sync/registry/assignments", "{\"username\": \"" + std::string(524288, 'x') + "\"}");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(detail(big), "حمولة أكبر من الحدّ (512 ك.ب)");
  EXPECT_FALSE(big.verified) << "refused before the signature was read: nothing to trust";
}

class MachineGuardOnRoom : public MachineGuardTest {
 protected:
  MachineGuardOnRoom() : MachineGuardTest(core::AppMode::room) {}
};

// The room was not approved here, yet the answer is 400 and not the 403 of a pending device, so
// the mode is judged before the approval.
TEST_F(MachineGuardOnRoom, RefusedInRoomMode) {
  auto a = call("GET", "/api/sync/registry/students?stage=");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(detail(a), api::machine::MSG_CENTRAL_ONLY);
}

}  // namespace
}  // namespace kiv
