// /api/files/save and /api/updates over real HTTP: who may call them (a
// signed-in user, the machine itself, an administrator for the update) and
// what the save writes.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/http_client.h"
#include "support/json_api.h"
#include "support/outside_address.h"
#include "support/temp_dir.h"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the save and update endpoints through a real server whose downloads folder lies inside a
// temporary HOME. The constructor prepares that folder, and each test then calls start with the
// address to listen on, which also signs in an administrator and an instructor. Since start fills
// in the server and both tokens, nothing may be sent before it. Requests then vary the token, the
// client's address and the file name, and the tests compare status, message and the files on disk.
class MachineEndpoints : public ::testing::Test {
 protected:
  MachineEndpoints() {
    // The downloads folder follows HOME; set before any server thread runs.
    const char* old = std::getenv("HOME");
    if (old) old_home_ = old;
    setenv("HOME", home.path().c_str(), 1);
    fs::create_directory(home.path() / "Downloads");
  }
  ~MachineEndpoints() override {
    // The server goes first, so none of its threads can read HOME while it is being changed back.
    server.reset();
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }
  // Kept out of the constructor because tests listen on different addresses, and one may skip
  // before any server is needed.
  void start(const std::string& host = "127.0.0.1") {
    AppServerOptions o;
    o.configure = [host](core::Settings& s) {
      s.host = host;
      // Nobody listens there: the check must still answer with the version.
      s.update_manifest_url = "http://127.0.0.1:1/landing/kiv-latest.json";
    };
    server = std::make_unique<AppServer>(o);
    admin = sign_in_as(server->app(), "boss", "admin");
    instructor = sign_in_as(server->app(), "teacher", "instructor");
  }
  // The file name goes into the query as given, so callers percent-encode it themselves. An empty
  // token sends no Authorization header at all, which is the signed-out case; host is the address
  // the client connects to.
  HttpResponse save(const std::string& filename, std::string_view body, const std::string& token,
                    const std::string& host = "127.0.0.1") {
    HttpClient c(server->port(), host);
    HttpClient::HeaderList h{{"Content-Type", "application/octet-stream"}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return c.request("POST", "/api/files/save?filename=" + filename, h, body);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared before the server, so it is destroyed after it and the folder outlasts whatever still
  // uses it.
  TempDir home;
  std::unique_ptr<AppServer> server;
  SignedIn admin, instructor;

 private:
  std::optional<std::string> old_home_;
};

TEST_F(MachineEndpoints, SaveWritesIntoDownloadsAndNumbersRepeats) {
  start();
  auto first = reply_of(save("kiv-absence.csv", "a,b\n1,2", instructor.token));
  ASSERT_EQ(first.status, 200) << first.raw;
  const fs::path folder = home.path() / "Downloads";
  // Comparing the whole object also fails on an extra or missing field, not just on a wrong value.
  EXPECT_EQ(first.body, json({{"ok", true},
                              {"path", (folder / "kiv-absence.csv").string()},
                              {"folder", folder.string()},
                              {"name", "kiv-absence.csv"}}));
  EXPECT_EQ(read(folder / "kiv-absence.csv"), "a,b\n1,2");
  // The number goes before the extension, and the first file keeps its name.
  auto second = reply_of(save("kiv-absence.csv", "again", instructor.token));
  EXPECT_EQ(second.body["name"], "kiv-absence (1).csv");

  // Folders climbed out of are dropped; an empty name is kiv-file; Arabic names travel percent-encoded.
  EXPECT_EQ(reply_of(save("..%5C..%5CStartup%5Cx.txt", "x", admin.token)).body["path"], (folder / "x.txt").string());
  EXPECT_EQ(reply_of(save("", "x", admin.token)).body["name"], "kiv-file");
  // Four Arabic letters of two UTF-8 bytes each, decoded back before the file is named.
  EXPECT_EQ(reply_of(save("%D8%BA%D9%8A%D8%A7%D8%A8.csv", "x", admin.token)).body["name"], "غياب.csv");
}

TEST_F(MachineEndpoints, LoopbackOverADualStackSocketIsThisMachine) {
  // Listening on "::", an IPv4 client arrives as ::ffff:127.0.0.1.
  start("::");
  auto r = reply_of(save("mapped.txt", "x", instructor.token));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["name"], "mapped.txt");
}

TEST_F(MachineEndpoints, SaveRefusals) {
  start();
  struct Case {
    const char* name;
    std::string filename, body, token;
    int status;
    std::string detail;
  };
  // Built after start, because the rows copy the instructor's token. Each row breaks one rule:
  // report.EXE shows that letter case doesn't help, and report.txt:x.exe that the ending after a
  // colon, the stream separator on NTFS, is what counts.
  const std::vector<Case> cases{
      {"signed out", "a.txt", "x", "", 401, "يلزم تسجيل الدخول"},
      {"empty body", "a.txt", "", instructor.token, 400, "لا محتوى للحفظ."},
      {"executable", "report.EXE", "x", instructor.token, 400, "امتداد غير مسموح."},
      {"hidden executable", "report.txt:x.exe", "x", instructor.token, 400, "امتداد غير مسموح."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reply_of(save(c.filename, c.body, c.token));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);
  }
  // Over 64 MiB announced: refused on the headers, before the body.
  HttpClient big(server->port());
  big.connect();
  // 67108865 is 64 * 1024 * 1024 + 1, one byte over. Only 4096 bytes of the body are sent, so a
  // server waiting for the rest would never answer.
  big.send_raw("POST /api/files/save?filename=big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
               instructor.token + "\r\nContent-Length: 67108865\r\n\r\n" + std::string(4096, 'x'));
  auto r = reply_of(big.read_response());
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.detail(), "الملف أكبر من المسموح.");
  // Covers every refusal above at once: none of them may leave a file, not even an empty one.
  EXPECT_TRUE(fs::is_empty(home.path() / "Downloads"));
}

