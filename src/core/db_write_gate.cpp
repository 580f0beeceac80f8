#include "core/db_write_gate.h"

#include <algorithm>
#include <stdexcept>

#include <sqlite3.h>

#include "core/db_error.h"

namespace kiv::core {

namespace {

// How long the first in line watches for the hand-over before it sleeps. A
// check-in holds the gate for well under a millisecond: waking a sleeping
// thread for every hand-over would cost more than the transaction itself.
constexpr auto kWatch = std::chrono::microseconds(2000);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::atomic<long> g_hold_us{0}, g_holds{0}, g_wait_handoff_us{0};
thread_local std::chrono::steady_clock::time_point t_acq;
std::chrono::steady_clock::time_point g_rel;
void WriteGate::acquire() {
  std::unique_lock lock(mu_);
  const auto me = std::this_thread::get_id();
  if (held_ && owner_ == me)
    throw std::logic_error("a second unit of work on this thread tried to write while the first holds the write lock");
  if (!held_ && queue_.empty()) {
    held_ = true;
    owner_ = me;
    t_acq = std::chrono::steady_clock::now();
    return;
  }
  Waiter w;
  w.next = queue_.empty();
  queue_.push_back(&w);
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  for (;;) {
    w.cv.wait_until(lock, deadline, [&] { return w.next || w.granted.load(std::memory_order_relaxed); });
    if (w.granted.load(std::memory_order_relaxed)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
      if (!queue_.empty() && !queue_.front()->next) {
        queue_.front()->next = true;
        queue_.front()->cv.notify_one();
      }
      throw DbError(SQLITE_BUSY, "database is locked (waited for the write lock)");
    }
    // First in line: watch without the lock for a little while, then sleep again.
    lock.unlock();
    const auto watch_until = std::min(deadline, std::chrono::steady_clock::now() + kWatch);
    for (int spins = 0; !w.granted.load(std::memory_order_acquire); ++spins) {
      if ((spins & 63) == 63) {
        if (std::chrono::steady_clock::now() >= watch_until) break;
        std::this_thread::yield();
      }
      cpu_relax();
    }
    lock.lock();  // also waits until release() has let go of `w`
    if (w.granted.load(std::memory_order_relaxed)) break;
    w.next = false;  // back to sleep until the hand-over (or the deadline) wakes it
    w.cv.wait_until(lock, deadline, [&] { return w.granted.load(std::memory_order_relaxed); });
    if (w.granted.load(std::memory_order_relaxed)) break;
    w.next = true;  // the deadline: let the loop above give up with the queue in order
  }
  owner_ = me;
  t_acq = std::chrono::steady_clock::now();
  g_wait_handoff_us += std::chrono::duration_cast<std::chrono::microseconds>(t_acq - g_rel).count();
}

void WriteGate::release() {
  std::lock_guard lock(mu_);
  g_rel = std::chrono::steady_clock::now();
  g_hold_us += std::chrono::duration_cast<std::chrono::microseconds>(g_rel - t_acq).count(); ++g_holds;
  owner_ = {};
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Hand the gate straight to the oldest waiter: nobody can overtake it.
  Waiter* head = queue_.front();
  queue_.pop_front();
  head->granted.store(true, std::memory_order_release);
  head->cv.notify_one();
  if (!queue_.empty() && !queue_.front()->next) {
    // The new first in line starts watching while the current holder works.
    queue_.front()->next = true;
    queue_.front()->cv.notify_one();
  }
}

std::size_t WriteGate::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace kiv::core
