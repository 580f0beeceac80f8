/*
 * Runs kiv servers as child processes and works on their SQLite files from outside, over separate
 * connections. The factories settle a node's folder, port and environment once, and start() turns
 * them into a process, so kill() or stop() followed by start() resumes the same data at the same
 * address. The free functions below plant rows in a node's database (an approved room, queued
 * events, enrolled students) and later count what the two servers made of them.
 */
#include "support/sync_pair.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/tenancy.h"
#include "support/test_db.h"

namespace kiv::test {

using namespace std::chrono_literals;

// Members are destroyed in reverse order of declaration, so proc_ goes before dir_, the folder its
// process works in.
KivNode::~KivNode() = default;

KivNode KivNode::central(const std::string& key) {
  KivNode n;
  n.dir_ = std::make_unique<TempDir>();
  // Chosen once per node, not per start, so a URL built from port() still holds after a restart.
  n.port_ = free_port();
  n.env_ = {{"KIV_MODE", "central"}, {"KIV_SYNC_SECRET", key}};
  n.start();
  return n;
}

KivNode KivNode::room(const std::string& key, std::uint16_t central_port, int interval_s) {
  KivNode n;
  n.dir_ = std::make_unique<TempDir>();
  n.port_ = free_port();
  n.env_ = {{"KIV_MODE", "room"},
            {"KIV_SYNC_SECRET", key},
            {"KIV_CENTRAL_URL", "http://127.0.0.1:" + std::to_string(central_port)},
            {"KIV_SYNC_INTERVAL_SECONDS", std::to_string(interval_s)}};
  n.start();
  return n;
}

// db() and key() read KIV_MODE and KIV_SYNC_SECRET with at(), so they throw std::out_of_range when
// `env` lacks them.
KivNode KivNode::with_env(std::map<std::string, std::string> env) {
  KivNode n;
  n.dir_ = std::make_unique<TempDir>();
  n.port_ = free_port();
  n.env_ = std::move(env);
  n.start();
  return n;
}

void KivNode::start() {
  // A copy, so env_ keeps only the caller's settings. The assignments below replace any values
  // given for the same names.
  auto env = env_;
  env["KIV_DATA_DIR"] = dir().string();
  env["KIV_PORT"] = std::to_string(port_);
  env["KIV_HOST"] = "127.0.0.1";
  env["KIV_UPDATE_CHECK_ENABLED"] = "false";
  // runs_ numbers the output files: the first start gets out1.txt, a restart out2.txt, so the
  // earlier run's file keeps its name to itself.
  proc_ = std::make_unique<Process>(kiv_binary(), std::vector<std::string>{}, env,
                                    dir() / ("out" + std::to_string(++runs_) + ".txt"));
  if (!wait_for_health(port_, 30s)) throw std::runtime_error("kiv did not start: " + proc_->output());
}

void KivNode::kill() {
  if (!proc_) return;
  // SIGKILL cannot be caught, so the server gets no chance to finish or tidy up, as in a crash.
  proc_->signal(SIGKILL);
  proc_->wait(20s);
  proc_.reset();
}

void KivNode::stop() {
  if (!proc_) return;
  proc_->signal(SIGTERM);
  // A server that has not ended 30 seconds after SIGTERM is killed, so a hanging shutdown cannot
  // block the test run.
  if (!proc_->wait(30s)) proc_->signal(SIGKILL), proc_->wait(10s);
  // From here running() is false and output() returns "".
  proc_.reset();
}

std::filesystem::path KivNode::db() const {
  // Any mode other than "room" gets the central file name.
  return dir() / (env_.at("KIV_MODE") == "room" ? "kiv_room.db" : "kiv_central.db");
}

std::string KivNode::instance_id() const { return core::read_text(dir() / "instance_id").value_or(""); }

std::string KivNode::output() const { return proc_ ? proc_->output() : std::string(); }

std::string KivNode::file(const std::string& name) const { return core::read_text(dir() / name).value_or(""); }

std::string KivNode::scalar(const std::string& sql) const { return raw_scalar(db(), sql); }

void KivNode::sql(const std::string& script) const { raw_sql(db(), script); }

void approve(const KivNode& central, const std::string& room_instance) {
  const std::string now = core::to_db_text(core::utcnow());
  // Works whether or not the room already has a row: the INSERT leaves an existing one alone, and
  // the UPDATE then sets its status.
  central.sql("INSERT INTO room_devices (instance_id, status, first_seen_at, last_seen_at, decided_at, decided_by) "
              "VALUES ('" + room_instance + "', 'approved', '" + now + "', '" + now + "', '" + now + "', 'test') "
              "ON CONFLICT DO NOTHING; UPDATE room_devices SET status = 'approved' WHERE instance_id = '" +
              room_instance + "';");
}

std::vector<std::string> queue_checkins(const KivNode& room, int n) {
  // The identity is read from the room's data folder, so the room must have written its
  // instance_id file before this call.
  return queue_checkins(room.db(), room.instance_id(), room.key(), n);
}

std::vector<std::string> queue_checkins(const std::filesystem::path& db, const std::string& instance,
                                        const std::string& key, int n, std::vector<std::string>* numbers) {
  using nlohmann::json;
  const std::string fp = core::tenancy::fingerprint(key);
  const core::Instant now = core::utcnow();
  const std::string at = core::to_iso(now), stored = core::to_db_text(now);
  // Shared by the session event and all its check-ins, which is what ties them together.
  const std::string session_uid = instance + ":" + core::uuid4_hex();
  std::vector<std::string> uids;
  std::string script = "BEGIN;";
  auto add = [&](const std::string& type, json payload) {
    payload["origin_instance"] = instance;
    const std::string uid = instance + ":" + core::uuid4_hex();
    std::string text = payload.dump();
    std::string quoted;
    // Doubles single quotes so the JSON can stand inside an SQL string literal: it's becomes
    // it''s.
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    script += "INSERT INTO outbox (event_uid, event_type, payload_json, created_at, college_fp) VALUES ('" + uid +
              "', '" + type + "', '" + quoted + "', '" + stored + "', '" + fp + "');";
    uids.push_back(uid);
  };
  add("session.started", {{"session_uid", session_uid}, {"subject", "الفيزياء"}, {"stage", "الأولى"},
                          {"instructor_name", "د. علي"}, {"instructor_username", "ali"}, {"group", ""},
                          {"group_declared", true}, {"session_date", core::local_date_text(now)}, {"started_at", at}});
  // Keeps student numbers apart between calls in one process, with the process id mixed in as
  // well. In process 54321 the first call has the prefix "1" + "321", so its students are
  // 1321100000, 1321100001 and so on.
  static int batch = 0;
  const std::string prefix = std::to_string(++batch) + std::to_string(::getpid() % 1000);
  for (int i = 0; i < n; ++i) {
    const std::string number = prefix + std::to_string(100000 + i);
    if (numbers) numbers->push_back(number);
    // This event_uid lies inside the payload and differs from the outbox row's uid, which add()
    // makes and the caller gets back.
    add("attendance.recorded", {{"event_uid", instance + ":" + core::uuid4_hex()},
                                {"session_uid", session_uid},
                                {"student_no", number},
                                {"full_name", "طالب " + std::to_string(i)},
                                {"department", ""},
                                {"device_fingerprint", core::uuid4_hex()},
                                {"checked_in_at", at}});
  }
  script += "COMMIT;";
  // One transaction, so a room that is syncing meanwhile sees the whole batch or none of it. For n
  // check-ins, n + 1 uids are returned.
  raw_sql(db, script);
  return uids;
}

void enrol(const KivNode& central, const std::vector<std::string>& numbers) {
  const std::string now = core::to_db_text(core::utcnow());
  std::string script = "BEGIN;";
  for (const auto& n : numbers)
    script += "INSERT INTO students (student_no, full_name, created_at, updated_at) VALUES ('" + n + "', 'طالب " + n +
              "', '" + now + "', '" + now + "');";
  central.sql(script + "COMMIT;");
}

int undelivered(const KivNode& room) {
  // COUNT(*) yields a row even for an empty outbox, so stoi gets a number.
  return std::stoi(room.scalar("SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL"));
}

void expect_applied_once(const KivNode& central, const std::vector<std::string>& uids, int checkins) {
  std::string list;
  // Builds the quoted list for IN: uids a and b give 'a', 'b'.
  for (const auto& u : uids) list += (list.empty() ? "'" : ", '") + u + "'";
  EXPECT_EQ(central.scalar("SELECT COUNT(*) FROM synced_events WHERE event_uid IN (" + list + ")"),
            std::to_string(uids.size()));
  // The difference is zero only when no uid repeats, across the whole ledger and not just `uids`.
  EXPECT_EQ(central.scalar("SELECT COUNT(*) - COUNT(DISTINCT event_uid) FROM synced_events"), "0");
  // Counts the whole table, so `checkins` must be the total over all batches the central server
  // has received.
  EXPECT_EQ(central.scalar("SELECT COUNT(*) FROM attendance"), std::to_string(checkins));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look, so a condition that came true during the final sleep still counts, and a zero
  // limit still checks once.
  return done();
}

}  // namespace kiv::test
