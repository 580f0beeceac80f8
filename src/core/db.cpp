#include "core/db.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/db_write_gate.h"
#include "core/logging.h"

namespace kiv::core {

bool DbError::is_constraint() const noexcept { return primary_code() == SQLITE_CONSTRAINT; }
bool DbError::is_unique() const noexcept {
  return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}
bool DbError::is_busy() const noexcept {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

namespace detail {

// Beyond this many distinct statements a connection stops caching new ones;
// statements built with a varying number of placeholders would grow it forever.
constexpr std::size_t kMaxCachedStatements = 512;

// The size at which SQLite's own automatic checkpoint would run.
constexpr int kCheckpointPages = 1000;

// Group commit: a writer that finishes while others queue for the gate leaves
// the transaction open and hands it on, so one COMMIT (one write of each page
// that the whole queue touched) serves them all. The bounds (this one and
// DbOptions::group_max_age) keep the first of them from waiting long for the last.
constexpr int kGroupMaxParts = 32;

// Each unit's part of a shared transaction runs inside this savepoint, so a
// unit that fails or rolls back takes back only its own writes.
constexpr const char* kPartBegin = "SAVEPOINT kiv_unit_part";
constexpr const char* kPartRelease = "RELEASE kiv_unit_part";
constexpr const char* kPartUndo = "ROLLBACK TO kiv_unit_part";

struct CachedStmt {
  sqlite3_stmt* st = nullptr;
  std::shared_ptr<const std::vector<std::string>> columns;
  bool readonly = true;
  bool in_use = false;
};

struct Connection {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, std::unique_ptr<CachedStmt>> cache;
  std::unordered_map<sqlite3_stmt*, std::shared_ptr<const std::vector<std::string>>> owned_columns;
  UnitState* active = nullptr;  // the unit whose writes the update hook records
  int wal_pages = 0;            // frames in the write-ahead log after the last commit here

  Connection() = default;
  Connection(const Connection&) = delete;
  ~Connection() {
    for (auto& [sql, entry] : cache) sqlite3_finalize(entry->st);
    if (db) sqlite3_close_v2(db);
  }
};

// The transaction open on the writer connection, shared by the units that
// hold the gate in turn until one of them ends it. Only the holder of the
// gate changes `kept`; the outcome is published under `mu`.
struct Group {
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  bool solo = false;  // foreign keys off, or write_alone(): nobody else joins its transaction
  int kept = 0;       // parts released into the transaction, whose units wait for its COMMIT
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int error_code = 0;  // the COMMIT failed or the transaction was lost: every kept part is gone
  std::string error_message;
  // Kept parts whose callers did not stay to wait (commit_then); called by announce().
  std::vector<std::function<void()>> on_done;
};

struct Hooks {
  std::vector<FlushHook> flush;
  std::vector<BeforeCommitHook> before;
  std::vector<AfterCommitHook> after;
};

struct DatabaseState {
  std::filesystem::path path;
  DbOptions options;
  WriteGate gate;
  std::unique_ptr<Connection> writer;  // only touched by the holder of the gate
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::vector<std::unique_ptr<Connection>> idle;
  int open = 0;
  std::mutex hooks_mu;
  std::shared_ptr<const Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<Group> group;  // the open transaction on `writer`; only touched by the holder of the gate

  // Checkpoints run on a thread of their own: a passive checkpoint syncs the
  // database file, and the request that happened to fill the log would
  // otherwise wait for it before its answer goes out.
  std::mutex checkpoint_mu;
  std::condition_variable_any checkpoint_cv;
  bool checkpoint_due = false;
  std::jthread checkpointer;

  DatabaseState(std::filesystem::path p, DbOptions o)
      : path(std::move(p)), options(o), gate(o.write_wait) {}
  ~DatabaseState() {
    if (checkpointer.joinable()) {
      checkpointer.request_stop();
      checkpointer.join();
    }
  }

  std::unique_ptr<Connection> acquire();
  void give_back(std::unique_ptr<Connection> c) noexcept;
  std::unique_ptr<Connection> connect();

  // With the gate held and the holder done with the writer: hand the gate and
  // the open transaction to the next writer in line (true), or end the
  // transaction and let the gate go (false).
  bool pass_on() noexcept;
  // Ends the open transaction with the gate held: COMMIT when a kept part is
  // in it, else ROLLBACK; `abort` rolls everything back and fails the kept
  // parts with `code`. Returns the ended group: announce() it once the gate
  // is let go, so that waking its units does not hold up the next writer.
  std::shared_ptr<Group> end_group(bool abort = false, int code = 0, const std::string& message = {}) noexcept;
  static void announce(const std::shared_ptr<Group>& g) noexcept;
  void request_checkpoint() noexcept;
  void checkpoint_loop(std::stop_token stop);

  std::shared_ptr<const Hooks> current_hooks() {
    std::lock_guard lock(hooks_mu);
    return hooks;
  }
  template <class F>
  void edit_hooks(F&& f) {
    std::lock_guard lock(hooks_mu);
    auto next = std::make_shared<Hooks>(*hooks);
    f(*next);
    hooks = std::move(next);
  }
};

using TableSet = std::set<std::string, std::less<>>;

struct UnitState {
  DatabaseState* db = nullptr;
  std::unique_ptr<Connection> own;  // from the pool, for reads outside a transaction
  Connection* writer = nullptr;     // the writer connection while the transaction is open
  Access access = Access::read_write;
  bool foreign_keys = true;
  bool alone = false;  // long writes: a transaction of its own (write_alone)
  bool in_txn = false;
  // SQLite itself rolled the transaction back after an error (a full disk, an
  // I/O error): what the unit wrote is gone, so it must not commit as if not.
  bool lost = false;
  int lost_code = 0;
  std::string lost_message;
  uint64_t generation = 0;
  std::shared_ptr<Group> group;  // the shared transaction this unit's part runs in
  int64_t last_insert_id = 0;
  int changes = 0;
  std::vector<TableSet> frames;  // [0] the transaction, then one per open savepoint
  // Statements holding a handle of the writer connection: when the transaction
  // ends, the connection belongs to the next writer, so they let go of it.
  std::vector<Stmt*> on_writer;

  Connection* current() const { return writer ? writer : own.get(); }
  sqlite3* handle() const { return current()->db; }
  void begin_write();
  void leave_writer() noexcept;
  void rollback() noexcept;
  TouchedTables touched() const {
    TouchedTables out;
    for (auto& f : frames) out.insert(f.begin(), f.end());
    return out;
  }
  // After a failed statement: notice a transaction SQLite has already undone.
  void after_failure(int code, const std::string& message) noexcept {
    if (in_txn && sqlite3_get_autocommit(handle())) {
      lost = true;
      lost_code = code;
      lost_message = message;
      // The whole shared transaction is gone, the parts of the units waiting
      // for its COMMIT with it: they fail too.
      leave_writer();
      group.reset();
      auto ended = db->end_group(true, code, message);
      db->gate.release();
      DatabaseState::announce(ended);
    }
  }
};

}  // namespace detail

namespace {

using detail::CachedStmt;
using detail::Connection;
using detail::DatabaseState;
using detail::UnitState;

// Disk-level failures get a line of their own in the log: they are what a
// college's staff must act on (free space, permissions), unlike a broken
// constraint, which the service that wrote answers in its own words.
void log_file_failure(sqlite3* db, int code, const std::string& message) {
  const int primary = code & 0xff;
  const char* what = nullptr;
  if (primary == SQLITE_FULL)
    what = "القرص ممتلئ — تعذّرت الكتابة في قاعدة البيانات {}: {}";
  else if (primary == SQLITE_READONLY)
    what = "قاعدة البيانات للقراءة فقط — تعذّرت الكتابة في {}: {}";
  else if (primary == SQLITE_IOERR || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ||
           primary == SQLITE_CANTOPEN || primary == SQLITE_PERM)
    what = "خطأ في ملف قاعدة البيانات {}: {}";
  if (!what) return;
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  const std::string file = name ? name : "";
  auto logger = log("kiv.db");
  logger->error(fmt::runtime(what), file, message);
}

DbError error_of(sqlite3* db, std::string_view context) {
  int code = sqlite3_extended_errcode(db);
  std::string message = sqlite3_errmsg(db);
  if (!context.empty()) message += " [" + std::string(context) + "]";
  log_file_failure(db, code, message);
  return DbError(code, message);
}

// A statement that is not handed to callers (BEGIN, COMMIT, pragmas of set-up).
int raw_exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void on_update(void* arg, int op, const char*, const char* table, sqlite3_int64) {
  auto* conn = static_cast<Connection*>(arg);
  UnitState* u = conn->active;
  if (!u || u->frames.empty() || !table) return;
  auto& frame = u->frames.back();
  std::string name(table);
  if (op == SQLITE_UPDATE) name += UPDATED_SUFFIX;
  if (frame.find(name) == frame.end()) frame.emplace(std::move(name));
}

int on_wal_commit(void* arg, sqlite3*, const char*, int pages) {
  static_cast<Connection*>(arg)->wal_pages = pages;
  return SQLITE_OK;
}

std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* st) {
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(st);
  names->reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    names->emplace_back(name ? name : "");
  }
  return names;
}

std::string first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word;
}

