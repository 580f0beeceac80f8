/*
 * Turns one audit_log row into an AuditLog, reading by name the same six columns the header lists
 * for the SELECT.
 */
#include "models/audit.h"

namespace kiv::models {

AuditLog AuditLog::from_row(const core::Row& r) {
  AuditLog m;
  m.id = r.get<int64_t>("id");
  m.at = r.get<core::Instant>("at");
  m.actor = r.get<std::string>("actor");
  m.actor_role = r.get<std::string>("actor_role");
  m.action = r.get<std::string>("action");
  m.detail = r.get<std::string>("detail");
  return m;
}

}  // namespace kiv::models
