#pragma once
// The rows that must exist from the first start.
#include <functional>

namespace kiv::core {
class Database;
class UnitOfWork;
}  // namespace kiv::core

namespace kiv::services {

// In one unit of work: institution row 1 and the alert policy (15/25/35) when
// missing, and — only while `users` is empty — seed_first_admin, which creates
// the first administrator from the environment in this same unit of work.
// Existing rows are never changed.
void ensure_seed_data(core::Database& db, std::function<void(core::UnitOfWork&)> seed_first_admin);

}  // namespace kiv::services
