/*
 * Checks the throttle that makes a key wait longer after repeated failures. failed() counts a
 * failure, succeeded() forgets the key, and check() says whether an attempt may go ahead and how
 * many seconds to wait. The clock is passed in and moved by hand, so minutes go by without
 * sleeping. The last tests cover what bounds the table: sweeping out old keys and evicting the
 * earliest inserted one when it is full.
 */
#include "core/throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::core {
namespace {

// A clock the test moves by hand, starting well away from zero.
struct TestClock {
  double now = 10'000;
  Throttle::Clock fn() {
    // Captures this, so moving `now` takes effect at once in each throttle using the clock. The
    // TestClock must stay in place and outlive them.
    return [this] { return now; };
  }
};

class ThrottleTest : public ::testing::Test {
 protected:
  TestClock clock;
  // Has to stay below `clock`, because its initialiser uses that member.
  Throttle throttle{5, clock.fn()};

  // The clock stands still between these calls and check() is not asked, so failures are counted
  // even while a delay is running.
  void fail_times(Throttle& t, const std::string& key, int n) {
    for (int i = 0; i < n; ++i) t.failed(key);
  }
};

TEST_F(ThrottleTest, LadderOfDelays) {
  // After the n-th failure (all at the same instant), the wait the next attempt
  // is refused with just after it, and when it is allowed again.
  struct Case {
    int failures;
    int delay;  // 0: no delay at all
  };
  // With five free attempts the delay is 2 seconds at the fifth failure and doubles with each
  // further one: 2, 4, 8, 16, 32. The tenth would give 64 and is capped at 60, and the row with 40
  // shows that the cap holds however long the doubling goes on.
  const Case cases[] = {{1, 0}, {4, 0}, {5, 2}, {6, 4}, {7, 8}, {8, 16},
                        {9, 32}, {10, 60}, {11, 60}, {40, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    Throttle t{5, clock.fn()};
    const double at = clock.now;
    fail_times(t, "login:admin", c.failures);

    // A hundredth of a second later, a delay of 2 has 1.99 seconds left, which rounds down to 1
    // and plus one gives 2. This small step is why the answer equals the delay.
    clock.now = at + 0.01;
    auto d = t.check("login:admin");
    if (c.delay == 0) {
      EXPECT_TRUE(d.allowed);
      EXPECT_EQ(d.wait_seconds, 0);
    } else {
      EXPECT_FALSE(d.allowed);
      EXPECT_EQ(d.wait_seconds, c.delay);
      // Whole seconds of what is left, rounded down, plus one.
      clock.now = at;
      EXPECT_EQ(t.check("login:admin").wait_seconds, c.delay + 1);
      clock.now = at + c.delay - 0.5;
      d = t.check("login:admin");
      EXPECT_FALSE(d.allowed);
      EXPECT_EQ(d.wait_seconds, 1);
      // The end of the delay is inclusive: at exactly this moment the attempt is allowed.
      clock.now = at + c.delay;
      EXPECT_TRUE(t.check("login:admin").allowed);
    }
    clock.now = at;
  }
}

TEST_F(ThrottleTest, SixthAttemptWithinTwoSecondsOfFifthFailureWaits) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(throttle.check("login:admin").allowed);
    throttle.failed("login:admin");
    // The fifth failure falls at 0.8 seconds and the last check at 1.0, so 1.8 of the 2 seconds
    // remain and the answer is 2.
    clock.now += 0.2;
  }
  auto d = throttle.check("login:admin");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.wait_seconds, 2);
}

TEST_F(ThrottleTest, FortyFreeFailuresThenTheSameLadder) {
  Throttle t{40, clock.fn()};
  fail_times(t, "k", 39);
  clock.now += 0.01;
  EXPECT_TRUE(t.check("k").allowed);
  t.failed("k");  // 40th
  clock.now += 0.01;
  EXPECT_EQ(t.check("k").wait_seconds, 2);
  // Failures 41 to 45 climb through 4, 8, 16 and 32 to the cap of 60, as failures 6 to 10 do with
  // five free attempts.
  fail_times(t, "k", 5);  // 45th
  clock.now += 0.01;
  EXPECT_EQ(t.check("k").wait_seconds, 60);
}

TEST_F(ThrottleTest, FreeAttemptsBelowOneMeansOne) {
  Throttle t{0, clock.fn()};
  EXPECT_EQ(t.free_attempts(), 1);
  t.failed("k");
  clock.now += 0.5;
  EXPECT_EQ(t.check("k").wait_seconds, 2);
}

