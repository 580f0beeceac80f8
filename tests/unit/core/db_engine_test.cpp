#include "core/db.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/db_write_gate.h"
#include "support/test_db.h"

using kiv::core::Access;
using kiv::core::Database;
using kiv::core::DbError;
using kiv::core::DbOptions;
using kiv::core::Instant;
using kiv::core::TouchedTables;
using kiv::core::UnitOfWork;
using kiv::test::TestDb;
using namespace std::chrono_literals;

namespace {

// Small tables of our own: the engine is tested apart from the real schema.
constexpr const char* kTables = R"(
CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent (id) ON DELETE CASCADE,
                    note TEXT);
CREATE TABLE late_child (id INTEGER PRIMARY KEY,
                         parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);
CREATE TABLE other (id INTEGER PRIMARY KEY, v TEXT);
)";

class DbEngine : public ::testing::Test {
 protected:
  explicit DbEngine(DbOptions options = {}) : t_(false, options) {
    auto u = t_->unit();
    u.exec_script(kTables);
    u.commit();
  }
  int64_t count(const char* table) {
    auto u = t_->unit(Access::read_only);
    return u.scalar<int64_t>(std::string("SELECT COUNT(*) FROM ") + table);
  }
  TestDb t_;
};

TEST_F(DbEngine, EveryConnectionIsSetUp) {
  auto u = t_->unit();  // reading the journal mode counts as a write for SQLite
  EXPECT_EQ(u.scalar<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(u.scalar<int64_t>("PRAGMA busy_timeout"), 15000);
  EXPECT_EQ(u.scalar<int64_t>("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(u.scalar<int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(u.scalar<int64_t>("PRAGMA temp_store"), 2);  // MEMORY: savepoint undo records never touch a file
}

TEST_F(DbEngine, ReadsRunOutsideATransactionUntilTheFirstWrite) {
  auto u = t_->unit();
  u.query("SELECT * FROM parent");
  EXPECT_FALSE(u.in_transaction());
  u.exec("INSERT INTO parent (name) VALUES (?)", "a");
  EXPECT_TRUE(u.in_transaction());
  EXPECT_FALSE(sqlite3_get_autocommit(u.raw_handle()));
  {
    // Another connection reads meanwhile (WAL) and does not see the row yet.
    auto reader = t_->unit(Access::read_only);
    EXPECT_EQ(reader.scalar<int64_t>("SELECT COUNT(*) FROM parent"), 0);
  }
  u.commit();
  EXPECT_FALSE(u.in_transaction());
  EXPECT_EQ(count("parent"), 1);
}

TEST_F(DbEngine, UncommittedWorkIsRolledBackWhenTheUnitCloses) {
  {
    auto u = t_->unit();
    u.exec("INSERT INTO parent (name) VALUES ('gone')");
  }
  {
    auto u = t_->unit();
    u.exec("INSERT INTO parent (name) VALUES ('gone too')");
    u.rollback();
    EXPECT_FALSE(u.in_transaction());
    u.exec("INSERT INTO parent (name) VALUES ('kept')");  // the unit goes on after a rollback
    u.commit();
  }
  auto u = t_->unit(Access::read_only);
  auto rows = u.query("SELECT name FROM parent");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("name"), "kept");
}

TEST_F(DbEngine, ReadOnlyUnitRefusesEveryKindOfWrite) {
  {
    // Leave a writing statement in the connection's cache first: the cache must not let it through.
    auto u = t_->unit();
    u.exec("INSERT INTO parent (name) VALUES (?)", "x");
    u.commit();
  }
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"insert", "INSERT INTO parent (name) VALUES (?)"},
      {"update", "UPDATE parent SET name = 'y'"},
      {"delete", "DELETE FROM parent WHERE 1"},
      {"ddl", "CREATE TABLE sneaky (a)"},
      {"upsert inside a CTE", "WITH x AS (SELECT 1) INSERT INTO other (v) SELECT 'v' FROM x"},
  };
  auto u = t_->unit(Access::read_only);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(u.prepare(c.sql), std::logic_error);
  }
  EXPECT_THROW(u.exec_script("SELECT 1; DELETE FROM parent WHERE 1"), std::logic_error);
  EXPECT_THROW(u.begin_write(), std::logic_error);
  EXPECT_THROW(u.savepoint("sp"), std::logic_error);
  EXPECT_EQ(u.scalar<int64_t>("SELECT COUNT(*) FROM parent"), 1);  // reads still work
  EXPECT_EQ(count("parent"), 1);
}

