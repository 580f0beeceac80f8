/*
 * Reads the stored id in a read-only unit of work and folds each kind of failure into nullopt, so
 * a caller has a single "none" case to handle.
 */
#include "services/local_state.h"

#include "core/db.h"

namespace kiv::services {

namespace {
constexpr const char* kStoredInstanceId = "SELECT value FROM local_state WHERE key = 'instance_id'";

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }
}  // namespace

std::optional<std::string> stored_instance_id(core::Database& db) noexcept {
  try {
    auto uow = db.unit(core::Access::read_only);
    auto row = uow.query_one(kStoredInstanceId);
    if (!row) return std::nullopt;
    // Read as optional so that a NULL value counts as none.
    auto value = row->get<std::optional<std::string>>(0);
    if (!value || blank(*value)) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kiv::services
