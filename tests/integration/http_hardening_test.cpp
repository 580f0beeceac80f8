// The HTTP layer against requests built to take it down: oversize trailers,
// framings it cannot read, bodies trickled in to hold connections, and more
// connections than the process has descriptors for.
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/errors.h"
#include "http_server_fixture.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kiv::test {
namespace {

using http::Request;
using namespace std::chrono_literals;

nlohmann::json parsed(const HttpResponse& r) { return nlohmann::json::parse(r.body); }

// A sign-in with a chunked body whose trailer field is `trailer` bytes long.
std::string chunked_login(std::size_t trailer) {
  return "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " +
         std::string(trailer, 'a') + "\r\n\r\n";
}

class HttpHardeningTest : public HttpServerTest {
 protected:
  void SetUp() override {
    router_.get("/api/health", [](Request&) { return http::text(200, "ok"); });
    router_.post("/api/auth/login", [](Request& req) { return http::text(200, req.body); });
  }
};

TEST_F(HttpHardeningTest, OversizeTrailersAre431AndEveryLoopStillAnswers) {
  LogCapture log;
  auto o = quick_options();
  o.io_threads = 3;
  start(o);
  // Ten requests deal over every loop several times.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    HttpClient c(port());
    c.connect();
    c.send_raw(chunked_login(70000));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(parsed(r)["detail"], std::string(http::kHeaderTooLargeDetail));
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_peer(5s));
  }
  // Fresh connections land on each loop in turn: all of them answer.
  for (int i = 0; i < 2 * o.io_threads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(http_request(port(), "GET", "/api/health").status, 200);
  }
  // A trailer that fits beside the header is read, and the body kept.
  HttpClient fits(port());
  fits.connect();
  fits.send_raw(chunked_login(1000));
  auto r = fits.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  // The trailer's limit is what the header left: a big header leaves less.
  HttpClient big(port());
  big.connect();
  big.send_raw("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(12000, 'c') +
               "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + std::string(6000, 'a') +
               "\r\n\r\n");
  EXPECT_EQ(big.read_response().status, 431);
  EXPECT_FALSE(log.contains("حلقة أحداث"));
}

TEST_F(HttpHardeningTest, OnlyExactlyChunkedIsReadAsATransferEncoding) {
  start();
  struct Case {
    const char* name;
    std::string fields;
    int status;
  };
  const std::vector<Case> cases = {
      {"chunked", "Transfer-Encoding: chunked\r\n", 200},
      {"letter case", "Transfer-Encoding: ChUnKeD\r\n", 200},
      {"another coding", "Transfer-Encoding: gzip\r\n", 501},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"chunked before a coding", "Transfer-Encoding: chunked, gzip\r\n", 501},
      {"identity", "Transfer-Encoding: identity\r\n", 501},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", 501},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 501},
      {"a coding, then chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"beside a length", "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n", 400},
      {"a length after it", "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port());
    client.connect();
    client.send_raw("POST /api/auth/login HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n2\r\n{}\r\n0\r\n\r\n");
    auto r = client.read_response();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{}");
      continue;
    }
    EXPECT_EQ(parsed(r)["detail"],
              std::string(c.status == 501 ? http::kTransferEncodingDetail : http::kBadRequestDetail));
    EXPECT_TRUE(client.closed_by_peer(5s));
  }
}

TEST_F(HttpHardeningTest, ABodyTrickledBelowTheMinimumRateIsCut) {
  auto o = quick_options();
  o.body_read_timeout = 10s;  // never silent that long: only the rate can cut it
  o.body_min_rate = 1000;
  o.body_rate_grace = 300ms;
  start(o);
  HttpClient c(port());
  c.connect();
  c.send_raw("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n");
  // A byte every 50 ms: the whole body would take over three minutes.
  bool answered = false;
  for (int sent = 0; sent < 200 && !answered; ++sent) {
    c.send_raw("a");
    answered = c.readable_now(50ms);
  }
  ASSERT_TRUE(answered);
  auto r = c.read_response();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(parsed(r)["detail"], std::string(http::kTimeoutDetail));

  // A body that keeps up is read whatever its size.
  auto ok = http_request(port(), "POST", "/api/auth/login", {}, std::string(512 * 1024, 'b'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), 512u * 1024);
}

