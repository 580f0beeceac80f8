#pragma once
// The body and the row of the room devices list.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"
#include "models/sync.h"

namespace kiv::api {

struct RoomDeviceDecision {
  std::string status;  // "approved", "blocked" or "pending"
  std::optional<std::string> label;
  std::optional<std::string> note;
  static const schema::Schema<RoomDeviceDecision>& schema();
};

// One row of GET /api/security/room-devices; never the device's key or relay token.
nlohmann::ordered_json room_device_out(const models::RoomDevice& d);

}  // namespace kiv::api