TEST_F(DbEngine, TransactionControlInSqlIsRefused) {
  auto u = t_->unit();
  for (const char* sql : {"BEGIN", "  commit", "END", "ROLLBACK", "SAVEPOINT a", "RELEASE a"}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(u.prepare(sql), std::logic_error);
  }
}

TEST_F(DbEngine, ConstraintErrorsAreDistinguishableAndKeepTheTransaction) {
  auto u = t_->unit();
  u.exec("INSERT INTO parent (name) VALUES ('a')");
  try {
    u.exec("INSERT INTO parent (name) VALUES ('a')");
    FAIL() << "duplicate accepted";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_constraint());
    EXPECT_TRUE(e.is_unique());
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
  }
  try {
    u.exec("INSERT INTO child (parent_id) VALUES (999)");
    FAIL() << "dangling reference accepted";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_constraint());
    EXPECT_FALSE(e.is_unique());
  }
  u.commit();  // only the failed statement was undone
  EXPECT_EQ(count("parent"), 1);
}

TEST_F(DbEngine, ConstraintFailureAtCommitRollsBackEverythingAndSkipsAfterCommitHooks) {
  int after_calls = 0;
  t_->on_after_commit([&](const TouchedTables&) { ++after_calls; });
  auto u = t_->unit();
  u.exec("INSERT INTO other (v) VALUES ('part of the same unit')");
  u.exec("INSERT INTO late_child (parent_id) VALUES (42)");  // deferred: checked only at COMMIT
  try {
    u.commit();
    FAIL() << "commit reported success over a broken reference";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_constraint());
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  EXPECT_FALSE(u.in_transaction());
  EXPECT_EQ(after_calls, 0);
  EXPECT_EQ(count("other"), 0);
  EXPECT_EQ(count("late_child"), 0);
  // The unit and its connection stay usable.
  u.exec("INSERT INTO other (v) VALUES ('after')");
  u.commit();
  EXPECT_EQ(after_calls, 1);
  EXPECT_EQ(count("other"), 1);
}

TEST_F(DbEngine, HooksSeeTheTablesTheUnitTouched) {
  std::vector<std::string> calls;
  TouchedTables flushed, before, after;
  t_->on_after_flush([&](const TouchedTables& t) { calls.push_back("flush"); flushed = t; });
  t_->on_before_commit([&](UnitOfWork& u, const TouchedTables& t) {
    calls.push_back("before");
    before = t;
    EXPECT_TRUE(u.in_transaction());
  });
  t_->on_after_commit([&](const TouchedTables& t) { calls.push_back("after"); after = t; });

  {
    auto u = t_->unit();
    u.exec("INSERT INTO parent (name) VALUES ('p')");
    u.exec("INSERT INTO child (parent_id) VALUES (?)", u.last_insert_id());
    u.exec("UPDATE other SET v = 'none' WHERE id = 999");  // changes no row: not touched
    u.commit();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"flush", "before", "after"}));
  const TouchedTables expected{"parent", "child"};
  EXPECT_EQ(flushed, expected);
  EXPECT_EQ(before, expected);
  EXPECT_EQ(after, expected);

  calls.clear();
  {
    auto u = t_->unit();
    u.exec("INSERT INTO other (v) VALUES ('x')");
    u.rollback();
    u.commit();  // nothing left to commit
  }
  {
    auto u = t_->unit();
    u.query("SELECT * FROM parent");
    u.commit();  // a unit that only read commits nothing and rings nothing
  }
  EXPECT_TRUE(calls.empty());

  // A bare DELETE FROM takes SQLite's truncate shortcut past the update hook; WHERE 1 does not.
  {
    auto u = t_->unit();
    u.exec("DELETE FROM other WHERE 1");
    u.exec("INSERT INTO other (v) VALUES ('y')");
    u.exec("DELETE FROM other WHERE 1");
    u.commit();
  }
  EXPECT_EQ(after, TouchedTables{"other"});
}