bool is_transaction_control(std::string_view sql) {
  auto w = first_word(sql);
  return w == "BEGIN" || w == "COMMIT" || w == "END" || w == "ROLLBACK" || w == "SAVEPOINT" ||
         w == "RELEASE";
}

bool only_blanks(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == ';'; });
}

bool valid_savepoint_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

void set_fk(sqlite3* db, bool on) {
  int now = -1;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, on ? 1 : 0, &now) != SQLITE_OK || now != (on ? 1 : 0))
    throw DbError(SQLITE_ERROR, "cannot switch foreign keys");
}

struct Prepared {
  CachedStmt* entry = nullptr;
  sqlite3_stmt* owned = nullptr;
  sqlite3_stmt* st() const { return entry ? entry->st : owned; }
};

// A handle for `sql` on `conn`: the cached one when it is free, else a new one.
Prepared prepare_on(Connection& conn, Access access, const std::string& sql) {
  auto it = conn.cache.find(sql);
  if (it != conn.cache.end()) {
    CachedStmt& e = *it->second;
    if (!e.readonly && access == Access::read_only)
      throw std::logic_error("a read-only unit of work refused a writing statement: " + sql);
    if (!e.in_use) {
      e.in_use = true;
      return {&e, nullptr};
    }
  }
  if (is_transaction_control(sql))
    throw std::logic_error("transaction control belongs to the unit of work, not to SQL: " + sql);
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(conn.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                         &tail) != SQLITE_OK)
    throw error_of(conn.db, sql);
  if (!st) throw std::logic_error("empty SQL statement");
  if (tail && !only_blanks(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
    sqlite3_finalize(st);
    throw std::logic_error("prepare() takes one statement (use exec_script): " + sql);
  }
  const bool readonly = sqlite3_stmt_readonly(st) != 0;
  if (!readonly && access == Access::read_only) {
    sqlite3_finalize(st);
    throw std::logic_error("a read-only unit of work refused a writing statement: " + sql);
  }
  if (it != conn.cache.end() || conn.cache.size() >= detail::kMaxCachedStatements)
    return {nullptr, st};  // the cached one is busy (nested use), or the cache is full
  auto entry = std::make_unique<CachedStmt>();
  entry->st = st;
  entry->columns = column_names(st);
  entry->readonly = readonly;
  entry->in_use = true;
  CachedStmt* raw = entry.get();
  conn.cache.emplace(sql, std::move(entry));
  return {raw, nullptr};
}

}  // namespace

