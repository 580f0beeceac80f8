// A process that writes to a database until something stops it, for the tests
// that kill it mid-write or take its disk or its permissions away.
//
//   kiv_dbstress stress <db> <threads>   check-in-like transactions on every thread;
//                                         each event uid is printed after COMMIT returned
//   kiv_dbstress fill <db>                grows the database until a write fails
//   kiv_dbstress write-once <db>          one write; the error, if any, on stdout
//
// Exit codes: 0 done, 2 a database error (printed as "error <code>: <message>").
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "core/logging.h"
#include "core/schema.h"
#include "core/schema_upgrades.h"

using kiv::core::Database;
using kiv::core::DbError;

namespace {

// write(2) of one short line is atomic on a pipe, and nothing sits in a stdio
// buffer that a SIGKILL would throw away: a printed uid is a committed uid.
void say(const std::string& line) {
  std::string s = line + "\n";
  ssize_t ignored = ::write(1, s.data(), s.size());
  (void)ignored;
}

int fail(const std::exception& e) {
  if (auto* db = dynamic_cast<const DbError*>(&e))
    say("error " + std::to_string(db->code()) + ": " + db->what());
  else
    say(std::string("error: ") + e.what());
  return 2;
}

int64_t prepare_session(Database& db) {
  auto u = db.unit();
  auto now = kiv::core::utcnow();
  u.exec("INSERT INTO class_sessions (uid, session_date, started_at, join_token, created_at, updated_at) "
         "VALUES ('stress:session', '2026-09-05', ?, 'token', ?, ?) ON CONFLICT (uid) DO NOTHING",
         now, now, now);
  u.commit();
  return u.scalar<int64_t>("SELECT id FROM class_sessions WHERE uid = 'stress:session'");
}

int stress(const char* file, int threads) {
  Database db(file, kiv::core::DbOptions{.pool_size = threads + 2});
  kiv::core::init_db(db);
  kiv::core::apply_upgrades(db, false, "");
  const int64_t session = prepare_session(db);
  say("ready");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> workers;
  std::atomic<bool> broken{false};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; std::chrono::steady_clock::now() < deadline && !broken; ++n) {
        const std::string uid = "t" + std::to_string(t) + "-" + std::to_string(n);
        try {
          auto u = db.unit();
          auto now = kiv::core::utcnow();
          u.exec("INSERT INTO students (student_no, full_name, created_at, updated_at) VALUES (?, ?, ?, ?)", uid,
                 "طالب " + uid, now, now);
          const int64_t student = u.last_insert_id();
          u.exec("INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at, device_fingerprint, "
                 "source_ip) VALUES (?, ?, ?, ?, ?, '10.0.0.1')",
                 uid, session, student, now, "fp-" + uid);
          u.exec("INSERT INTO outbox (event_uid, event_type, payload_json, created_at) "
                 "VALUES (?, 'attendance.recorded', ?, ?)",
                 uid, "{\"uid\": \"" + uid + "\"}", now);
          u.commit();
          say(uid);
        } catch (const std::exception& e) {
          broken = true;
          fail(e);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return broken ? 2 : 0;
}

int fill(const char* file) {
  Database db(file);
  kiv::core::init_db(db);
  const std::string blob(64 * 1024, 'x');
  for (int n = 0;; ++n) {
    const std::string uid = "fill-" + std::to_string(n);
    try {
      auto u = db.unit();
      u.exec("INSERT INTO audit_log (at, action, detail) VALUES (?, ?, ?)", kiv::core::utcnow(), uid, blob);
      u.commit();
      say(uid);
    } catch (const std::exception& e) {
      return fail(e);
    }
  }
}

int write_once(const char* file) {
  try {
    Database db(file);
    auto u = db.unit();
    u.exec("INSERT INTO audit_log (at, action) VALUES (?, 'write-once')", kiv::core::utcnow());
    u.commit();
    say("ok");
    return 0;
  } catch (const std::exception& e) {
    return fail(e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kiv::core::init_console_logging();
  if (argc >= 4 && std::strcmp(argv[1], "stress") == 0) return stress(argv[2], std::atoi(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "fill") == 0) return fill(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "write-once") == 0) return write_once(argv[2]);
  std::fprintf(stderr, "usage: kiv_dbstress stress <db> <threads> | fill <db> | write-once <db>\n");
  return 64;
}