TEST_F(HttpHardeningTest, AtTheCapTheLongestWaitingGoesElseTheNewcomer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  router_.get("/api/busy", [&](Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return http::text(200, "done");
  });
  auto o = quick_options();
  o.max_connections = 3;
  start(o);
  EXPECT_EQ(server_->max_connections(), 3u);

  // Three connections whose requests are being handled: none is waiting, so a
  // fourth is closed at once, unanswered.
  std::vector<std::unique_ptr<HttpClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<HttpClient>(port()));
    busy.back()->connect();
    busy.back()->send_raw("GET /api/busy HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(300ms);  // let the three reach their handler
  HttpClient beyond(port());
  beyond.connect();
  beyond.send_raw("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(beyond.closed_by_peer(5s));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : busy) EXPECT_EQ(c->read_response().status, 200);

  // The three are now kept alive and idle. Once the first has waited a while
  // (the others were just used again), a newcomer takes its place.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(busy[1]->get("/api/health").status, 200);
  EXPECT_EQ(busy[2]->get("/api/health").status, 200);
  EXPECT_EQ(http_request(port(), "GET", "/api/health").status, 200);
  EXPECT_TRUE(busy[0]->closed_by_peer(5s));
  EXPECT_EQ(busy[1]->get("/api/health").status, 200);
}

// The central server in a child process whose open-files limits the shell
// command `ulimits` sets first.
std::unique_ptr<Process> kiv_limited(const TempDir& dir, std::uint16_t port, const std::string& ulimits,
                                     std::map<std::string, std::string> env = {}) {
  env["KIV_DATA_DIR"] = dir.path().string();
  env["KIV_PORT"] = std::to_string(port);
  env["KIV_HOST"] = "127.0.0.1";
  env["KIV_MODE"] = "central";
  return std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", ulimits + " && exec \"$0\"", kiv_binary().string()},
                                   std::move(env), dir.path() / "out.txt");
}

TEST(HttpDescriptors, TheServerKeepsAnsweringWhenSlowBodiesExhaustItsDescriptors) {
  TempDir dir;
  const auto port = free_port();
  // The soft limit low, the hard one a little higher: start-up raises the one
  // to the other, and the cap follows from the raised limit.
  auto child = kiv_limited(dir, port, "ulimit -Sn 128 && ulimit -Hn 256");
  Process& kiv = *child;
  ASSERT_TRUE(wait_for_health(port, 20s)) << kiv.output();
  EXPECT_NE(kiv.output().find("حدّ الملفات المفتوحة: 256 — والاتصالات المفتوحة حتى " +
                              std::to_string(http::connection_cap_for(256))),
            std::string::npos)
      << kiv.output();

  // More slow-body clients than the server has descriptors.
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<HttpClient>(port);
    try {
      c->connect();
      c->send_raw("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Content-Length: 4096\r\n\r\n{");
    } catch (const std::exception&) {
      continue;  // closed by the cap: the point of it
    }
    slow.push_back(std::move(c));
  }
  // The server takes them from its backlog in its own time.
  bool at_cap = false;
  for (int i = 0; i < 200 && !at_cap; ++i) {
    at_cap = kiv.output().find("بلغت الاتصالات المفتوحة حدّها") != std::string::npos;
    if (!at_cap) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(at_cap) << kiv.output();
  // They keep trickling, never silent long enough for the silence time-out,
  // and health is answered meanwhile: at the cap the longest waiting client
  // gives way (and the body's minimum rate would cut them all soon after).
  bool healthy = false;
  for (int second = 0; second < 60 && !healthy; ++second) {
    for (auto& c : slow) {
      try {
        c->send_raw(" ");
      } catch (const std::exception&) {
      }
    }
    try {
      healthy = http_request(port, "GET", "/api/health").status == 200;
    } catch (const std::exception&) {
    }
    if (!healthy) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(healthy) << kiv.output();
  // Never more of them held than the cap.
  std::size_t held = 0;
  for (auto& c : slow)
    if (!c->closed_by_peer(0ms)) ++held;
  EXPECT_LE(held, http::connection_cap_for(256));
  kiv.signal(SIGTERM);
  EXPECT_EQ(kiv.wait(20s), 0) << kiv.output();
}

TEST(HttpDescriptors, OutOfDescriptorsTheAcceptorShedsTheWaitingClientAndPauses) {
  TempDir dir;
  const auto port = free_port();
  // A cap above the limit, so that accepting itself runs out of descriptors.
  auto child = kiv_limited(dir, port, "ulimit -n 128", {{"KIV_MAX_CONNECTIONS", "1000"}});
  Process& kiv = *child;
  ASSERT_TRUE(wait_for_health(port, 20s)) << kiv.output();

  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<HttpClient>(port);
    try {
      c->connect();
      c->send_raw("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n{");
    } catch (const std::exception&) {
      continue;
    }
    held.push_back(std::move(c));
  }
  // Those the process has no descriptor for are not left in the backlog: the
  // reserve descriptor lets the acceptor take each and close it.
  // Looked for well before any body could be cut for its slowness.
  bool shed = false;
  for (int round = 0; round < 40 && !shed; ++round) {
    for (auto& c : held) shed = shed || c->closed_by_peer(0ms);
    if (!shed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shed) << kiv.output();
  // Once the clients are gone the server answers again, having said it could
  // not accept once rather than at every retry.
  held.clear();
  EXPECT_TRUE(wait_for_health(port, 20s)) << kiv.output();
  const std::string out = kiv.output();
  std::size_t warnings = 0;
  for (auto at = out.find("تعذّر قبول اتصال"); at != std::string::npos; at = out.find("تعذّر قبول اتصال", at + 1))
    ++warnings;
  EXPECT_GE(warnings, 1u) << out;
  EXPECT_LE(warnings, 3u) << out;
  kiv.signal(SIGTERM);
  EXPECT_EQ(kiv.wait(20s), 0) << kiv.output();
}

}  // namespace
}  // namespace kiv::test
