/*
 * Exercises the outgoing HTTP client against a real server started on the loopback interface for
 * each test. The routes play the awkward peers: redirects, oversized and chunked answers, a late
 * answer, and a central server that signs what it returns. Plain calls are judged by the answer or
 * the exception type; signed calls also report whether the answer's signature held. The tests
 * steer the signing route by changing the fixture's key between calls.
 */
#include "core/webcall.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/signing.h"
#include "http/router.h"
#include "http/server.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view KEY = "college-key-0123456789";

class WebcallTest : public ::testing::Test {
 protected:
  // Routes are registered before the server is built on the router, and the base address is put
  // together after start(), when the port is known.
  void SetUp() override {
    router_.get("/hello", [](http::Request&) {
      auto r = http::text(200, "hello");
      r.headers.set("X-Test", "yes");
      return r;
    });
    router_.post("/echo", [](http::Request& q) { return http::text(201, q.body); });
    router_.get("/missing", [](http::Request&) { return http::text(404, "no"); });
    router_.get("/moved", [](http::Request&) {
      auto r = http::text(301, "");
      r.headers.set("Location", "https://elsewhere.example/box");
      return r;
    });
    // A 307 asks the client to repeat the POST with its body, so this is the redirect that would
    // keep the request intact; it is to be refused all the same.
    router_.post("/deposit", [](http::Request&) {
      auto r = http::text(307, "");
      r.headers.set("Location", "http://127.0.0.1:1/deposit");
      return r;
    });
    router_.get("/big", [](http::Request&) { return http::text(200, std::string(5000, 'x')); });
    router_.get("/stream", [](http::Request&) {
      // The counter is shared through a pointer, so copies of the callback would count down
      // together. Fifty chunks of 1000 bytes make 50000, then nullopt ends the stream.
      auto left = std::make_shared<int>(50);
      return http::stream([left]() -> std::optional<std::string> {
        if ((*left)-- <= 0) return std::nullopt;
        return std::string(1000, 'y');
      }, "text/plain");
    });
    router_.get("/slow", [](http::Request&) {
      auto r = http::text(200, "late");
      // Longer than the 300 ms deadline of the timeout test, shorter than the 10 s that get()
      // allows.
      r.hold = 3s;
      return r;
    });
    // A central server answering signed requests, with the key it is given.
    router_.post("/api/sync/ingest", [this](http::Request& q) {
      auto r = http::text(200, R"({"accepted": [], "errors": {}, "count": 0})", "application/json");
      // The caller's nonce goes into the signature, along with path, status and body, which ties
      // the answer to this one request.
      auto nonce = q.headers.get(signing::HEADER_NONCE).value_or("");
      for (auto& [k, v] : signing::sign_answer(answer_key_, "fedcba9876543210fedcba9876543210", nonce,
                                               "/api/sync/ingest", 200, std::get<std::string>(r.body)))
        r.headers.set(k, v);
      return r;
    });
    http::ServerOptions o;
    o.io_threads = 1;
    o.worker_threads = 2;
    server_ = std::make_unique<http::Server>(router_, o);
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    server_->start("127.0.0.1", 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  WebRequest get(std::string path) {
    WebRequest r;
    r.url = base_ + path;
    r.timeout = 10s;
    return r;
  }

  // Read by the signing route during a request, so change it between calls only. Members are
  // destroyed in reverse order: the server goes before the router and the key that its handlers
  // use.
  std::string answer_key_{KEY};
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

TEST_F(WebcallTest, AnswersWithStatusHeadersAndBody) {
  auto a = webcall(get("/hello"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");
  // Stored as X-Test and asked for in lower case: header names are matched without regard to case.
  EXPECT_EQ(a.header("x-test").value_or(""), "yes");

  WebRequest post = get("/echo");
  post.method = "POST";
  post.body = std::string(200000, 'b');  // large enough that a client would ask to continue
  auto e = webcall(post);
  EXPECT_EQ(e.status, 201);
  EXPECT_EQ(e.body.size(), 200000u);

  EXPECT_EQ(webcall(get("/missing")).status, 404) << "an error status is an answer, not a failure";
}

TEST_F(WebcallTest, RedirectIsRefusedNotFollowed) {
  try {
    webcall(get("/moved"));
    FAIL() << "followed a redirect";
  } catch (const RedirectRefused& e) {
    EXPECT_EQ(e.code, 301);
    EXPECT_EQ(e.new_url, "https://elsewhere.example/box");
    EXPECT_EQ(std::string(e.what()),
              "العنوان يُحوَّل (301) إلى https://elsewhere.example/box — اضبط العنوان النهائي، فالتحويلُ يُفقد صيغةَ "
              "الطلب ويجعل الإيداعَ سحباً.");
  }
  WebRequest deposit = get("/deposit");
  deposit.method = "POST";
  deposit.body = "{}";
  EXPECT_THROW(webcall(deposit), RedirectRefused);
}

TEST_F(WebcallTest, AnswerSizeIsCappedWhileReading) {
  WebRequest big = get("/big");
  // The cap is inclusive: the 5000-byte body fails at 4999 and passes at 5000.
  big.max_answer_bytes = 4999;
  EXPECT_THROW(webcall(big), AnswerTooLarge) << "declared length over the cap";
  big.max_answer_bytes = 5000;
  EXPECT_EQ(webcall(big).body.size(), 5000u);

  WebRequest chunked = get("/stream");  // no length declared
  // With no declared length the excess shows up while reading: twenty chunks fill the 20000
  // exactly and the twenty-first goes over.
  chunked.max_answer_bytes = 20000;
  EXPECT_THROW(webcall(chunked), AnswerTooLarge);
  chunked.max_answer_bytes = 50000;
  EXPECT_EQ(webcall(chunked).body.size(), 50000u);
}

TEST_F(WebcallTest, FailuresAreWebcallErrors) {
  WebRequest slow = get("/slow");
  slow.timeout = 300ms;
  EXPECT_THROW(webcall(slow), WebcallError) << "the total deadline";

  WebRequest ftp;
  ftp.url = "ftp://127.0.0.1/";
  EXPECT_THROW(webcall(ftp), WebcallError);

  // Has to come last, because the fixture's server is gone for the rest of this test.
  server_->stop();
  EXPECT_THROW(webcall(get("/hello")), WebcallError) << "nobody listening";
}

TEST_F(WebcallTest, SignedCallChecksTransportAndTheAnswer) {
  SignedCall call;
  call.key = KEY;
  call.instance = "abcdefabcdefabcdefabcdefabcdefab";
  call.method = "POST";
  call.path = "/api/sync/ingest";
  call.body = R"({"events": []})";
  call.timeout = 10s;

  // Plain http to a host that is not loopback is refused before the signed request goes out; base_
  // below is plain http too, but on 127.0.0.1.
  call.central_url = "http://central.college.example";
  EXPECT_THROW(signed_webcall(call), TransportRefused);
  // The text before the @ is user information and the real host is 127.0.0.1. The address is
  // refused even though its host alone would pass.
  call.central_url = "http://10.0.0.1:1@127.0.0.1:" + std::to_string(server_->port());
  EXPECT_THROW(signed_webcall(call), TransportRefused);

  // The trailing slash meets a path that starts with one; the signature covers /api/sync/ingest,
  // so verification also shows that the two are joined properly.
  call.central_url = base_ + "/";
  auto ok = signed_webcall(call);
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.verified) << ok.refusal;

  // The server now signs with a key the caller does not share. The status stays 200, so callers
  // must look at verified and not at the status alone.
  answer_key_ = "a-forger-without-the-key";
  auto forged = signed_webcall(call);
  EXPECT_EQ(forged.status, 200);
  EXPECT_FALSE(forged.verified);
  EXPECT_EQ(forged.refusal, signing::MSG_ANSWER_FORGED);

  // This route answers without signature headers, which gets a message of its own, distinct from a
  // wrong signature.
  call.path = "/hello";
  call.method = "GET";
  call.body.clear();
  auto unsigned_answer = signed_webcall(call);
  EXPECT_FALSE(unsigned_answer.verified);
  EXPECT_EQ(unsigned_answer.refusal, signing::MSG_ANSWER_UNSIGNED);
}

}  // namespace
}  // namespace kiv::core