// ---------------------------------------------------------------- pool

namespace detail {

std::unique_ptr<Connection> DatabaseState::connect() {
  auto c = std::make_unique<Connection>();
  const std::string file = path.string();
  int rc = sqlite3_open_v2(file.c_str(), &c->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                               SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = c->db ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc);
    int code = c->db ? sqlite3_extended_errcode(c->db) : rc;
    log("kiv.db")->error("تعذّر فتح قاعدة البيانات {}: {}", file, message);
    throw DbError(code, "cannot open database " + file + ": " + message);
  }
  sqlite3_extended_result_codes(c->db, 1);
  // SQLite silently falls back to read-only when the file is write-protected;
  // every request would then fail later at its first write. Say so now.
  if (sqlite3_db_readonly(c->db, "main") == 1) {
    log("kiv.db")->error("ملف قاعدة البيانات للقراءة فقط — لا يمكن الكتابة فيه: {}", file);
    throw DbError(SQLITE_READONLY, "database file is read-only: " + file);
  }
  // The driver waits for locks from the moment the connection exists, so the
  // set-up below does not fail on a lock held by a backup or the sqlite3 shell.
  sqlite3_busy_timeout(c->db, 15000);

  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c->db, "PRAGMA journal_mode=WAL", -1, &st, nullptr) != SQLITE_OK)
    throw error_of(c->db, "PRAGMA journal_mode=WAL");
  rc = sqlite3_step(st);
  std::string mode = rc == SQLITE_ROW && sqlite3_column_text(st, 0)
                         ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                         : "";
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) throw error_of(c->db, "PRAGMA journal_mode=WAL");
  if (mode != "wal") log("kiv.db")->warn("تعذّر تفعيل سجلّ الكتابة المسبقة (WAL) لقاعدة البيانات: {}", mode);

  for (const char* pragma : {"PRAGMA busy_timeout=15000", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    if (raw_exec(c->db, pragma) != SQLITE_OK) throw error_of(c->db, pragma);
  }
  // Undo records of open savepoints (each unit's part of a shared
  // transaction runs in one) stay in memory: kept in a temporary file, every
  // page a part first touched cost a write to it while the gate was held.
  // Nothing durable lives there; the log still holds every commit.
  if (raw_exec(c->db, "PRAGMA temp_store=MEMORY") != SQLITE_OK) throw error_of(c->db, "PRAGMA temp_store=MEMORY");
  sqlite3_update_hook(c->db, on_update, c.get());
  // SQLite checkpoints inside COMMIT, that is, while the unit still holds the
  // write gate: every queued writer would wait for the checkpoint's fsyncs.
  // The hook replaces the automatic checkpoint; the checkpoint thread runs the
  // same passive checkpoint once a COMMIT has filled the log that far.
  sqlite3_wal_hook(c->db, on_wal_commit, c.get());
  return c;
}

std::unique_ptr<Connection> DatabaseState::acquire() {
  std::unique_lock lock(pool_mu);
  const auto deadline = std::chrono::steady_clock::now() + options.wait_for_connection;
  for (;;) {
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return c;
    }
    if (open < options.pool_size) {
      ++open;
      lock.unlock();
      try {
        return connect();
      } catch (...) {
        lock.lock();
        --open;
        pool_cv.notify_one();
        throw;
      }
    }
    if (pool_cv.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() &&
        open >= options.pool_size)
      throw DbError(SQLITE_BUSY, "no free database connection");
  }
}

