// Write transactions through the unit of work against the same statements on a
// raw sqlite3 connection, with 1 and with 16 concurrent writers, in one run.
// Each transaction is check-in-like: one attendance row and one outbox event.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "core/schema.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInsertAttendance =
    "INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at, device_fingerprint, source_ip) "
    "VALUES (?, ?, ?, ?, ?, '10.0.0.7')";
constexpr const char* kInsertOutbox =
    "INSERT INTO outbox (event_uid, event_type, payload_json, created_at) VALUES (?, 'attendance.recorded', ?, ?)";

// Also the number of transactions in a round: run() passes s + 1 as the student, so a round uses
// ids 1 to 4000 once each, the same ids that main inserts.
constexpr int kStudents = 4000;

struct Figures {
  double tps = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

// Takes its own copy to sort and needs at least one sample. With 4000 samples, p50 is the value at
// index 2000 and p99 the one at index 3960.
Figures summarise(std::vector<double> lat_ms, double seconds) {
  Figures f;
  std::sort(lat_ms.begin(), lat_ms.end());
  f.tps = static_cast<double>(lat_ms.size()) / seconds;
  f.p50_ms = lat_ms[lat_ms.size() / 2];
  f.p99_ms = lat_ms[std::min(lat_ms.size() - 1, lat_ms.size() * 99 / 100)];
  f.max_ms = lat_ms.back();
  return f;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int64_t new_session(kiv::core::Database& db, const std::string& uid) {
  auto u = db.unit();
  auto now = kiv::core::utcnow();
  u.exec("INSERT INTO class_sessions (uid, session_date, started_at, join_token, created_at, updated_at) "
         "VALUES (?, '2026-09-05', ?, 'tok', ?, ?)",
         uid, now, now, now);
  int64_t id = u.last_insert_id();
  u.commit();
  return id;
}

// Runs `writers` threads; writer w makes transactions for students w, w+writers, …
template <class Body>
Figures run(int writers, int total, Body body) {
  // One list per writer, created before the threads start, so recording a latency needs no lock.
  // The threads share one body, so anything a writer keeps must be indexed by w. The total time,
  // and with it tps, also covers thread creation, start and stop; the latencies cover tx alone.
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(writers));
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      body.start(w);
      for (int s = w; s < total; s += writers) {
        auto t = Clock::now();
        body.tx(w, s + 1);
        lat[static_cast<std::size_t>(w)].push_back(ms_since(t));
      }
      body.stop(w);
    });
  for (auto& t : threads) t.join();
  double seconds = ms_since(t0) / 1000.0;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return summarise(std::move(all), seconds);
}

struct UowBody {
  kiv::core::Database* db;
  int64_t session;
  std::string tag;
  void start(int) {}
  void stop(int) {}
  void tx(int, int student) {
    auto u = db->unit();
    auto now = kiv::core::utcnow();
    const std::string uid = tag + std::to_string(student);
    u.exec(kInsertAttendance, uid, session, student, now, "fp" + uid);
    u.exec(kInsertOutbox, uid, "{\"uid\": \"" + uid + "\"}", now);
    u.commit();
  }
};

