// The relay box's store: who may deposit, list and acknowledge what; held
// ids, replacement on a channel, least-delivered listing, the byte budget and
// the mailbox cap; device tokens and the settings' refusals.
#include "relaybox/parcel_store.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "relaybox/box_settings.h"
#include "support/test_db.h"

namespace kiv::relaybox {
namespace {

const std::string kCenterToken = "center-token-0123456789";
const std::string kRoomToken = "room-token-0123456789ab";
const Caller kCenter{Caller::Role::center, {}};
// A room caller with an empty instance stands for the token shared by the rooms. It is not tied to
// one mailbox, unlike kRoomA.
const Caller kShared{Caller::Role::room, {}};
const Caller kRoomA{Caller::Role::room, "room-a"};

// Gives each test a fresh database and a prepared store. The database is made without its usual
// tables, so prepare() has to run before any other call on the store.
class ParcelStoreTest : public ::testing::Test {
 protected:
  explicit ParcelStoreTest(StoreLimits limits = {}) : db_(/*create_tables=*/false), store_(db_.db(), limits) {
    store_.prepare();
  }
  // Listing is not a pure read: each call counts as a delivery and moves the returned parcels back
  // in later listings, so calling this twice can give two different orders.
  std::vector<std::string> ids(const Caller& c, const std::string& recipient, int limit = 25) {
    std::vector<std::string> out;
    for (const auto& p : store_.list(c, recipient, limit)) out.push_back(p.parcel_id);
    return out;
  }
  // Returns 0 when nothing was thrown. Exceptions other than BoxError pass through and fail the
  // test.
  int status_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const BoxError& e) {
      return e.status();
    }
    return 0;
  }
  // Declared before store_, which is built from it; members are initialised in declaration order.
  test::TestDb db_;
  ParcelStore store_;
};

TEST_F(ParcelStoreTest, WhoMayDoWhat) {
  struct Case {
    const char* name;
    std::function<void()> act;
    int status;
  };
  // The rows run in order on one store, and up-1 from the first row is what the checks after the
  // loop look for. An empty recipient from a room means the centre.
  const Case cases[] = {
      {"a room deposits for the centre", [&] { store_.deposit(kShared, {"up-1", "AAAA", "", ""}); }, 0},
      {"a room addresses another room", [&] { store_.deposit(kRoomA, {"x-1", "AAAA", "room-b", ""}); }, 403},
      {"a room writes on a channel", [&] { store_.deposit(kShared, {"x-2", "AAAA", "", "snapshot"}); }, 403},
      {"a device lists another's mailbox", [&] { store_.list(kRoomA, "room-b", 25); }, 403},
      {"a device acknowledges another's mailbox", [&] { store_.ack(kRoomA, {"r-1"}, "room-b"); }, 403},
      {"a room acknowledges without its mailbox", [&] { store_.ack(kShared, {"up-1"}, ""); }, 400},
      {"a room registers a device", [&] { store_.register_device(kShared, "room-z", "device-token-000000001", kCenterToken, kRoomToken); }, 403},
      {"the centre registers a configured token", [&] { store_.register_device(kCenter, "room-z", kRoomToken, kCenterToken, kRoomToken); }, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(c.act), c.status);
  }
  // The room's own deposit is the centre's to read; a room never sees it.
  EXPECT_EQ(ids(kCenter, ""), std::vector<std::string>{"up-1"});
  EXPECT_EQ(ids(kShared, "room-a"), std::vector<std::string>{});
  // A room's acknowledgement cannot delete the centre's mail.
  EXPECT_EQ(store_.ack(kShared, {"up-1"}, "room-a"), 0);
  // The acknowledgement above named up-1 but the mailbox room-a, so it matched nothing and
  // returned 0.
  EXPECT_EQ(ids(kCenter, ""), std::vector<std::string>{"up-1"});
}

