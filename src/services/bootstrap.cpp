#include "services/bootstrap.h"

#include "core/clock.h"
#include "core/db.h"

namespace kiv::services {

namespace {
constexpr const char* kHasInstitution = "SELECT 1 FROM institution WHERE id = 1";
constexpr const char* kInsertInstitution =
    "INSERT INTO institution (id, university_name, college_name, university_logo, college_logo, vendor_name, "
    "synced_at, created_at, updated_at) VALUES (1, '', '', '', '', '', NULL, ?, ?)";
constexpr const char* kHasPolicy = "SELECT 1 FROM alert_policy WHERE id = 1";
constexpr const char* kInsertPolicy =
    "INSERT INTO alert_policy (id, warning1_pct, warning2_pct, final_pct, created_at, updated_at) "
    "VALUES (1, 15.0, 25.0, 35.0, ?, ?)";
constexpr const char* kAnyUser = "SELECT 1 FROM users LIMIT 1";
}  // namespace

void ensure_seed_data(core::Database& db, std::function<void(core::UnitOfWork&)> seed_first_admin) {
  auto uow = db.unit();
  // Checks and inserts under one lock, so a second process starting on the
  // same file cannot slip a row in between.
  uow.begin_write();
  const auto now = core::utcnow();
  if (!uow.query_one(kHasInstitution)) uow.exec(kInsertInstitution, now, now);
  if (!uow.query_one(kHasPolicy)) uow.exec(kInsertPolicy, now, now);
  if (!uow.query_one(kAnyUser) && seed_first_admin) seed_first_admin(uow);
  uow.commit();
}

}  // namespace kiv::services
