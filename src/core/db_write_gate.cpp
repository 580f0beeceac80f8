#include "core/db_write_gate.h"

#include <algorithm>
#include <stdexcept>

#include <sqlite3.h>

#include "core/db_error.h"

namespace kiv::core {

namespace {

// How long the first in line watches for the hand-over before it sleeps. A
// check-in holds the gate for a fraction of a millisecond, and waking a
// sleeping thread for every hand-over would cost about as much again.
constexpr auto kWatch = std::chrono::microseconds(2000);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void WriteGate::promote_front() {
  if (queue_.empty() || queue_.front()->watching) return;
  queue_.front()->watching = true;
  queue_.front()->cv.notify_one();
}

void WriteGate::acquire() {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  if (held_ && owner_.load(std::memory_order_relaxed) == me)
    throw std::logic_error("a second unit of work on this thread tried to write while the first holds the write lock");
  if (!held_ && queue_.empty()) {
    held_ = true;
    owner_.store(me, std::memory_order_relaxed);
    return;
  }
  Waiter w;
  queue_.push_back(&w);
  w.watching = queue_.size() == 1;
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  for (;;) {
    if (!w.watching)
      w.cv.wait_until(lock, deadline, [&] { return w.watching || w.granted.load(std::memory_order_relaxed); });
    if (w.granted.load(std::memory_order_relaxed)) break;  // release() has let go of `w`: it held mu_
    if (std::chrono::steady_clock::now() >= deadline) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
      promote_front();
      throw DbError(SQLITE_BUSY, "database is locked (waited for the write lock)");
    }
    lock.unlock();
    const auto watch_until = std::min(deadline, std::chrono::steady_clock::now() + kWatch);
    for (int spins = 1; !w.granted.load(std::memory_order_acquire); ++spins) {
      if (spins % 64 == 0) {
        if (std::chrono::steady_clock::now() >= watch_until) break;
        std::this_thread::yield();
      }
      cpu_relax();
    }
    if (w.granted.load(std::memory_order_acquire)) {
      // While we watched, release() only stores `granted` and never touches `w` again.
      owner_.store(me, std::memory_order_relaxed);
      return;
    }
    lock.lock();
    if (w.granted.load(std::memory_order_relaxed)) break;
    w.watching = false;  // sleep until the hand-over (release() now notifies) or the deadline
    w.cv.wait_until(lock, deadline, [&] { return w.granted.load(std::memory_order_relaxed); });
    if (w.granted.load(std::memory_order_relaxed)) break;
  }
  owner_.store(me, std::memory_order_relaxed);
}

void WriteGate::grant_front() {
  // Hand the gate straight to the oldest waiter: nobody can overtake it.
  Waiter* head = queue_.front();
  queue_.pop_front();
  if (head->watching) {
    head->granted.store(true, std::memory_order_release);  // the last touch: it may be gone right after
  } else {
    head->granted.store(true, std::memory_order_release);
    head->cv.notify_one();  // it sleeps; it cannot leave before we let go of mu_
  }
  promote_front();  // the next in line starts watching while the new holder works
}

void WriteGate::release() {
  std::lock_guard lock(mu_);
  owner_.store(std::thread::id{}, std::memory_order_relaxed);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  grant_front();
}

bool WriteGate::hand_over() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return false;
  owner_.store(std::thread::id{}, std::memory_order_relaxed);
  grant_front();
  return true;
}

std::size_t WriteGate::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace kiv::core