// A connection goes back with foreign keys on and no transaction open, or not at all.
bool make_clean(Connection& c) noexcept {
  if (!c.db || !sqlite3_get_autocommit(c.db)) return false;
  int fk = 1;
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &fk);
  if (!fk) sqlite3_db_config(c.db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk);
  return fk == 1;
}

void DatabaseState::give_back(std::unique_ptr<Connection> c) noexcept {
  const bool healthy = c && make_clean(*c);
  std::lock_guard lock(pool_mu);
  if (healthy) {
    c->active = nullptr;
    idle.push_back(std::move(c));
  } else {
    c.reset();
    --open;
  }
  pool_cv.notify_one();
}

// ---------------------------------------------------------------- unit state

void UnitState::begin_write() {
  if (access == Access::read_only) throw std::logic_error("a read-only unit of work tried to write");
  if (lost)
    throw DbError(lost_code, "the transaction was already rolled back after an error: " + lost_message);
  if (in_txn) return;
  db->gate.acquire();
  bool joined = false;
  try {
    if (!db->writer) db->writer = db->connect();
    if (db->group && sqlite3_get_autocommit(db->writer->db))
      DatabaseState::announce(db->end_group(true, SQLITE_ABORT, "the shared transaction ended"));
    // The foreign-key switch only changes outside a transaction, and units
    // done with their part must not wait for a long one: such a unit gets a
    // transaction of its own, after the open one has been ended.
    const bool solo = !foreign_keys || alone;
    if (db->group && solo) DatabaseState::announce(db->end_group());
    if (!db->group) {
      if (!db->writer) db->writer = db->connect();
      if (!foreign_keys) set_fk(db->writer->db, false);
      if (raw_exec(db->writer->db, "BEGIN IMMEDIATE") != SQLITE_OK) throw error_of(db->writer->db, "BEGIN IMMEDIATE");
      db->group = std::make_shared<Group>();
      db->group->solo = solo;
    }
    joined = true;
    if (raw_exec(db->writer->db, kPartBegin) != SQLITE_OK) throw error_of(db->writer->db, kPartBegin);
    db->writer->active = this;
    writer = db->writer.get();
    group = db->group;
  } catch (...) {
    if (joined) {
      db->pass_on();  // what others kept in the open transaction still gets its COMMIT
    } else {
      if (db->writer && !make_clean(*db->writer)) db->writer.reset();
      db->gate.release();
    }
    throw;
  }
  in_txn = true;
  ++generation;
  frames.assign(1, {});
}

void UnitState::leave_writer() noexcept {
  in_txn = false;
  frames.clear();
  if (!writer) return;
  auto holders = std::move(on_writer);
  on_writer.clear();
  for (Stmt* s : holders) s->detach();
  writer->active = nullptr;
  writer = nullptr;
}

void UnitState::rollback() noexcept {
  if (in_txn && writer) {
    sqlite3* w = writer->db;
    // Only this unit's part is taken back; the parts others kept stay for their COMMIT.
    const bool undone = !sqlite3_get_autocommit(w) && raw_exec(w, kPartUndo) == SQLITE_OK &&
                        raw_exec(w, kPartRelease) == SQLITE_OK;
    leave_writer();
    group.reset();
    if (undone) {
      db->pass_on();
    } else {
      auto ended = db->end_group(true, SQLITE_ABORT, "the shared transaction could not take back one unit's part");
      db->gate.release();
      DatabaseState::announce(ended);
    }
  }
  lost = false;
}

bool DatabaseState::pass_on() noexcept {
  if (group && !group->solo && group->kept < kGroupMaxParts &&
      std::chrono::steady_clock::now() - group->opened < options.group_max_age && gate.hand_over())
    return true;
  auto ended = end_group();
  gate.release();
  announce(ended);
  return false;
}

void DatabaseState::announce(const std::shared_ptr<Group>& g) noexcept {
  if (!g) return;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(g->mu);
    g->done = true;
    g->cv.notify_all();
    callbacks.swap(g->on_done);
  }
  for (auto& f : callbacks) f();
}

