// The HTTP layer against hostile or careless clients: body limits checked
// before reading, header-only refusals, malformed bytes, slow clients, and
// held answers that must not hold anything else up.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "http/errors.h"
#include "http_server_fixture.h"

namespace kiv::test {
namespace {

using http::Request;
using http::Response;
using namespace std::chrono_literals;

nlohmann::json parsed(const HttpResponse& r) { return nlohmann::json::parse(r.body); }

constexpr const char* kTooBig = "حمولة أكبر من الحدّ (1 م.ب)";

class HttpLimitsTest : public HttpServerTest {
 protected:
  void SetUp() override {
    router_.post("/api/sync/ingest", [this](Request& req) {
             ++handled_;
             return http::text(200, std::to_string(req.body.size()));
           })
        .max_body(1024 * 1024, kTooBig);
    router_.post("/api/small", [this](Request& req) {
      ++handled_;
      return http::text(200, std::to_string(req.body.size()));
    });
  }
  std::atomic<int> handled_{0};
};

TEST_F(HttpLimitsTest, DeclaredLengthOverTheLimitIsRefusedBeforeTheBodyIsRead) {
  start();
  HttpClient c(port());
  c.connect();
  // Headers promise 100 MB; only 4 KB follow. Were the server reading the
  // body before judging it, this read would time out instead.
  c.send_raw("POST /api/sync/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n" +
             std::string(4096, 'x'));
  auto r = c.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(parsed(r)["detail"], kTooBig);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(handled_, 0);

  // Exactly at the limit is accepted.
  auto ok = http_request(port(), "POST", "/api/sync/ingest", {}, std::string(1024 * 1024, 'y'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::to_string(1024 * 1024));
}

TEST_F(HttpLimitsTest, ChunkedBodyIsRefusedWhenItsRunningTotalPassesTheLimit) {
  start();
  HttpClient c(port());
  c.connect();
  c.send_raw("POST /api/sync/ingest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(256 * 1024, 'z');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // Five chunks pass 1 MiB; the terminating chunk is never sent.
  for (int i = 0; i < 5; ++i) c.send_raw(size_line + chunk + "\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(parsed(r)["detail"], kTooBig);
  EXPECT_EQ(handled_, 0);

  // A chunked body under the limit is read whole.
  HttpClient d(port());
  d.connect();
  d.send_raw("POST /api/sync/ingest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
  auto fine = d.read_response();
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "8");
}

TEST_F(HttpLimitsTest, RoutesWithoutALimitUseTheServerDefault) {
  auto o = quick_options();
  o.default_max_body = 1000;
  start(o);
  EXPECT_EQ(http_request(port(), "POST", "/api/small", {}, std::string(1000, 'a')).status, 200);
  auto r = http_request(port(), "POST", "/api/small", {}, std::string(1001, 'a'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(parsed(r)["detail"], std::string(http::kBodyTooLargeDetail));
}

TEST_F(HttpLimitsTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  start();
  HttpClient c(port());
  c.connect();
  c.send_raw("POST /api/small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  c.set_read_timeout(5s);
  // The interim answer arrives before any body byte is sent.
  ASSERT_TRUE(c.readable_now(5s));
  c.send_raw("abc");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "3");

  HttpClient d(port());
  d.connect();
  d.send_raw("POST /api/sync/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(d.read_response().status, 413);
}

TEST_F(HttpServerTest, BeforeBodyRefusesOnTheHeadersAlone) {
  std::atomic<bool> ran{false};
  router_.post("/api/auth/setup", [&](Request&) {
           ran = true;
           return http::text(200, "ok");
         })
      .before_body([](const Request& req) {
        if (req.headers.get("X-Test-Remote")) throw http::ApiError(403, "الإعداد من هذا الجهاز فقط");
      });
  start();
  HttpClient c(port());
  c.connect();
  // The body is announced but never sent: the refusal cannot have waited for it.
  c.send_raw("POST /api/auth/setup HTTP/1.1\r\nHost: x\r\nX-Test-Remote: 1\r\nContent-Length: 5000\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(parsed(r)["detail"], "الإعداد من هذا الجهاز فقط");
  EXPECT_FALSE(ran);

  EXPECT_EQ(http_request(port(), "POST", "/api/auth/setup", {}, "{}").status, 200);
  EXPECT_TRUE(ran);
}

TEST_F(HttpServerTest, MalformedInputGetsA4xxWithADetail) {
  router_.get("/api/x", [](Request&) { return http::text(200, "x"); });
  router_.post("/api/x", [](Request&) { return http::text(200, "x"); });
  // The start of a TLS handshake sent to the plain HTTP port.
  static constexpr char kGarbage[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n";
  start();
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string_view detail;
    bool half_close = false;  // the client stops sending (a truncated request)
  };
  const std::vector<Case> cases = {
      {"garbage", std::string(kGarbage, sizeof kGarbage - 1), 400, http::kBadRequestDetail},
      {"no version", "GET /api/x\r\n\r\n", 400, http::kBadRequestDetail},
      {"bad header line", "GET /api/x HTTP/1.1\r\nNo colon here\r\n\r\n", 400, http::kBadRequestDetail},
      {"bad content length", "POST /api/x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400, http::kBadRequestDetail},
      {"two content lengths", "POST /api/x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
       http::kBadRequestDetail},
      {"bad chunk size", "POST /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       http::kBadRequestDetail},
      {"bad percent escape", "GET /api/%E0%A4%A HTTP/1.1\r\n\r\n", 400, http::kBadPathDetail},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400, http::kBadPathDetail},
      {"unknown method", "PROPFIND /api/x HTTP/1.1\r\n\r\n", 501, http::kUnknownMethodDetail},
      {"truncated header", "GET /api/x HTTP/1.1\r\nHost: x\r\n", 400, http::kBadRequestDetail, true},
      {"truncated body", "POST /api/x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400, http::kBadRequestDetail,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port());
    client.connect();
    client.send_raw(c.bytes);
    if (c.half_close) client.shutdown_write();
    auto r = client.read_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(parsed(r)["detail"], std::string(c.detail));
  }
  // The server is unharmed.
  EXPECT_EQ(http_request(port(), "GET", "/api/x").status, 200);
}

TEST_F(HttpServerTest, OversizeHeaderIs431) {
  router_.get("/api/x", [](Request&) { return http::text(200, "x"); });
  start();
  HttpClient c(port());
  c.connect();
  c.send_raw("GET /api/x HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(20000, 'c') + "\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(parsed(r)["detail"], std::string(http::kHeaderTooLargeDetail));

  // Just under the cap passes.
  auto ok = http_request(port(), "GET", "/api/x", {{"Cookie", std::string(15000, 'c')}});
  EXPECT_EQ(ok.status, 200);
}

TEST_F(HttpServerTest, SlowAndSilentClientsAreCut) {
  router_.post("/api/x", [](Request&) { return http::text(200, "x"); });
  auto o = quick_options();
  o.header_timeout = 300ms;
  o.idle_timeout = 300ms;
  o.body_read_timeout = 300ms;
  start(o);

  // A header that never finishes: 408, then the close.
  HttpClient slow_header(port());
  slow_header.connect();
  slow_header.send_raw("POST /api/x HTTP/1.1\r\nHost: x\r\n");
  auto r = slow_header.read_response();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(parsed(r)["detail"], std::string(http::kTimeoutDetail));
  EXPECT_TRUE(slow_header.closed_by_peer(5s));

  // A body that stops arriving.
  HttpClient slow_body(port());
  slow_body.connect();
  slow_body.send_raw("POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_EQ(slow_body.read_response().status, 408);

  // A connection that never says anything, and one kept alive and left idle,
  // are closed quietly.
  HttpClient silent(port());
  silent.connect();
  EXPECT_TRUE(silent.closed_by_peer(5s));
  HttpClient idle(port());
  EXPECT_EQ(idle.request("POST", "/api/x").status, 200);
  EXPECT_TRUE(idle.closed_by_peer(5s));
}

TEST_F(HttpServerTest, HeldAnswersDoNotDelayOtherRequests) {
  constexpr int kHeld = 50;
  std::mutex mu;
  std::condition_variable cv;
  int handled = 0;
  router_.get("/s/{token}/{nonce}", [&](Request&) {
    {
      std::lock_guard lock(mu);
      ++handled;
    }
    cv.notify_all();
    Response r = http::html(200, "<div id=\"root\"></div>");
    r.hold = 2s;
    return r;
  });
  router_.get("/api/health", [](Request&) { return http::json(200, {{"ok", true}}); });
  // Fewer workers than held answers: were a hold to occupy a worker, the
  // fast request could not be served until the holds ran out.
  auto o = quick_options();
  o.worker_threads = 2;
  start(o);

  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<HttpClient>(port()));
    held.back()->connect();
    held.back()->send_raw("GET /s/tok/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return handled == kHeld; }));
  }
  auto fast = http_request(port(), "GET", "/api/health");
  EXPECT_EQ(fast.status, 200);
  // Every held answer is still pending when the fast one is complete.
  int pending = 0;
  for (auto& c : held) pending += c->readable_now() ? 0 : 1;
  EXPECT_EQ(pending, kHeld);

  for (auto& c : held) {
    auto r = c->read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<div id=\"root\"></div>");
  }
}

}  // namespace
}  // namespace kiv::test
