#pragma once
// The bodies of the security center.
#include <string>

#include "api/schemas/schema.h"

namespace kiv::api {

struct UnbindRequest {
  std::string reason;
  static const schema::Schema<UnbindRequest>& schema();
};

struct AuditArchiveRequest {
  int older_than_days = 0;
  std::string confirm;
  static const schema::Schema<AuditArchiveRequest>& schema();
};

}  // namespace kiv::api