std::shared_ptr<Group> DatabaseState::end_group(bool abort, int code, const std::string& message) noexcept {
  auto g = std::move(group);
  group.reset();
  Connection* w = writer.get();
  std::string why = message;
  if (w && !sqlite3_get_autocommit(w->db)) {
    if (!abort && g && g->kept > 0) {
      if (raw_exec(w->db, "COMMIT") != SQLITE_OK) {
        // A full disk refuses the COMMIT and leaves the transaction open; end
        // it, so that every waiting caller's error answer is the whole truth.
        auto err = error_of(w->db, "COMMIT");
        code = err.code();
        why = err.what();
        if (!sqlite3_get_autocommit(w->db)) raw_exec(w->db, "ROLLBACK");
      }
    } else {
      raw_exec(w->db, "ROLLBACK");
    }
  } else if (g && g->kept > 0 && code == 0) {
    code = SQLITE_ABORT;
    why = "the transaction was rolled back";
  }
  if (w) {
    // A writer left inside a transaction or with foreign keys off is replaced.
    if (!make_clean(*w)) {
      writer.reset();
    } else if (w->wal_pages >= kCheckpointPages) {
      w->wal_pages = 0;
      request_checkpoint();
    }
  }
  if (g && g->kept > 0) {
    std::lock_guard lock(g->mu);
    g->error_code = code;
    g->error_message = why;
  }
  return g;
}

void DatabaseState::request_checkpoint() noexcept {
  std::lock_guard lock(checkpoint_mu);
  checkpoint_due = true;
  if (!checkpointer.joinable()) {
    try {
      checkpointer = std::jthread([this](std::stop_token stop) { checkpoint_loop(stop); });
    } catch (const std::exception& e) {
      checkpoint_due = false;
      log("kiv.db")->error("checkpoint thread failed to start: {}", e.what());
      return;
    }
  }
  checkpoint_cv.notify_one();
}

void DatabaseState::checkpoint_loop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "kiv-checkpoint");
  std::unique_ptr<Connection> conn;
  std::unique_lock lock(checkpoint_mu);
  while (checkpoint_cv.wait(lock, stop, [&] { return checkpoint_due; })) {
    checkpoint_due = false;
    lock.unlock();
    try {
      if (!conn) conn = connect();
      // Passive: it copies what no reader still needs and never holds up a writer.
      sqlite3_wal_checkpoint_v2(conn->db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } catch (const std::exception& e) {
      log("kiv.db")->error("checkpoint failed: {}", e.what());
    }
    lock.lock();
  }
}

}  // namespace detail

// ---------------------------------------------------------------- Stmt

namespace {
void register_on_writer(UnitState* u, Stmt* s, Connection* conn) {
  if (u && conn && conn == u->writer) u->on_writer.push_back(s);
}
void unregister(UnitState* u, Stmt* s) {
  if (!u) return;
  auto& v = u->on_writer;
  v.erase(std::remove(v.begin(), v.end(), s), v.end());
}
}  // namespace

Stmt::Stmt(detail::UnitState* unit, detail::Connection* conn, std::string sql, detail::CachedStmt* entry,
           sqlite3_stmt* owned)
    : unit_(unit), conn_(conn), sql_(std::move(sql)), entry_(entry), owned_(owned) {
  register_on_writer(unit_, this, conn_);
}

Stmt::Stmt(Stmt&& o) noexcept
    : unit_(o.unit_),
      conn_(o.conn_),
      sql_(std::move(o.sql_)),
      entry_(o.entry_),
      owned_(o.owned_),
      binds_(std::move(o.binds_)),
      running_(o.running_),
      cut_(o.cut_) {
  o.entry_ = nullptr;
  o.owned_ = nullptr;
  if (unit_) std::replace(unit_->on_writer.begin(), unit_->on_writer.end(), &o, this);
  o.unit_ = nullptr;
}

Stmt::~Stmt() { release_handle(); }

void Stmt::release_handle() noexcept {
  if (conn_ && unit_ && conn_ == unit_->writer) unregister(unit_, this);
  if (entry_) {
    sqlite3_reset(entry_->st);
    sqlite3_clear_bindings(entry_->st);
    entry_->in_use = false;
  } else if (owned_) {
    if (conn_) conn_->owned_columns.erase(owned_);
    sqlite3_finalize(owned_);
  }
  entry_ = nullptr;
  owned_ = nullptr;
  running_ = false;
}

void Stmt::detach() noexcept {
  const bool was_running = running_;
  if (entry_) {
    sqlite3_reset(entry_->st);
    sqlite3_clear_bindings(entry_->st);
    entry_->in_use = false;
  } else if (owned_) {
    conn_->owned_columns.erase(owned_);
    sqlite3_finalize(owned_);
  }
  entry_ = nullptr;
  owned_ = nullptr;
  conn_ = nullptr;
  running_ = false;
  cut_ = was_running;
}

sqlite3_stmt* Stmt::handle() {
  if (entry_) return entry_->st;
  if (owned_) return owned_;
  if (!unit_) throw std::logic_error("statement used after it was moved from");
  // Detached by the end of a transaction: prepare again where the unit is now.
  if (cut_)
    throw std::logic_error("the statement was still reading when its transaction ended: " + sql_);
  move_to_current_connection();
  return entry_ ? entry_->st : owned_;
}

void Stmt::clear() {
  sqlite3_reset(handle());
  sqlite3_clear_bindings(handle());
  binds_.clear();
  running_ = false;
}

