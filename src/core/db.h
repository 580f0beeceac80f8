#pragma once
// The database engine: a pool of SQLite connections and the unit of work that a
// request (or one worker cycle) runs in.
//
//   auto uow = db.unit();                                 // reads run at once, outside a transaction
//   auto rows = uow.query("SELECT id FROM stages WHERE name = ?", name);
//   uow.exec("INSERT INTO stages (name) VALUES (?)", name);  // first write: write gate + BEGIN IMMEDIATE
//   uow.commit();                                         // or the destructor rolls back
//
// A transaction begins at the first write, never at the first read: a
// transaction that read first and writes after another connection committed
// fails at once with SQLITE_BUSY_SNAPSHOT, and slow work done before the first
// write (a password hash, a call to the central server) never holds the lock.
// Writes all go through one writer connection, handed over with the write gate:
// a connection whose page cache another connection's commit has invalidated
// must read every page again, so rotating the writes over the pool would make
// every queued check-in pay for it. Reads before the first write run on the
// unit's own pooled connection; from the first write to the commit, every
// statement of the unit runs on the writer connection, inside the transaction;
// a prepared statement follows the unit there and back by itself, but one
// still reading when the transaction ends must be reset before it is used
// again. (TEMP tables do not fit: they would live on the shared writer.)
//
// Group commit: a unit that commits while other writers queue for the gate
// releases its part (a savepoint) into the open transaction and hands the gate
// on; the last of the queue, or the one that meets the group's bounds, runs
// the one COMMIT for all of them. Every commit() returns, and every
// after-commit hook runs, only once that COMMIT has succeeded; when it fails,
// each of them throws. A part that fails or rolls back takes back only its own
// writes, and a deferred rule is checked when the part is released. A unit
// that writes after the first write sees what earlier parts of the group
// wrote, exactly as it would had they committed one by one (they commit or
// fail together with it).
// Units of work, statements and savepoints belong to one thread and must not
// outlive the Database that made them.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/db_error.h"
#include "core/db_row.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::core {

enum class Access { read_write, read_only };

struct DbOptions {
  int pool_size = 16;                                 // pooled connections made on demand (the writer comes on top)
  std::chrono::milliseconds wait_for_connection{15000};  // then DbError (SQLITE_BUSY)
  std::chrono::milliseconds write_wait{15000};        // queueing for the write gate, like busy_timeout
  // A shared transaction (group commit) takes no more parts once this old, so
  // the first of its units never waits long for the last.
  std::chrono::milliseconds group_max_age{10};
};

class UnitOfWork;
// The tables a unit of work changed: a table's name when rows were inserted
// into it or deleted from it, the name with UPDATED_SUFFIX when rows of it
// were updated (a watcher can then tell a new row from bookkeeping on old ones).
using TouchedTables = std::set<std::string>;
inline constexpr std::string_view UPDATED_SUFFIX = ":updated";
using FlushHook = std::function<void(const TouchedTables&)>;
using BeforeCommitHook = std::function<void(UnitOfWork&, const TouchedTables&)>;
using AfterCommitHook = std::function<void(const TouchedTables&)>;

namespace detail {
struct CachedStmt;
struct Connection;
struct UnitState;
struct DatabaseState;
}  // namespace detail

// A prepared statement, cached per connection. Binding starts at 1.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind(int i, std::nullopt_t) { return bind(i, nullptr); }
  template <class T>
    requires std::is_integral_v<T>
  Stmt& bind(int i, T v) {
    return bind_int(i, static_cast<int64_t>(v));
  }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, Instant t);  // stored as "YYYY-MM-DD HH:MM:SS.ffffff"
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  // Resets the statement and binds the arguments to ?1, ?2, …
  template <class... A>
  Stmt& bind_all(const A&... args) {
    clear();
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  bool step();                // true: a row is ready; false: done. A write begins the transaction.
  Row row() const;            // the current row
  Rows all();                 // every (remaining) row, then reset
  std::optional<Row> one();   // the first row, then reset
  int exec();                 // runs to the end; the number of rows changed
  void reset();
  bool readonly() const;
  int column_count() const;

 private:
  friend class UnitOfWork;
  friend struct detail::UnitState;
  Stmt(detail::UnitState* unit, detail::Connection* conn, std::string sql, detail::CachedStmt* entry,
       sqlite3_stmt* owned);
  Stmt& bind_value(int i, DbValue v);
  Stmt& bind_int(int i, int64_t v) { return bind_value(i, DbValue(v)); }
  void clear();
  sqlite3_stmt* handle();
  sqlite3_stmt* handle() const { return const_cast<Stmt*>(this)->handle(); }
  void move_to_current_connection();
  void release_handle() noexcept;
  void detach() noexcept;  // the transaction ended: give the writer connection's handle back

  detail::UnitState* unit_;
  detail::Connection* conn_;   // where the handle below was prepared
  std::string sql_;
  detail::CachedStmt* entry_;  // cached statement, or null when owned_ is set
  sqlite3_stmt* owned_;        // a second use of a statement that is busy, finalised at the end
  // The bound values, so the statement can follow the unit onto the connection
  // that holds its transaction (see UnitOfWork).
  std::vector<DbValue> binds_;
  bool running_ = false;       // stepped, not yet reset
  bool cut_ = false;           // was running on the writer connection when the transaction ended
};

