// The HTTP layer over real loopback connections: routing, bodies, streaming,
// filters and the error mapping as a client sees them.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "http/errors.h"
#include "http/multipart.h"
#include "http_server_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kiv::test {
namespace {

using http::Request;
using http::Response;
using namespace std::chrono_literals;

// Throws if the body is not JSON, so a plain-text answer ends the test with an exception. It reads
// text(), which gives the unpacked content when the answer was gzipped, while body keeps the bytes
// as received.
nlohmann::json parsed(const HttpResponse& r) { return nlohmann::json::parse(r.text()); }

// Linux limits a thread name to 15 characters and a terminator, so the buffer is large enough. It
// is zeroed first, so a failed call gives an empty name.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The placeholder takes one raw path segment, and decoding comes after the match: a%2Fb%20c stays
// one segment and becomes "a/b c". Had the slash been decoded first, the path would have one
// segment too many for this route.
TEST_F(HttpServerTest, PathParamsDecodedQueryAndRawQueryKept) {
  router_.get("/api/sessions/{uid}/roster", [](Request& req) {
    nlohmann::json out;
    out["uid"] = *req.path_params.get("uid");
    out["path"] = req.path;
    out["raw_query"] = req.raw_query;
    out["q"] = req.query.get("q").value_or("-");
    out["tags"] = req.query.all("t");
    out["peer_is_loopback"] = req.peer_is_loopback();
    return http::json(200, out);
  }).query("q").query("t");
  start();
  // In the query, + stands for a space and %D8%B9 is the UTF-8 form of one Arabic letter. The
  // malformed z=%zz is harmless here: the handler does not read it, and raw_query returns it
  // unchanged.
  auto r = http_request(port(), "GET", "/api/sessions/a%2Fb%20c/roster?q=%D8%B9+x&t=1&t=2&z=%zz");
  ASSERT_EQ(r.status, 200);
  auto j = parsed(r);
  EXPECT_EQ(j["uid"], "a/b c");
  EXPECT_EQ(j["path"], "/api/sessions/a/b c/roster");
  EXPECT_EQ(j["raw_query"], "q=%D8%B9+x&t=1&t=2&z=%zz");
  EXPECT_EQ(j["q"], "ع x");
  EXPECT_EQ(j["tags"], nlohmann::json::array({"1", "2"}));
  EXPECT_EQ(j["peer_is_loopback"], true);
}

TEST_F(HttpServerTest, ReadingWhatTheRouteDoesNotDeclareIsAFault) {
  router_.get("/api/q", [](Request& req) { return http::text(200, req.query.get("stage").value_or("-")); })
      .query("stage");
  router_.get("/api/undeclared", [](Request& req) { return http::text(200, req.query.get("stage").value_or("-")); });
  // The route declares a JSON body, so parse_multipart has to refuse before it looks at the
  // content.
  router_.post("/api/form", [](Request& req) { return http::text(200, std::to_string(http::parse_multipart(req).size())); })
      .body_schema({{"type", "object"}});  // a JSON body, not a form
  start();
  EXPECT_EQ(http_request(port(), "GET", "/api/q?stage=x&other=y").body, "x");  // others are simply not read
  EXPECT_EQ(http_request(port(), "GET", "/api/undeclared?stage=x").status, 500);
  // The read fails even when the client sends no such parameter, so a forgotten declaration shows
  // on the first call and does not wait for a request that uses it.
  EXPECT_EQ(http_request(port(), "GET", "/api/undeclared").status, 500);
  // A malformed form on a route declared with upload() gives 400. The 500 here therefore comes
  // from the declaration and not from the nearly empty form.
  EXPECT_EQ(http_request(port(), "POST", "/api/form", {{"Content-Type", "multipart/form-data; boundary=b"}},
                         "--b--\r\n")
                .status,
            500);
}

TEST_F(HttpServerTest, NotFoundMethodNotAllowedAndBadPath) {
  router_.get("/api/x", [](Request&) { return http::text(200, "x"); });
  start();
  auto nf = http_request(port(), "GET", "/nowhere");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "Not Found");

