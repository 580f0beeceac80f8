/*
 * Checks the figures computed for one class session, the short digest made from them, and the flag
 * that marks a lecture for attention. The database tests insert rows through the fixture's helpers
 * at a frozen time, compute a review in a read-only unit and compare it by field or as JSON text.
 * The later tests take digests built by hand, parsed from JSON or read from a session row, so the
 * flag is tried without computing a review. A session must be added before devices, check-ins or
 * overrides can refer to it.
 */
#include "services/review.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "models/session.h"
#include "support/test_db.h"

namespace kiv::services::review {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so the counters restart at zero and the
// first session of a test is "inst:1". Tests compare that uid literally.
class ReviewDb : public ::testing::Test {
 protected:
  // now_ must be set before the clock is installed, because the callback reads the field through
  // this at each call. Reading the field instead of a copied value lets a test move time just by
  // changing now_.
  void SetUp() override {
    now_ = *core::from_db_text("2026-03-10 09:00:00");
    core::set_test_clock([this] { return now_; });
    sql("INSERT INTO stages (id, name) VALUES (1, 'الأولى'), (2, 'الثانية')");
  }
  // The installed callback points into this fixture, so it has to be removed before the object
  // goes away.
  void TearDown() override { core::set_test_clock(nullptr); }

  // Runs one statement in its own transaction, so the row is committed before review() opens a
  // separate unit to read it.
  template <class... A>
  void sql(std::string_view s, const A&... args) {
    db_->transact([&](core::UnitOfWork& u) { u.exec(s, args...); });
  }
  // The id is looked up by student number after the insert, so a number has to be unique within a
  // test. A null stage gives a student who belongs to no stage.
  int64_t add_student(const std::string& no, std::optional<int64_t> stage, bool active = true) {
    sql("INSERT INTO students (student_no, full_name, stage_id, is_active, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        no, "اسم " + no, stage, active, now_, now_);
    return db_->unit().scalar<int64_t>("SELECT id FROM students WHERE student_no = ?", no);
  }
  // The stage name is the same text whatever stage is passed, even for null, so tests about the
  // roster vary stage_id alone. The row is read back as a full model because compute takes a
  // ClassSession, not an id.
  models::ClassSession add_session(std::optional<int64_t> stage) {
    const std::string uid = "inst:" + std::to_string(++sessions_);
    sql("INSERT INTO class_sessions (uid, stage_id, stage_name, session_date, started_at, join_token, created_at, "
        "updated_at) VALUES (?, ?, 'الأولى', '2026-03-10', ?, 't', ?, ?)",
        uid, stage, now_, now_, now_);
    auto row = db_->unit().query_one(models::select_from<models::ClassSession>() + " WHERE uid = ?", uid);
    return models::ClassSession::from_row(*row);
  }
  // One call stands for one minted device. A null student means that nobody has used the device,
  // which is what devices_unused counts, and over marks a mint beyond the budget.
  void device(const models::ClassSession& s, const std::string& id, const std::string& ip,
              std::optional<int64_t> student = std::nullopt, bool over = false) {
    sql("INSERT INTO session_devices (session_id, device_id, student_id, minted_at, mint_ip, over_budget) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        s.id, id, student, now_, ip, over);
  }
  // The running number gives each check-in its own event_uid, so one student or device may check
  // in more than once.
  void check_in(const models::ClassSession& s, int64_t student, const std::string& dev, const std::string& ip) {
    sql("INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at, device_fingerprint, source_ip) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        "ev" + std::to_string(++events_), s.id, student, now_, dev, ip);
  }
  // A null expiry means the binding does not run out and a null revocation means it is still in
  // force, so the two defaults together make an active binding.
  void binding(int64_t student, const std::string& dev, std::optional<core::Instant> expires = std::nullopt,
               std::optional<core::Instant> revoked = std::nullopt) {
    sql("INSERT INTO device_bindings (student_id, fingerprint, first_seen_at, expires_at, revoked_at) "
        "VALUES (?, ?, ?, ?, ?)",
        student, dev, now_, expires, revoked);
  }
  void override_for(const models::ClassSession& s, int64_t student, const std::string& status) {
    sql("INSERT INTO attendance_overrides (session_id, student_id, status, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?)",
        s.id, student, status, now_, now_);
  }
  // With the default empty list the machine's own addresses are unknown, and no check-in can then
  // be reported as outside the network.
  Review review(const models::ClassSession& s, const std::vector<std::string>& local_ips = {}) {
    auto u = db_->unit(core::Access::read_only);
    return compute(u, s, local_ips);
  }

  test::TestDb db_;
  core::Instant now_;
  int sessions_ = 0, events_ = 0;
};

TEST_F(ReviewDb, SessionWithoutDevices) {
  for (int i = 0; i < 10; ++i) add_student("n" + std::to_string(i), 1);
  const auto r = review(add_session(1));
  EXPECT_EQ(r.uid, "inst:1");
  EXPECT_EQ(r.roster, 10);
  // The expected number is more than the roster and does not scale with it: 10 students give 26
  // here, while 3 students give 18 in ManualCountAndKeyOrder.
  EXPECT_EQ(r.devices_expected, 26);
  EXPECT_EQ(r.devices_minted, 0);
  EXPECT_EQ(r.mint_distinct_ips, 0);
  EXPECT_EQ(r.mint_top_ip, "");
  EXPECT_EQ(r.mint_top_count, 0);
  // With no mints there is no top address to judge, and the word is still "nat", not an empty
  // string.
  EXPECT_EQ(r.mint_concentration, "nat");
  EXPECT_TRUE(r.unusual_device.empty());
  EXPECT_TRUE(r.outside_network.empty());
  EXPECT_EQ(r.manual_count, 0);
}

TEST_F(ReviewDb, RosterOfTheStageRecordOrOfEveryone) {
  add_student("a", 1);
  add_student("b", 1);
  add_student("c", 1, false);
  add_student("d", 2);
  add_student("e", std::nullopt);
  // Stage 1 has three students, but the inactive "c" is left out, which gives 2.
  EXPECT_EQ(review(add_session(1)).roster, 2);
  // A session without a stage counts active students of any stage, including one with no stage: a,
  // b, d and e give 4.
  EXPECT_EQ(review(add_session(std::nullopt)).roster, 4);
}

TEST_F(ReviewDb, MintFigures) {
  const auto st = add_student("a", 1);
  const auto s = add_session(1);
  const auto other = add_session(1);
  // 10.0.0.2 and 10.0.0.1 mint three rows each; 10.0.0.2 minted first and wins the tie.
  device(s, "d1", "10.0.0.2", st);
  device(s, "d2", "10.0.0.1");
  // d3 and d4 are the two rows over budget; both the over-budget count and mint_burst come to 2.
  device(s, "d3", "10.0.0.2", std::nullopt, true);
  device(s, "d4", "10.0.0.1", std::nullopt, true);
  device(s, "d5", "");
  device(s, "d6", "10.0.0.1");
  device(s, "d7", "10.0.0.2");
  // This row belongs to the other session of the same stage. If mints were not limited to the
  // session, there would be 8 devices and 4 addresses.
  device(other, "x", "10.0.0.9");
  const auto r = review(s);
  EXPECT_EQ(r.devices_minted, 7);
  // Of the seven devices d1 alone carries a student, which leaves 6 unused.
  EXPECT_EQ(r.devices_unused, 6);
  EXPECT_EQ(r.devices_over_budget, 2);
  EXPECT_EQ(r.mint_burst, 2);
  EXPECT_EQ(r.mint_distinct_ips, 3);  // the unknown address counts as one
  EXPECT_EQ(r.mint_top_ip, "10.0.0.2");
  EXPECT_EQ(r.mint_top_count, 3);
  EXPECT_EQ(r.mint_concentration, "nat");
}

TEST_F(ReviewDb, CrowdedWhenOneAddressCarriesTheHall) {
  const auto s = add_session(1);
  // 17 is just enough. With 16 here the total would be 20 over 5 addresses, four times the mean
  // would be 16, and 16 is not greater than 16.
  for (int i = 0; i < 17; ++i) device(s, "hot" + std::to_string(i), "10.0.0.50");
  for (int i = 1; i <= 4; ++i) device(s, "p" + std::to_string(i), "10.0.0." + std::to_string(i));
  const auto r = review(s);
  EXPECT_EQ(r.mint_distinct_ips, 5);
  EXPECT_EQ(r.mint_top_ip, "10.0.0.50");
  EXPECT_EQ(r.mint_concentration, "crowded");  // 17 > 4 × (21 / 5)
}

// A device is unusual when the student has at least one active binding and none of the active ones
// matches the device used. Without an active binding there is nothing to compare with, so the
// check-in is not reported.
TEST_F(ReviewDb, UnusualDeviceOnlyAgainstActiveBindings) {
  struct Case {
    const char* name;
    std::vector<std::string> bound;  // active bindings
    std::string stale;               // a binding that is revoked or expired ("r:" or "e:")
    std::string used;
    bool unusual;
  };
  const Case cases[] = {
      {"checked in from another phone", {"phone-1"}, "", "phone-2", true},
      {"checked in from one of its phones", {"phone-1", "phone-2"}, "", "phone-2", false},
      {"no binding at all", {}, "", "phone-2", false},
      {"only a revoked binding", {}, "r:phone-1", "phone-2", false},
      {"only an expired binding", {}, "e:phone-1", "phone-2", false},
      {"active binding beside a revoked one", {"phone-1"}, "r:phone-2", "phone-2", true},
      {"check-in without a device id", {"phone-1"}, "", "", false},
  };
  const auto s = add_session(1);
  std::vector<UnusualDevice> want;
  int n = 0;
  for (const auto& c : cases) {
    const std::string no = "s" + std::to_string(++n);
    const auto id = add_student(no, 1);
    // Active bindings run out one hour from now, which the last step of this test relies on.
    for (const auto& dev : c.bound) binding(id, dev, now_ + 1h);
    // The revoked binding has no expiry, so revocation alone has to make it inactive. The expired
    // one below is the reverse: not revoked, and one second past its end.
    if (c.stale.starts_with("r:")) binding(id, c.stale.substr(2), std::nullopt, now_ - 1h);
    if (c.stale.starts_with("e:")) binding(id, c.stale.substr(2), now_ - 1s);
    check_in(s, id, c.used, "10.0.0.1");
    // Cases 1 and 6 are the unusual ones, so the expected list is s1 then s6. The whole vector is
    // compared, which fixes its order too.
    if (c.unusual) want.push_back({no, "اسم " + no});
  }
  const auto r = review(s);
  EXPECT_EQ(r.unusual_device, want);

  // An hour later the bindings with an expiry have run out.
  now_ += 2h;
  EXPECT_TRUE(review(s).unusual_device.empty());
}

TEST_F(ReviewDb, OutsideNetworkAgainstTheMachinesOwn24s) {
  const auto s = add_session(1);
  const char* ips[] = {"192.168.1.33", "192.168.2.7", "127.0.0.1", "", "fe80::1", "172.16.0.9", "192.168.2.7",
                       "10.0.0.200", "192.168.2"};
  int n = 0;
  for (const char* ip : ips) check_in(s, add_student("s" + std::to_string(++n), 1), "d", ip);

  struct Case {
    const char* name;
    std::vector<std::string> local;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two networks of the machine", {"192.168.1.20", "10.0.0.5"}, {"172.16.0.9", "192.168.2.7"}},
      {"one network", {"10.0.0.5"}, {"172.16.0.9", "192.168.1.33", "192.168.2.7"}},
      {"addresses unknown: nothing is outside", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(review(s, c.local).outside_network, c.want);
  }
}

TEST_F(ReviewDb, ManualCountAndKeyOrder) {
  const auto a = add_student("1001", 1);
  const auto b = add_student("1002", 1);
  const auto c = add_student("1003", 1);
  const auto s = add_session(1);
  binding(a, "old");
  check_in(s, a, "new", "192.168.9.9");
  override_for(s, b, "manual");
  override_for(s, c, "excused");
  device(s, "new", "192.168.1.5", a);

  const auto r = review(s, {"192.168.1.20"});
  // Two overrides exist, but only the one with status "manual" counts; "excused" does not.
  EXPECT_EQ(r.manual_count, 1);
  // Comparing the dumped text fixes the order of the keys as well as their values. The order is
  // not alphabetical, so the JSON type must keep insertion order, which plain nlohmann::json does
  // not.
  EXPECT_EQ(to_json(r).dump(),
            R"({"uid":"inst:1","roster":3,"devices_minted":1,"devices_expected":18,"devices_over_budget":0,)"
            R"("devices_unused":0,"mint_distinct_ips":1,"mint_top_ip":"192.168.1.5","mint_top_count":1,)"
            R"("mint_concentration":"nat","mint_burst":0,"unusual_device":[{"student_no":"1001","full_name":"اسم 1001"}],)"
            R"("outside_network":["192.168.9.9"],"manual_count":1})");
  // The digest replaces the two lists with their sizes and leaves out the student's name and the
  // addresses.
  const auto d = digest(r);
  EXPECT_EQ(to_json(d).dump(),
            R"({"devices_minted":1,"devices_expected":18,"mint_burst":0,"mint_distinct_ips":1,"mint_top_count":1,)"
            R"("mint_concentration":"nat","unusual_count":1,"outside_count":1})");
  EXPECT_TRUE(is_flagged(d));
  // The digest read back from its JSON is the same digest.
  EXPECT_EQ(digest_from_json(nlohmann::json::parse(to_json(d).dump())), d);
}

TEST(ReviewFlag, WhenALectureDeservesAttention) {
  // The starting digest sits just under the limits: a burst of 4 where 5 is flagged, and fewer
  // devices than expected. Each case changes a fresh copy, so a flagged result comes from that
  // change alone.
  auto base = [] {
    Digest d;
    d.mint_burst = 4;
    d.mint_concentration = "normal";
    d.devices_minted = 50;
    d.devices_expected = 59;
    return d;
  };
  struct Case {
    const char* name;
    void (*change)(Digest&);
    bool want;
  };
  // The device limit is strict: 59 of 59 passes and 60 of 59 is flagged. An expected count of 0
  // means unknown and turns this comparison off, so even 500 devices are not flagged.
  const Case cases[] = {
      {"an ordinary lecture", [](Digest&) {}, false},
      {"one check-in from outside", [](Digest& d) { d.outside_count = 1; }, true},
      {"one unusual device", [](Digest& d) { d.unusual_count = 1; }, true},
      {"five slowed mints", [](Digest& d) { d.mint_burst = 5; }, true},
      {"crowded", [](Digest& d) { d.mint_concentration = "crowded"; }, true},
      {"nat is not crowded", [](Digest& d) { d.mint_concentration = "nat"; }, false},
      {"exactly the expected number", [](Digest& d) { d.devices_minted = 59; }, false},
      {"one more than expected", [](Digest& d) { d.devices_minted = 60; }, true},
      {"no expectation known", [](Digest& d) { d.devices_expected = 0; d.devices_minted = 500; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Digest d = base();
    c.change(d);
    EXPECT_EQ(is_flagged(d), c.want);
    // The same digest goes through JSON text to the overload that takes a record, so both forms of
    // the flag must agree.
    EXPECT_EQ(is_flagged(nlohmann::json::parse(to_json(d).dump())), c.want);
  }
}

TEST(ReviewFlag, RecordsWithMissingOrOddValues) {
  struct Case {
    const char* name;
    const char* json;
    bool want;
  };
  // A record may lack keys, hold nulls or values of the wrong type, or not be an object. Such
  // values count as zero and do not throw; text "9" is not converted, although a numeric 9 would
  // be over the burst limit.
  const Case cases[] = {
      {"empty object", "{}", false},
      {"not an object", "[1, 2]", false},
      {"nulls count as zero", R"({"mint_burst": null, "outside_count": null, "mint_concentration": null})", false},
      {"only the outside count", R"({"outside_count": 2})", true},
      {"only the concentration", R"({"mint_concentration": "crowded"})", true},
      {"a count written as text is no count", R"({"mint_burst": "9"})", false},
      {"minted over expected", R"({"devices_minted": 16, "devices_expected": 15})", true},
      {"extra keys of a session-end event", R"({"uid": "x", "ended_at": "…", "mint_burst": 5})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_flagged(nlohmann::json::parse(c.json)), c.want);
  }
}

TEST_F(ReviewDb, StoredDigestOfTheCentralCopy) {
  auto s = add_session(1);
  // add_session sets none of the rv_ columns, and such a row has to read as a default digest
  // instead of failing.
  EXPECT_EQ(stored_digest(s), Digest{});  // a session ended without a digest
  EXPECT_FALSE(is_flagged(stored_digest(s)));
  sql("UPDATE class_sessions SET rv_devices_minted = 70, rv_devices_expected = 59, rv_burst = 11, "
      "rv_distinct_ips = 6, rv_top_count = 30, rv_concentration = 'crowded', rv_unusual = 2, rv_outside = 0 "
      "WHERE id = ?",
      s.id);
  // s is a snapshot taken before the update, so the row must be read again to see the stored
  // figures.
  auto row = db_->unit().query_one(models::select_from<models::ClassSession>() + " WHERE id = ?", s.id);
  const auto d = stored_digest(models::ClassSession::from_row(*row));
  // The numbers differ from one another, so two columns read in the wrong order would show up
  // here.
  EXPECT_EQ(d, (Digest{70, 59, 11, 6, 30, "crowded", 2, 0}));
  EXPECT_TRUE(is_flagged(d));
}

}  // namespace
}  // namespace kiv::services::review