// SAVEPOINT … RELEASE; rolled back (and released) when destroyed unreleased.
// The tables written inside a savepoint count as touched only once it is released.
class Savepoint {
 public:
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();
  void release();
  void rollback();

 private:
  friend class UnitOfWork;
  Savepoint(detail::UnitState* unit, std::size_t depth, uint64_t generation, std::string name);
  bool open() const;
  detail::UnitState* unit_;
  std::size_t depth_;
  uint64_t generation_;
  std::string name_;
  bool done_ = false;
};

class UnitOfWork {
 public:
  UnitOfWork(UnitOfWork&&) noexcept;
  UnitOfWork& operator=(UnitOfWork&&) noexcept;
  UnitOfWork(const UnitOfWork&) = delete;
  ~UnitOfWork();  // rolls back what is not committed, returns the connection

  Access access() const;

  // One statement. A read-only unit refuses a writing statement here with
  // std::logic_error; BEGIN/COMMIT/ROLLBACK/SAVEPOINT/RELEASE are refused too
  // (use the methods below, so the write gate and the hooks stay right).
  Stmt prepare(std::string_view sql);
  template <class... A>
  int exec(std::string_view sql, const A&... args) {
    Stmt s = prepare(sql);
    s.bind_all(args...);
    return s.exec();
  }
  template <class... A>
  Rows query(std::string_view sql, const A&... args) {
    Stmt s = prepare(sql);
    s.bind_all(args...);
    return s.all();
  }
  template <class... A>
  std::optional<Row> query_one(std::string_view sql, const A&... args) {
    Stmt s = prepare(sql);
    s.bind_all(args...);
    return s.one();
  }
  // The first column of the first row; std::logic_error when there is no row.
  template <class T, class... A>
  T scalar(std::string_view sql, const A&... args) {
    auto r = query_one(sql, args...);
    if (!r) throw_no_row(sql);
    return r->template get<T>(0);
  }
  // Several statements separated by semicolons, no parameters (DDL).
  void exec_script(std::string_view sql);

  int64_t last_insert_id() const;
  int changes() const;

  // Takes the write gate and runs BEGIN IMMEDIATE now, for a check and its
  // write under one lock. Does nothing inside a transaction.
  void begin_write();
  bool in_transaction() const;
  // The tables written so far in the open transaction (released savepoints included).
  TouchedTables touched() const;

  // Statements run at once; flush() is where the after-flush hooks see what
  // the unit has written so far. commit() flushes first.
  void flush();
  // A failure at COMMIT (a deferred foreign key, a full disk) throws DbError
  // with everything rolled back; after-commit hooks run only after success.
  // It may wait for the writers queued behind it (group commit, above).
  // The unit stays usable: a later write begins a new transaction.
  void commit();
  // commit() for a caller that need not wait for the shared COMMIT on its own
  // thread (a request whose answer the server can hold back on its event
  // loop). Fails by throwing exactly as commit() does up to the release of
  // this unit's part; the outcome of the shared COMMIT then reaches `done`:
  // nullptr on success, after the after-commit hooks ran, or the DbError.
  // `done` is called exactly once — before commit_then returns when this unit
  // ended the transaction itself, else on the thread that ends it — and must
  // not throw or touch this unit.
  using CommitDone = std::function<void(std::exception_ptr failure)>;
  void commit_then(CommitDone done);
  void rollback();
  Savepoint savepoint(std::string_view name);

  // For a unit whose writes take long (an import, a bulk change): its
  // transactions are its own, so units already done with their part of a
  // shared transaction are not kept waiting for it. Called after the unit's
  // first write, it holds from its next transaction.
  void write_alone();
  // Outside a transaction only (SQLite ignores the switch inside one); it holds
  // for this unit's own connection and for its transactions on the writer.
  // Whatever is set here, every connection goes back with foreign keys on.
  void set_foreign_keys(bool on);
  // The connection the unit's next statement runs on (the writer inside a transaction).
  sqlite3* raw_handle() const;

 private:
  friend class Database;
  explicit UnitOfWork(std::unique_ptr<detail::UnitState> state);
  [[noreturn]] static void throw_no_row(std::string_view sql);
  void commit_then(CommitDone done, bool wait_here);
  void close() noexcept;
  std::unique_ptr<detail::UnitState> s_;
};

class Database {
 public:
  // Opens (and sets up) the first connection at once, so that a missing
  // folder, a read-only file or a file that is no database fails here.
  explicit Database(std::filesystem::path db_file, DbOptions options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  UnitOfWork unit(Access access = Access::read_write);
  const std::filesystem::path& path() const;
  // Units queued for the write lock now (tests line writers up with it).
  std::size_t writers_waiting() const;

  // The change bell attaches here. Hooks are called on the thread that commits.
  void on_after_flush(FlushHook hook);
  void on_before_commit(BeforeCommitHook hook);
  void on_after_commit(AfterCommitHook hook);

  // Runs fn(unit) and commits after it returns; any exception rolls back.
  template <class F>
  decltype(auto) transact(F&& fn) {
    UnitOfWork u = unit();
    if constexpr (std::is_void_v<std::invoke_result_t<F&, UnitOfWork&>>) {
      fn(u);
      u.commit();
    } else {
      auto result = fn(u);
      u.commit();
      return result;
    }
  }

 private:
  std::unique_ptr<detail::DatabaseState> s_;
};

}  // namespace kiv::core
