#pragma once
// The body of the relay box settings (PUT /api/sync/relay).
#include <optional>
#include <string>

#include "api/schemas/schema.h"

namespace kiv::api {

struct RelayConfigRequest {
  std::string relay_url;
  // nullopt keeps the stored token; a text replaces it (an empty one clears it).
  std::optional<std::string> relay_token;
  static const schema::Schema<RelayConfigRequest>& schema();
};

}  // namespace kiv::api
