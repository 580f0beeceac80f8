#pragma once
// A fresh database file in a temporary folder, and raw SQL on a file without
// the pool (for building databases the way older releases left them).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/db.h"
#include "support/temp_dir.h"

namespace kiv::test {

// The audit rows of one action, oldest first, each as "actor|actor_role|detail".
std::vector<std::string> audit_trail(core::Database& db, const std::string& action);

class TestDb {
 public:
  explicit TestDb(bool create_tables = true, core::DbOptions options = {});
  core::Database& db() { return *db_; }
  core::Database* operator->() { return db_.get(); }
  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Closes every pooled connection and opens the file again.
  void reopen(core::DbOptions options = {});
  void close() { db_.reset(); }

 private:
  TempDir dir_;
  std::filesystem::path file_;
  std::unique_ptr<core::Database> db_;
};

// Runs a script on a connection of its own, foreign keys as SQLite's default (off).
void raw_sql(const std::filesystem::path& file, const std::string& sql);
// The first column of the first row, as text ("" for NULL or no row).
std::string raw_scalar(const std::filesystem::path& file, const std::string& sql);

// Every row of a query, values quoted the SQLite way, one row a line.
std::string raw_dump(const std::filesystem::path& file, const std::string& sql);

}  // namespace kiv::test