TEST_F(ThrottleTest, CountStartsOverOnlyAfterMoreThanTheWindow) {
  struct Case {
    const char* name;
    double gap;
    int wait_after_one_more;  // right after one further failure
  };
  // The 60-second delay is long over in each row, so check() allows the attempt. What differs is
  // the next failure: up to and including 900 seconds it is the eleventh and costs 60, while after
  // that it is the first of a new count and free.
  const Case cases[] = {
      {"just inside the window", 899.0, 60},
      {"exactly the window", 900.0, 60},
      {"past the window", 900.5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Throttle t{5, clock.fn()};
    const double at = clock.now;
    fail_times(t, "login:x", 10);
    clock.now = at + c.gap;
    EXPECT_TRUE(t.check("login:x").allowed);
    t.failed("login:x");
    clock.now += 0.01;
    EXPECT_EQ(t.check("login:x").wait_seconds, c.wait_after_one_more);
    clock.now = at;
  }
}

TEST_F(ThrottleTest, RestartedCountNeedsFiveFreshFailures) {
  fail_times(throttle, "k", 10);
  clock.now += 901;
  fail_times(throttle, "k", 4);
  // If the ten old failures still counted, these four would make fourteen and the key would be
  // refused.
  EXPECT_TRUE(throttle.check("k").allowed);
  throttle.failed("k");
  clock.now += 0.01;
  EXPECT_EQ(throttle.check("k").wait_seconds, 2);
}

TEST_F(ThrottleTest, SuccessForgetsTheKey) {
  fail_times(throttle, "login:admin", 9);
  // Written with other capitals and a trailing blank, so this also shows that succeeded()
  // normalises the key like the other calls.
  throttle.succeeded("LOGIN:Admin ");
  EXPECT_TRUE(throttle.check("login:admin").allowed);
  // The entry is removed, not just set back to zero, so forgotten keys take no room in the table.
  EXPECT_EQ(throttle.tracked(), 0u);
  fail_times(throttle, "login:admin", 4);
  EXPECT_TRUE(throttle.check("login:admin").allowed);
}

TEST_F(ThrottleTest, KeysAreCountedSeparately) {
  fail_times(throttle, "login:a", 8);
  EXPECT_FALSE(throttle.check("login:a").allowed);
  EXPECT_TRUE(throttle.check("login:b").allowed);
}

TEST_F(ThrottleTest, BlankKeyIsNeverCounted) {
  // The last key is a no-break space in UTF-8. If blank keys were counted, unrelated callers
  // without a name would share one counter and block each other.
  for (const char* key : {"", "   ", "\t\n", "\xC2\xA0"}) {
    SCOPED_TRACE(key);
    fail_times(throttle, key, 20);
    EXPECT_TRUE(throttle.check(key).allowed);
    EXPECT_EQ(throttle.tracked(), 0u);
  }
}

TEST(ThrottleKey, NormalisedAsAWhole) {
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  };
  // The prefix is normalised together with the name, not just the part after the colon. In the
  // stray byte row the literal is split after \xFF because a hex escape would otherwise take in
  // the following letter; the invalid byte is kept and the letter after it is still lowered.
  const Case cases[] = {
      {"upper case user name", "login:" + std::string("ADMIN"), "login:admin", true},
      {"trailing blank", "login:" + std::string("admin "), "login:admin", true},
      {"prefix case and surrounding tabs", "\tLOGIN:Admin\n", "login:admin", true},
      {"non-ASCII letters", "login:\xC3\x84gypten", "login:\xC3\xA4gypten", true},  // Ä / ä
      {"Cyrillic", "login:\xD0\x90\xD0\x91", "login:\xD0\xB0\xD0\xB1", true},     // АБ / аб
      {"no-break and ideographic spaces trimmed", "\xC2\xA0login:x\xE3\x80\x80", "login:x", true},
      {"inner blank kept", "login:a b", "login:ab", false},
      {"Arabic unchanged", "login:\xD8\xB9\xD9\x84\xD9\x8A", "login:\xD8\xB9\xD9\x84\xD9\x8A", true},
      {"stray byte kept", "login:\xFF" "A", "login:\xFF" "a", true},
      {"different names", "login:admin", "login:admin2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Throttle::normalize_key(c.a) == Throttle::normalize_key(c.b), c.same);
  }
  EXPECT_EQ(Throttle::normalize_key("  Login:ADMIN  "), "login:admin");
}

TEST_F(ThrottleTest, DifferentSpellingsShareOneCount) {
  fail_times(throttle, "login:ADMIN", 3);
  fail_times(throttle, "login:admin ", 2);
  clock.now += 0.01;
  // The two spellings add up to 3 + 2 = 5 failures, which is the first that costs a delay. Counted
  // apart, both would still be free.
  EXPECT_EQ(throttle.check(" Login:Admin").wait_seconds, 2);
  EXPECT_EQ(throttle.tracked(), 1u);
}

TEST_F(ThrottleTest, FullTableEvictsEarliestInsertedKey) {
  fail_times(throttle, "first", 6);
  fail_times(throttle, "second", 6);
  // Starts at 2 because two keys are already in, so the table ends exactly full and nothing is
  // evicted yet. Time stands still, so no key is old enough to be swept either.
  for (std::size_t i = 2; i < Throttle::MAX_TRACKED; ++i) throttle.failed("filler" + std::to_string(i));
  ASSERT_EQ(throttle.tracked(), Throttle::MAX_TRACKED);

  // An update keeps the key's place in line.
  throttle.failed("first");
  // The table is full and "first" is still the earliest inserted in spite of its recent failure,
  // so it makes room for this key and its delay is gone.
  throttle.failed("newcomer");
  clock.now += 0.01;
  EXPECT_EQ(throttle.tracked(), Throttle::MAX_TRACKED);
  EXPECT_TRUE(throttle.check("first").allowed);
  EXPECT_FALSE(throttle.check("second").allowed);
  EXPECT_EQ(throttle.check("second").wait_seconds, 4);

  // A forgotten key that fails again joins at the end.
  throttle.succeeded("second");
  fail_times(throttle, "second", 6);  // evicts filler2 (the oldest now)
  throttle.failed("another");          // evicts filler3
  EXPECT_FALSE(throttle.check("second").allowed);
  EXPECT_EQ(throttle.tracked(), Throttle::MAX_TRACKED);
}

TEST_F(ThrottleTest, SweepOnlyFromFiveHundredKeys) {
  // Stops one key short of the threshold. After 1000 seconds all of them are stale, yet check()
  // leaves them in place because the table is still too small to be swept.
  for (std::size_t i = 0; i + 1 < Throttle::PURGE_THRESHOLD; ++i) throttle.failed("old" + std::to_string(i));
  clock.now += 1000;
  throttle.check("anything");
  EXPECT_EQ(throttle.tracked(), Throttle::PURGE_THRESHOLD - 1);

  throttle.failed("fresh");  // 500 keys now
  EXPECT_EQ(throttle.tracked(), Throttle::PURGE_THRESHOLD);
  // Now the threshold is reached and check() sweeps. The 499 old keys go and only "fresh" remains.
  throttle.check("anything");
  EXPECT_EQ(throttle.tracked(), 1u);
}

TEST_F(ThrottleTest, SweepKeepsKeysAtExactlyTheWindow) {
  for (std::size_t i = 0; i < Throttle::PURGE_THRESHOLD; ++i) throttle.failed("k" + std::to_string(i));
  // At exactly 900 seconds a key is still kept, in line with the counting window, where a failure
  // at that age also still counts.
  clock.now += 900;
  throttle.check("anything");
  EXPECT_EQ(throttle.tracked(), Throttle::PURGE_THRESHOLD);
  clock.now += 0.5;
  // failed() sweeps as well: at 900.5 seconds all the old keys go, and the new one is then the
  // only entry.
  throttle.failed("late");
  EXPECT_EQ(throttle.tracked(), 1u);
}

TEST(Throttles, FourInstancesWithTheirFreeFailures) {
  TestClock clock;
  Throttles t{clock.fn()};
  EXPECT_EQ(t.login_throttle.free_attempts(), 5);
  EXPECT_EQ(t.public_throttle.free_attempts(), 5);
  EXPECT_EQ(t.sync_throttle.free_attempts(), 5);
  EXPECT_EQ(t.public_ip_throttle.free_attempts(), 40);
  // Each keeps its own table.
  for (int i = 0; i < 5; ++i) t.login_throttle.failed("k");
  // The same key has five failures in one throttle and none in the other, so only the first
  // refuses it.
  EXPECT_FALSE(t.login_throttle.check("k").allowed);
  EXPECT_TRUE(t.sync_throttle.check("k").allowed);
}

}  // namespace
}  // namespace kiv::core
