// The hall-network endpoints over real HTTP, on this machine's real network:
// the pre-lecture check, pinning an address and clearing the pin, and the
// firewall, which a Linux machine does not need opened.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/lan.h"
#include "core/runtime_config.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/http_client.h"

namespace kiv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Runs each test twice, once as a room and once as a central server, against a real server started
// for that test. Requests go through one helper that adds the bearer token and JSON body and
// returns the status, the parsed body and the raw text, so a test can compare single fields or
// exact bytes. The machine's addresses are not known in advance, so expected values are computed
// with the same core functions at run time. The pin lives in the server's runtime config, which
// the tests also read and write directly to confirm what HTTP reports.
struct Reply {
  int status = 0;
  ordered_json body;
  std::string raw;
};

class NetworkApi : public ::testing::TestWithParam<core::AppMode> {
 protected:
  // The server must be up before the sign-in uses its app, which holds because server_ is declared
  // before instructor_. options() can run this early since it reads no member, only the test
  // parameter.
  NetworkApi() : server_(options()), instructor_(test::sign_in_as(server_.app(), "ali", "instructor")) {}
  test::AppServerOptions options() const {
    test::AppServerOptions o;
    o.mode = GetParam();
    return o;
  }
  Reply call(std::string_view method, std::string_view target, const std::string& token,
             const std::optional<json>& body = std::nullopt) {
    // An empty token sends no Authorization header at all. Leaving out the body sends no
    // Content-Type, while json::object() sends the two characters {} as JSON.
    test::HttpClient::HeaderList headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    std::string payload;
    if (body) {
      headers.emplace_back("Content-Type", "application/json");
      payload = body->dump();
    }
    test::HttpClient client(server_.port());
    auto r = client.request(method, target, headers, payload);
    const std::string text = r.text();
    // Parsing without exceptions lets a reply that is not JSON still return its status and text,
    // so the failing assertion can print them.
    return {r.status, ordered_json::parse(text, nullptr, /*allow_exceptions=*/false), text};
  }
  Reply check() { return call("GET", "/api/sessions/network", instructor_.token); }
  Reply pin(const std::string& address) {
    return call("POST", "/api/sessions/network/address", instructor_.token, json{{"address", address}});
  }

  test::AppServer server_;
  test::SignedIn instructor_;
};

TEST_P(NetworkApi, EveryEndpointNeedsASignedInAccount) {
  // The bodies are well formed, so the missing token is what earns the 401.
  EXPECT_EQ(call("GET", "/api/sessions/network", "").status, 401);
  EXPECT_EQ(call("POST", "/api/sessions/network/address", "", json{{"address", ""}}).status, 401);
  EXPECT_EQ(call("POST", "/api/sessions/network/firewall", "", json::object()).status, 401);
}

TEST_P(NetworkApi, TheCheckDescribesThisMachine) {
  auto r = check();
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::string> keys;
  // ordered_json keeps the order in which the keys arrived, so this comparison pins the field
  // order as well as the set of fields.
  for (const auto& [k, v] : r.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"lan_ip", "port", "url", "ssid", "all_ips", "override", "ready", "checks",
                                            "hint"}));

  const std::string ip = r.body["lan_ip"].get<std::string>();
  const auto all = r.body["all_ips"].get<std::vector<std::string>>();
  EXPECT_EQ(all, core::all_local_ips());
  EXPECT_EQ(ip, core::preferred_lan_ip());
  EXPECT_EQ(r.body["port"], server_.port()) << "the port the server listens on";
  // Without a connected address the URL is empty, so no unusable link is offered.
  EXPECT_EQ(r.body["url"], core::is_connected_address(ip) ? "http://" + ip + ":" + std::to_string(server_.port()) : "");
  EXPECT_EQ(r.body["override"], "");
  EXPECT_EQ(r.body["hint"], "البرنامج لا يحتاج إنترنت — يحتاج أن يكون الطلبة والجهاز على الشبكة نفسها.");

  const auto& checks = r.body["checks"];
  // The first two checks have fixed places and further ones may follow, hence a minimum and not an
  // exact size.
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[0]["name"], "الاتصال بالشبكة");
  EXPECT_EQ(checks[0]["ok"], core::is_connected_address(ip));
  EXPECT_EQ(checks[1].dump(), R"({"name":"جدار الحماية","ok":true,"message":"غير مطلوب على هذا النظام","hint":""})");
  // The overall flag is recomputed here: one check with ok false must make ready false.
  bool ready = true;
  for (const auto& c : checks) {
    EXPECT_EQ(c.size(), 4u);
    ready = ready && c["ok"].get<bool>();
  }
  EXPECT_EQ(r.body["ready"], ready);
}

