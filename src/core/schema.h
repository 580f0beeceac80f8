#pragma once
// The tables of both modes: one DDL text with the exact names of tables,
// indexes and constraints (upgrades and error handling refer to them).
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core {

class Database;

// Every CREATE TABLE / CREATE INDEX statement, in creation order.
extern const std::string_view SCHEMA_DDL;

// The table names in creation order.
std::vector<std::string> schema_tables();
// The CREATE TABLE statement of one table (without its indexes); empty when unknown.
std::string table_ddl(std::string_view table);

// Creates every table that does not exist yet, with its indexes, in one
// transaction. An existing table is left exactly as it is: no column is added
// and no constraint changed here (that is the job of the upgrades).
void init_db(Database& db);

}  // namespace kiv::core
