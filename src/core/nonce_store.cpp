/*
 * Keeps seen nonces in a list in insertion order plus a hash index over the list's own strings.
 * Both change together under one mutex, and a removal erases the index entry first, because its
 * key points into the list node.
 */
#include "core/nonce_store.h"

#include "core/signing.h"

namespace kiv::core {

NonceStore::NonceStore(std::function<int64_t()> now) : now_(now ? std::move(now) : signing::unix_now) {}

bool NonceStore::check_and_store(std::string_view nonce, int64_t signed_time) {
  if (nonce.empty()) return false;
  std::lock_guard lock(mu_);
  const int64_t now = now_();
  if (now - last_purge_ >= PURGE_EVERY_SECONDS && order_.size() >= PURGE_THRESHOLD) {
    last_purge_ = now;
    const int64_t oldest_kept = now - WINDOW_SECONDS;
    // The whole list is scanned, since signing times need not rise in insertion order. At now =
    // 1000, entries signed before 700 go and 700 itself stays.
    for (auto it = order_.begin(); it != order_.end();) {
      if (it->second < oldest_kept) {
        index_.erase(it->first);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (index_.contains(nonce)) return false;
  while (order_.size() >= MAX_ENTRIES) {
    index_.erase(order_.front().first);
    order_.pop_front();
    ++evicted_;
  }
  order_.emplace_back(std::string(nonce), signed_time);
  auto it = std::prev(order_.end());
  // The key must view the string in the list node, which stays put, not the caller's buffer.
  index_.emplace(it->first, it);
  return true;
}

std::size_t NonceStore::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::uint64_t NonceStore::evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

}  // namespace kiv::core