TEST_F(DbEngine, ABeforeCommitHookMayWriteAndItsFailureRollsBack) {
  bool fail = false;
  t_->on_before_commit([&](UnitOfWork& u, const TouchedTables& t) {
    if (t.count("parent")) u.exec("INSERT INTO other (v) VALUES ('from the hook')");
    if (fail) throw std::runtime_error("hook refused");
  });
  TouchedTables after;
  t_->on_after_commit([&](const TouchedTables& t) { after = t; });
  {
    auto u = t_->unit();
    u.exec("INSERT INTO parent (name) VALUES ('p1')");
    u.commit();
  }
  EXPECT_EQ(count("other"), 1);
  EXPECT_EQ(after, (TouchedTables{"parent", "other"}));

  fail = true;
  auto u = t_->unit();
  u.exec("INSERT INTO parent (name) VALUES ('p2')");
  EXPECT_THROW(u.commit(), std::runtime_error);
  EXPECT_FALSE(u.in_transaction());
  EXPECT_EQ(count("parent"), 1);
  EXPECT_EQ(count("other"), 1);
}

TEST_F(DbEngine, AThrowingAfterCommitHookDoesNotUndoTheCommit) {
  t_->on_after_commit([](const TouchedTables&) { throw std::runtime_error("bell broke"); });
  auto u = t_->unit();
  u.exec("INSERT INTO other (v) VALUES ('x')");
  EXPECT_NO_THROW(u.commit());
  EXPECT_EQ(count("other"), 1);
}

TEST_F(DbEngine, SavepointRollbackDiscardsItsRowsAndItsTouchedTables) {
  TouchedTables after;
  t_->on_after_commit([&](const TouchedTables& t) { after = t; });
  auto u = t_->unit();
  u.exec("INSERT INTO parent (name) VALUES ('kept')");
  {
    auto sp = u.savepoint("ev1");
    u.exec("INSERT INTO other (v) VALUES ('undone')");
    {
      auto inner = u.savepoint("ev1_inner");
      u.exec("INSERT INTO child (parent_id) VALUES (1)");
      inner.release();
    }
    EXPECT_EQ(u.touched(), (TouchedTables{"parent", "other", "child"}));
    sp.rollback();
  }
  EXPECT_EQ(u.touched(), TouchedTables{"parent"});
  {
    auto sp = u.savepoint("ev2");
    u.exec("INSERT INTO late_child (parent_id) VALUES (1)");
    sp.release();
  }
  {
    auto sp = u.savepoint("ev3");
    u.exec("UPDATE parent SET name = 'renamed'");
    // destroyed without release: rolled back
  }
  u.commit();
  EXPECT_EQ(after, (TouchedTables{"parent", "late_child"}));
  EXPECT_EQ(count("other"), 0);
  EXPECT_EQ(count("child"), 0);
  EXPECT_EQ(count("late_child"), 1);
  auto r = t_->unit(Access::read_only);
  EXPECT_EQ(r.scalar<std::string>("SELECT name FROM parent"), "kept");
}

TEST_F(DbEngine, SavepointsMustCloseInsideOut) {
  auto u = t_->unit();
  auto outer = u.savepoint("outer");
  auto inner = u.savepoint("inner");
  EXPECT_THROW(outer.release(), std::logic_error);
  EXPECT_THROW(u.commit(), std::logic_error);
  EXPECT_THROW(u.savepoint("bad name; DROP TABLE parent"), std::invalid_argument);
  inner.release();
  outer.release();
  u.commit();
}