  auto na = http_request(port(), "DELETE", "/api/x");
  EXPECT_EQ(na.status, 405);
  // Only GET was registered. HEAD is listed with it because a GET route also answers HEAD.
  EXPECT_EQ(na.header("Allow"), "GET, HEAD");
  EXPECT_EQ(parsed(na)["detail"], std::string(http::kMethodNotAllowedDetail));

  // No route is registered for this path, yet the answer is 400 and not 404: the invalid escape
  // settles the matter first.
  auto bad = http_request(port(), "GET", "/api/%zz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parsed(bad)["detail"], std::string(http::kBadPathDetail));

  // A method the server does not know gives 501 even on an existing path; 405 is for a known
  // method that the path lacks.
  auto unknown = http_request(port(), "BREW", "/api/x");
  EXPECT_EQ(unknown.status, 501);
  EXPECT_EQ(parsed(unknown)["detail"], std::string(http::kUnknownMethodDetail));
}

TEST_F(HttpServerTest, KeepAliveReusesTheConnectionAndHttp10Works) {
  // One counter runs across the connections below, so each expected body also proves how many
  // requests came before it: 1 and 2 on the first connection, 3 and 4 pipelined, then 5, 6 and 7
  // over HTTP/1.0. It is atomic because handlers run on worker threads.
  std::atomic<int> hits{0};
  router_.get("/api/n", [&](Request&) { return http::text(200, std::to_string(++hits)); });
  router_.post("/api/echo", [](Request& req) { return http::text(200, req.body); });
  start();

  HttpClient c(port());
  EXPECT_EQ(c.get("/api/n").body, "1");
  ASSERT_TRUE(c.is_open());
  // A request with a body sits between two without one. If part of "hello" were left unread, it
  // would be taken for the start of the next request. This route does not touch the counter.
  EXPECT_EQ(c.post("/api/echo", "hello", "text/plain").body, "hello");
  EXPECT_EQ(c.get("/api/n").body, "2");

  // Two pipelined requests in one write are answered in order.
  c.send_raw("GET /api/n HTTP/1.1\r\nHost: x\r\n\r\nGET /api/n HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().body, "3");
  EXPECT_EQ(c.read_response().body, "4");

  HttpClient old(port());
  old.connect();
  old.send_raw("GET /api/n HTTP/1.0\r\n\r\n");
  auto r = old.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "5");
  // HTTP/1.0 closes after the answer unless the client asked for keep-alive, as the next
  // connection does.
  EXPECT_TRUE(old.closed_by_peer(std::chrono::seconds(5)));

  HttpClient old_keep(port());
  old_keep.connect();
  old_keep.send_raw("GET /api/n HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // An HTTP/1.0 client can rely on the open connection only if the server confirms it, so the
  // header must be in the answer. This request takes number 6.
  EXPECT_EQ(old_keep.read_response().header("Connection"), "keep-alive");
  old_keep.send_raw("GET /api/n HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(old_keep.read_response().body, "7");

  HttpClient closing(port());
  auto last = closing.request("GET", "/api/n", {{"Connection", "close"}});
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_FALSE(closing.is_open());
}

// HEAD runs the GET handler in full, and the handler can see the real method. The server then
// drops the 300-byte body but keeps its length in the header. Any body byte sent anyway would be
// read as the start of the next answer.
TEST_F(HttpServerTest, HeadOfAGetRouteSendsHeadersOnly) {
  router_.get("/api/big", [](Request& req) {
    EXPECT_EQ(req.method, http::Method::HEAD);
    return http::text(200, std::string(300, 'x'));
  });
  start();
  HttpClient c(port());
  auto r = c.request("HEAD", "/api/big");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "300");
  EXPECT_TRUE(r.body.empty());
  // Nothing after the header: the next answer on the connection is intact.
  EXPECT_FALSE(c.readable_now(std::chrono::milliseconds(100)));
  EXPECT_EQ(c.request("HEAD", "/api/big").status, 200);
}

TEST_F(HttpServerTest, MultipartUploadReachesTheHandler) {
  router_.post("/api/students/import", [](Request& req) {
    auto parts = http::parse_multipart(req);
    const auto* f = http::find_part(parts, "file");
    if (!f) throw http::ApiError(422, "no file");
    nlohmann::json out;
    out["filename"] = f->filename.value_or("");
    out["size"] = f->data.size();
    // The cast through unsigned char keeps bytes above 127 from turning negative. front() needs a
    // part with at least one byte, which the upload below provides.
    out["first"] = static_cast<int>(static_cast<unsigned char>(f->data.front()));
    return http::json(200, out);
  }).upload("file");
  start();
  std::string data(200000, '\0');
  // Since 7 is odd, i * 7 modulo 256 runs through each byte value before repeating. The upload so
  // contains NUL, CR, LF and dashes, which a parser working on text or lines would trip over. The
  // first byte is 0, as checked below.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"كشف.xlsx\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     data + "\r\n--b0undary--\r\n";
  auto r = http_request(port(), "POST", "/api/students/import",
                        {{"Content-Type", "multipart/form-data; boundary=b0undary"}}, body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parsed(r);
  EXPECT_EQ(j["filename"], "كشف.xlsx");
  EXPECT_EQ(j["size"], data.size());
  EXPECT_EQ(j["first"], 0);

  // The first 5000 bytes hold the part's header and some of its data but no closing boundary. The
  // parser must report a bad form and not hand over a shortened file.
  auto broken = http_request(port(), "POST", "/api/students/import",
                             {{"Content-Type", "multipart/form-data; boundary=b0undary"}}, body.substr(0, 5000));
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(parsed(broken)["detail"], std::string(http::kBadMultipartDetail));
}

// Prepares one large file, one route that serves it and one route whose file does not exist. SetUp
// only registers the routes; each test calls start() itself, so it can put a log capture in place
// first.
class HttpFileTest : public HttpServerTest {
 protected:
  void SetUp() override {
    // The fixed seed gives the same content on each run.
    std::mt19937 rng(3);
    // 3,145,745 bytes: the extra 17 keep the size from being a multiple of a usual buffer size, so
    // the last read is a partial one.
    big_.resize(3 * 1024 * 1024 + 17);
    // Random picks from twenty letters carry about 4.3 bits per byte. Gzip can shrink the file,
    // but the result is still well over a megabyte and has to be streamed too.
    for (auto& ch : big_) ch = static_cast<char>('a' + rng() % 20);
    std::ofstream(dir_.path() / "big.txt", std::ios::binary) << big_;
    router_.get("/api/files/big", [this](Request&) { return http::file(dir_.path() / "big.txt", "big report.txt"); });
    router_.get("/api/files/missing", [this](Request&) { return http::file(dir_.path() / "missing.txt"); });
  }
  TempDir dir_;
  std::string big_;
};

TEST_F(HttpFileTest, LargeFileIsStreamedWithItsLength) {
  start();
  HttpClient c(port());
  auto r = c.get("/api/files/big");
  ASSERT_EQ(r.status, 200);
  // The size is known from the file, so the answer has a Content-Length and needs no chunks.
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(big_.size()));
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // The name goes out in the extended, percent-encoded form, which turns the space in "big
  // report.txt" into %20.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename*=utf-8''big%20report.txt");
  // Comparing inside EXPECT_TRUE keeps a failure from printing both three-megabyte strings.
  EXPECT_TRUE(r.body == big_);

  // Compressed on the fly when the client accepts gzip.
  auto z = c.get("/api/files/big", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(z.status, 200);
  // The compressed size is not known until the last byte has been packed, so this answer is
  // chunked.
  EXPECT_TRUE(z.chunked);
  EXPECT_EQ(z.header("Content-Encoding"), "gzip");
  EXPECT_LT(z.body.size(), big_.size());
  EXPECT_TRUE(z.text() == big_);

  // Without Accept-Encoding, HEAD reports the uncompressed size, as the plain GET did.
  auto head = c.request("HEAD", "/api/files/big");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(big_.size()));
  EXPECT_EQ(c.get("/api/files/big").body.size(), big_.size());  // the connection is still in step
}

TEST_F(HttpFileTest, MissingFileIsAnInternalError) {
  LogCapture log;
  start();
  // The route matched, so a file that is not there is a fault of the server and not a 404. It must
  // be noticed before the status line goes out, or the client could not receive a complete 500.
  auto r = http_request(port(), "GET", "/api/files/missing");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parsed(r)["detail"], std::string(http::kInternalErrorDetail));
  EXPECT_TRUE(log.contains("طلب فشل"));
}

TEST_F(HttpServerTest, GeneratorBodiesAreSentChunkedAsProduced) {
  router_.get("/api/export", [](Request&) {
    // The generator owns its counter through the shared pointer, so the counter outlives the
    // handler, and each request starts again at row 0.
    auto n = std::make_shared<int>(0);
    return http::stream(
        [n]() -> std::optional<std::string> {
          // An empty optional ends the body. Calls one to five give rows 0 to 4, and the sixth
          // ends it.
          if (*n == 5) return std::nullopt;
          return "row " + std::to_string((*n)++) + "\n";
        },
        "text/csv; charset=utf-8");
  });
  router_.get("/api/one-chunk", [](Request&) {
    auto done = std::make_shared<bool>(false);
    return http::stream(
        [done]() -> std::optional<std::string> {
          if (*done) return std::nullopt;
          *done = true;
          return std::string("only");
        },
        "text/plain");
  });
  router_.get("/api/broken", [](Request&) {
    auto n = std::make_shared<int>(0);
    return http::stream(
        [n]() -> std::optional<std::string> {
          // The counter is compared before it grows: calls one to three see 0, 1 and 2 and give
          // 100 bytes each, and the fourth throws. By then the answer is already under way.
          if ((*n)++ < 3) return std::string(100, 'x');
          throw std::runtime_error("disk gone");
        },
        "text/plain");
  });
  start();
  HttpClient c(port());
  auto r = c.get("/api/export");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, "row 0\nrow 1\nrow 2\nrow 3\nrow 4\n");

