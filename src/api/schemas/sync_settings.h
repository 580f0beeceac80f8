#pragma once
// The body of the sync connection settings (PUT /api/sync/config).
#include <optional>
#include <string>

#include "api/schemas/schema.h"

namespace kiv::api {

struct SyncConfigRequest {
  std::string central_url;
  // nullopt keeps the stored key: the interface never receives it back.
  std::optional<std::string> sync_secret;
  int sync_interval_seconds = 60;
  static const schema::Schema<SyncConfigRequest>& schema();
};

}  // namespace kiv::api
