/*
 * Writes audit rows through the caller's unit of work and answers lookups by linear search over
 * the header's two constant tables, which are checked for blank entries at compile time.
 */
#include "services/audit.h"

#include <algorithm>

#include "core/clock.h"
#include "core/db.h"

namespace kiv::services {

namespace {
constexpr const char* kInsertAudit =
    "INSERT INTO audit_log (at, actor, actor_role, action, detail) VALUES (?, ?, ?, ?, ?)";

// A short array silently fills its tail with empty names; refuse that at build time.
constexpr bool all_named() {
  for (const auto& [action, label] : ACTION_LABELS)
    if (action.empty() || label.empty()) return false;
  for (auto action : SENSITIVE)
    if (action.empty()) return false;
  return true;
}
static_assert(all_named());
}  // namespace

void audit(core::UnitOfWork& uow, std::string_view actor, std::string_view actor_role, std::string_view action,
           std::string_view detail) {
  // Values bind by position, so this order must stay that of the column list in kInsertAudit.
  uow.exec(kInsertAudit, core::utcnow(), actor, actor_role, action, detail);
}

std::string_view action_label(std::string_view action) {
  for (const auto& [name, label] : ACTION_LABELS)
    if (name == action) return label;
  // The fallback is the caller's own view, valid only as long as the text passed in; a label has
  // static storage.
  return action;
}

bool is_sensitive(std::string_view action) {
  return std::find(SENSITIVE.begin(), SENSITIVE.end(), action) != SENSITIVE.end();
}

}  // namespace kiv::services
