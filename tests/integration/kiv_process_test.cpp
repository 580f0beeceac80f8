// The kiv program as an operator runs it: configured by the environment,
// serving after start-up, stopping cleanly on SIGTERM and SIGINT, and refusing
// to start on a setting of the wrong type.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

TEST(KivProcess, ServesThenStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    auto port = free_port();
    Process kiv(kiv_binary(), {},
                {{"KIV_DATA_DIR", dir.path().string()}, {"KIV_PORT", std::to_string(port)},
                 {"KIV_HOST", "127.0.0.1"}, {"kiv_mode", "room"}},
                dir.path() / "out.txt");
    ASSERT_TRUE(wait_for_health(port, 20s)) << kiv.output();
    auto health = nlohmann::json::parse(http_request(port, "GET", "/api/health").text());
    EXPECT_EQ(health["mode"], "room");  // the variable's name matched ignoring case
    kiv.signal(sig);
    EXPECT_EQ(kiv.wait(20s), 0) << kiv.output();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "kiv_room.db"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "kiv.log"));
    EXPECT_NE(kiv.output().find("الوضع: room"), std::string::npos);
  }
}

TEST(KivProcess, WrongTypedSettingStopsTheStart) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"KIV_PORT", "eighty"}, {"KIV_MODE", "hall"}, {"KIV_API_DOCS", "maybe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Process kiv(kiv_binary(), {}, {{"KIV_DATA_DIR", dir.path().string()}, {c.name, c.value}},
                dir.path() / "out.txt");
    auto code = kiv.wait(20s);
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    EXPECT_NE(kiv.output().find(c.value), std::string::npos) << kiv.output();
  }
}

}  // namespace
}  // namespace kiv::test
