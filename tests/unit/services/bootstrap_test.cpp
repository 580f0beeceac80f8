/*
 * Runs ensure_seed_data against a test database and reads back what it stored, partly through
 * model rows and partly through raw SQL on the database file. The tests cover a first start, a
 * repeated start and a start whose administrator callback throws. The fixture holds the clock
 * still, so stored timestamps can be compared for equality.
 */
#include "services/bootstrap.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/db.h"
#include "core/schema.h"
#include "models/institution.h"
#include "models/timetable.h"
#include "support/test_db.h"

using kiv::core::UnitOfWork;
using kiv::test::TestDb;

namespace {

// The members are initialised before the constructor body runs, so the lambda can copy now_ into
// itself. The destructor resets the clock because it is set globally and would otherwise leak into
// later tests.
class Bootstrap : public ::testing::Test {
 protected:
  Bootstrap() {
    kiv::core::set_test_clock([t = now_] { return t; });
  }
  ~Bootstrap() override { kiv::core::set_test_clock(nullptr); }
  std::string scalar(const std::string& sql) { return kiv::test::raw_scalar(t_.file(), sql); }

  const kiv::core::Instant now_ = kiv::core::from_db_text("2026-09-05 05:00:00.250000").value();
  TestDb t_;
};

void add_admin(UnitOfWork& u) {
  u.exec("INSERT INTO users (username, password_hash, role, created_at, updated_at) VALUES ('admin', 'h', 'admin', ?, ?)",
         kiv::core::utcnow(), kiv::core::utcnow());
}

TEST_F(Bootstrap, TheFirstStartSeedsInstitutionPolicyAndTheFirstAdministrator) {
  int calls = 0;
  kiv::services::ensure_seed_data(t_.db(), [&](UnitOfWork& u) {
    ++calls;
    EXPECT_TRUE(u.in_transaction());  // inside the same unit, under the same lock
    add_admin(u);
  });
  EXPECT_EQ(calls, 1);
  auto u = t_->unit(kiv::core::Access::read_only);
  auto inst = kiv::models::Institution::from_row(
      u.query_one(kiv::models::select_from<kiv::models::Institution>()).value());
  EXPECT_EQ(inst.id, 1);
  // Joining the five texts gives "" just when each of them is empty.
  EXPECT_EQ(inst.university_name + inst.college_name + inst.university_logo + inst.college_logo + inst.vendor_name, "");
  EXPECT_FALSE(inst.synced_at);
  EXPECT_EQ(inst.created_at, now_);
  EXPECT_EQ(inst.updated_at, now_);
  auto policy = kiv::models::AlertPolicy::from_row(
      u.query_one(kiv::models::select_from<kiv::models::AlertPolicy>()).value());
  EXPECT_EQ(policy.id, 1);
  EXPECT_EQ(policy.warning1_pct, 15.0);
  EXPECT_EQ(policy.warning2_pct, 25.0);
  EXPECT_EQ(policy.final_pct, 35.0);
  EXPECT_EQ(scalar("SELECT created_at FROM alert_policy"), "2026-09-05 05:00:00.250000");
  EXPECT_EQ(scalar("SELECT username FROM users"), "admin");
}

TEST_F(Bootstrap, ALaterStartChangesNothingAndSeedsNoAdministrator) {
  kiv::services::ensure_seed_data(t_.db(), add_admin);
  // These percentages differ from the seeded 15/25/35, so a second seeding that overwrote the row
  // would show.
  kiv::test::raw_sql(t_.file(), "UPDATE institution SET college_name = 'كلية الهندسة'; "
                                "UPDATE alert_policy SET warning1_pct = 10, warning2_pct = 20, final_pct = 30;");
  int calls = 0;
  kiv::services::ensure_seed_data(t_.db(), [&](UnitOfWork&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(scalar("SELECT college_name FROM institution"), "كلية الهندسة");
  EXPECT_EQ(scalar("SELECT warning1_pct || '/' || warning2_pct || '/' || final_pct FROM alert_policy"), "10.0/20.0/30.0");
  // This joins two strings rather than adding numbers: "1" + "1" is "11", one row in each table.
  EXPECT_EQ(scalar("SELECT count(*) FROM institution") + scalar("SELECT count(*) FROM alert_policy"), "11");
}

TEST_F(Bootstrap, AFailingAdministratorStepLeavesNothingHalfSeeded) {
  // The callback inserts the user before it throws, so the zero counts below show that its own
  // insert is undone together with the seed rows.
  EXPECT_THROW(kiv::services::ensure_seed_data(t_.db(), [](UnitOfWork& u) {
                 add_admin(u);
                 throw std::runtime_error("no password");
               }),
               std::runtime_error);
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM institution) + (SELECT count(*) FROM alert_policy) + "
                   "(SELECT count(*) FROM users)"),
            "0");
  // Seeding again after the failure also shows that the failed start does not block a retry. Here
  // SQL adds the counts, 1 + 1 = 2.
  kiv::services::ensure_seed_data(t_.db(), nullptr);  // no administrator step supplied
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM institution) + (SELECT count(*) FROM alert_policy)"), "2");
}

}  // namespace