TEST_F(ParcelStoreTest, AnIdIsRefusedOnlyWhileItsParcelIsHeld) {
  EXPECT_TRUE(store_.deposit(kShared, {"up-1", "AAAA", "", ""}));
  // false means the id is still held. That is no error, and the body BBBB is dropped.
  EXPECT_FALSE(store_.deposit(kShared, {"up-1", "BBBB", "", ""}));
  // Counts the parcels deleted, so the unknown id is passed over and the result is 1.
  EXPECT_EQ(store_.ack(kCenter, {"up-1", "unknown"}, ""), 1);
  EXPECT_TRUE(store_.deposit(kShared, {"up-1", "CCCC", "", ""}));
  auto listed = store_.list(kCenter, "", 25);
  ASSERT_EQ(listed.size(), 1u);
  // The id became free with the acknowledgement, so the third body is the one held.
  EXPECT_EQ(listed[0].body_b64, "CCCC");
}

TEST_F(ParcelStoreTest, ChannelParcelsReplaceTheirPredecessorAndReachEveryRoom) {
  // From the centre, an empty recipient together with a channel addresses every room.
  ASSERT_TRUE(store_.deposit(kCenter, {"snap-1", "AAAA", "", "snapshot"}));
  ASSERT_TRUE(store_.deposit(kCenter, {"snap-2", "BBBB", "", "snapshot"}));
  // A channel holds one parcel at a time, so enroll-a2 will push out enroll-a1. The receipts
  // further down have no channel and therefore both stay.
  ASSERT_TRUE(store_.deposit(kCenter, {"enroll-a1", "CCCC", "room-a", "enroll:room-a"}));
  ASSERT_TRUE(store_.deposit(kCenter, {"enroll-a2", "DDDD", "room-a", "enroll:room-a"}));
  ASSERT_TRUE(store_.deposit(kCenter, {"receipt-1", "EEEE", "room-a", ""}));
  ASSERT_TRUE(store_.deposit(kCenter, {"receipt-2", "FFFF", "room-a", ""}));
  EXPECT_EQ(ids(kRoomA, "room-a"), (std::vector<std::string>{"snap-2", "enroll-a2", "receipt-1", "receipt-2"}));
  EXPECT_EQ(ids(kShared, "room-b"), std::vector<std::string>{"snap-2"});
  // One room's acknowledgement leaves the snapshot for the others.
  EXPECT_EQ(store_.ack(kRoomA, {"snap-2", "receipt-1"}, "room-a"), 1);
  // snap-2 was in the acknowledged list, yet the count was 1: only the receipt was deleted.
  EXPECT_EQ(ids(kShared, "room-b"), std::vector<std::string>{"snap-2"});
}

TEST_F(ParcelStoreTest, LeastDeliveredFirstSoAStuckParcelNeverBlocksTheRest) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store_.deposit(kShared, {"up-" + std::to_string(i), "AAAA", "", ""}));
  // Fewest deliveries come first, then the oldest. This call lifts up-1 to one delivery and the
  // next does the same for up-2. The third then sees counts of 1, 1 and 0, and returns up-3
  // followed by up-1.
  EXPECT_EQ(ids(kCenter, "", 1), std::vector<std::string>{"up-1"});  // up-1 cannot be opened and stays
  EXPECT_EQ(ids(kCenter, "", 1), std::vector<std::string>{"up-2"});
  EXPECT_EQ(ids(kCenter, "", 2), (std::vector<std::string>{"up-3", "up-1"}));
}

class SmallBoxTest : public ParcelStoreTest {
 protected:
  // The second limit is the bytes one mailbox may hold and the third the bytes of one listing.
  SmallBoxTest() : ParcelStoreTest(StoreLimits{3, 10, 8}) {}
};