TEST_F(DbEngine, RowsHaveTypedGetters) {
  const Instant at = kiv::core::from_db_text("2026-09-05 08:00:00.000000").value();
  auto u = t_->unit();
  u.exec_script("CREATE TABLE kinds (i INTEGER, r FLOAT, t TEXT, ts DATETIME, n TEXT, b BOOLEAN)");
  u.exec("INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?)", int64_t{1} << 40, 15, "نص", at, nullptr, true);
  auto row = u.query_one("SELECT * FROM kinds").value();
  EXPECT_EQ(row.get<int64_t>("i"), int64_t{1} << 40);
  EXPECT_EQ(row.get<double>("r"), 15.0);
  EXPECT_EQ(row.get<std::string>(2), "نص");
  EXPECT_EQ(row.get<std::string>("ts"), "2026-09-05 08:00:00.000000");
  EXPECT_EQ(row.get<Instant>("ts"), at);
  EXPECT_EQ(kiv::core::to_iso(row.get<Instant>("ts")), "2026-09-05T08:00:00+00:00");
  EXPECT_EQ(row.get<std::optional<std::string>>("n"), std::nullopt);
  EXPECT_EQ(row.get<std::optional<Instant>>("n"), std::nullopt);
  EXPECT_TRUE(row.get<bool>("b"));
  EXPECT_THROW(row.get<std::string>("n"), std::logic_error);   // NULL as a required value
  EXPECT_THROW(row.get<int64_t>("t"), std::logic_error);       // text as a number
  EXPECT_THROW(row.get<Instant>("t"), std::logic_error);       // text that is no timestamp
  EXPECT_THROW(row.get<int64_t>("missing"), std::out_of_range);
  EXPECT_THROW(u.scalar<int64_t>("SELECT i FROM kinds WHERE 0"), std::logic_error);
}

TEST_F(DbEngine, TheSameStatementCanBeUsedWhileItIsBusy) {
  auto u = t_->unit();
  for (const char* n : {"a", "b", "c"}) u.exec("INSERT INTO parent (name) VALUES (?)", n);
  const char* sql = "SELECT name FROM parent WHERE name >= ? ORDER BY name";
  auto outer = u.prepare(sql);
  outer.bind_all("a");
  std::vector<std::string> pairs;
  while (outer.step()) {
    auto name = outer.row().get<std::string>(0);
    for (auto& inner : u.query(sql, name)) pairs.push_back(name + inner.get<std::string>(0));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"aa", "ab", "ac", "bb", "bc", "cc"}));
}

TEST_F(DbEngine, StatementsFollowTheUnitIntoAndOutOfItsTransaction) {
  auto u = t_->unit();
  auto count_parents = u.prepare("SELECT COUNT(*) FROM parent WHERE name LIKE ?");
  count_parents.bind_all("p%");
  EXPECT_EQ(count_parents.one()->get<int64_t>(0), 0);  // before any write

  // A read still running when the first write begins goes on reading what it began with.
  u.exec("INSERT INTO other (v) VALUES ('a'), ('b')");
  u.commit();
  auto others = u.prepare("SELECT v FROM other ORDER BY v");
  ASSERT_TRUE(others.step());
  u.exec("INSERT INTO parent (name) VALUES ('p1')");
  const int64_t p1 = u.last_insert_id();
  ASSERT_TRUE(others.step());
  EXPECT_EQ(others.row().get<std::string>(0), "b");
  others.reset();

  // Prepared before the write, executed inside the transaction: sees its own unit's row.
  count_parents.bind_all("p%");
  EXPECT_EQ(count_parents.one()->get<int64_t>(0), 1);
  auto inside = u.prepare("SELECT name FROM parent WHERE id = ?");
  u.commit();
  EXPECT_EQ(u.last_insert_id(), p1);  // still the last insert after the commit
  EXPECT_GT(p1, 0);
  // Prepared inside the transaction, executed after it.
  inside.bind_all(p1);
  EXPECT_EQ(inside.one()->get<std::string>(0), "p1");
  EXPECT_FALSE(u.in_transaction());

  // A read still going inside the transaction cannot go on after the commit: the
  // connection it ran on now serves the next writer. Reset, it starts again.
  u.exec("INSERT INTO parent (name) VALUES ('p2')");
  auto reading = u.prepare("SELECT name FROM parent ORDER BY name");
  ASSERT_TRUE(reading.step());
  u.commit();
  EXPECT_THROW(reading.step(), std::logic_error);
  reading.reset();
  EXPECT_EQ(reading.all().size(), 2u);
}