  auto z = c.get("/api/export", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(z.header("Content-Encoding"), "gzip");
  EXPECT_EQ(z.text(), "row 0\nrow 1\nrow 2\nrow 3\nrow 4\n");

  auto one = c.get("/api/one-chunk");
  // To send a length of 4 the server must know that the body is complete before it writes the
  // header. It therefore asks the generator a second time, and only a body with a further piece is
  // sent in chunks.
  EXPECT_FALSE(one.chunked);
  EXPECT_EQ(one.header("Content-Length"), "4");
  EXPECT_EQ(one.body, "only");

  // HTTP/1.0 has no chunks: the body ends with the connection.
  HttpClient old(port());
  old.connect();
  old.send_raw("GET /api/export HTTP/1.0\r\n\r\n");
  auto o = old.read_response();
  EXPECT_FALSE(o.chunked);
  EXPECT_EQ(o.body, "row 0\nrow 1\nrow 2\nrow 3\nrow 4\n");

  // A failure after the status line went out cuts the connection: the client
  // sees a truncated chunked body, never a clean end.
  LogCapture log;
  HttpClient b(port());
  // The client throws on a body cut short, so a clean end after three pieces would fail here.
  EXPECT_THROW(b.get("/api/broken"), std::runtime_error);
  EXPECT_TRUE(log.contains("disk gone"));
}

TEST_F(HttpServerTest, GzipAt400And600Bytes) {
  router_.get("/api/sized/{n}", [](Request& req) {
    std::size_t n = std::stoul(*req.path_params.get("n"));
    nlohmann::json j;
    // n must be at least 10, or the unsigned subtraction wraps round. For n = 400 the padding is
    // 390 characters, and with the framing the body is exactly 400 bytes.
    j["pad"] = std::string(n - 10, 'a');  // {"pad":"…"} is 10 bytes of framing
    return http::json(200, j);
  });
  start();
  HttpClient c(port());
  // The size from which answers are compressed lies between the two tested: 400 bytes go out plain
  // although the client accepts gzip, 600 bytes are packed.
  auto small = c.get("/api/sized/400", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_FALSE(small.headers.contains("Content-Encoding"));
  EXPECT_EQ(small.body.size(), 400u);

  auto large = c.get("/api/sized/600", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(large.header("Content-Encoding"), "gzip");
  // Vary tells caches that the answer depends on Accept-Encoding, so a packed copy is not given to
  // a client that cannot unpack it.
  EXPECT_EQ(large.header("Vary"), "Accept-Encoding");
  EXPECT_LT(large.body.size(), 600u);
  EXPECT_EQ(large.text().size(), 600u);

  auto plain = c.get("/api/sized/600");
  EXPECT_FALSE(plain.headers.contains("Content-Encoding"));
  EXPECT_EQ(plain.body.size(), 600u);
}

TEST_F(HttpServerTest, CrossOriginForDevelopmentOriginsOnly) {
  router_.post("/api/sessions/start", [](Request&) { return http::json(201, {{"ok", true}}); });
  start();
  HttpClient c(port());
  auto allowed = c.post("/api/sessions/start", "{}", "application/json", {{"Origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(allowed.status, 201);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(allowed.header("Access-Control-Allow-Credentials"), "true");

  // The handler still runs for a foreign origin. What is missing are the headers without which a
  // browser will not let the calling page read the answer.
  auto other = c.post("/api/sessions/start", "{}", "application/json", {{"Origin", "http://evil.test"}});
  EXPECT_EQ(other.status, 201);
  for (const auto& [name, value] : other.headers) EXPECT_FALSE(name.starts_with("Access-Control")) << name;

  // No OPTIONS route exists, so the 200 comes from the cross-origin handling and not from a
  // handler. The methods it lists do not depend on the path, which has only POST.
  auto preflight = c.request("OPTIONS", "/api/sessions/start",
                             {{"Origin", "http://localhost:5173"},
                              {"Access-Control-Request-Method", "POST"},
                              {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE");

  auto foreign_preflight = c.request(
      "OPTIONS", "/api/sessions/start", {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "POST"}});
  // A foreign preflight gets no special treatment: it is routed like any other request and ends as
  // a method the path does not have.
  EXPECT_EQ(foreign_preflight.status, 405);
  EXPECT_FALSE(foreign_preflight.headers.contains("Access-Control-Allow-Origin"));
}

TEST_F(HttpServerTest, CacheHeadersOnTheWire) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "assets");
  std::ofstream(dir.path() / "assets" / "app-1a2b.js") << "export{}";
  router_.static_dir("/assets", dir.path() / "assets");
  router_.fallback([](Request&) { return http::html(200, "<div id=\"root\"></div>"); });
  start();
  HttpClient c(port());
  // No route matches, so the fallback page answers. The page names the assets it loads, so an old
  // copy of it would keep asking for old asset names; it must not be stored, whereas the asset may
  // be kept for a year.
  auto page = c.get("/settings");
  EXPECT_EQ(page.header("Cache-Control"), "no-store, must-revalidate");
  EXPECT_EQ(page.header("Pragma"), "no-cache");
  auto asset = c.get("/assets/app-1a2b.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "export{}");
  EXPECT_EQ(asset.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset.header("Cache-Control"), "public, max-age=31536000, immutable");
  // A missing asset must be a 404 and not the fallback page, or the browser would receive HTML
  // where it expects a script.
  auto missing = c.get("/assets/nope.js");
  EXPECT_EQ(missing.status, 404);
  auto logo = c.get("/logo.png");
  EXPECT_FALSE(logo.headers.contains("Cache-Control"));
}

TEST_F(HttpServerTest, UnexpectedFailuresAre500AndNeverLeakTheirMessage) {
  // The return type has to be written out: a lambda that only throws would otherwise be deduced to
  // return void. The message contains a recognisable word, so the test can search the answer for
  // it.
  router_.get("/api/boom", [](Request&) -> Response { throw std::runtime_error("password=hunter2 in SQL"); });
  router_.get("/api/refuse", [](Request&) -> Response { throw http::ApiError(409, "موجود مسبقاً"); });
  start();
  LogCapture log;
  HttpClient c(port());
  auto r = c.get("/api/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"حدث خطأ داخلي في الخادم."})");
  EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
  EXPECT_TRUE(log.contains("طلب فشل: GET /api/boom"));
  // The connection is answered, not dropped, and stays usable.
  auto again = c.get("/api/refuse");
  // An ApiError is a deliberate refusal, so its status and message do reach the client, unlike
  // those of the exception above.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(parsed(again)["detail"], "موجود مسبقاً");
}

TEST_F(HttpServerTest, AroundHookCommitsBeforeTheAnswerAndSeesFailures) {
  std::mutex mu;
  std::vector<std::string> calls;
  // Handlers and the hook run on the server's threads while the test reads the list on its own, so
  // both sides take the lock.
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  };
  router_.post("/api/w", [&](Request&) {
           note("handler");
           return http::text(200, "ok");
         })
      .writes();
  router_.get("/api/fail", [&](Request&) -> Response {
    note("handler");
    throw std::runtime_error("x");
  });
  // next() runs the handler and either returns its answer or throws what it threw. The hook wraps
  // that call, so code after next() runs before the answer is sent.
  router_.around([&](Request& req, const http::Route& route, const std::function<Response()>& next) {
    note("open " + route.pattern);
    try {
      Response r = next();
      note("commit");
      return r;
    } catch (...) {
      note("rollback");
      // Rethrowing passes the original exception on to the error mapping, which makes the 500
      // checked below.
      throw;
    }
  });
  start();
  EXPECT_EQ(http_request(port(), "POST", "/api/w").status, 200);
  {
    // The lock must end with this block. Held during the next request, it would block note() on
    // the server while the test waits for the answer.
    std::lock_guard lock(mu);
    // The commit is recorded before the client could read the answer.
    EXPECT_EQ(calls, (std::vector<std::string>{"open /api/w", "handler", "commit"}));
    calls.clear();
  }
  EXPECT_EQ(http_request(port(), "GET", "/api/fail").status, 500);
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"open /api/fail", "handler", "rollback"}));
}

TEST_F(HttpServerTest, HandlersAndChecksRunOnWorkerThreads) {
  std::mutex mu;
  std::set<std::string> names;
  auto record = [&] {
    std::lock_guard lock(mu);
    // The set keeps each distinct name once, so a single call on another kind of thread, such as
    // an I/O thread, would add a second entry and fail the comparison at the end.
    names.insert(thread_name());
  };
  router_.post("/api/t", [&](Request&) {
           record();
           return http::text(200, "ok");
         })
      .before_body([&](const Request&) { record(); });
  start();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(http_request(port(), "POST", "/api/t", {}, "x").status, 200);
  EXPECT_EQ(names, std::set<std::string>{"kiv-http-work"});
}

// An answer that waits for something its handler started (the shared COMMIT
// of its writes) waits on the connection's loop: the only worker is free
// meanwhile, and a failure it settles with is answered as if thrown.
TEST_F(HttpServerTest, AnAnswerSettledLaterWaitsWithoutHoldingItsWorker) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<http::Settlement> pending;
  router_.get("/api/later", [&](Request&) {
    Response r = http::text(200, "later");
    std::lock_guard lock(mu);
    // The response and the test share one settlement, so the test decides when the answer may go
    // out. It is set under the lock because the test thread is waiting for it.
    pending = r.settles_later = std::make_shared<http::Settlement>();
    cv.notify_all();
    return r;
  });
  router_.get("/api/quick", [](Request&) { return http::text(200, "quick"); });
  http::ServerOptions o = quick_options();
  // With one worker, a pending answer that held its thread would leave nobody to serve /api/quick.
  o.worker_threads = 1;
  o.hot_workers = 1;
  start(o);

  auto wait_for_handler = [&] {
    std::unique_lock lock(mu);
    // The predicate also covers a handler that ran before the wait began. After ten seconds the
    // result is false, so the test fails instead of hanging.
    return cv.wait_for(lock, 10s, [&] { return pending != nullptr; });
  };
  struct Case {
    const char* name;
    // Null means the settlement succeeds and the handler's own answer is sent.
    std::exception_ptr failure;
    int status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"settled", nullptr, 200, "later"},
      {"settled with a failure", std::make_exception_ptr(http::ApiError(503, "تعذّر الحفظ")), 503, "تعذّر الحفظ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // Clears the previous case's settlement before the new request starts; otherwise the wait
      // would end at once on the old one.
      pending.reset();
    }
    std::atomic<bool> answered{false};
    HttpResponse later;
    std::thread client([&] {
      later = http_request(port(), "GET", "/api/later");
      answered = true;
    });
    ASSERT_TRUE(wait_for_handler());
    HttpClient q(port());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.get("/api/quick").body, "quick");
    // The handler has returned and three other requests were served, yet the first client still
    // has no answer.
    EXPECT_FALSE(answered);
    pending->settle(c.failure);
    // The client thread writes later, so it must have ended before the checks read it.
    client.join();
    EXPECT_EQ(later.status, c.status);
    // A search is used because the failure text arrives inside a JSON body, while the success body
    // is the bare word.
    EXPECT_NE(later.text().find(c.body_part), std::string::npos) << later.text();
  }
}