TEST_F(MachineEndpoints, AnotherMachineIsRefusedBeforeAnythingElse) {
  auto address = outside_address();
  if (!address) GTEST_SKIP() << "no address other than loopback on this machine";
  // Listens on all IPv4 interfaces; bound to loopback, the server could not be reached at the
  // outside address.
  start("0.0.0.0");
  // Even with a forwarded header naming this machine.
  HttpClient c(server->port(), *address);
  // The administrator's token is valid, so the 403 can only come from where the request arrives
  // from.
  auto r = reply_of(c.request("POST", "/api/files/save?filename=a.txt",
                              {{"Authorization", "Bearer " + admin.token}, {"X-Forwarded-For", "127.0.0.1"}}, "x"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.detail(), "الحفظ يجري على جهاز البرنامج نفسه، لا عبر الشبكة.");
  EXPECT_TRUE(fs::is_empty(home.path() / "Downloads"));

  // Download and install: an administrator on the network gets 403 for the place ...
  for (const char* path : {"/api/updates/download", "/api/updates/install"}) {
    SCOPED_TRACE(path);
    // Both refusals are 403, so only the message tells which check answered.
    auto remote = call(server->port(), "POST", path, json::object(), admin.token, *address);
    EXPECT_EQ(remote.status, 403);
    EXPECT_EQ(remote.detail(), "التحديث يجري من على جهاز البرنامج نفسه، لا عبر الشبكة.");
    // ... and an instructor for the role, before the place is looked at.
    auto role = call(server->port(), "POST", path, json::object(), instructor.token, *address);
    EXPECT_EQ(role.status, 403);
    EXPECT_EQ(role.detail(), "صلاحية غير كافية");
  }
}

TEST_F(MachineEndpoints, UpdateEndpointsOnThisMachine) {
  start();
  auto check = call(server->port(), "GET", "/api/updates/check", std::nullopt, instructor.token);
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body["current_version"], server->app().settings().version);
  // An unreachable update server is not a failed request: the status stays 200 and the reason
  // travels in the error field.
  EXPECT_EQ(check.body["update_available"], false);
  EXPECT_EQ(check.body["error"], "تعذّر الوصول إلى خادم التحديثات — تحقّق من الاتصال بالإنترنت.");
  EXPECT_EQ(call(server->port(), "GET", "/api/updates/check").status, 401);

  auto progress = call(server->port(), "GET", "/api/updates/progress", std::nullopt, instructor.token);
  // The state before any download: error is null rather than an empty string, while version is an
  // empty string.
  EXPECT_EQ(progress.body, json({{"state", "idle"},
                                 {"downloaded_bytes", 0},
                                 {"total_bytes", 0},
                                 {"percent", 0},
                                 {"version", ""},
                                 {"error", nullptr},
                                 {"ready", false},
                                 {"elapsed_seconds", 0.0}}));

  EXPECT_EQ(call(server->port(), "POST", "/api/updates/download", json::object(), instructor.token).status, 403);
  // The administrator passes the role and place checks, so what remains is the manifest address
  // where nobody listens, reported as 400.
  auto download = call(server->port(), "POST", "/api/updates/download", json::object(), admin.token);
  EXPECT_EQ(download.status, 400);
  EXPECT_EQ(download.detail(), "تعذّر الوصول إلى خادم التحديثات — تحقّق من الاتصال بالإنترنت.");
  // The download above failed, so there is nothing ready to install.
  auto install = call(server->port(), "POST", "/api/updates/install", json::object(), admin.token);
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(install.detail(), "لا يوجد تحديثٌ جاهزٌ للتثبيت. نزّله أوّلاً.");
}

}  // namespace
}  // namespace kiv::test