namespace {
void bind_raw(sqlite3_stmt* st, int i, const DbValue& v) {
  int rc = SQLITE_OK;
  switch (v.index()) {
    case 0: rc = sqlite3_bind_null(st, i); break;
    case 1: rc = sqlite3_bind_int64(st, i, std::get<int64_t>(v)); break;
    case 2: rc = sqlite3_bind_double(st, i, std::get<double>(v)); break;
    default: {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
  if (rc != SQLITE_OK)
    throw DbError(rc, "cannot bind parameter " + std::to_string(i) + ": " + sqlite3_errstr(rc) + " [" +
                          (sqlite3_sql(st) ? sqlite3_sql(st) : "") + "]");
}
}  // namespace

Stmt& Stmt::bind_value(int i, DbValue v) {
  bind_raw(handle(), i, v);
  if (i >= 1) {
    if (binds_.size() < static_cast<std::size_t>(i)) binds_.resize(static_cast<std::size_t>(i));
    binds_[static_cast<std::size_t>(i - 1)] = std::move(v);
  }
  return *this;
}

Stmt& Stmt::bind(int i, std::nullptr_t) { return bind_value(i, DbValue{}); }
Stmt& Stmt::bind(int i, double v) { return bind_value(i, DbValue(v)); }
Stmt& Stmt::bind(int i, std::string_view v) { return bind_value(i, DbValue(std::string(v))); }
Stmt& Stmt::bind(int i, Instant t) { return bind_value(i, DbValue(to_db_text(t))); }

bool Stmt::readonly() const { return sqlite3_stmt_readonly(handle()) != 0; }
int Stmt::column_count() const { return sqlite3_column_count(handle()); }

void Stmt::move_to_current_connection() {
  Connection* target = unit_->current();
  auto next = prepare_on(*target, unit_->access, sql_);
  auto binds = std::move(binds_);
  release_handle();
  conn_ = target;
  entry_ = next.entry;
  owned_ = next.owned;
  cut_ = false;
  register_on_writer(unit_, this, conn_);
  binds_ = std::move(binds);
  for (std::size_t i = 0; i < binds_.size(); ++i) bind_raw(handle(), static_cast<int>(i + 1), binds_[i]);
}

bool Stmt::step() {
  if (!running_) {
    // A fresh execution runs where the unit is now: the writer connection
    // inside the transaction, the unit's own connection outside it.
    if (!sqlite3_stmt_readonly(handle()) && !unit_->in_txn) unit_->begin_write();
    if (conn_ != unit_->current()) move_to_current_connection();
  }
  sqlite3_stmt* st = handle();
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    running_ = true;
    return true;
  }
  running_ = false;
  sqlite3* db = conn_->db;
  if (rc == SQLITE_DONE) {
    if (!sqlite3_stmt_readonly(st)) {
      unit_->last_insert_id = sqlite3_last_insert_rowid(db);
      unit_->changes = sqlite3_changes(db);
    }
    return false;
  }
  int code = sqlite3_extended_errcode(db);
  std::string message = sqlite3_errmsg(db);
  if (const char* sql = sqlite3_sql(st)) message += std::string(" [") + sql + "]";
  sqlite3_reset(st);
  log_file_failure(db, code, message);
  unit_->after_failure(code, message);
  throw DbError(code, message);
}

Row Stmt::row() const {
  if (!running_) throw std::logic_error("no current row: " + sql_);
  sqlite3_stmt* st = handle();
  const int n = sqlite3_column_count(st);
  std::vector<DbValue> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, i))); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(st, i)); break;
      case SQLITE_NULL: values.emplace_back(std::monostate{}); break;
      default: {
        const void* p = sqlite3_column_blob(st, i);
        int len = sqlite3_column_bytes(st, i);
        values.emplace_back(std::string(p ? static_cast<const char*>(p) : "", static_cast<std::size_t>(len)));
      }
    }
  }
  std::shared_ptr<const std::vector<std::string>> names;
  if (entry_) {
    names = entry_->columns;
  } else {
    auto& owned = conn_->owned_columns[owned_];
    if (!owned) owned = column_names(owned_);
    names = owned;
  }
  return Row(std::move(names), std::move(values));
}

Rows Stmt::all() {
  Rows out;
  while (step()) out.push_back(row());
  reset();
  return out;
}

std::optional<Row> Stmt::one() {
  std::optional<Row> out;
  if (step()) out = row();
  reset();
  return out;
}

int Stmt::exec() {
  while (step()) {
  }
  reset();
  return readonly() ? 0 : unit_->changes;
}

void Stmt::reset() {
  if (entry_ || owned_) sqlite3_reset(handle());
  running_ = false;
  cut_ = false;
}

// ---------------------------------------------------------------- Savepoint

Savepoint::Savepoint(detail::UnitState* unit, std::size_t depth, uint64_t generation, std::string name)
    : unit_(unit), depth_(depth), generation_(generation), name_(std::move(name)) {}

Savepoint::Savepoint(Savepoint&& o) noexcept
    : unit_(o.unit_), depth_(o.depth_), generation_(o.generation_), name_(std::move(o.name_)), done_(o.done_) {
  o.done_ = true;
}

