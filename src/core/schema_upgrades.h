#pragma once
// Brings a database made by an earlier release up to the current schema, in one
// transaction, without losing rows. Runs right after init_db on every start.
#include <stdexcept>
#include <string>

namespace kiv::core {

class Database;

// The rebuilt exceptions table lost rows or broke references. The message is
// the one the start-up log shows.
class SchemaUpgradeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Adds missing columns, makes sure of the partial index uq_users_login_name,
// on a room marks the cached accounts and stores instance_id in local_state,
// and rebuilds attendance_overrides when its check predates "manual".
// Any failure rolls everything back and throws (SchemaUpgradeError or DbError);
// foreign keys are on again in every case.
void apply_upgrades(Database& db, bool is_room, const std::string& instance_id);

}  // namespace kiv::core
