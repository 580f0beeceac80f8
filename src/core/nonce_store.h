#pragma once
// The replay guard of signed requests: every nonce whose signature verified is
// remembered with the time it was signed for as long as the age check would
// still accept that request. In memory only: a database write for every signed
// read would contend with ingest on the single writer, and five minutes is all
// it must survive. The App owns one; every verifying request shares it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kiv::core {

class NonceStore {
 public:
  static constexpr int64_t WINDOW_SECONDS = 300;
  static constexpr std::size_t MAX_ENTRIES = 50000;
  static constexpr int64_t PURGE_EVERY_SECONDS = 5;
  static constexpr std::size_t PURGE_THRESHOLD = 1000;

  // `now` gives whole Unix seconds; the default is signing::unix_now, the
  // clock of the age check, so a purge never drops a nonce the check would
  // still let through.
  explicit NonceStore(std::function<int64_t()> now = {});
  NonceStore(const NonceStore&) = delete;
  NonceStore& operator=(const NonceStore&) = delete;

  // True when the nonce is new (and is now remembered); false when it was
  // used already or is empty. Full, it forgets its oldest nonce rather than
  // refuse a new one: refusing would let one holder of the key stop all sync
  // with a flood, while evicting only reopens replays of the flood's own
  // oldest requests, which ingest absorbs anyway.
  bool check_and_store(std::string_view nonce, int64_t signed_time);
  std::size_t size() const;
  std::uint64_t evicted() const;

 private:
  using Order = std::list<std::pair<std::string, int64_t>>;

  std::function<int64_t()> now_;
  mutable std::mutex mu_;
  Order order_;  // oldest inserted first
  std::unordered_map<std::string_view, Order::iterator> index_;  // views into order_'s strings
  int64_t last_purge_ = 0;
  std::uint64_t evicted_ = 0;
};

}  // namespace kiv::core