Savepoint::~Savepoint() {
  if (done_) return;
  try {
    rollback();
  } catch (const std::exception& e) {
    log("kiv.db")->error("savepoint rollback failed: {}", e.what());
  }
}

bool Savepoint::open() const {
  return unit_ && unit_->in_txn && unit_->generation == generation_ && unit_->frames.size() > depth_;
}

void Savepoint::release() {
  if (done_ || !open()) throw std::logic_error("savepoint " + name_ + " is no longer open");
  if (unit_->frames.size() != depth_ + 1)
    throw std::logic_error("savepoint " + name_ + " released before the savepoints inside it");
  std::string sql = "RELEASE \"" + name_ + "\"";
  if (raw_exec(unit_->handle(), sql.c_str()) != SQLITE_OK) {
    auto err = error_of(unit_->handle(), sql);
    unit_->after_failure(err.code(), err.what());
    throw err;
  }
  auto frame = std::move(unit_->frames.back());
  unit_->frames.pop_back();
  unit_->frames.back().insert(frame.begin(), frame.end());
  done_ = true;
}

void Savepoint::rollback() {
  if (done_) return;
  if (!open()) {  // the whole transaction already ended: nothing left to undo
    done_ = true;
    return;
  }
  if (unit_->frames.size() != depth_ + 1)
    throw std::logic_error("savepoint " + name_ + " rolled back before the savepoints inside it");
  done_ = true;
  std::string undo = "ROLLBACK TO \"" + name_ + "\"";
  std::string pop = "RELEASE \"" + name_ + "\"";
  if (raw_exec(unit_->handle(), undo.c_str()) != SQLITE_OK ||
      raw_exec(unit_->handle(), pop.c_str()) != SQLITE_OK) {
    auto err = error_of(unit_->handle(), undo);
    unit_->after_failure(err.code(), err.what());
    throw err;
  }
  unit_->frames.pop_back();
}

// ---------------------------------------------------------------- UnitOfWork

UnitOfWork::UnitOfWork(std::unique_ptr<detail::UnitState> state) : s_(std::move(state)) {}
UnitOfWork::UnitOfWork(UnitOfWork&&) noexcept = default;
UnitOfWork& UnitOfWork::operator=(UnitOfWork&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}
UnitOfWork::~UnitOfWork() { close(); }

void UnitOfWork::close() noexcept {
  if (!s_) return;
  s_->rollback();
  s_->db->give_back(std::move(s_->own));
  s_.reset();
}

Access UnitOfWork::access() const { return s_->access; }
sqlite3* UnitOfWork::raw_handle() const { return s_->handle(); }
int64_t UnitOfWork::last_insert_id() const { return s_->last_insert_id; }
int UnitOfWork::changes() const { return s_->changes; }
bool UnitOfWork::in_transaction() const { return s_->in_txn; }
TouchedTables UnitOfWork::touched() const { return s_->touched(); }
void UnitOfWork::begin_write() { s_->begin_write(); }

void UnitOfWork::throw_no_row(std::string_view sql) {
  throw std::logic_error("query returned no row: " + std::string(sql));
}

Stmt UnitOfWork::prepare(std::string_view sql) {
  std::string text(sql);
  Connection* conn = s_->current();
  auto p = prepare_on(*conn, s_->access, text);
  return Stmt(s_.get(), conn, std::move(text), p.entry, p.owned);
}

void UnitOfWork::exec_script(std::string_view sql) {
  std::size_t pos = 0;
  while (pos < sql.size()) {
    // Find where the next statement ends by letting SQLite parse it.
    sqlite3_stmt* probe = nullptr;
    const char* tail = nullptr;
    const char* start = sql.data() + pos;
    if (sqlite3_prepare_v2(s_->handle(), start, static_cast<int>(sql.size() - pos), &probe, &tail) != SQLITE_OK)
      throw error_of(s_->handle(), sql.substr(pos, 200));
    const std::size_t len = tail ? static_cast<std::size_t>(tail - start) : sql.size() - pos;
    pos += len;
    if (!probe) continue;  // blanks or a lone semicolon
    sqlite3_finalize(probe);
    std::string one(start, len);
    while (!one.empty() && (one.back() == ';' || std::isspace(static_cast<unsigned char>(one.back())))) one.pop_back();
    Connection* conn = s_->current();
    auto p = prepare_on(*conn, s_->access, one);
    Stmt s(s_.get(), conn, std::move(one), p.entry, p.owned);
    s.exec();
  }
}

void UnitOfWork::flush() {
  if (!s_->in_txn) return;
  auto hooks = s_->db->current_hooks();
  if (hooks->flush.empty()) return;
  auto touched = s_->touched();
  for (auto& h : hooks->flush) h(touched);
}

void UnitOfWork::commit() {
  std::exception_ptr failure;
  commit_then([&failure](std::exception_ptr f) { failure = std::move(f); }, true);
  if (failure) std::rethrow_exception(failure);
}

void UnitOfWork::commit_then(CommitDone done) { commit_then(std::move(done), false); }

