/*
 * Rotates the nonces of active sessions from a background thread. On each beat the thread wakes,
 * opens one unit of work through rotate_all_due and counts the pass, failed or not. mu_ guards the
 * thread handle and the pass counter, and the beat is waited on with it; the rotation itself runs
 * without the lock, so stop() and the readers are not held up by the database.
 */
#include "services/qr_rotator.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "core/db.h"
#include "core/logging.h"
#include "core/settings.h"
#include "services/sessions.h"

namespace kiv::services {

std::chrono::seconds rotator_beat(int qr_rotate_seconds) {
  // A setting of 30 gives a beat of 15 seconds; 7 halves to 3 and is raised to 5.
  return std::chrono::seconds(std::max(5, qr_rotate_seconds / 2));
}

int rotate_all_due(core::Database& db, const core::Settings& settings) {
  auto uow = db.unit();
  int changed = 0;
  for (auto& s : active_sessions(uow))
    if (rotate_nonce_if_due(uow, settings, s)) ++changed;
  // One commit covers the whole pass: a failure halfway leaves the rotations made before it
  // uncommitted too.
  if (changed > 0) uow.commit();
  return changed;
}

QrRotator::QrRotator(core::Database& db, const core::Settings& settings,
                     std::optional<std::chrono::milliseconds> beat)
    : db_(db),
      settings_(settings),
      beat_(beat ? *beat : std::chrono::duration_cast<std::chrono::milliseconds>(
                               rotator_beat(settings.qr_rotate_seconds))) {}

QrRotator::~QrRotator() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void QrRotator::start() {
  std::unique_lock lock(mu_);
  if (thread_.joinable()) {
    if (!thread_.get_stop_token().stop_requested()) return;
    // Stopped earlier: a fresh thread takes over once the old one has left
    // (joined without the lock, which the old thread takes on its way out).
    std::jthread old = std::move(thread_);
    lock.unlock();
    old.join();
    lock.lock();
    // The lock was open during the join, so another caller may have started a thread meanwhile.
    if (thread_.joinable()) return;
  }
  thread_ = std::jthread([this](std::stop_token st) { run(std::move(st)); });
}

void QrRotator::stop() {
  {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.request_stop();
  }
  cv_.notify_all();
}

bool QrRotator::running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable() && !thread_.get_stop_token().stop_requested();
}

uint64_t QrRotator::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void QrRotator::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), QR_ROTATOR_THREAD_NAME);
  auto log = core::log("kiv.attendance");
  log->info("خيط تدوير الرمز يعمل كل {}s", std::chrono::duration_cast<std::chrono::seconds>(beat_).count());
  while (true) {
    {
      std::unique_lock lock(mu_);
      // Woken only by the stop signal; otherwise the whole beat passes.
      cv_.wait_for(lock, stop, beat_, [] { return false; });
    }
    // Tested after the wait, so a stop during the beat ends the loop without one more pass.
    if (stop.stop_requested()) break;
    try {
      rotate_all_due(db_, settings_);
    } catch (const std::exception& e) {
      log->error("دورة تدوير الرمز فشلت: {}", e.what());
    } catch (...) {
      log->error("دورة تدوير الرمز فشلت");
    }
    std::lock_guard lock(mu_);
    ++passes_;
  }
}

}  // namespace kiv::services
