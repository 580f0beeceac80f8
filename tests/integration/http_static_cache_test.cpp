// Static files answered from memory, as a client sees them: always the bytes
// on disk, never a file outside the folder, large files still streamed; and
// the worker pool keeps answering while a handler blocks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "http/filters.h"
#include "http_server_fixture.h"
#include "support/temp_dir.h"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::Request;

// The time is set after the write, because writing would set it back to now. Giving the age in
// minutes makes versions differ clearly in time without the test having to sleep.
void write_at(const fs::path& p, const std::string& text, int minutes_ago) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

// Lays out a served folder, www/assets, with a secret file two levels above it. Tests add their
// files and routes and then call start_caching(), which starts the server with the file cache set
// for them.
class HttpStaticCacheTest : public HttpServerTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "www" / "assets");
    write_at(dir_.path() / "secret.txt", "outside the folder", 10);
  }
  void start_caching(std::size_t max_file_bytes = 256 * 1024) {
    http::ServerOptions o = quick_options();
    o.file_cache.settle = 0ms;  // each test gives its versions distinct times
    o.file_cache.max_file_bytes = max_file_bytes;
    start(o);
  }
  fs::path www() const { return dir_.path() / "www"; }
  TempDir dir_;
};

TEST_F(HttpStaticCacheTest, AFileChangedOnDiskIsServedFresh) {
  router_.static_dir("/assets", www() / "assets");
  const fs::path file = www() / "assets" / "app.js";
  write_at(file, "export const v = 1;", 30);
  start_caching();
  HttpClient c(port());
  // Asks repeatedly so that the later answers can come from memory before the file is changed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.get("/assets/app.js").body, "export const v = 1;");

  // Only the modification time, 30 minutes ago against 20, tells this version from the first; a
  // check of the size alone would miss it.
  write_at(file, "export const v = 2;", 20);  // same length
  EXPECT_EQ(c.get("/assets/app.js").body, "export const v = 2;");
  write_at(file, "export const version = 3;", 10);
  auto r = c.get("/assets/app.js");
  EXPECT_EQ(r.body, "export const version = 3;");
  // The new text has 25 characters and the old one 19, so a length kept from the old version would
  // cut the body short.
  EXPECT_EQ(r.header("Content-Length"), "25");
  EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable");

  // A copy in memory must not outlive its file.
  fs::remove(file);
  EXPECT_EQ(c.get("/assets/app.js").status, 404);
}

