/*
 * Whichever of settle and when_settled takes mu_ second runs the callback, on its own thread, so
 * no wakeup is lost.
 */
#include "http/settlement.h"

#include <stdexcept>
#include <utility>

namespace kiv::http {

void Settlement::settle(std::exception_ptr failure) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mu_);
    if (settled_) throw std::logic_error("an answer settled twice");
    settled_ = true;
    failure_ = std::move(failure);
    ready = std::move(ready_);
  }
  // Called unlocked, because ready may call failure(), which locks mu_ again.
  if (ready) ready();
}

void Settlement::when_settled(std::function<void()> ready) {
  {
    std::lock_guard lock(mu_);
    if (!settled_) {
      // A second call before settling replaces the earlier callback, which then never runs.
      ready_ = std::move(ready);
      return;
    }
  }
  ready();
}

bool Settlement::settled() const {
  std::lock_guard lock(mu_);
  return settled_;
}

std::exception_ptr Settlement::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

}  // namespace kiv::http
