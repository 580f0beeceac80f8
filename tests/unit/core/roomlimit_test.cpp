/*
 * Checks the limits on how fast device identities are handed out in a class session. Pure formula
 * tables come first: delay by address, expected number, burst delay and concentration. The fixture
 * tests then run account_mint inside a transaction against a test database, where the rows already
 * stored for the session decide the outcome. A pinned clock places those rows inside or outside
 * the ten-second burst window.
 */
#include "core/roomlimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/clock.h"
#include "core/db.h"
#include "support/log_capture.h"
#include "support/test_db.h"

namespace kiv::core::roomlimit {
namespace {

using namespace std::chrono_literals;

// With at least five addresses, the delay starts at three earlier mints from the same address and
// doubles: 3 gives 2 s, 4 gives 4, 5 gives 8, 6 gives 16, and 7 would give 32 but stops at 20.
// Below five addresses the count is ignored, since one router may stand for the whole room.
TEST(RoomlimitFormulas, MintDelayOnlyWithFiveAddresses) {
  struct Case {
    const char* name;
    int64_t from_ip, distinct;
    double want;
  };
  const Case cases[] = {
      {"behind one router nothing is slowed", 50, 4, 0.0},
      {"first device of an address", 0, 5, 0.0},
      {"third device passes freely", 2, 5, 0.0},
      {"fourth device waits 2 s", 3, 5, 2.0},
      {"fifth waits 4 s", 4, 9, 4.0},
      {"sixth after five waits 8 s", 5, 5, 8.0},
      {"seventh waits 16 s", 6, 5, 16.0},
      {"eighth reaches the cap", 7, 5, 20.0},
      {"far beyond stays at the cap", 1000, 30, 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(mint_delay(c.from_ip, c.distinct), c.want);
  }
}

// The rows fit a tenth on top of the roster plus 15, rounded down: 8 gives 8.8 + 15, so 23. The
// burst allowance fits a quarter on top, rounded down, but at least 15: 12 gives 15, 13 gives 16
// and 30 gives 37.
TEST(RoomlimitFormulas, ExpectedMintsAndBurstFree) {
  struct Case {
    int64_t roster, expected, burst;
  };
  const Case cases[] = {
      {0, 15, 15}, {8, 23, 15}, {10, 26, 15}, {12, 28, 15}, {13, 29, 16},
      {40, 59, 50}, {30, 48, 37}, {100, 125, 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roster);
    EXPECT_EQ(expected_mints(c.roster), c.expected);
    EXPECT_EQ(burst_free(c.roster), c.burst);
  }
}

// Each mint beyond the free burst adds half a second. A roster of 8 has 15 free, so 75 recent
// mints are 60 over and reach the 30 s cap exactly; a roster of 40 has 50 free, so the 51st is the
// first to cost anything.
TEST(RoomlimitFormulas, BurstDelayIsLinearAndCapped) {
  struct Case {
    int64_t recent, roster;
    double want;
  };
  const Case cases[] = {
      {15, 8, 0.0}, {16, 8, 0.5}, {17, 8, 1.0}, {50, 40, 0.0}, {51, 40, 0.5}, {75, 8, 30.0}, {500, 8, 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.recent) + " of class " + std::to_string(c.roster));
    EXPECT_DOUBLE_EQ(burst_delay(c.recent, c.roster), c.want);
  }
}

// Three conditions must hold for crowding: at least five addresses, at least five mints from the
// top one, and more than four times the average share. With 10 mints over 5 addresses the share is
// 2, so 8 is still normal and 9 is crowded. The row with no mints has no addresses either, so it
// is settled before a share matters.
TEST(RoomlimitFormulas, Concentration) {
  struct Case {
    const char* name;
    int64_t top, distinct, minted;
    std::string_view want;
  };
  const Case cases[] = {
      {"four addresses: cannot tell", 40, 4, 44, CONCENTRATION_NAT},
      {"no rows at all", 0, 0, 0, CONCENTRATION_NAT},
      {"even spread", 3, 10, 30, CONCENTRATION_NORMAL},
      {"four never crowded however lopsided", 4, 5, 4, CONCENTRATION_NORMAL},
      {"five from one, share 1", 5, 5, 5, CONCENTRATION_CROWDED},
      {"exactly four times the share is not crowded", 8, 5, 10, CONCENTRATION_NORMAL},
      {"above four times the share", 9, 5, 10, CONCENTRATION_CROWDED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(concentration(c.top, c.distinct, c.minted), c.want);
  }
}

// Holds the test database, the current time and counters that keep generated names unique. Tests
// move time by changing now_, which the installed clock reads on each call.
class RoomlimitMint : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = *from_db_text("2026-03-10 08:00:00");
    set_test_clock([this] { return now_; });
    sql("INSERT INTO stages (id, name) VALUES (1, 'الأولى'), (2, 'الثانية')");
  }
  // The installed clock holds a pointer to this fixture, so it must be removed before the fixture
  // is destroyed.
  void TearDown() override { set_test_clock(nullptr); }