TEST_F(HttpStaticCacheTest, ContainmentHoldsForFilesAlreadyInMemory) {
  // The same file reachable through a second folder is cached by that route;
  // the first must still refuse to climb out to it.
  router_.static_dir("/assets", www() / "assets");
  router_.static_dir("/all", dir_.path());
  write_at(www() / "assets" / "ok.txt", "inside", 10);
  fs::create_symlink(dir_.path() / "secret.txt", www() / "assets" / "link.txt");
  start_caching();
  HttpClient c(port());
  // Stops the test if the file cannot be read this way, since the refusals below would then prove
  // nothing about a cached file.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(c.get("/all/secret.txt").body, "outside the folder");

  struct Case {
    const char* name;
    const char* target;
  };
  // From www/assets, two steps up lead to the temporary folder that holds secret.txt. The first
  // three targets spell that climb in different ways; the last one uses a link whose own name lies
  // inside the folder.
  const std::vector<Case> cases = {
      {"dot-dot", "/assets/../../secret.txt"},
      {"encoded dot-dot", "/assets/%2e%2e/%2e%2e/secret.txt"},
      {"encoded slash", "/assets/..%2f..%2fsecret.txt"},
      {"link pointing outside", "/assets/link.txt"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    // The second try shows that the first refusal did not leave an answer behind that is then
    // served.
    for (int i = 0; i < 2; ++i) {
      auto r = c.get(c2.target);
      EXPECT_NE(r.body, "outside the folder");
      EXPECT_EQ(r.status, 404);
    }
  }

  // A file inside, cached, then swapped for a link to the outside.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(c.get("/assets/ok.txt").body, "inside");
  // The name was served twice and may still be in memory. After the swap it leads outside, so
  // where a path really ends has to be checked again and not remembered from the first answer.
  fs::remove(www() / "assets" / "ok.txt");
  fs::create_symlink(dir_.path() / "secret.txt", www() / "assets" / "ok.txt");
  EXPECT_EQ(c.get("/assets/ok.txt").status, 404);
}

TEST_F(HttpStaticCacheTest, GzipHeadAndFilesAboveTheCacheLimit) {
  router_.static_dir("/assets", www() / "assets");
  std::string page;
  while (page.size() < 600) page += "<p>صفحة الحضور</p>";
  write_at(www() / "assets" / "page.html", page, 10);
  write_at(www() / "assets" / "small.txt", std::string(400, 's'), 10);
  std::string big;
  // Running numbers make each stretch of the file different, so a block that is lost, repeated or
  // out of order shows in the comparison.
  for (int i = 0; big.size() < 300 * 1024; ++i) big += std::to_string(i) + ",";
  write_at(www() / "assets" / "big.csv", big, 10);
  // With a limit of 64 KiB the page and the small file fit in memory, while the 300 KiB file is
  // above it and has to be streamed.
  start_caching(64 * 1024);
  HttpClient c(port());

  // Packed and plain requests for the same page alternate over three rounds, so a cached copy of
  // one form handed out for the other would be noticed.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto z = c.get("/assets/page.html", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(z.header("Content-Encoding"), "gzip");
    EXPECT_EQ(z.header("Vary"), "Accept-Encoding");
    // The packed page has a known length, unlike the large file below, which is packed while being
    // sent and therefore chunked.
    EXPECT_EQ(z.header("Content-Length"), std::to_string(z.body.size()));
    EXPECT_EQ(z.text(), page);
    auto plain = c.get("/assets/page.html");
    EXPECT_FALSE(plain.headers.contains("Content-Encoding"));
    EXPECT_EQ(plain.body, page);
    auto small = c.get("/assets/small.txt", {{"Accept-Encoding", "gzip"}});
    EXPECT_FALSE(small.headers.contains("Content-Encoding"));
    EXPECT_EQ(small.body.size(), 400u);
    auto head = c.request("HEAD", "/assets/page.html");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(page.size()));
    EXPECT_TRUE(head.body.empty());
  }

  for (int i = 0; i < 2; ++i) {
    auto r = c.get("/assets/big.csv");
    EXPECT_FALSE(r.chunked);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(r.body == big);
    auto z = c.get("/assets/big.csv", {{"Accept-Encoding", "gzip"}});
    EXPECT_TRUE(z.chunked);
    EXPECT_TRUE(z.text() == big);
  }
}

TEST_F(HttpServerTest, ABlockingHandlerDoesNotHoldTheOthers) {
  // One hot worker: the second request finds it busy, and must be handed to
  // another worker rather than wait for the first to finish.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  router_.get("/api/slow", [&](Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return released; });
    // The body tells the two ways out apart: "gave up" means the wait ran into its limit before
    // the test released it.
    return http::text(200, released ? "released" : "gave up");
  });
  router_.get("/api/quick", [](Request&) { return http::text(200, "quick"); });
  http::ServerOptions o = quick_options();
  // The pool keeps its four workers from quick_options(), but only one of them is hot, and the
  // slow request occupies it.
  o.hot_workers = 1;
  start(o);

  std::string slow_body;
  std::thread slow([&] { slow_body = http_request(port(), "GET", "/api/slow").body; });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  HttpClient c(port());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.get("/api/quick").body, "quick");
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(released);
    released = true;
  }
  cv.notify_all();
  slow.join();
  // Proves that the handler was still blocked while the five quick requests were answered.
  EXPECT_EQ(slow_body, "released");
}

}  // namespace
}  // namespace kiv::test
