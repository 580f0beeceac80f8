#pragma once
// The audit trail.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.h"

namespace kiv::models {

struct AuditLog {
  static constexpr std::string_view table = "audit_log";
  static constexpr std::array<std::string_view, 6> columns{"id", "at", "actor", "actor_role", "action", "detail"};

  int64_t id = 0;
  core::Instant at;
  std::string actor;
  std::string actor_role;
  std::string action;
  std::string detail;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static AuditLog from_row(const core::Row& r);
};

}  // namespace kiv::models
