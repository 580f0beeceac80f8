#pragma once
// The process's write gate: writers of one database queue here in arrival order
// before BEGIN IMMEDIATE. Left to SQLite's busy handler, contending writers
// sleep and retry, the unlucky ones for a second or more; a FIFO hand-over keeps
// a hall's burst of check-ins short and even.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kiv::core {

class WriteGate {
 public:
  explicit WriteGate(std::chrono::milliseconds max_wait) : max_wait_(max_wait) {}
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Waits in line. Throws DbError (SQLITE_BUSY) after max_wait, and
  // std::logic_error when the calling thread already holds the gate (a second
  // unit of work writing on the same thread would wait for itself).
  void acquire();
  void release();
  // Hands the gate straight to the oldest waiter and returns true; with nobody
  // in line the caller keeps the gate and gets false. One step under the lock,
  // so a waiter that gives up meanwhile can never leave the gate with nobody.
  bool hand_over();
  std::size_t waiting() const;  // how many are queued (tests)

 private:
  struct Waiter {
    std::condition_variable cv;
    std::atomic<bool> granted{false};
    // First in line and watching `granted` without the lock: the hand-over then
    // costs no wake-up. Guarded by mu_.
    bool watching = false;
  };
  void promote_front();  // with mu_ held
  void grant_front();    // with mu_ held and the queue not empty

  std::chrono::milliseconds max_wait_;
  mutable std::mutex mu_;
  bool held_ = false;
  std::atomic<std::thread::id> owner_{};
  std::deque<Waiter*> queue_;
};

}  // namespace kiv::core