  template <class... A>
  void sql(std::string_view s, const A&... args) {
    db_->transact([&](UnitOfWork& u) { u.exec(s, args...); });
  }
  void add_students(int n, std::optional<int64_t> stage_id) {
    // Numbers run on across calls, so n0 is the first student added by the test, whichever stage
    // comes next.
    for (int i = 0; i < n; ++i) {
      sql("INSERT INTO students (student_no, full_name, stage_id, created_at, updated_at) VALUES (?, 'x', ?, ?, ?)",
          "n" + std::to_string(next_no_++), stage_id, now_, now_);
    }
  }
  int64_t add_session(std::optional<int64_t> stage_id) {
    sql("INSERT INTO class_sessions (uid, stage_id, session_date, started_at, join_token, created_at, updated_at) "
        "VALUES (?, ?, '2026-03-10', ?, 'tok', ?, ?)",
        "abc:0123456789abcdef0123456789ab" + std::to_string(++sessions_), stage_id, now_, now_, now_);
    // The highest id is the session just inserted, as these tests delete none.
    return db_->unit().scalar<int64_t>("SELECT MAX(id) FROM class_sessions");
  }
  // Rows minted earlier by other loads of the page.
  void add_devices(int64_t session, int n, const std::string& ip, Instant at) {
    // These rows go straight into the table without account_mint, so they get no delay and no log
    // line. Their "pre" names cannot clash with the devices the tests mint.
    for (int i = 0; i < n; ++i)
      sql("INSERT INTO session_devices (session_id, device_id, minted_at, mint_ip) VALUES (?, ?, ?, ?)", session,
          "pre" + std::to_string(next_device_++), at, ip);
  }
  MintOutcome mint(int64_t session, std::optional<int64_t> stage_id, const std::string& device,
                   const std::string& ip) {
    return db_->transact([&](UnitOfWork& u) {
      // The uid passed here is fixed and differs from the stored one; its last eight characters,
      // 89abcdef, are what the log check looks for.
      return account_mint(u, {session, "abc:0123456789abcdef0123456789abcdef", stage_id, device, ip});
    });
  }
  int64_t rows(int64_t session) {
    return db_->unit().scalar<int64_t>("SELECT COUNT(*) FROM session_devices WHERE session_id = ?", session);
  }
  bool stored_over(int64_t session, const std::string& device) {
    return db_->unit().scalar<bool>("SELECT over_budget FROM session_devices WHERE session_id = ? AND device_id = ?",
                                    session, device);
  }

