#include "core/db_write_gate.h"

#include <algorithm>
#include <stdexcept>

#include <sqlite3.h>

#include "core/db_error.h"

namespace kiv::core {

void WriteGate::acquire() {
  std::unique_lock lock(mu_);
  const auto me = std::this_thread::get_id();
  if (held_ && owner_ == me)
    throw std::logic_error("a second unit of work on this thread tried to write while the first holds the write lock");
  if (!held_ && queue_.empty()) {
    held_ = true;
    owner_ = me;
    return;
  }
  Waiter w;
  queue_.push_back(&w);
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  if (!w.cv.wait_until(lock, deadline, [&] { return w.granted; })) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
    throw DbError(SQLITE_BUSY, "database is locked (waited for the write lock)");
  }
  owner_ = me;
}

void WriteGate::release() {
  std::lock_guard lock(mu_);
  owner_ = {};
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Hand the gate straight to the oldest waiter: nobody can overtake it.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

std::size_t WriteGate::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace kiv::core
