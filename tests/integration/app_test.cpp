// The assembled server over real HTTP: health, the interface routes, the API
// description switch, and start-up with a log folder it cannot open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/app_server.h"
#include "support/http_client.h"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts complete servers with different options and looks at their answers and at the data folder
// they create. How an unmatched path is answered depends on the set-up: with an interface folder,
// client routes get the page and API paths a JSON 404, while without one they get a plain 404.
// Health is answered without an account in both modes. Settings a test needs in place are changed
// through the configure hook passed to the server.
TEST(AppHealth, AnswersWithoutUsersInBothModes) {
  for (auto mode : {core::AppMode::central, core::AppMode::room}) {
    SCOPED_TRACE(std::string(core::to_string(mode)));
    AppServer server({.mode = mode});
    auto r = http_request(server.port(), "GET", "/api/health");
    ASSERT_EQ(r.status, 200);
    auto body = json::parse(r.text());
    EXPECT_EQ(body["app"], "KIV");
    EXPECT_EQ(body["version"], "1.0.35");
    EXPECT_EQ(body["mode"], std::string(core::to_string(mode)));
    // Only the first 8 characters of the instance id are published; the next check ties them to
    // the server's own settings.
    EXPECT_EQ(body["instance_id"].get<std::string>().size(), 8u);
    EXPECT_EQ(body["instance_id"], server.app().settings().instance_id().substr(0, 8));
    EXPECT_EQ(body["desktop"], false);
    // A central server has no central address, so the field is null; a room that is not paired has
    // the field but nothing in it.
    if (mode == core::AppMode::central)
      EXPECT_TRUE(body["central_url"].is_null());
    else
      EXPECT_EQ(body["central_url"], "");
  }
}

TEST(AppHealth, RoomReportsItsCentralAddress) {
  AppServer server({.mode = core::AppMode::room, .configure = [](core::Settings& s) {
                      s.set_pairing({.central_url = "http://10.0.0.5:8600"});
                    }});
  auto body = json::parse(http_request(server.port(), "GET", "/api/health").text());
  EXPECT_EQ(body["central_url"], "http://10.0.0.5:8600");
}

class AppInterface : public ::testing::Test {
 protected:
  // ui comes before server because its root is the server's static folder: it has to exist first
  // and outlive the server.
  FakeInterface ui;
  AppServer server{{.static_dir = ui.root}};
  HttpResponse get(std::string_view target) { return http_request(server.port(), "GET", target); }
};

TEST_F(AppInterface, ClientRoutesGetThePageNeverCached) {
  // The depth of the path makes no difference: a route the server does not know still gets the
  // same page.
  for (auto target : {"/", "/settings", "/display", "/a/b/c"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.text().find("<div id=\"root\"></div>"), std::string::npos);
    // The page may not be stored at all, unlike the files under /assets, which may be kept for a
    // year.
    EXPECT_EQ(r.header("Cache-Control"), "no-store, must-revalidate");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(AppInterface, AssetsAreImmutableTopFilesPlain) {
  auto a = get("/assets/app-1a2b.js");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.text(), "console.log('kiv');");
  EXPECT_EQ(a.header("Content-Type"), "text/javascript; charset=utf-8");
  // 31536000 seconds is 365 days. A file marked immutable for that long has to change its name
  // when its content changes, or clients keep the old one.
  EXPECT_EQ(a.header("Cache-Control"), "public, max-age=31536000, immutable");

  auto logo = get("/logo.png");
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header("Content-Type"), "image/png");
  // A file at the top of the folder gets neither the page's no-store headers nor the long life of
  // the assets.
  EXPECT_FALSE(logo.header("Cache-Control"));
  EXPECT_FALSE(logo.header("Pragma"));
}

TEST_F(AppInterface, ClimbingOutOfTheFolderGetsThePage) {
  // The link sits inside the folder but leads out of it, so /up/secret.txt has no dots at all and
  // a check of the path's text alone would let it through.
  fs::create_directory_symlink(ui.dir.path(), ui.root / "up");
  // Mixes plain dots with percent escapes for dots and slashes, in both letter cases, and starts
  // from the root, from real folders and from unknown ones.
  for (auto target : {"/../secret.txt", "/x/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
                      "/..%2fsecret.txt", "/up/secret.txt", "/assets/../../secret.txt",
                      "/assets/%2e%2e/%2e%2e/secret.txt", "/assets/..%2f..%2fsecret.txt", "/icons/../../secret.txt"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    // The status alone would prove nothing, since a served secret would also be 200; the text has
    // to be the page and must not hold the secret.
    EXPECT_EQ(r.text().find("top secret"), std::string::npos);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.text().find("<div id=\"root\"></div>"), std::string::npos);
  }
  // Below a static folder, a missing file is still the folder's plain 404.
  EXPECT_EQ(get("/assets/missing.js").status, 404);
  EXPECT_EQ(get("/assets/x/../missing.js").status, 404);
}

TEST_F(AppInterface, UnknownApiPathsAre404NotThePage) {
  // The last two paths exist only when the API description is switched on, so here they count as
  // unknown.
  for (auto target : {"/api", "/api/", "/api/nothing", "/api/health/more", "/api/docs", "/api/openapi.json"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.text())["detail"], "مسار غير معروف");
  }
  auto post = http_request(server.port(), "POST", "/api/nothing", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(post.status, 404);
  // "apix" is not an API path: it is a client route.
  EXPECT_EQ(get("/apix").status, 200);
}

// Without an interface folder even an unknown path below /api gets a 404 whose body has no detail
// field, while health still answers.
TEST(AppWithoutInterface, UnknownPathsGetThePlain404) {
  AppServer server;
  for (auto target : {"/", "/settings", "/api/nothing"}) {
    SCOPED_TRACE(target);
    auto r = http_request(server.port(), "GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("detail"), std::string::npos);
  }
  EXPECT_EQ(http_request(server.port(), "GET", "/api/health").status, 200);
}

// Both the description and the page that shows it are answered without a token once api_docs is
// set.
TEST(AppDocs, PublishedOnlyWhenEnabled) {
  AppServer server({.api_docs = true});
  auto doc = http_request(server.port(), "GET", "/api/openapi.json");
  ASSERT_EQ(doc.status, 200);
  auto body = json::parse(doc.text());
  EXPECT_EQ(body["info"]["title"], "KIV");
  EXPECT_EQ(body["info"]["version"], "1.0.35");
  EXPECT_TRUE(body["paths"].contains("/api/health"));
  auto page = http_request(server.port(), "GET", "/api/docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text().find("/api/openapi.json"), std::string::npos);
  EXPECT_EQ(page.text().find("://"), std::string::npos);  // nothing fetched from outside
}

TEST(AppStartup, ServesWhenTheLogFolderCannotBeOpened) {
  // A plain file where the logs folder should be: no folder can be made there.
  AppServer server({.configure = [](core::Settings& s) { std::ofstream(s.data_dir / "logs") << "x"; }});
  EXPECT_EQ(http_request(server.port(), "GET", "/api/health").status, 200);
  // The database and the backups folder show that the rest of the start-up was carried through,
  // not just that the port answers.
  EXPECT_TRUE(fs::exists(server.data_dir() / "kiv_central.db"));
  EXPECT_TRUE(fs::is_directory(server.data_dir() / "backups"));
}

}  // namespace
}  // namespace kiv::test