namespace {

void run_after_hooks(const std::shared_ptr<const detail::Hooks>& hooks, const TouchedTables& touched) noexcept {
  for (auto& h : hooks->after) {
    try {
      h(touched);
    } catch (const std::exception& e) {
      log("kiv.db")->error("after-commit hook failed: {}", e.what());
    }
  }
}

}  // namespace

void UnitOfWork::commit_then(CommitDone done, bool wait_here) {
  auto& s = *s_;
  auto lost_error = [&] {
    int code = s.lost_code;
    std::string message = s.lost_message;
    s.rollback();
    return DbError(code, "the transaction was rolled back after an error: " + message);
  };
  if (s.lost) throw lost_error();
  if (!s.in_txn) {
    done(nullptr);
    return;
  }
  if (s.frames.size() > 1) throw std::logic_error("commit with a savepoint still open");
  auto hooks = s.db->current_hooks();
  try {
    flush();
    if (!hooks->before.empty()) {
      auto touched = s.touched();
      for (auto& h : hooks->before) h(*this, touched);
    }
  } catch (...) {
    s.rollback();
    throw;
  }
  if (s.lost) throw lost_error();  // a hook's write failed and SQLite undid everything
  sqlite3* w = s.writer->db;
  // A deferred rule is checked only at COMMIT, and the COMMIT is shared: a
  // broken reference of this part must fail this unit alone, now.
  int deferred = 0, highest = 0;
  if (sqlite3_db_status(w, SQLITE_DBSTATUS_DEFERRED_FKS, &deferred, &highest, 0) == SQLITE_OK && deferred > 0) {
    s.rollback();
    throw DbError(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed [COMMIT]");
  }
  if (raw_exec(w, detail::kPartRelease) != SQLITE_OK) {
    auto err = error_of(w, detail::kPartRelease);
    s.after_failure(err.code(), err.what());
    s.rollback();
    throw err;
  }
  auto touched = s.touched();
  auto group = std::move(s.group);
  ++group->kept;
  s.leave_writer();
  // Whoever reports this unit done does so only after the shared COMMIT.
  auto outcome = [group, hooks, touched = std::move(touched), done = std::move(done)]() mutable {
    if (group->error_code != 0) {
      done(std::make_exception_ptr(DbError(group->error_code, group->error_message)));
      return;
    }
    run_after_hooks(hooks, touched);
    done(nullptr);
  };
  if (s.db->pass_on()) {
    std::unique_lock lock(group->mu);
    if (wait_here) {
      group->cv.wait(lock, [&] { return group->done; });
    } else if (!group->done) {
      group->on_done.emplace_back(std::move(outcome));
      return;
    }
  }
  outcome();
}

void UnitOfWork::rollback() { s_->rollback(); }

Savepoint UnitOfWork::savepoint(std::string_view name) {
  if (!valid_savepoint_name(name)) throw std::invalid_argument("bad savepoint name: " + std::string(name));
  s_->begin_write();
  std::string sql = "SAVEPOINT \"" + std::string(name) + "\"";
  if (raw_exec(s_->handle(), sql.c_str()) != SQLITE_OK) {
    auto err = error_of(s_->handle(), sql);
    s_->after_failure(err.code(), err.what());
    throw err;
  }
  s_->frames.emplace_back();
  return Savepoint(s_.get(), s_->frames.size() - 1, s_->generation, std::string(name));
}

void UnitOfWork::write_alone() { s_->alone = true; }

void UnitOfWork::set_foreign_keys(bool on) {
  if (s_->in_txn) throw std::logic_error("foreign keys can only be switched outside a transaction");
  set_fk(s_->own->db, on);
  s_->foreign_keys = on;  // and on the writer connection for this unit's transactions
}

// ---------------------------------------------------------------- Database

Database::Database(std::filesystem::path db_file, DbOptions options)
    : s_(std::make_unique<detail::DatabaseState>(std::move(db_file), options)) {
  if (s_->options.pool_size < 1) s_->options.pool_size = 1;
  s_->give_back(s_->acquire());
}

Database::~Database() = default;

const std::filesystem::path& Database::path() const { return s_->path; }
std::size_t Database::writers_waiting() const { return s_->gate.waiting(); }

UnitOfWork Database::unit(Access access) {
  auto state = std::make_unique<detail::UnitState>();
  state->db = s_.get();
  state->access = access;
  state->own = s_->acquire();
  return UnitOfWork(std::move(state));
}

void Database::on_after_flush(FlushHook hook) {
  s_->edit_hooks([&](detail::Hooks& h) { h.flush.push_back(std::move(hook)); });
}
void Database::on_before_commit(BeforeCommitHook hook) {
  s_->edit_hooks([&](detail::Hooks& h) { h.before.push_back(std::move(hook)); });
}
void Database::on_after_commit(AfterCommitHook hook) {
  s_->edit_hooks([&](detail::Hooks& h) { h.after.push_back(std::move(hook)); });
}

}  // namespace kiv::core
