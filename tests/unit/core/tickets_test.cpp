/*
 * Pins down the text of signed lecture tickets and device cookies, and the order in which a reader
 * refuses bad ones. A ticket is a base64url payload of session, device and expiry, then a dot and
 * a signature; a cookie is the bare device id with its signature. The tests mint a value, then
 * damage it, move the manual clock or change the key, and look at the outcome. Ticket refusals
 * arrive as exceptions, which a helper turns into comparable strings; a refused cookie just reads
 * as an empty result.
 */
#include "core/tickets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/crypto.h"
#include "support/lecture_db.h"

namespace kiv::core::tickets {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "room-secret";
// Two 32-digit halves joined by a colon. Payload fields are separated by bars, so the colon stays
// inside the session field.
constexpr std::string_view kUid = "0123456789abcdef0123456789abcdef:fedcba9876543210fedcba9876543210";
constexpr std::string_view kDevice = "00112233445566778899aabbccddeeff";

// A ticket over any payload, signed with the right key: what only a holder of
// the key could make, to reach the checks behind the signature.
std::string signed_ticket(std::string_view payload) {
  // The signature is taken over the raw payload, not over its base64url text.
  return base64url_encode(payload) + "." + sign(kKey, payload);
}

// Gives the refusal message of read(), or "" when the ticket is accepted. Without a uid the
// session check is left out; an exception of another type escapes and fails the test.
std::string refusal(std::string_view ticket, std::optional<std::string_view> uid = std::nullopt,
                    std::string_view key = kKey) {
  try {
    read(key, ticket, uid);
  } catch (const TicketError& e) {
    return e.what();
  }
  return "";
}

class TicketsTest : public ::testing::Test {
 protected:
  // mint() and read() take no time argument, so the expiries expected below hold because both
  // follow this clock.
  test::ManualClock clock_;
};

TEST_F(TicketsTest, AMintedTicketCarriesSessionDeviceAndExpiry) {
  const auto t = mint(kKey, kUid, kDevice, 1500);
  // The base64url alphabet has no dot, so the first one found is the separator.
  const auto dot = t.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(base64url_decode(t.substr(0, dot)).value(),
            std::string(kUid) + "|" + std::string(kDevice) + "|" + std::to_string(clock_.unix_seconds() + 1500));
  // 43 characters are 32 bytes in unpadded base64url: 256 bits at 6 per character, rounded up.
  EXPECT_TRUE(std::regex_match(t.substr(dot + 1), std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(t.find('='), std::string::npos);

  auto claims = read_claims(kKey, t, kUid);
  EXPECT_EQ(claims.session_uid, kUid);
  EXPECT_EQ(claims.device_id, kDevice);
  EXPECT_EQ(claims.expires, clock_.unix_seconds() + 1500);
  EXPECT_EQ(read(kKey, t), kDevice);  // without a session to belong to
}

TEST_F(TicketsTest, ALifetimeBelowOneSecondCountsAsOne) {
  // Both lifetimes, zero and negative, are raised to 1, so the ticket expires at now + 1 and not
  // in the past.
  for (int64_t lifetime : {0, -30}) {
    SCOPED_TRACE(lifetime);
    EXPECT_EQ(read_claims(kKey, mint(kKey, kUid, kDevice, lifetime)).expires, clock_.unix_seconds() + 1);
  }
}

TEST_F(TicketsTest, ATicketLivesUntilItsExpirySecond) {
  const auto t = mint(kKey, kUid, kDevice, 60);
  const int64_t expires = clock_.unix_seconds() + 60;
  // The expiry second itself still counts as valid: with a lifetime of 60 the ticket is accepted
  // at now + 60 and refused at now + 61.
  clock_.set(Instant(std::chrono::seconds(expires)));
  EXPECT_EQ(refusal(t), "");
  clock_.advance(1s);
  EXPECT_EQ(refusal(t), "انتهت مدّة التسجيل لهذه المحاضرة");
}

TEST_F(TicketsTest, ChecksRunInTheirOrder) {
  const auto good = mint(kKey, kUid, kDevice, 60);
  std::string flipped = good;
  // Picks a character that differs from the present one, so the signature text changes whatever it
  // ended in.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // Minted before the clock moves: one second of life against an advance of two leaves it a second
  // past expiry, while the 60-second ticket above has 58 left.
  const auto expired = mint(kKey, kUid, kDevice, 1);
  std::string expired_flipped = expired;
  expired_flipped.back() = expired_flipped.back() == 'A' ? 'B' : 'A';
  clock_.advance(2s);
  // Computed after the advance, so the hand-made payloads that end in it cannot be refused for
  // their age.
  const std::string future = std::to_string(clock_.unix_seconds() + 60);

  // Rows follow the order of the checks: both parts present, payload decodable, signature, three
  // fields, expiry, session. A row with two faults shows which check comes first: the expired
  // ticket with a changed signature reports the signature, and the expired one of another session
  // reports the expiry.
  struct Case {
    const char* name;
    std::string ticket;
    std::optional<std::string_view> uid;
    std::string message;
  } cases[] = {
      {"no separator", "abcdef", std::nullopt, "تذكرة ناقصة"},
      {"empty payload part", "." + sign(kKey, "x"), std::nullopt, "تذكرة ناقصة"},
      {"empty signature part", base64url_encode("x") + ".", std::nullopt, "تذكرة ناقصة"},
      {"empty", "", std::nullopt, "تذكرة ناقصة"},
      {"payload not base64url", "ab+c." + sign(kKey, "x"), std::nullopt, "تذكرة تالفة"},
      {"payload not UTF-8", signed_ticket("\xff\xfe|" + std::string(kDevice) + "|" + future), std::nullopt,
       "تذكرة تالفة"},
      {"one character of the signature changed", flipped, std::nullopt, "تذكرة غير صالحة"},
      {"signature checked before expiry", expired_flipped, std::nullopt, "تذكرة غير صالحة"},
      {"signed with another key", mint("other-key", kUid, kDevice, 60), std::nullopt, "تذكرة غير صالحة"},
      {"two pieces", signed_ticket(std::string(kUid) + "|" + future), std::nullopt, "تذكرة تالفة"},
      {"four pieces", signed_ticket(std::string(kUid) + "|a|b|" + future), std::nullopt, "تذكرة تالفة"},
      {"expiry not a number", signed_ticket(std::string(kUid) + "|" + std::string(kDevice) + "|soon"), std::nullopt,
       "تذكرة تالفة"},
      {"expired", expired, std::nullopt, "انتهت مدّة التسجيل لهذه المحاضرة"},
      {"expired and of another session", expired, "other", "انتهت مدّة التسجيل لهذه المحاضرة"},
      {"another session", good, "other", "التذكرة لمحاضرة أخرى"},
      {"its own session", good, kUid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.ticket, c.uid), c.message);
  }
}

TEST_F(TicketsTest, DeviceIdsAre32HexCharactersAndFresh) {
  // The same shape as kDevice: 32 lower-case hex digits.
  const auto a = new_device_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, new_device_id());
}

TEST_F(TicketsTest, TheDeviceCookieCarriesTheSignedId) {
  const auto value = cookie_value(kKey, kDevice);
  // Unlike a ticket, the id travels as plain text and has no expiry inside; the lifetime is in the
  // header's Max-Age, where 7776000 seconds are 90 days.
  EXPECT_EQ(value, std::string(kDevice) + "." + sign(kKey, kDevice));
  EXPECT_EQ(read_cookie(kKey, value), std::string(kDevice));
  EXPECT_EQ(set_cookie_header(kKey, kDevice),
            "kiv_dev=" + value + "; Max-Age=7776000; Path=/; HttpOnly; SameSite=Lax");

  std::string flipped = value;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The row with an empty id carries a correct signature over the empty text, so it has to be
  // refused for the missing id itself. The last row pairs a genuine signature with a different id.
  struct Case {
    const char* name;
    std::string value;
  } refused[] = {
      {"missing", ""},
      {"no signature", std::string(kDevice)},
      {"empty id", "." + sign(kKey, "")},
      {"empty signature", std::string(kDevice) + "."},
      {"tampered", flipped},
      {"another key", cookie_value("other-key", kDevice)},
      {"another id under this signature", "ffffffffffffffffffffffffffffffff." + sign(kKey, kDevice)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_cookie(kKey, c.value));
  }
}

}  // namespace
}  // namespace kiv::core::tickets