// A route served first goes ahead of ordinary requests already waiting for a worker.
TEST_F(HttpServerTest, ARouteServedFirstGoesAheadOfQueuedRequests) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::vector<std::string> order;
  router_.get("/api/slow", [&](Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Waiting releases the lock, so the test can set the flag. The time limit frees the worker
    // even if the test never does.
    cv.wait_for(lock, 20s, [&] { return released; });
    return http::text(200, "slow");
  });
  auto record = [&](const char* name) {
    // name is copied because the handler outlives this call; the lock and the list are captured by
    // reference and belong to the test.
    return [&, name](Request&) {
      std::lock_guard lock(mu);
      order.emplace_back(name);
      return http::text(200, name);
    };
  };
  router_.get("/api/plain", record("plain"));
  router_.get("/api/first", record("first")).served_first();
  http::ServerOptions o = quick_options();
  o.worker_threads = 1;
  o.hot_workers = 1;
  start(o);

  std::vector<std::thread> clients;
  clients.emplace_back([&] { http_request(port(), "GET", "/api/slow"); });
  {
    std::unique_lock lock(mu);
    // The only worker must be occupied before the others are sent, or a plain request could run
    // straight away and be recorded first.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  for (int i = 0; i < 3; ++i) clients.emplace_back([&] { http_request(port(), "GET", "/api/plain"); });
  std::this_thread::sleep_for(300ms);  // the plain requests reach the queue first
  clients.emplace_back([&] { http_request(port(), "GET", "/api/first"); });
  // Gives the last request time to reach the queue as well. Released too early, the worker would
  // take a plain request before it arrived.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  // Three plain requests and one served first; the slow handler records nothing.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), "first");
}