TEST_F(DbEngine, AStatementKeptAcrossCommitsReadsOnWhileOthersWrite) {
  auto u = t_->unit();
  u.exec("INSERT INTO other (v) VALUES ('mine')");
  auto kept = u.prepare("SELECT COUNT(*) FROM other");  // prepared inside the transaction
  EXPECT_EQ(kept.one()->get<int64_t>(0), 1);
  u.commit();
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      auto w = t_->unit();
      w.exec("INSERT INTO other (v) VALUES (?)", std::to_string(i));
      w.commit();
      ++written;
    }
  });
  while (written < 10) std::this_thread::yield();
  int64_t seen = 0;
  for (int i = 0; i < 50; ++i) {
    const int64_t n = kept.one()->get<int64_t>(0);
    EXPECT_GE(n, seen);  // only ever more rows: every read sees a committed state
    seen = n;
  }
  writer.join();
  EXPECT_EQ(kept.one()->get<int64_t>(0), 51);
}

TEST_F(DbEngine, ForeignKeysAreOnAgainOnEveryConnectionBackFromThePool) {
  t_.reopen(DbOptions{.pool_size = 1});
  {
    auto u = t_->unit();
    u.set_foreign_keys(false);
    u.exec("INSERT INTO child (parent_id) VALUES (77)");  // accepted with the switch off
    u.commit();
  }
  auto u = t_->unit();
  EXPECT_EQ(u.scalar<int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_THROW(u.exec("INSERT INTO child (parent_id) VALUES (78)"), DbError);
  u.begin_write();
  EXPECT_THROW(u.set_foreign_keys(false), std::logic_error);
}

TEST_F(DbEngine, AFullPoolMakesTheNextUnitWaitThenFail) {
  t_.reopen(DbOptions{.pool_size = 1, .wait_for_connection = 50ms});
  {
    auto held = t_->unit();
    try {
      t_->unit();
      FAIL() << "a second connection beyond the pool";
    } catch (const DbError& e) {
      EXPECT_TRUE(e.is_busy());
    }
  }
  t_.reopen(DbOptions{.pool_size = 1, .wait_for_connection = 10s});
  auto held = t_->unit();
  std::thread releaser([held = std::move(held)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(held);
  });
  auto next = t_->unit();  // waits for the connection the other thread returns
  EXPECT_EQ(next.scalar<int64_t>("SELECT 1"), 1);
  releaser.join();
}

TEST_F(DbEngine, ASecondWritingUnitOnTheSameThreadFailsLoudly) {
  auto first = t_->unit();
  first.exec("INSERT INTO other (v) VALUES ('1')");
  auto second = t_->unit();
  EXPECT_THROW(second.exec("INSERT INTO other (v) VALUES ('2')"), std::logic_error);
  first.commit();
  second.exec("INSERT INTO other (v) VALUES ('2')");
  second.commit();
  EXPECT_EQ(count("other"), 2);
}

TEST_F(DbEngine, AWriterGivesUpAfterTheConfiguredWait) {
  t_.reopen(DbOptions{.write_wait = 50ms});
  auto holder = t_->unit();
  holder.begin_write();
  std::optional<DbError> seen;
  std::thread other([&] {
    auto u = t_->unit();
    try {
      u.exec("INSERT INTO other (v) VALUES ('late')");
    } catch (const DbError& e) {
      seen = e;
    }
  });
  other.join();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->is_busy());
}

TEST_F(DbEngine, ConcurrentWritersAllCommit) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          auto u = t_->unit();
          // read first, then write: begins with BEGIN IMMEDIATE, so no SQLITE_BUSY_SNAPSHOT
          auto n = u.scalar<int64_t>("SELECT COUNT(*) FROM parent");
          u.exec("INSERT INTO parent (name) VALUES (?)", "t" + std::to_string(t) + "-" + std::to_string(i));
          u.exec("INSERT INTO other (v) VALUES (?)", std::to_string(n));
          u.commit();
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("parent"), kThreads * kEach);
  EXPECT_EQ(count("other"), kThreads * kEach);
}