// The reference: what a careful hand-written caller would do on its own
// connection per thread, set up the same way, relying on SQLite's busy handler.
struct RawBody {
  fs::path file;
  int64_t session;
  std::string tag;
  struct Conn {
    sqlite3* db = nullptr;
    sqlite3_stmt *att = nullptr, *out = nullptr, *begin = nullptr, *commit = nullptr;
  };
  // Belongs to main and is reused from round to round. Writer w touches only slot w, which start
  // fills and stop releases, so there must be at least as many slots as writers.
  std::vector<Conn>* conns;
  void start(int w) {
    Conn& c = (*conns)[static_cast<std::size_t>(w)];
    sqlite3_open_v2(file.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(c.db, 15000);
    // WAL mode stays with the file, but the other settings belong to the connection, so each new
    // one has to set them. With WAL, NORMAL syncs at checkpoints and not at each commit, which
    // weighs heavily on the rate.
    sqlite3_exec(c.db,
                 "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=15000; PRAGMA synchronous=NORMAL; "
                 "PRAGMA foreign_keys=ON",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(c.db, kInsertAttendance, -1, &c.att, nullptr);
    sqlite3_prepare_v2(c.db, kInsertOutbox, -1, &c.out, nullptr);
    sqlite3_prepare_v2(c.db, "BEGIN IMMEDIATE", -1, &c.begin, nullptr);
    sqlite3_prepare_v2(c.db, "COMMIT", -1, &c.commit, nullptr);
  }
  void stop(int w) {
    Conn& c = (*conns)[static_cast<std::size_t>(w)];
    for (auto* s : {c.att, c.out, c.begin, c.commit}) sqlite3_finalize(s);
    sqlite3_close_v2(c.db);
  }
  static void step(sqlite3* db, sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    // Makes the statement ready for its next use; the error stays readable through sqlite3_errmsg.
    // A failure is only printed and the run goes on, so its time still counts among the latencies.
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) std::fprintf(stderr, "raw step failed: %s\n", sqlite3_errmsg(db));
  }
  void tx(int w, int student) {
    Conn& c = (*conns)[static_cast<std::size_t>(w)];
    const std::string now = kiv::core::to_db_text(kiv::core::utcnow());
    const std::string uid = tag + std::to_string(student);
    const std::string fp = "fp" + uid, payload = "{\"uid\": \"" + uid + "\"}";
    // Writers queue here for SQLite's single write lock, so the wait in the busy handler is part
    // of the measured latency. The texts are built above, before the lock is held, to keep the
    // locked stretch short.
    step(c.db, c.begin);
    sqlite3_bind_text(c.att, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(c.att, 2, session);
    sqlite3_bind_int64(c.att, 3, student);
    sqlite3_bind_text(c.att, 4, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(c.att, 5, fp.c_str(), -1, SQLITE_TRANSIENT);
    step(c.db, c.att);
    sqlite3_bind_text(c.out, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(c.out, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(c.out, 3, now.c_str(), -1, SQLITE_TRANSIENT);
    step(c.db, c.out);
    step(c.db, c.commit);
  }
};

void print(const std::string& name, const Figures& f) {
  std::printf("%s_tps: %.0f tx/s\n", name.c_str(), f.tps);
  std::printf("%s_p50: %.3f ms\n", name.c_str(), f.p50_ms);
  std::printf("%s_p99: %.3f ms\n", name.c_str(), f.p99_ms);
  std::printf("%s_max: %.3f ms\n", name.c_str(), f.max_ms);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kiv-db-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path file = dir / "kiv_room.db";
  {
    // The pool is larger than the 16 writers of the biggest round. The enclosing block destroys
    // the Database before the folder is removed.
    kiv::core::Database db(file, kiv::core::DbOptions{.pool_size = 20});
    kiv::core::init_db(db);
    {
      auto u = db.unit();
      auto now = kiv::core::utcnow();
      for (int i = 1; i <= kStudents; ++i)
        u.exec("INSERT INTO students (id, student_no, full_name, created_at, updated_at) VALUES (?, ?, 'طالب', ?, ?)",
               i, "S" + std::to_string(i), now, now);
      u.commit();
    }
    std::vector<RawBody::Conn> conns(16);
    // Counts rounds of both kinds, so no tag repeats: the warm-up uses u0- and r1-, then come r2-,
    // u3-, r4- and u5-. Each round goes through the same students, and the tag keeps their event
    // uids apart, as in u0-17 and r1-17.
    int round = 0;
    auto uow = [&](int writers) {
      const std::string tag = "u" + std::to_string(round++) + "-";
      // The session row is written while the arguments are evaluated, before run() starts its
      // clock.
      return run(writers, kStudents, UowBody{&db, new_session(db, tag), tag});
    };
    auto raw = [&](int writers) {
      const std::string tag = "r" + std::to_string(round++) + "-";
      return run(writers, kStudents, RawBody{file, new_session(db, tag), tag, &conns});
    };
    uow(4);  // warm-up: page cache, statement caches, WAL file size
    raw(4);
    for (int writers : {1, 16}) {
      auto r = raw(writers);
      auto u = uow(writers);
      const std::string suffix = "_" + std::to_string(writers) + "_writer" + (writers > 1 ? "s" : "");
      print("db_raw" + suffix, r);
      print("db_uow" + suffix, u);
      // 100 % means equal throughput, and a higher figure means the unit of work was faster: 4500
      // tx/s against 5000 raw prints 90.0 %.
      std::printf("db_uow_vs_raw%s: %.1f %%\n", suffix.c_str(), 100.0 * u.tps / r.tps);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
