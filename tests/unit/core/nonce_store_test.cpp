/*
 * Exercises a store that accepts a nonce once and refuses it while it is held, with time supplied
 * by a function so that nothing has to sleep. All tests but the last capture a local `now` by
 * reference, so adding to it moves the store's time. Eviction and purging are seen through size(),
 * evicted() and which old nonces are accepted again.
 */
#include "core/nonce_store.h"

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"

namespace kiv::core {
namespace {

// The buffer holds 32 zero-padded hex digits and the NUL. A negative index prints as its unsigned
// bits, so nonce(-1) ends in ffffffff and cannot equal a small index.
std::string nonce(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

TEST(NonceStoreTest, RemembersEachNonceOnce) {
  int64_t now = 1000000;
  NonceStore store([&] { return now; });
  EXPECT_FALSE(store.check_and_store("", now));
  EXPECT_TRUE(store.check_and_store(nonce(1), now));
  EXPECT_FALSE(store.check_and_store(nonce(1), now));
  EXPECT_TRUE(store.check_and_store(nonce(2), now));
  EXPECT_EQ(store.size(), 2u);
}

TEST(NonceStoreTest, FullStoreForgetsItsOldestAndNeverRefuses) {
  int64_t now = 1000000;
  NonceStore store([&] { return now; });
  for (int i = 0; i < static_cast<int>(NonceStore::MAX_ENTRIES); ++i) ASSERT_TRUE(store.check_and_store(nonce(i), now));
  EXPECT_EQ(store.evicted(), 0u);
  EXPECT_TRUE(store.check_and_store(nonce(-1), now));
  EXPECT_EQ(store.size(), NonceStore::MAX_ENTRIES);
  EXPECT_EQ(store.evicted(), 1u);
  // This must run before nonce(0) is tried again: storing nonce(0) in the full store pushes out
  // nonce(1).
  EXPECT_FALSE(store.check_and_store(nonce(1), now)) << "the next oldest is still held";
  EXPECT_TRUE(store.check_and_store(nonce(0), now)) << "the oldest was forgotten";
}

TEST(NonceStoreTest, PurgeDropsOnlyWhatTheAgeCheckRefuses) {
  int64_t now = 1000000;
  NonceStore store([&] { return now; });
  // 1000 old nonces signed 301 s before the purge, one signed exactly 300 s before.
  for (int i = 0; i < 1000; ++i) store.check_and_store(nonce(i), now - 1);
  store.check_and_store(nonce(5000), now + 4);
  now += 304;  // 5 s after the store's last purge time would allow, and ≥ 1000 held
  EXPECT_TRUE(store.check_and_store(nonce(6000), now));
  EXPECT_EQ(store.size(), 2u);
  EXPECT_FALSE(store.check_and_store(nonce(5000), now)) << "300 s old is still inside the window";
}

TEST(NonceStoreTest, PurgeWaitsForThresholdAndInterval) {
  int64_t now = 1000000;
  NonceStore store([&] { return now; });
  for (int i = 0; i < 999; ++i) store.check_and_store(nonce(i), now);
  now += 1000;
  store.check_and_store(nonce(2000), now);  // 999 held before: no purge
  EXPECT_EQ(store.size(), 1000u);
  store.check_and_store(nonce(2001), now);  // 1000 held: purge, leaves the two fresh ones
  EXPECT_EQ(store.size(), 2u);
  // Timestamps 400 s old are still stored, so insertion does not judge age. The count goes 2 +
  // 1000, then 1003 with nonce 9000; the purge 5 s after the last one leaves 2000, 2001 and 9000,
  // and 9001 makes 4.
  for (int i = 3000; i < 4000; ++i) store.check_and_store(nonce(i), now - 400);
  now += 4;  // under 5 s since the last purge: none
  store.check_and_store(nonce(9000), now);
  EXPECT_EQ(store.size(), 1003u);
  now += 1;
  store.check_and_store(nonce(9001), now);
  EXPECT_EQ(store.size(), 4u);
}

TEST(NonceStoreTest, DefaultClockIsTheAgeChecksClock) {
  set_test_clock([] { return Instant{std::chrono::seconds(2000000)}; });
  NonceStore store;
  for (int i = 0; i < 1000; ++i) store.check_and_store(nonce(i), 2000000 - 301);
  store.check_and_store(nonce(1000), 2000000);
  EXPECT_EQ(store.size(), 1u) << "the purge must read the same whole-second clock as verify";
  set_test_clock(nullptr);
}

}  // namespace
}  // namespace kiv::core
