/*
 * Supplies the current UTC time in microseconds and converts instants to and from text. Both UTC
 * formatters break the instant up through split, and from_db_text reads either of their forms
 * back; the local functions use the C library's time zone instead. The only shared state is the
 * test clock, which set_test_clock installs or clears and utcnow consults before the system clock.
 */
#include "core/clock.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kiv::core {

namespace {

using namespace std::chrono;

// Test-only override. The flag keeps the production path free of the lock.
struct TestClock {
  std::atomic<bool> active{false};
  std::mutex mutex;
  // Guarded by the mutex. Shared ownership keeps a function alive for a caller still running it
  // after it has been replaced.
  std::shared_ptr<const std::function<Instant()>> fn;
};

TestClock& test_clock() {
  static TestClock c;
  return c;
}

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  long micros;
};

Parts split(Instant t) {
  // floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch is 1969-12-31 23:59:59.
  auto day_point = floor<days>(t);
  year_month_day ymd{day_point};
  auto in_day = t - day_point;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto us = duration_cast<microseconds>(in_day - h - m - s);
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(h.count()),
          unsigned(m.count()), unsigned(s.count()), long(us.count())};
}

// Exactly n ASCII digits, with no sign or space; out is untouched on failure.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Instant utcnow() {
  auto& c = test_clock();
  if (c.active.load(std::memory_order_acquire)) {
    std::shared_ptr<const std::function<Instant()>> fn;
    {
      std::lock_guard lock(c.mutex);
      // Copied under the lock but called outside it, so the function may itself call
      // set_test_clock without deadlock.
      fn = c.fn;
    }
    // Null when the override was cleared after the flag was read; the system clock then answers.
    if (fn) return (*fn)();
  }
  return time_point_cast<microseconds>(system_clock::now());
}

void set_test_clock(std::function<Instant()> fn) {
  auto& c = test_clock();
  std::lock_guard lock(c.mutex);
  if (fn) {
    c.fn = std::make_shared<const std::function<Instant()>>(std::move(fn));
    c.active.store(true, std::memory_order_release);
  } else {
    c.active.store(false, std::memory_order_release);
    c.fn.reset();
  }
}

std::string to_db_text(Instant t) {
  Parts p = split(t);
  char buf[40];
  // The fraction is always written, so texts with four-digit years have equal length and sort in
  // time order.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u.%06ld", p.year, p.month, p.day, p.hour,
                p.minute, p.second, p.micros);
  return buf;
}

std::string to_iso(Instant t) {
  Parts p = split(t);
  char buf[48];
  // A zero fraction is left out, so these texts vary in length.
  if (p.micros != 0)
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%06ld+00:00", p.year, p.month, p.day,
                  p.hour, p.minute, p.second, p.micros);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u+00:00", p.year, p.month, p.day, p.hour,
                  p.minute, p.second);
  return buf;
}

std::optional<Instant> from_db_text(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test comes before any direct indexing, so short input is refused without reading
  // past its end.
  if (!digits_at(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, mo) || s[7] != '-' ||
      !digits_at(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits_at(s, 11, 2, h) || s[13] != ':' ||
      !digits_at(s, 14, 2, mi) || s[16] != ':' || !digits_at(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  long micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0 || n > 6) return std::nullopt;
    // Missing digits count as zeros: ".5" gives 500000 microseconds.
    for (std::size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  std::string_view zone = s.substr(pos);
  // No zone means UTC. Other offsets are refused, not converted, and so is trailing text.
  if (!zone.empty() && zone != "Z" && zone != "+00:00") return std::nullopt;

  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return Instant{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros};
}

std::tm to_local_tm(Instant t) {
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(t)));
  std::tm out{};
#ifdef _WIN32
  // The two platforms take their arguments in opposite order; both fill the caller's struct, not a
  // shared buffer.
  localtime_s(&out, &secs);
#else
  localtime_r(&secs, &out);
#endif
  return out;
}

std::string local_date_text(Instant t) {
  std::tm tm = to_local_tm(t);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace kiv::core
