/*
 * Checks the conversion of instants to ISO and database text and back, the replaceable clock
 * behind utcnow, and local dates. Expected instants are built in UTC by at(). The test clock and
 * the TZ variable outlive a single call, so the tests that change them put them back before they
 * end.
 */
#include "core/clock.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::core {
namespace {

using namespace std::chrono;

// Starts from UTC midnight and adds the time parts as durations. Nothing is range-checked: hour 24
// would simply land on the next day.
Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  return Instant{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(ClockTest, TextForms) {
  struct Case {
    const char* name;
    Instant t;
    const char* iso;
    const char* db;
  };
  // ISO text leaves out a zero fraction, while database text has six digits in every case. That
  // fixed width lets the stored text sort in time order.
  const Case cases[] = {
      {"with fraction", at(2026, 9, 5, 8, 1, 2, 345678), "2026-09-05T08:01:02.345678+00:00",
       "2026-09-05 08:01:02.345678"},
      {"zero fraction is left out of ISO", at(2026, 9, 5, 8, 1, 2), "2026-09-05T08:01:02+00:00",
       "2026-09-05 08:01:02.000000"},
      {"small fraction keeps six digits", at(2026, 1, 31, 23, 59, 59, 5), "2026-01-31T23:59:59.000005+00:00",
       "2026-01-31 23:59:59.000005"},
      {"leap day", at(2028, 2, 29, 0, 0, 0, 500000), "2028-02-29T00:00:00.500000+00:00",
       "2028-02-29 00:00:00.500000"},
      {"epoch", Instant{}, "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_iso(c.t), c.iso);
    EXPECT_EQ(to_db_text(c.t), c.db);
    // One parser reads both forms, and each must return the same instant to the microsecond.
    EXPECT_EQ(from_db_text(c.db), c.t);
    EXPECT_EQ(from_db_text(c.iso), c.t);
  }
}

TEST(ClockTest, ReadsStoredForms) {
  struct Case {
    const char* text;
    std::optional<Instant> expected;
  };
  // A short fraction counts from the left: ".5" is 500000 microseconds and ".123" is 123000. Text
  // that would need a guess is refused: a +03:00 offset is not converted, and a seventh digit is
  // not cut off.
  const Case cases[] = {
      {"2026-09-05 08:01:02", at(2026, 9, 5, 8, 1, 2)},
      {"2026-09-05T08:01:02Z", at(2026, 9, 5, 8, 1, 2)},
      {"2026-09-05 08:01:02.5", at(2026, 9, 5, 8, 1, 2, 500000)},
      {"2026-09-05T08:01:02.123+00:00", at(2026, 9, 5, 8, 1, 2, 123000)},
      {"", std::nullopt},
      {"2026-09-05", std::nullopt},
      {"2026-13-05 08:01:02", std::nullopt},
      {"2026-02-30 08:01:02", std::nullopt},
      {"2026-09-05 24:00:00", std::nullopt},
      {"2026-09-05 08:01:02+03:00", std::nullopt},
      {"2026-09-05 08:01:02.1234567", std::nullopt},
      {"2026-09-05 08:01:02.", std::nullopt},
      {"2026-09-05 08:01:02 junk", std::nullopt},
      {"2026/09/05 08:01:02", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(from_db_text(c.text), c.expected);
  }
}

TEST(ClockTest, TestClockOverridesAndRestores) {
  Instant fixed = at(2026, 9, 5, 8, 0, 0);
  set_test_clock([fixed] { return fixed; });
  EXPECT_EQ(utcnow(), fixed);
  // A null function brings the real clock back.
  set_test_clock(nullptr);
  auto now = utcnow();
  EXPECT_GT(now, at(2024, 1, 1, 0, 0, 0));
  EXPECT_NE(now, fixed);
}

// Four threads call utcnow while this one keeps installing, moving and removing the test clock.
TEST(ClockTest, TestClockCanMoveWhileOtherThreadsRead) {
  std::atomic<long> offset{0};
  Instant base = at(2026, 9, 5, 8, 0, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> outside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        Instant t = utcnow();
        if (t < base - hours{1}) ++outside;  // neither the test clock nor the real one
      }
    });
  for (int i = 0; i < 200; ++i) {
    // The function reads offset when it is called, so the increment below moves the time of a
    // clock already installed.
    set_test_clock([&offset, base] { return base + seconds{offset.load()}; });
    offset += 1;
    // Every third pass removes the test clock, so readers meet both sources. The last pass, 199,
    // leaves it installed.
    if (i % 3 == 0) set_test_clock(nullptr);
  }
  stop = true;
  // The readers use locals by reference, so they must end before those go out of scope and before
  // the count is read.
  for (auto& t : readers) t.join();
  // The installed function still refers to offset, a local, and must not outlive this test.
  set_test_clock(nullptr);
  EXPECT_EQ(outside.load(), 0);
}

TEST(ClockTest, LocalDateFollowsTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied now, because setenv may invalidate the pointer from getenv. Afterwards old only tells
  // whether TZ was set.
  std::string saved = old ? old : "";
  // POSIX writes the offset with the opposite sign: -3 here means three hours ahead of UTC, so
  // 22:30 on the 4th is 01:30 on the 5th.
  setenv("TZ", "<+03>-3", 1);
  tzset();
  EXPECT_EQ(local_date_text(at(2026, 9, 4, 22, 30, 0)), "2026-09-05");
  EXPECT_EQ(to_local_tm(at(2026, 9, 4, 22, 30, 0)).tm_hour, 1);
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(local_date_text(at(2026, 9, 4, 22, 30, 0)), "2026-09-04");
  // An unset TZ is removed again rather than set to "", which is a different setting.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kiv::core