  test::TestDb db_;
  Instant now_;
  int next_no_ = 0, next_device_ = 0, sessions_ = 0;
};

TEST_F(RoomlimitMint, ReloadOfAKnownDeviceCountsNothing) {
  add_students(8, 1);
  const auto s = add_session(1);
  for (int i = 1; i <= 4; ++i) add_devices(s, 1, "10.0.0." + std::to_string(i), now_ - 1min);
  add_devices(s, 5, "10.0.0.9", now_ - 1min);

  const auto first = mint(s, 1, "dev-a", "10.0.0.9");
  EXPECT_TRUE(first.counted);
  // Five earlier rows from this address and five addresses in all give 8 s. The new device itself
  // is not among the five.
  EXPECT_DOUBLE_EQ(first.delay_seconds, 8.0);
  const auto again = mint(s, 1, "dev-a", "10.0.0.9");
  EXPECT_FALSE(again.counted);
  EXPECT_DOUBLE_EQ(again.delay_seconds, 0.0);
  // 4 + 5 prepared rows and one for dev-a; the reload added none.
  EXPECT_EQ(rows(s), 10);
}

TEST_F(RoomlimitMint, FourAddressesAreNeverSlowedPerAddress) {
  add_students(8, 1);
  const auto s = add_session(1);
  add_devices(s, 12, "192.168.1.1", now_ - 1min);
  for (int i = 2; i <= 4; ++i) add_devices(s, 1, "192.168.1." + std::to_string(i), now_ - 1min);

  const auto out = mint(s, 1, "dev", "192.168.1.1");
  EXPECT_EQ(out.from_ip, 12);
  EXPECT_EQ(out.distinct_ips, 4);
  EXPECT_DOUBLE_EQ(out.delay_seconds, 0.0);
  EXPECT_FALSE(stored_over(s, "dev"));
}

TEST_F(RoomlimitMint, FiveAddressesSlowTheBusyOneAndLogIt) {
  test::LogCapture log;
  add_students(8, 1);
  const auto s = add_session(1);
  add_devices(s, 5, "192.168.1.1", now_ - 1min);
  for (int i = 2; i <= 5; ++i) add_devices(s, 1, "192.168.1." + std::to_string(i), now_ - 1min);

  const auto out = mint(s, 1, "dev", "192.168.1.1");
  EXPECT_DOUBLE_EQ(out.delay_seconds, 8.0);
  // Only 9 rows were there before, well under the 23 expected for a class of 8, so it is the delay
  // that puts this mint over budget.
  EXPECT_TRUE(out.over_budget);
  EXPECT_TRUE(stored_over(s, "dev"));
  EXPECT_TRUE(log.contains("WARNING kiv :: تأجيل سكّ هويّة 8ث · جلسة 89abcdef · 192.168.1.1 "
                           "(5 من هذا العنوان · 0 في 10ث)"))
      << log.text();

  // Another address of the same hall still passes freely.
  const auto other = mint(s, 1, "dev2", "192.168.1.2");
  EXPECT_DOUBLE_EQ(other.delay_seconds, 0.0);
  EXPECT_FALSE(stored_over(s, "dev2"));
}

TEST_F(RoomlimitMint, OverBudgetFromTheExpectedNumberOn) {
  struct Case {
    int before;
    bool want_over;
  };
  // A class of 40 expects 59 devices; every row from its own address, so no delay.
  const Case cases[] = {{57, false}, {58, false}, {59, true}, {70, true}};
  add_students(40, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // A new session for each case keeps its count separate from the rows of earlier cases.
    const auto s = add_session(1);
    for (int i = 0; i < c.before; ++i) add_devices(s, 1, "10.1.0." + std::to_string(i), now_ - 1min);
    const auto out = mint(s, 1, "new", "10.2.0.1");
    EXPECT_DOUBLE_EQ(out.delay_seconds, 0.0);
    // The rows already stored are compared with 59: with 58 the new device is the 59th and still
    // fits, with 59 it is over.
    EXPECT_EQ(out.over_budget, c.want_over);
    EXPECT_EQ(stored_over(s, "new"), c.want_over);
  }
}

TEST_F(RoomlimitMint, BurstFromOneAddressBehindARouter) {
  add_students(8, 1);
  const auto s = add_session(1);
  // One address for the whole hall: only the burst rule can slow it.
  std::vector<double> delays;
  for (int i = 1; i <= 18; ++i) {
    delays.push_back(mint(s, 1, "d" + std::to_string(i), "172.16.0.1").delay_seconds);
    // All 18 mints fall within 1.7 s, so mint i finds i - 1 recent ones. The 16th finds 15, the
    // free number for a class of 8; the 17th finds 16 and waits 0.5 s.
    now_ += 100ms;
  }
  for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(delays[i], 0.0) << "mint " << i + 1;
  EXPECT_DOUBLE_EQ(delays[16], 0.5);
  EXPECT_DOUBLE_EQ(delays[17], 1.0);
  EXPECT_TRUE(stored_over(s, "d17"));
  EXPECT_FALSE(stored_over(s, "d16"));

  // Ten seconds later the window has emptied.
  now_ += 10s;
  const auto later = mint(s, 1, "d19", "172.16.0.1");
  EXPECT_EQ(later.recent, 0);
  EXPECT_DOUBLE_EQ(later.delay_seconds, 0.0);
}

TEST_F(RoomlimitMint, RosterIsTheStageRecordOrEveryActiveStudent) {
  add_students(3, 1);
  add_students(5, 2);
  add_students(2, std::nullopt);
  // n0 belongs to stage 1, so its active count falls from 3 to 2 and the total from 10 to 9. With
  // no stage given, students of both stages and those without one all count.
  sql("UPDATE students SET is_active = 0 WHERE student_no = 'n0'");
  auto u = db_->unit();
  EXPECT_EQ(roster_size(u, 1), 2);
  EXPECT_EQ(roster_size(u, 2), 5);
  EXPECT_EQ(roster_size(u, std::nullopt), 9);

  const auto s = add_session(std::nullopt);
  EXPECT_EQ(mint(s, std::nullopt, "x", "").roster, 9);
}

TEST_F(RoomlimitMint, UnknownAddressIsCountedAsOneAddress) {
  add_students(8, 1);
  const auto s = add_session(1);
  add_devices(s, 3, "", now_ - 1min);
  add_devices(s, 1, "10.0.0.1", now_ - 1min);
  const auto out = mint(s, 1, "x", "");
  EXPECT_EQ(out.from_ip, 3);
  EXPECT_EQ(out.distinct_ips, 2);
  // The empty address has to be stored as text, not NULL: SQL leaves NULL out of COUNT(DISTINCT)
  // and never matches it with '='.
  EXPECT_EQ(db_->unit().scalar<std::string>("SELECT mint_ip FROM session_devices WHERE device_id = 'x'"), "");
}

}  // namespace
}  // namespace kiv::core::roomlimit
