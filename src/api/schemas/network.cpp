/*
 * Reads the address to pin and turns a network report, with its list of checks, into JSON whose
 * keys keep the order they are written in.
 */
#include "api/schemas/network.h"

namespace kiv::api {

const schema::Schema<NetworkAddressRequest>& NetworkAddressRequest::schema() {
  using R = NetworkAddressRequest;
  // An absent address is read as "", the same as an empty one; null is refused.
  static const auto s = schema::fields<R>(schema::text("address", &R::address).fallback(""));
  return s;
}

nlohmann::ordered_json network_check_out(const core::NetworkCheck& c) {
  return {{"name", c.name}, {"ok", c.ok}, {"message", c.message}, {"hint", c.hint}};
}

nlohmann::ordered_json network_out(const core::NetworkReport& r) {
  // Starts as an array so that a report with no checks gives [] and not null.
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const auto& c : r.checks) checks.push_back(network_check_out(c));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["lan_ip"] = r.lan_ip;
  out["port"] = r.port;
  out["url"] = r.url;
  out["ssid"] = r.ssid;
  out["all_ips"] = r.all_ips;
  out["override"] = r.override_address;
  out["ready"] = r.ready;
  out["checks"] = std::move(checks);
  out["hint"] = r.hint;
  return out;
}

}  // namespace kiv::api
