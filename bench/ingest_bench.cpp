// Central ingest over loopback HTTP against inserting the same rows straight
// into SQLite, in one run. Each batch is 2,000 events, a month of one stage's
// lectures: 20 lectures of a start, 98 check-ins and an end each. The batches
// go through the room's own signed client to a central server on port 0; the
// reference writes the same sessions, check-ins and ledger rows with prepared
// statements on a raw connection, one transaction per batch.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/schema.h"
#include "core/webcall.h"
#include "services/room_devices.h"
#include "services/sync_ingest.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Each batch is dated in its own month, starting at 3 for March, so six batches run to August.
// More than ten would give a month beyond 12.
constexpr int kBatches = 6;
constexpr int kRounds = 5;
constexpr int kLectures = 20;
constexpr int kCheckins = 98;  // + start + end = 100 events a lecture
// Must be no smaller than kCheckins, because the check-ins name the first 98 of these students.
// The other 22 are seeded but never check in.
constexpr int kStudents = 120;
constexpr const char* kRoom = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kKey = "college-key-0123456789";

// 32 lowercase hex digits padded with zeros, plus the terminator, fill the 33 bytes: 255 gives
// thirty zeros followed by "ff".
std::string hex32(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// What batch_body and run_reference both need to describe the same lecture.
struct Lecture {
  std::string session_uid;
  std::string date;
};

// Gives the same list for the same batch at every call, which is how the HTTP bodies and the
// reference rows come to share session uids and dates. Batch 2, lecture 3 gets the number 2003 and
// the date 2026-05-04. Twenty lectures, one a day, stay inside any month.
std::vector<Lecture> lectures_of(int batch) {
  std::vector<Lecture> out;
  for (int l = 0; l < kLectures; ++l) {
    char date[32];
    std::snprintf(date, sizeof date, "2026-%02d-%02d", 3 + batch, 1 + l);
    out.push_back({std::string(kRoom) + ":" + hex32(batch * 1000 + l), date});
  }
  return out;
}

// Used by seed and batch_body alike, so that every check-in names a student who is already in the
// table: index 5 is "20260005".
std::string student_no(int i) { return std::to_string(20260000 + i); }

json batch_body(int batch) {
  json events = json::array();
  int n = 0;
  // Event numbers start at 1000000 and each batch has a range of 10000, well above its 2,000
  // events, so no uid repeats across batches. Batch 1 runs from 1010000 to 1011999.
  auto uid = [&] { return std::string(kRoom) + ":" + hex32(1000000 + batch * 10000 + n++); };
  for (const auto& lec : lectures_of(batch)) {
    events.push_back({{"event_uid", uid()},
                      {"event_type", "session.started"},
                      {"payload",
                       {{"session_uid", lec.session_uid}, {"subject", "برمجة"}, {"stage", "الأولى"},
                        {"instructor_name", "علي حسن"}, {"instructor_username", "ali"}, {"group", ""},
                        {"group_declared", true}, {"session_date", lec.date},
                        {"started_at", lec.date + "T08:00:00+00:00"}, {"origin_instance", kRoom}}}});
    for (int s = 0; s < kCheckins; ++s) {
      // The braced list is evaluated left to right, so uid() has already moved n on when the
      // payload's own uid is built. The first check-in of batch 0 has event number 1000001 and
      // payload number 5000002.
      events.push_back({{"event_uid", uid()},
                        {"event_type", "attendance.recorded"},
                        {"payload",
                         {{"event_uid", std::string(kRoom) + ":" + hex32(5000000 + batch * 10000 + n)},
                          {"session_uid", lec.session_uid}, {"student_no", student_no(s)},
                          {"full_name", "طالب " + std::to_string(s)}, {"department", "حاسبات"},
                          {"device_fingerprint", "dev-" + std::to_string(s)},
                          {"checked_in_at", lec.date + "T08:05:00.123456+00:00"}, {"origin_instance", kRoom}}}});
    }
    events.push_back({{"event_uid", uid()},
                      {"event_type", "session.ended"},
                      {"payload",
                       {{"session_uid", lec.session_uid}, {"ended_at", lec.date + "T09:30:00+00:00"},
                        {"ended_by", "ali"}, {"unusual_count", 0}, {"outside_count", 0},
                        {"origin_instance", kRoom}}}});
  }
  return {{"instance_id", kRoom}, {"events", events}};
}

// Works on its own copy, so the caller's order is kept. With five rounds it picks index 2 of the
// sorted values; an even count would give the upper of the two middle ones. The list must not be
// empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Meant for a fresh database, since ids are assumed to count up from 1: the students refer to
// stage 1, and run_reference writes instructor 1 and student s + 1 without looking them up.
void seed(kiv::core::UnitOfWork& u) {
  const auto now = kiv::core::utcnow();
  u.exec("INSERT INTO stages (name) VALUES ('الأولى')");
  u.exec("INSERT INTO users (username, password_hash, display_name, created_at, updated_at) "
         "VALUES ('ali', '!', 'علي حسن', ?1, ?1)",
         now);
  for (int i = 0; i < kStudents; ++i)
    u.exec("INSERT INTO students (student_no, full_name, stage_id, import_order, created_at, updated_at) "
           "VALUES (?1, ?2, 1, ?3, ?4, ?4)",
           student_no(i), "طالب " + std::to_string(i), i, now);
}

// Ingest over HTTP: events per second.
double run_ingest(const fs::path& dir, const std::vector<std::string>& bodies) {
  kiv::core::Settings s;
  s.mode = kiv::core::AppMode::central;
  s.data_dir = dir / "central";
  s.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; the real one is read from app.port() once the app has
  // started.
  s.port = 0;
  auto p = s.pairing();
  // The same key goes into the central settings here and into the client's call below, so that the
  // signatures made on one side match on the other.
  p.sync_secret = kKey;
  s.set_pairing(p);
  kiv::api::AppOptions o;
  o.static_dir = dir / "no-interface";
  kiv::api::App app(std::move(s), o);
  app.start();
  // The seeding and the room's approval are done in one transaction before the clock starts, so
  // they are not part of the rate.
  app.db().transact([](kiv::core::UnitOfWork& u) {
    seed(u);
    kiv::services::room_devices::touch(u, kRoom);
    kiv::services::room_devices::decide(u, kRoom, "approved", "bench");
  });

  // Set up once and reused: from here on just the body changes from batch to batch.
  kiv::core::SignedCall call;
  call.central_url = "http://127.0.0.1:" + std::to_string(app.port());
  call.key = kKey;
  call.instance = kRoom;
  call.method = "POST";
  call.path = "/api/sync/ingest";
  call.timeout = std::chrono::seconds(120);

  std::size_t events = 0;
  const auto t0 = Clock::now();
  for (const auto& body : bodies) {
    call.body = body;
    auto a = kiv::core::signed_webcall(call);
    auto answer = json::parse(a.body);
    // A batch counts if the status is 200, the answer's signature was verified and no event was
    // refused. Otherwise the round ends with a rate of 0, which still goes into the median.
    if (a.status != 200 || !a.verified || answer["errors"].size() != 0) {
      std::fprintf(stderr, "ingest failed: %d %s\n", a.status, a.body.substr(0, 300).c_str());
      return 0;
    }
    events += answer["count"].get<std::size_t>();
  }
  // Read before the app is stopped, so shutting down is not timed.
  const double secs = seconds_since(t0);
  app.stop();
  return static_cast<double>(events) / secs;
}

// The same batches parsed and applied in-process, without HTTP: events per
// second, with the share of the time spent parsing JSON.
double run_in_process(const fs::path& dir, const std::vector<std::string>& bodies, double& parse_share) {
  kiv::core::Database db(dir / "in_process.db");
  kiv::core::init_db(db);
  db.transact([](kiv::core::UnitOfWork& u) { seed(u); });
  std::size_t events = 0;
  double parse_s = 0;
  const auto t0 = Clock::now();
  for (const auto& body : bodies) {
    const auto p0 = Clock::now();
    // Timed on its own so that reading the JSON can be told apart from applying it; both are
    // inside the overall time.
    auto batch = kiv::services::sync_ingest::Batch::read(body).value();
    parse_s += seconds_since(p0);
    // One unit of work and one commit per batch, matching the reference's one transaction per
    // batch, with the commit inside the timed span.
    auto u = db.unit();
    auto r = kiv::services::sync_ingest::apply_batch(u, batch, kRoom);
    u.commit();
    events += r.accepted.size();
  }
  const double secs = seconds_since(t0);
  parse_share = parse_s / secs;
  return static_cast<double>(events) / secs;
}

// Success has three forms here: OK from most calls, and DONE or ROW from a step. Anything else
// prints SQLite's message and ends the whole benchmark, as a reference with missing rows would be
// no measure.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The same rows straight into SQLite: events per second.
double run_reference(const fs::path& dir) {
  const fs::path file = dir / "reference.db";
  {
    // The program's own code creates the schema and the seed rows, so the raw inserts meet the
    // same tables. The block closes this connection before the raw one is opened.
    kiv::core::Database d(file);
    kiv::core::init_db(d);
    d.transact([](kiv::core::UnitOfWork& u) { seed(u); });
  }
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  // The synchronous and foreign_keys settings belong to a connection and are not stored in the
  // file, so they must be set on this one. With foreign keys on, the inserts also pay for any
  // reference checks the schema asks for.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
    check(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), db, pragma);
  // Statements are compiled once, before the clock starts, and reused for every row.
  auto prep = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql);
    return st;
  };
  sqlite3_stmt* session = prep(
      "INSERT INTO class_sessions (uid, origin_instance, subject_name, stage_id, stage_name, instructor_id, "
      "instructor_name, instructor_username, session_date, started_at, ended_at, is_active, join_token, created_at, "
      "updated_at) VALUES (?1, ?2, 'برمجة', 1, 'الأولى', 1, 'علي حسن', 'ali', ?3, ?4, ?5, 0, ?6, ?7, ?7)");
  sqlite3_stmt* attendance = prep(
      "INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at, device_fingerprint) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  sqlite3_stmt* ledger = prep(
      "INSERT INTO synced_events (event_uid, event_type, origin_instance, applied_at) VALUES (?1, ?2, ?3, ?4)");
  auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy. That is needed because many callers pass a
    // temporary string that is gone before the step runs. The room id and the event types are
    // bound as static because they outlive the statements.
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  auto step = [&](sqlite3_stmt* st) {
    check(sqlite3_step(st), db, "step");
    // A statement must be reset before it can be bound again. Resetting keeps the old bindings, so
    // each row has to set every parameter.
    sqlite3_reset(st);
  };
  const std::string now = kiv::core::to_db_text(kiv::core::utcnow());

  std::size_t events = 0;
  const auto t0 = Clock::now();
  for (int b = 0; b < kBatches; ++b) {
    // Takes the write lock at the start of the batch instead of at its first insert.
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    int n = 0;
    // Adds the ledger entry for one event and counts it, using the numbering of batch_body: batch
    // 2 starts at 1020000. The rate counts these entries, not the session and attendance rows
    // beside them.
    auto ledger_row = [&](const char* type) {
      text(ledger, 1, std::string(kRoom) + ":" + hex32(1000000 + b * 10000 + n++));
      sqlite3_bind_text(ledger, 2, type, -1, SQLITE_STATIC);
      sqlite3_bind_text(ledger, 3, kRoom, -1, SQLITE_STATIC);
      text(ledger, 4, now);
      step(ledger);
      ++events;
    };
    for (const auto& lec : lectures_of(b)) {
      text(session, 1, lec.session_uid);
      sqlite3_bind_text(session, 2, kRoom, -1, SQLITE_STATIC);
      text(session, 3, lec.date);
      text(session, 4, lec.date + " 08:00:00.000000");
      text(session, 5, lec.date + " 09:30:00.000000");
      // The last ten characters of the uid are the low digits of the lecture's number, so each
      // lecture gets its own token: number 2003 gives "00000007d3".
      text(session, 6, lec.session_uid.substr(lec.session_uid.size() - 10));
      text(session, 7, now);
      step(session);
      // Must be read before ledger_row runs, because that insert changes the connection's last row
      // id and the check-ins would then point to the wrong session.
      const sqlite3_int64 sid = sqlite3_last_insert_rowid(db);
      ledger_row("session.started");
      for (int s = 0; s < kCheckins; ++s) {
        text(attendance, 1, std::string(kRoom) + ":" + hex32(5000000 + b * 10000 + n));
        sqlite3_bind_int64(attendance, 2, sid);
        sqlite3_bind_int64(attendance, 3, s + 1);
        text(attendance, 4, lec.date + " 08:05:00.123456");
        text(attendance, 5, "dev-" + std::to_string(s));
        step(attendance);
        ledger_row("attendance.recorded");
      }
      ledger_row("session.ended");
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  const double secs = seconds_since(t0);
  // Statements are finalized before the close, since sqlite3_close refuses to close a connection
  // that still has some open.
  for (sqlite3_stmt* st : {session, attendance, ledger}) sqlite3_finalize(st);
  sqlite3_close(db);
  return static_cast<double>(events) / secs;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("kiv-ingest-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  // Serialised once, ahead of all rounds, so building the JSON is in neither ingest figure and
  // each round sends identical bytes.
  std::vector<std::string> bodies;
  for (int b = 0; b < kBatches; ++b) bodies.push_back(batch_body(b).dump());

  // Rounds alternate between the two, each on fresh databases, and the
  // median of each is kept: one round of either is short enough for a busy
  // machine to halve it.
  std::vector<double> references, ingests, in_processes;
  // Overwritten by each round, so the share printed at the end is that of the last round and not a
  // median.
  double parse_share = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A directory per round keeps the three databases of one round apart from those of the next,
    // so no round meets uids that are already in the ledger.
    const fs::path rdir = dir / std::to_string(round);
    fs::create_directories(rdir);
    references.push_back(run_reference(rdir));
    in_processes.push_back(run_in_process(rdir, bodies, parse_share));
    ingests.push_back(run_ingest(rdir, bodies));
  }
  const double reference = median(references);
  const double in_process = median(in_processes);
  const double ingest = median(ingests);
  std::printf("ingest_batch_events: %d events (%d batches a round, median of %d rounds)\n", kLectures * (kCheckins + 2),
              kBatches, kRounds);
  std::printf("ingest_http_events_per_s: %.0f events/s\n", ingest);
  std::printf("ingest_in_process_events_per_s: %.0f events/s (JSON parsing %.0f %% of it)\n", in_process,
              100.0 * parse_share);
  std::printf("reference_sqlite_events_per_s: %.0f events/s\n", reference);
  std::printf("ingest_vs_reference: %.1f %%\n", reference > 0 ? 100.0 * ingest / reference : 0.0);
  fs::remove_all(dir);
  return 0;
}
