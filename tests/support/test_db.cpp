/*
 * Gives tests a pooled database on a temporary file, and raw SQLite access to any database file by
 * path. Each raw call opens its own connection through Raw, which closes it on every way out, and
 * reports a failed open or bad SQL as std::runtime_error. audit_trail goes through the pool
 * instead, in a read-only unit.
 */
#include "support/test_db.h"

#include <stdexcept>

#include <sqlite3.h>

#include "core/schema.h"

namespace kiv::test {

TestDb::TestDb(bool create_tables, core::DbOptions options) : file_(dir_.path() / "kiv_room.db") {
  db_ = std::make_unique<core::Database>(file_, options);
  if (create_tables) core::init_db(*db_);
}

void TestDb::reopen(core::DbOptions options) {
  // The old pool must be gone before the new one opens, or both would hold the file at once.
  db_.reset();
  db_ = std::make_unique<core::Database>(file_, options);
}

namespace {
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::filesystem::path& file) {
    if (sqlite3_open(file.string().c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    // Waits up to five seconds for a lock held by another connection, such as a running server's,
    // instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
  }
  ~Raw() { sqlite3_close_v2(db); }
};
}  // namespace

void raw_sql(const std::filesystem::path& file, const std::string& sql) {
  Raw r(file);
  char* err = nullptr;
  if (sqlite3_exec(r.db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied before sqlite3_free releases SQLite's own buffer.
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

std::string raw_scalar(const std::filesystem::path& file, const std::string& sql) {
  Raw r(file);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(r.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(r.db));
  std::string out;
  // sqlite3_column_text returns a null pointer for SQL NULL, which must not reach std::string.
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

std::string raw_dump(const std::filesystem::path& file, const std::string& sql) {
  Raw r(file);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(r.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(r.db));
  std::string out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) out += '|';
      // The stored type decides the form: 1, NULL, 1.5 and the text ab come out as
      // 1|NULL|1.500000|'ab'.
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: out += "NULL"; break;
        case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(st, i)); break;
        case SQLITE_FLOAT: out += std::to_string(sqlite3_column_double(st, i)); break;
        default: out += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "'";
      }
    }
    out += '\n';
  }
  sqlite3_finalize(st);
  return out;
}

std::vector<std::string> audit_trail(core::Database& db, const std::string& action) {
  auto uow = db.unit(core::Access::read_only);
  std::vector<std::string> out;
  for (const auto& r :
       uow.query("SELECT actor, actor_role, detail FROM audit_log WHERE action = ? ORDER BY id", action))
    out.push_back(r.get<std::string>(0) + "|" + r.get<std::string>(1) + "|" + r.get<std::string>(2));
  return out;
}

}  // namespace kiv::test