TEST_F(SmallBoxTest, MailboxCapAndListingBudget) {
  EXPECT_TRUE(store_.deposit(kShared, {"a", "AAAA", "", ""}));
  EXPECT_TRUE(store_.deposit(kShared, {"b", "BBBB", "", ""}));
  // a and b take 4 + 4 = 8 bytes, and 4 more would make 12. Both still fit one listing, whose
  // limit is exactly 8.
  EXPECT_EQ(status_of([&] { store_.deposit(kShared, {"c", "CCCC", "", ""}); }), 507) << "10 bytes at most";
  // Another mailbox has room of its own.
  EXPECT_TRUE(store_.deposit(kCenter, {"r", "RRRRRRRR", "room-a", ""}));
  // 8 bytes a listing, but the first parcel always goes.
  EXPECT_EQ(ids(kCenter, ""), (std::vector<std::string>{"a", "b"}));
  // 8 + 2 = 10 just fills the mailbox, so the deposit is accepted. A listing stops after r, whose
  // 8 bytes use up its budget.
  EXPECT_TRUE(store_.deposit(kCenter, {"r2", "RR", "room-a", ""}));
  EXPECT_EQ(ids(kRoomA, "room-a"), std::vector<std::string>{"r"});
}

TEST_F(ParcelStoreTest, DeviceTokensSpeakForTheirOwnMailboxOnly) {
  store_.register_device(kCenter, "room-a", "device-token-aaaaaaaa", kCenterToken, kRoomToken);
  // A token identifies one device, so giving it to a second is a conflict.
  EXPECT_EQ(status_of([&] { store_.register_device(kCenter, "room-b", "device-token-aaaaaaaa", kCenterToken, kRoomToken); }), 409);
  struct Case {
    std::string token;
    std::optional<std::string> role_instance;  // "center", "room:", "room:<id>" or nothing
  };
  const Case cases[] = {
      {kCenterToken, "center"},
      {kRoomToken, "room:"},
      {"device-token-aaaaaaaa", "room:room-a"},
      {"device-token-aaaaaaab", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // The two configured tokens are passed in on each call; the device tokens come from the store.
    // An unknown or empty token gives no caller at all.
    auto caller = store_.identify(c.token, kCenterToken, kRoomToken);
    if (!c.role_instance) {
      EXPECT_FALSE(caller.has_value());
      continue;
    }
    ASSERT_TRUE(caller.has_value());
    // The shared room token yields an empty instance, hence room: with nothing after it.
    EXPECT_EQ(caller->is_center() ? "center" : "room:" + caller->instance, *c.role_instance);
  }
  // A new token replaces the device's old one.
  store_.register_device(kCenter, "room-a", "device-token-bbbbbbbb", kCenterToken, kRoomToken);
  EXPECT_FALSE(store_.identify("device-token-aaaaaaaa", kCenterToken, kRoomToken).has_value());
  // The device tokens contain the word device, so a count of zero shows that none was stored as it
  // was given.
  EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT COUNT(*) FROM devices WHERE token_sha256 LIKE '%device%'"), "0");
}

TEST(BoxSettingsTest, TokensAreRequiredAndDistinct) {
  struct Case {
    std::map<std::string, std::string> env;
    bool ok;
  };
  const std::string good_center = "KIV_RELAYBOX_CENTER_TOKEN", good_room = "KIV_RELAYBOX_ROOM_TOKEN";
  // Each refused row has one thing wrong: a token missing, one too short, both the same, or a TLS
  // certificate path on its own. The good row also shows that variable names are read without
  // regard to case.
  const Case cases[] = {
      {{}, false},
      {{{good_center, kCenterToken}}, false},
      {{{good_center, kCenterToken}, {good_room, "short"}}, false},
      {{{good_center, kCenterToken}, {good_room, kCenterToken}}, false},
      {{{good_center, kCenterToken}, {good_room, kRoomToken}, {"KIV_RELAYBOX_TLS_CERT", "/x.pem"}}, false},
      {{{good_center, kCenterToken}, {good_room, kRoomToken}, {"kiv_relaybox_port", "9100"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    if (c.ok) {
      // The path names no file, so the settings come from the map alone and not from a .env on the
      // machine.
      auto s = BoxSettings::from_environment(&c.env, "/nonexistent/.env");
      EXPECT_EQ(s.port, c.env.count("kiv_relaybox_port") ? 9100 : 8700);
    } else {
      EXPECT_THROW(BoxSettings::from_environment(&c.env, "/nonexistent/.env"), core::ConfigError);
    }
  }
}

}  // namespace
}  // namespace kiv::relaybox
