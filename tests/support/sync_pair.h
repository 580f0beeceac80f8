#pragma once
// A room and a central server as two real `kiv` processes on loopback, each
// in its own data folder, for the sync fault tests and the sync benchmarks.
//
//   KivNode central = KivNode::central(KEY);
//   FaultProxy proxy(central.port());
//   KivNode room = KivNode::room(KEY, proxy.port());
//   approve(central, room.instance_id());
//   auto uids = queue_checkins(room, 50);
//   wait_until([&] { return undelivered(room) == 0; }, 60s);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kiv::test {

class KivNode {
 public:
  // A central server with this sync key, serving on a free port.
  static KivNode central(const std::string& key);
  // A room pushing to http://127.0.0.1:{central_port} every `interval_s` seconds.
  static KivNode room(const std::string& key, std::uint16_t central_port, int interval_s = 2);
  // A node configured by these KIV_… variables alone (KIV_MODE and
  // KIV_SYNC_SECRET among them), besides its folder, port and host.
  static KivNode with_env(std::map<std::string, std::string> env);

  KivNode(KivNode&&) = default;
  KivNode& operator=(KivNode&&) = default;
  ~KivNode();

  // Starts (again) on the same port and folder; waits for /api/health.
  void start();
  // SIGKILL, and wait for the end.
  void kill();
  // SIGTERM, and wait for the end.
  void stop();
  bool running() const { return proc_ != nullptr; }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_->path(); }
  std::filesystem::path db() const;
  std::string instance_id() const;
  const std::string& key() const { return env_.at("KIV_SYNC_SECRET"); }
  std::string output() const;
  // A small file of the data folder ("" when there is none), e.g. "sync.json".
  std::string file(const std::string& name) const;
  // One value of a query on this node's database (another connection, as a
  // person with the sqlite3 shell would read it while the server runs).
  std::string scalar(const std::string& sql) const;
  void sql(const std::string& script) const;

 private:
  KivNode() = default;
  std::unique_ptr<TempDir> dir_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> proc_;
  int runs_ = 0;
};

// The room is approved on the central server, as the registrar would approve it.
void approve(const KivNode& central, const std::string& room_instance);

// Queues one lecture's "session.started" and `n` "attendance.recorded" events
// (each a different student) in the room's outbox, as check-ins would, in one
// transaction; returns every queued event uid, the session's first.
std::vector<std::string> queue_checkins(const KivNode& room, int n);
// The same in any room database, for a room of this identity and key; the
// students' numbers go to `numbers` when given.
std::vector<std::string> queue_checkins(const std::filesystem::path& db, const std::string& instance,
                                        const std::string& key, int n, std::vector<std::string>* numbers = nullptr);

// The students of these numbers on the central server's roster, as the
// registry office would have entered them.
void enrol(const KivNode& central, const std::vector<std::string>& numbers);

// Events in the room's outbox not yet confirmed by the central server.
int undelivered(const KivNode& room);

// Each uid is in the central ledger exactly once, no uid twice at all, and
// each check-in is one attendance row (gtest expectations).
void expect_applied_once(const KivNode& central, const std::vector<std::string>& uids, int checkins);

// Polls `done` every 50 ms until it holds or the time is over.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace kiv::test
