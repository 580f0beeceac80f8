#pragma once
// The bodies and answers of the hall-network endpoints under /api/sessions.
#include <string>

#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"
#include "core/lan.h"

namespace kiv::api {

// POST /api/sessions/network/address: empty clears the pin.
struct NetworkAddressRequest {
  std::string address;
  static const schema::Schema<NetworkAddressRequest>& schema();
};

// {"lan_ip", "port", "url", "ssid", "all_ips", "override", "ready", "checks", "hint"}.
nlohmann::ordered_json network_out(const core::NetworkReport& report);
// {"name", "ok", "message", "hint"}.
nlohmann::ordered_json network_check_out(const core::NetworkCheck& check);

}  // namespace kiv::api
