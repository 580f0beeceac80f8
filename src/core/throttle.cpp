/*
 * Slows down repeated failures per key: check decides whether an attempt may go ahead, failed
 * counts a miss and succeeded forgets the key. check records nothing, so the caller must report
 * each outcome. All three normalize the key first, so variants in case or outer blanks share one
 * count. Entries sit in a list in order of first failure, with an index from key to list position;
 * mu_ guards both, and they must change together.
 */
#include "core/throttle.h"

#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace kiv::core {
namespace {

bool is_space(utf8proc_int32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// One decoded unit of the key: a code point, or a stray byte (cp < 0) kept as is.
struct Unit {
  utf8proc_int32_t cp;
  unsigned char byte;
};

// A steady clock keeps a change of the system time from stretching or cutting short a delay.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string Throttle::normalize_key(std::string_view key) {
  std::vector<Unit> units;
  units.reserve(key.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
  auto n = static_cast<utf8proc_ssize_t>(key.size());
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {
      // An undecodable byte is kept and skipped singly, so decoding resumes at the next byte and
      // keys differing only in such bytes stay distinct.
      units.push_back({-1, p[i]});
      ++i;
    } else {
      units.push_back({cp, 0});
      i += len;
    }
  }
  auto blank = [](const Unit& u) { return u.cp >= 0 && is_space(u.cp); };
  auto first = std::find_if_not(units.begin(), units.end(), blank);
  // The backward search stops at first, so an all-blank key gives an empty range and an empty
  // result.
  auto last = std::find_if_not(units.rbegin(), std::make_reverse_iterator(first), blank).base();

  std::string out;
  out.reserve(key.size());
  for (auto it = first; it != last; ++it) {
    if (it->cp < 0) {
      out.push_back(static_cast<char>(it->byte));
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(it->cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

Throttle::Throttle(int free_attempts, Clock clock)
    : free_(std::max(1, free_attempts)), clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

std::size_t Throttle::tracked() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

// The caller must hold mu_. Below the threshold expired entries stay, which is why check and
// failed test the age themselves. The whole list is walked because its order does not follow last.
void Throttle::sweep(double now) {
  if (order_.size() < PURGE_THRESHOLD) return;
  for (auto it = order_.begin(); it != order_.end();) {
    if (now - it->last > WINDOW_SECONDS) {
      index_.erase(it->key);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

Throttle::Decision Throttle::check(std::string_view raw_key) {
  std::string key = normalize_key(raw_key);
  if (key.empty()) return {};
  std::lock_guard lock(mu_);
  const double now = clock_();
  sweep(now);
  // An unknown key keeps count 0, below free_, which is at least 1, so it gets no delay whatever
  // the clock reads.
  int count = 0;
  double last = 0;
  if (auto it = index_.find(key); it != index_.end()) {
    count = it->second->count;
    last = it->second->last;
  }
  const double elapsed = now - last;
  if (elapsed > WINDOW_SECONDS) return {};
  int delay = 0;
  if (count >= free_) {
    // 2^(count - free + 1), capped; 2^6 already passes the cap.
    int exponent = std::min(count - free_ + 1, 6);
    // With free_ at 5, the fifth failure gives 2 seconds and the sixth 4, up to the cap.
    delay = std::min(1 << exponent, MAX_DELAY_SECONDS);
  }
  // The remainder is rounded up past the next whole second: delay 4 with 1.5 elapsed reports 3,
  // and the reported wait is never 0.
  if (delay != 0 && elapsed < delay)
    return {false, static_cast<int>(std::floor(delay - elapsed)) + 1};
  return {};
}

void Throttle::failed(std::string_view raw_key) {
  std::string key = normalize_key(raw_key);
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  const double now = clock_();
  sweep(now);
  auto found = index_.find(key);
  if (found != index_.end()) {
    Entry& e = *found->second;
    // After a quiet window the count restarts, so this failure counts as the first.
    if (now - e.last > WINDOW_SECONDS) e.count = 0;
    ++e.count;
    e.last = now;
    return;
  }
  // A full table drops its oldest key rather than refusing the new one, so a
  // flood of made-up names cannot switch the protection off for a real account.
  while (order_.size() >= MAX_TRACKED) {
    // The index entry goes first, because its key is read from the list node that pop_front
    // destroys.
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  // The list takes a copy before the key is moved into the index; the other order would store a
  // moved-from key.
  order_.push_back({key, 1, now});
  index_.emplace(std::move(key), std::prev(order_.end()));
}

void Throttle::succeeded(std::string_view raw_key) {
  std::string key = normalize_key(raw_key);
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  // The list node is erased first, since its position is read from the index entry.
  order_.erase(it->second);
  index_.erase(it);
}

}  // namespace kiv::core