// Writers queued behind a holder of the write lock share its transaction
// (group commit). Each writer below queues only after the one before it, so
// the parts run in this order; what each one does decides its own fate only.
TEST_F(DbEngine, QueuedWritersShareOneCommitAndEachFailureTakesBackOnlyItself) {
  int after_calls = 0;
  std::mutex hook_mu;
  TouchedTables after_tables;
  t_->on_after_commit([&](const TouchedTables& t) {
    std::lock_guard lock(hook_mu);
    ++after_calls;
    after_tables.insert(t.begin(), t.end());
  });
  // Visible from another connection: what a caller may rely on once commit() returned.
  auto visible = [&](const std::string& name) {
    auto r = t_->unit(Access::read_only);
    return r.scalar<int64_t>("SELECT COUNT(*) FROM parent WHERE name = ?", name) == 1;
  };

  struct Case {
    const char* name;
    std::function<void(UnitOfWork&)> work;  // runs from the first write, inside the queue
    bool kept;
  };
  std::vector<std::optional<DbError>> errors(5);
  std::vector<int> seen_after_commit(5, -1);
  const std::vector<Case> cases = {
      {"commits", [](UnitOfWork& u) { u.exec("INSERT INTO parent (name) VALUES ('b')"); u.commit(); }, true},
      {"a statement fails, then the unit rolls back",
       [](UnitOfWork& u) {
         u.exec("INSERT INTO other (v) VALUES ('from c')");
         EXPECT_THROW(u.exec("INSERT INTO parent (name) VALUES ('holder')"), DbError);  // sees the holder's row
         u.rollback();
       },
       false},
      {"a deferred reference is broken at commit",
       [](UnitOfWork& u) {
         u.exec("INSERT INTO other (v) VALUES ('from d')");
         u.exec("INSERT INTO late_child (parent_id) VALUES (42)");
         u.commit();
       },
       false},
      {"commits after the failures", [](UnitOfWork& u) { u.exec("INSERT INTO parent (name) VALUES ('e')"); u.commit(); },
       true},
      {"the last in line gives up: the shared transaction still commits for the others",
       [](UnitOfWork& u) { u.exec("INSERT INTO parent (name) VALUES ('f')"); }, false},
  };

  auto holder = t_->unit();
  holder.exec("INSERT INTO parent (name) VALUES ('holder')");
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        auto u = t_->unit();
        cases[i].work(u);
        if (cases[i].kept) seen_after_commit[i] = visible(i == 0 ? "b" : "e") && visible("holder") ? 1 : 0;
      } catch (const DbError& e) {
        errors[i] = e;
      }
    });
    while (t_->writers_waiting() < i + 1) std::this_thread::yield();
  }
  holder.commit();
  EXPECT_TRUE(visible("holder"));
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (i == 2) {
      ASSERT_TRUE(errors[i]);
      EXPECT_EQ(errors[i]->code(), SQLITE_CONSTRAINT_FOREIGNKEY);
    } else {
      EXPECT_FALSE(errors[i]) << errors[i]->what();
      if (cases[i].kept) {  // answered only once on disk
        EXPECT_EQ(seen_after_commit[i], 1);
      }
    }
  }
  EXPECT_EQ(count("parent"), 3);  // holder, b, e
  EXPECT_TRUE(visible("b"));
  EXPECT_TRUE(visible("e"));
  EXPECT_FALSE(visible("f"));
  EXPECT_EQ(count("other"), 0);
  EXPECT_EQ(count("late_child"), 0);
  EXPECT_EQ(after_calls, 3);
  EXPECT_EQ(after_tables, TouchedTables{"parent"});
  // The writer connection is clean again: a new unit writes and commits alone.
  auto u = t_->unit();
  u.exec("INSERT INTO other (v) VALUES ('later')");
  u.commit();
  EXPECT_EQ(count("other"), 1);
}