TEST_P(NetworkApi, PinningAndClearingTheAddress) {
  // This address belongs to a range reserved for documentation, so no real machine is expected to
  // hold it.
  auto refused = pin("203.0.113.7");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.raw, R"({"detail":"هذا العنوان ليس من عناوين هذا الجهاز"})");
  EXPECT_EQ(server_.app().runtime_config().get_lan_override(), "");

  const auto all = core::all_local_ips();
  // The skip comes after the refusal part, which needs no local address and so still runs on a
  // machine without a network.
  if (all.empty()) GTEST_SKIP() << "this machine has no usable address to pin";
  // With several addresses the last one may differ from the automatic choice, which makes the pin
  // visible in lan_ip below.
  const std::string chosen = all.back();

  // The surrounding spaces must be trimmed before the address is matched and stored.
  auto pinned = pin("  " + chosen + " ");
  ASSERT_EQ(pinned.status, 200) << pinned.raw;
  EXPECT_EQ(pinned.raw, R"({"ok":true,"address":")" + chosen + R"("})");
  EXPECT_EQ(server_.app().runtime_config().get_lan_override(), chosen);

  auto r = check();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["lan_ip"], chosen);
  EXPECT_EQ(r.body["override"], chosen);
  EXPECT_EQ(r.body["url"], "http://" + chosen + ":" + std::to_string(server_.port()));
  // This check appears only on some machines, so it is examined if present and not required.
  for (const auto& c : r.body["checks"]) {
    if (c["name"] == "عناوين متعدّدة") {
      EXPECT_TRUE(c["ok"].get<bool>()) << "chosen by hand";
    }
  }

  auto cleared = pin("");
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  // Clearing answers with the automatically preferred address, while the stored override becomes
  // empty.
  EXPECT_EQ(cleared.raw, R"({"ok":true,"address":")" + core::preferred_lan_ip() + R"("})");
  EXPECT_EQ(server_.app().runtime_config().get_lan_override(), "");
  EXPECT_EQ(check().body["override"], "");
}

TEST_P(NetworkApi, AnEmptyBodyClearsThePinToo) {
  // Written straight to the config, because the endpoint would refuse an address this machine does
  // not have. It gives the empty body something to clear.
  server_.app().runtime_config().save_lan_override("192.168.77.77");
  auto r = call("POST", "/api/sessions/network/address", instructor_.token, json::object());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["address"], core::preferred_lan_ip());
  EXPECT_EQ(server_.app().runtime_config().get_lan_override(), "");
  // A missing address means clear, but one of the wrong type is a validation error.
  EXPECT_EQ(call("POST", "/api/sessions/network/address", instructor_.token, json{{"address", 5}}).status, 422);
}

TEST_P(NetworkApi, OpeningTheFirewallIsNotNeededHere) {
  auto r = call("POST", "/api/sessions/network/firewall", instructor_.token, json::object());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw, R"({"ok":true,"message":"غير مطلوب على هذا النظام"})");
}

// The lambda turns each mode into the suffix of its test names, so the text from to_string must be
// unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(BothModes, NetworkApi, ::testing::Values(core::AppMode::room, core::AppMode::central),
                         [](const auto& info) { return std::string(core::to_string(info.param)); });

}  // namespace
}  // namespace kiv
