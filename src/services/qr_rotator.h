#pragma once
// The "kiv-qr-rotate" worker: rotates the nonce of every active session on a
// beat, whether or not anyone is looking at the session screen. It waits on a
// condition variable with a deadline and its stop token, so a stop wakes it at
// once; each pass has a unit of work of its own and commits only when a nonce
// changed. A failed pass is logged and the next beat tries again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace kiv::core {
class Database;
class Settings;
}  // namespace kiv::core

namespace kiv::services {

inline constexpr const char* QR_ROTATOR_THREAD_NAME = "kiv-qr-rotate";

// max(5, qr_rotate_seconds / 2) seconds (integer division).
std::chrono::seconds rotator_beat(int qr_rotate_seconds);

// One pass over every active session in its own unit of work; returns how many
// nonces changed (committed when any did). Lets a failure through.
int rotate_all_due(core::Database& db, const core::Settings& settings);

class QrRotator {
 public:
  // Tests give a short beat; otherwise rotator_beat of the setting.
  QrRotator(core::Database& db, const core::Settings& settings,
            std::optional<std::chrono::milliseconds> beat = std::nullopt);
  // Stops and joins: the thread must not outlive the database it uses.
  ~QrRotator();
  QrRotator(const QrRotator&) = delete;
  QrRotator& operator=(const QrRotator&) = delete;

  // Starts the thread; nothing when it is already running. The first pass
  // comes one beat after the start.
  void start();
  // Raises the stop signal; the thread leaves at once unless a pass is running.
  void stop();
  bool running() const;
  // Passes completed (successful or not) since construction, for tests that
  // wait for the worker without sleeping blindly.
  uint64_t passes() const;

 private:
  void run(std::stop_token stop);

  core::Database& db_;
  const core::Settings& settings_;
  std::chrono::milliseconds beat_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t passes_ = 0;
  std::jthread thread_;
};

}  // namespace kiv::services