// Foreign keys are switched per transaction: a unit that turned them off does
// not join the open transaction; it ends it for the others first.
TEST_F(DbEngine, AUnitWithForeignKeysOffGetsATransactionOfItsOwn) {
  {
    auto u = t_->unit();
    u.exec("INSERT INTO parent (id, name) VALUES (1, 'p')");
    u.commit();
  }
  auto holder = t_->unit();
  holder.exec("INSERT INTO child (parent_id) VALUES (1)");
  std::optional<std::string> failure;
  std::thread loose([&] {
    try {
      auto u = t_->unit();
      u.set_foreign_keys(false);
      u.exec("INSERT INTO child (parent_id) VALUES (999)");  // allowed with the rules off
      u.commit();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  while (t_->writers_waiting() < 1) std::this_thread::yield();
  holder.commit();
  loose.join();
  EXPECT_FALSE(failure) << *failure;
  EXPECT_EQ(count("child"), 2);
  // And the rules are on again for everyone after it.
  auto u = t_->unit();
  EXPECT_THROW(u.exec("INSERT INTO child (parent_id) VALUES (998)"), DbError);
}

// A long writer (an import) must not hold up the answers of units that were
// done before it: it ends the open shared transaction before it starts.
TEST_F(DbEngine, AUnitThatWritesAloneCommitsTheUnitsBeforeItFirst) {
  std::atomic<bool> holding{false}, go{false}, long_writer_started{false}, may_finish{false};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto writer = [&](std::function<void(UnitOfWork&)> work) {
    return std::thread([&, work] {
      try {
        auto u = t_->unit();
        work(u);
      } catch (const std::exception& e) {
        std::lock_guard lock(failures_mu);
        failures.push_back(e.what());
      }
    });
  };
  std::thread holder = writer([&](UnitOfWork& u) {
    u.exec("INSERT INTO parent (name) VALUES ('holder')");
    holding = true;
    while (!go) std::this_thread::yield();
    u.commit();  // hands the open transaction to `quick`, which hands it on
  });
  while (!holding) std::this_thread::yield();
  std::thread quick = writer([](UnitOfWork& u) {
    u.exec("INSERT INTO parent (name) VALUES ('quick')");
    u.commit();
  });
  while (t_->writers_waiting() < 1) std::this_thread::yield();
  std::thread long_writer = writer([&](UnitOfWork& u) {
    u.write_alone();
    u.exec("INSERT INTO other (v) VALUES ('bulk')");
    long_writer_started = true;
    while (!may_finish) std::this_thread::yield();
    u.commit();
  });
  while (t_->writers_waiting() < 2) std::this_thread::yield();
  go = true;
  while (!long_writer_started) std::this_thread::yield();
  // The long writer holds the lock and is still writing; what came before it is on disk.
  {
    auto r = t_->unit(Access::read_only);
    EXPECT_EQ(r.scalar<int64_t>("SELECT COUNT(*) FROM parent"), 2);
    EXPECT_EQ(r.scalar<int64_t>("SELECT COUNT(*) FROM other"), 0);
  }
  may_finish = true;
  for (auto* t : {&holder, &quick, &long_writer}) t->join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(count("parent"), 2);
  EXPECT_EQ(count("other"), 1);
}

// Groups that never age out while a test sets up its queue on a slow build.
class DbEngineLongGroups : public DbEngine {
 protected:
  static DbOptions long_groups() {
    DbOptions o;
    o.group_max_age = std::chrono::minutes(1);
    return o;
  }
  DbEngineLongGroups() : DbEngine(long_groups()) {}
};

// commit_then: a part handed on to the next writer is reported later, by the
// thread that ends the shared transaction, and only once it is on disk; a
// unit that ends the transaction itself is reported before commit_then returns.
TEST_F(DbEngineLongGroups, CommitThenReportsAHandedOnPartOnlyOnceTheSharedCommitIsDone) {
  std::atomic<int> hooks_run{0};
  t_->on_after_commit([&](const TouchedTables&) { ++hooks_run; });
  auto visible = [&](const char* name) {
    auto r = t_->unit(Access::read_only);
    return r.scalar<int64_t>("SELECT COUNT(*) FROM parent WHERE name = ?", std::string(name)) == 1;
  };
  struct Report {
    std::atomic<int> calls{0};
    std::exception_ptr failure;
    bool was_visible = false;
    int hooks_before = -1;
    std::thread::id thread;
  };

  // Alone: reported at once, on the caller's thread.
  {
    Report alone;
    auto u = t_->unit();
    u.exec("INSERT INTO parent (name) VALUES ('alone')");
    u.commit_then([&](std::exception_ptr f) {
      alone.failure = f;
      alone.was_visible = visible("alone");
      alone.thread = std::this_thread::get_id();
      ++alone.calls;
    });
    EXPECT_EQ(alone.calls.load(), 1);
    EXPECT_FALSE(alone.failure);
    EXPECT_TRUE(alone.was_visible);
    EXPECT_EQ(alone.thread, std::this_thread::get_id());
  }

  // Handed on: `first` releases its part to `second`, which keeps writing.
  Report first;
  std::atomic<bool> first_returned{false}, second_writing{false}, second_may_commit{false};
  auto holder = t_->unit();
  holder.exec("INSERT INTO parent (name) VALUES ('holder')");
  std::thread a([&] {
    auto u = t_->unit();
    u.exec("INSERT INTO parent (name) VALUES ('first')");
    u.commit_then([&](std::exception_ptr f) {
      first.failure = f;
      first.was_visible = visible("first");
      first.hooks_before = hooks_run.load();
      first.thread = std::this_thread::get_id();
      ++first.calls;
    });
    first_returned = true;
  });
  while (t_->writers_waiting() < 1) std::this_thread::yield();
  std::thread b([&] {
    auto u = t_->unit();
    u.exec("INSERT INTO parent (name) VALUES ('second')");
    second_writing = true;
    while (!second_may_commit) std::this_thread::yield();
    u.commit();
  });
  while (t_->writers_waiting() < 2) std::this_thread::yield();
  const int hooks_so_far = hooks_run.load();
  std::thread h([&] { holder.commit(); });
  while (!second_writing) std::this_thread::yield();
  a.join();  // returns while `second` still holds the shared transaction open
  EXPECT_TRUE(first_returned);
  EXPECT_EQ(first.calls.load(), 0);
  EXPECT_FALSE(visible("first"));
  second_may_commit = true;
  b.join();
  h.join();
  EXPECT_EQ(first.calls.load(), 1);
  EXPECT_FALSE(first.failure);
  EXPECT_TRUE(first.was_visible);
  EXPECT_GT(first.hooks_before, hooks_so_far);  // its own after-commit hook ran before the report
  EXPECT_NE(first.thread, std::thread::id{});
  EXPECT_EQ(count("parent"), 4);
}

TEST(DbWriteGate, WaitersAreServedInArrivalOrder) {
  kiv::core::WriteGate gate(5s);
  gate.acquire();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      ++started;
      gate.acquire();
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      gate.release();
    });
    // Let waiter i queue before waiter i+1 is even started.
    while (gate.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  gate.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(DbWriteGate, HandOverGoesToTheOldestWaiterOrKeepsTheGate) {
  kiv::core::WriteGate gate(5s);
  gate.acquire();
  EXPECT_FALSE(gate.hand_over());  // nobody in line: still ours
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    gate.acquire();
    got = true;
    gate.release();
  });
  while (gate.waiting() < 1) std::this_thread::yield();
  EXPECT_FALSE(got.load());
  EXPECT_TRUE(gate.hand_over());
  waiter.join();
  EXPECT_TRUE(got.load());
  gate.acquire();  // free again once the waiter let go
  gate.release();
}

TEST(DbWriteGate, ALateComerCannotOvertakeTheQueue) {
  kiv::core::WriteGate gate(5s);
  gate.acquire();
  std::vector<int> order;
  std::mutex mu;
  std::thread waiter([&] {
    gate.acquire();
    std::lock_guard lock(mu);
    order.push_back(1);
    gate.release();
  });
  while (gate.waiting() < 1) std::this_thread::yield();
  gate.release();
  // The gate was handed to the waiter: this acquire queues behind it even if it runs first.
  gate.acquire();
  {
    std::lock_guard lock(mu);
    order.push_back(2);
  }
  gate.release();
  waiter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
