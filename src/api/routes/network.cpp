// The hall-network endpoints under /api/sessions: the pre-lecture check, the
// address pinned by hand, and opening the firewall. Any signed-in account, in
// both modes: the instructor runs the check in front of the class.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/network.h"
#include "api/schemas/parse.h"
#include "core/files.h"
#include "core/lan.h"
#include "core/runtime_config.h"
#include "http/errors.h"
#include "http/router.h"

namespace kiv::api {

namespace {

// The port the server really listens on (the settings say 0 when the system
// chose one).
int server_port(App& app) { return app.port() ? app.port() : app.settings().port; }

http::Response check(Ctx& c) {
  core::NetworkFacts f;
  f.hand_chosen = c.app.runtime_config().get_lan_override();
  f.port = server_port(c.app);
  f.lan_ip = core::preferred_lan_ip(f.hand_chosen);
  f.ssid = core::network_name();
  f.all_ips = core::all_local_ips();
  f.firewall = core::firewall_rule_present(f.port);
  f.listen_host = c.app.settings().host;
  return http::json(200, network_out(core::network_report(f, core::current_platform())));
}

http::Response pin_address(Ctx& c) {
  auto in = parse_body<NetworkAddressRequest>(c.req);
  const std::string address = core::trim_ascii(in.address);
  if (!address.empty()) {
    const auto mine = core::all_local_ips();
    if (std::find(mine.begin(), mine.end(), address) == mine.end())
      throw http::ApiError(400, std::string(core::MSG_NOT_LOCAL_ADDRESS));
  }
  c.app.runtime_config().save_lan_override(address);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  out["address"] = address.empty() ? core::preferred_lan_ip() : address;
  return http::json(200, out);
}

http::Response open_firewall(Ctx& c) {
  auto r = core::add_firewall_rule(server_port(c.app));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = r.ok;
  out["message"] = r.message;
  return http::json(200, out);
}

}  // namespace

void mount_network(http::Router& r, App&) {
  auto g = r.group("/api/sessions");
  g.get("/network", current_user_guard, handler(check)).summary("فحص شبكة القاعة");
  g.post("/network/address", current_user_guard, handler(pin_address))
      .body_schema(body_doc<NetworkAddressRequest>())
      .summary("تثبيت عنوان الشبكة");
  g.post("/network/firewall", current_user_guard, handler(open_firewall)).summary("فتح المنفذ في جدار الحماية");
}

}  // namespace kiv::api