TEST_F(HttpServerTest, StopClosesOpenConnectionsAndAnotherServerCanStart) {
  router_.get("/api/x", [](Request&) { return http::text(200, "x"); });
  start();
  HttpClient idle(port());
  EXPECT_EQ(idle.get("/api/x").status, 200);
  HttpClient half(port());
  half.connect();
  half.send_raw("GET /api/x HTTP/1.1\r\n");  // a header that never ends
  server_->stop();
  EXPECT_TRUE(idle.closed_by_peer(std::chrono::seconds(5)));
  EXPECT_TRUE(half.closed_by_peer(std::chrono::seconds(5)));
  server_->stop();  // idempotent

  // Builds a new server over the same router, so the routes still apply. The port is chosen
  // afresh, which is why port() is asked again.
  start();
  EXPECT_EQ(http_request(port(), "GET", "/api/x").body, "x");
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

TEST_F(HttpServerTest, APortInUseIsReportedAtStart) {
  router_.get("/api/x", [](Request&) { return http::text(200, "x"); });
  start();
  http::Server second(router_, quick_options());
  // Asks for the exact port the first server holds. The failure must reach the caller of start()
  // and not surface later on a server thread.
  EXPECT_THROW(second.start("127.0.0.1", port()), std::system_error);
  EXPECT_EQ(http_request(port(), "GET", "/api/x").status, 200);  // the first is untouched
}

}  // namespace
}  // namespace kiv::test
