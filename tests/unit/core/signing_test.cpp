/*
 * Pins the HMAC scheme that signs requests and answers: the exact MAC for known input, the
 * canonical path, the reasons for refusal, the clock window, replay and blanks around keys. Tests
 * sign with sign(), build_headers() or sign_answer(), then hand the parts to verify() or
 * verify_answer(), first or last unchanged and otherwise with something altered. The fixture holds
 * the clock at T0, so whether a timestamp is in the window is plain arithmetic and does not depend
 * on how fast a test runs. The nonce store is passed by pointer, so each call decides whether
 * replays are remembered.
 */
#include "core/signing.h"

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "core/nonce_store.h"

namespace kiv::core::signing {
namespace {

constexpr std::string_view KEY = "college-key-0123456789";
// 32 lower-case hex digits. The refusal table below shows that the same digits in upper case, or
// only 16 of them, are turned down before the signature counts.
constexpr std::string_view NONCE = "0123456789abcdef0123456789abcdef";
constexpr std::string_view ROOM = "abcdefabcdefabcdefabcdefabcdefab";
// The tests also write this second as the literal "1766300000", so both must change together or
// the literals fall out of the clock window.
constexpr int64_t T0 = 1766300000;

class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override { at(T0); }
  // Drops the fake clock so that it does not leak into tests that run later in the same process.
  void TearDown() override { set_test_clock(nullptr); }
  // The lambda copies the seconds, so the clock stays valid after at() has returned.
  static void at(int64_t unix_seconds) {
    set_test_clock([unix_seconds] { return Instant{std::chrono::seconds(unix_seconds)}; });
  }
};

TEST_F(SigningTest, MessageLayoutIsFixedByteForByte) {
  // Independently computed HMAC-SHA256 over "11:kiv-sync-v1|3:GET|…|0:" and a
  // UTF-8 key and body: a change of the layout must change the scheme label.
  EXPECT_EQ(sign(KEY, "GET", "/api/sync/registry/students?stage=", "1766300000", NONCE, "", ROOM),
            "c63c955adca91adc2a910e3c40c7f48b49f8bcd3afd04cd4a77c7dab495cec7a");
  // The body is 17 characters but 18 UTF-8 bytes, because the Arabic letter takes two. A length
  // prefix that counted characters would therefore give another MAC here, which the plain ASCII
  // case above could not reveal.
  EXPECT_EQ(sign("مفتاح-الكلية-السري-1", "POST", "/api/sync/ingest", "1766300000", NONCE, "{\"events\": [\"ح\"]}",
                 ROOM),
            "18d3f86784be22a3325bf3ac18679902ff67c019b5016c4a4138bc8ca7066768");
}

// Without the length prefixes both calls of the first pair would join path and timestamp to
// "/a123" and could share one signature.
TEST_F(SigningTest, FieldBoundariesCannotBeRecut) {
  // The same bytes cut differently between path and timestamp give another MAC.
  EXPECT_NE(sign(KEY, "GET", "/a1", "23", NONCE, ""), sign(KEY, "GET", "/a", "123", NONCE, ""));
  // The same "x" is the sender in one call and the body in the other, so the MAC has to record
  // which field held it.
  EXPECT_NE(sign(KEY, "GET", "/a", "1", NONCE, "", "x"), sign(KEY, "GET", "/a", "1", NONCE, "x", ""));
}

TEST_F(SigningTest, CanonicalPath) {
  EXPECT_EQ(canonical_path("/api/sync/registry/stages", ""), "/api/sync/registry/stages");
  // Leading question marks are dropped, and one is put back only when some query remains. A query
  // given with or without its "?" thus signs alike, while a parameter with an empty value, as in
  // "stage=", stays part of the signed path.
  EXPECT_EQ(canonical_path("/p", "??"), "/p");
  EXPECT_EQ(canonical_path("/p", "?stage="), "/p?stage=");
  EXPECT_EQ(canonical_path("/p", "stage=A&x=1"), "/p?stage=A&x=1");
}

TEST_F(SigningTest, BuiltHeadersVerifyOnceAndOnlyWhereSigned) {
  NonceStore seen;
  const std::string path = "/api/sync/registry/students?stage=";
  auto h = build_headers(KEY, ROOM, "", "GET", path);
  // The order is part of what is pinned: content type, timestamp, sender, nonce, signature. The
  // lines below pick the headers by index.
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(h[1].first, HEADER_TIMESTAMP);
  EXPECT_EQ(h[1].second, std::to_string(T0));
  EXPECT_EQ(h[2].second, ROOM);
  EXPECT_TRUE(well_formed_nonce(h[3].second));
  const std::string ts = h[1].second, nonce = h[3].second, sig = h[4].second;

  struct Case {
    const char* name;
    std::string method, path, body, instance;
  };
  // Each row changes one thing about the signed request and keeps its timestamp, nonce and
  // signature. The other sender differs from ROOM in its last character only.
  const Case elsewhere[] = {
      {"another path", "GET", "/api/sync/registry/stages", "", std::string(ROOM)},
      {"same path, another query", "GET", "/api/sync/registry/students?stage=B", "", std::string(ROOM)},
      {"POST instead of GET", "POST", path, "", std::string(ROOM)},
      {"another sender", "GET", path, "", "abcdefabcdefabcdefabcdefabcdefac"},
      {"a body added", "GET", path, "{}", std::string(ROOM)},
  };
  for (const auto& c : elsewhere) {
    SCOPED_TRACE(c.name);
    // All five attempts carry the genuine nonce and the shared store. If verify() stored the nonce
    // before checking the signature, the real request further down would be refused as a replay.
    auto v = verify(KEY, ts, sig, c.body, c.method, c.path, nonce, c.instance, &seen);
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.reason, MSG_BAD_SIGNATURE);
  }
  EXPECT_EQ(seen.size(), 0u) << "a forged request must not fill the store";

  auto first = verify(KEY, ts, sig, "", "GET", path, nonce, ROOM, &seen);
  EXPECT_TRUE(first.accepted) << first.reason;
  // The arguments are the same as in the accepted call, so only the nonce remembered by the store
  // can cause the refusal.
  auto again = verify(KEY, ts, sig, "", "GET", path, nonce, ROOM, &seen);
  EXPECT_FALSE(again.accepted);
  EXPECT_EQ(again.reason, MSG_REPLAY);
  EXPECT_TRUE(verify(KEY, ts, sig, "", "GET", path, nonce, ROOM, nullptr).accepted) << "no store: no replay check";
}

TEST_F(SigningTest, RefusalsInOrder) {
  const std::string good_sig = sign(KEY, "POST", "/p", "1766300000", NONCE, "{}", ROOM);
  struct Case {
    const char* name;
    std::string key, ts, sig, nonce;
    std::string_view reason;
  };
  // The first row lacks everything, yet the reason is the missing key, so that check comes first.
  // good_sig belongs to "1766300000" and NONCE, so the rows with a malformed timestamp or nonce
  // also carry a signature that no longer fits; their reasons show that the format is checked
  // before the MAC. "17663e5", "+1766300000" and the 16-digit form all equal T0 as numbers, so
  // they are refused for their spelling and not for the time they name.
  const Case cases[] = {
      {"no key on the receiver, before anything else", "", "", "", "", MSG_NO_KEY},
      {"missing timestamp", std::string(KEY), "", good_sig, std::string(NONCE), MSG_UNSIGNED},
      {"missing signature", std::string(KEY), "1766300000", "", std::string(NONCE), MSG_UNSIGNED},
      {"missing nonce", std::string(KEY), "1766300000", good_sig, "", MSG_UNSIGNED},
      {"non-numeric timestamp", std::string(KEY), "17663e5", good_sig, std::string(NONCE), MSG_BAD_TIMESTAMP},
      {"signed timestamp", std::string(KEY), "+1766300000", good_sig, std::string(NONCE), MSG_BAD_TIMESTAMP},
      {"blank around the timestamp", std::string(KEY), " 1766300000", good_sig, std::string(NONCE),
       MSG_BAD_TIMESTAMP},
      {"16 digits", std::string(KEY), "0000001766300000", good_sig, std::string(NONCE), MSG_BAD_TIMESTAMP},
      {"upper-case nonce", std::string(KEY), "1766300000", good_sig, "0123456789ABCDEF0123456789ABCDEF",
       MSG_BAD_NONCE},
      {"short nonce", std::string(KEY), "1766300000", good_sig, "0123456789abcdef", MSG_BAD_NONCE},
      {"wrong key", "another-college-key", "1766300000", good_sig, std::string(NONCE), MSG_BAD_SIGNATURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = verify(c.key, c.ts, c.sig, "{}", "POST", "/p", c.nonce, ROOM, nullptr);
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.reason, c.reason);
  }
  // The unaltered values pass, which shows that each refusal above came from the altered field and
  // not from the shared arguments.
  EXPECT_TRUE(verify(KEY, "1766300000", good_sig, "{}", "POST", "/p", NONCE, ROOM, nullptr).accepted);
}

TEST_F(SigningTest, ClockWindowIsInclusiveAt300Seconds) {
  struct Case {
    int64_t offset;
    bool accepted;
  };
  // With T0 at 1766300000, the timestamps 1766299700 and 1766300300 are still accepted, and one
  // second further out on either side is not.
  for (auto c : {Case{300, true}, Case{-300, true}, Case{301, false}, Case{-301, false}}) {
    SCOPED_TRACE(c.offset);
    const std::string ts = std::to_string(T0 + c.offset);
    // The shifted timestamp is signed afresh, so the signature is valid in each row and only the
    // window can refuse it.
    auto v = verify(KEY, ts, sign(KEY, "GET", "/p", ts, NONCE, ""), "", "GET", "/p", NONCE, "", nullptr);
    EXPECT_EQ(v.accepted, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(v.reason, MSG_OUT_OF_WINDOW);
    }
  }
}

TEST_F(SigningTest, AnswerBoundToItsRequest) {
  const std::string central = "fedcba9876543210fedcba9876543210";
  const std::string body = R"({"accepted": ["a"], "errors": {}, "count": 1})";
  // The nonce is that of the request being answered. Signing it ties the answer to that one
  // request, and the receiver checks it against the nonce it sent.
  auto h = sign_answer(KEY, central, NONCE, "/api/sync/ingest", 200, body);
  ASSERT_EQ(h.size(), 3u);
  const std::string ts = h[0].second, sig = h[2].second;
  EXPECT_EQ(h[1].second, central);
  EXPECT_TRUE(verify_answer(KEY, NONCE, "/api/sync/ingest", 200, ts, sig, central, body).accepted);

  struct Case {
    const char* name;
    std::string key, nonce, path;
    int status;
    std::string ts, sig, body;
    std::string_view reason;
  };
  // Each of the first five rows alters one signed value and must be reported as forged. The last
  // one has neither timestamp nor signature and gets its own reason, so an unsigned answer can be
  // told from a tampered one.
  const Case cases[] = {
      {"replayed to another request", std::string(KEY), "ffffffffffffffffffffffffffffffff", "/api/sync/ingest", 200,
       ts, sig, body, MSG_ANSWER_FORGED},
      {"another path", std::string(KEY), std::string(NONCE), "/api/sync/registry/stages", 200, ts, sig, body,
       MSG_ANSWER_FORGED},
      {"status changed", std::string(KEY), std::string(NONCE), "/api/sync/ingest", 201, ts, sig, body,
       MSG_ANSWER_FORGED},
      {"body changed", std::string(KEY), std::string(NONCE), "/api/sync/ingest", 200, ts, sig,
       R"({"accepted": ["a", "b"], "errors": {}, "count": 2})", MSG_ANSWER_FORGED},
      {"another key", "another-college-key", std::string(NONCE), "/api/sync/ingest", 200, ts, sig, body,
       MSG_ANSWER_FORGED},
      {"unsigned answer", std::string(KEY), std::string(NONCE), "/api/sync/ingest", 200, "", "", body,
       MSG_ANSWER_UNSIGNED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = verify_answer(c.key, c.nonce, c.path, c.status, c.ts, c.sig, central, c.body);
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.reason, c.reason);
  }
  // A signed request is never an acceptable answer, nor the reverse.
  const std::string req_sig = sign(KEY, "POST", "/api/sync/ingest", ts, NONCE, body, central);
  // Key, nonce, path, timestamp, body and sender are equal on both sides, so it is the signed
  // message of a request and of an answer that must differ.
  EXPECT_FALSE(verify_answer(KEY, NONCE, "/api/sync/ingest", 200, ts, req_sig, central, body).accepted);
  EXPECT_FALSE(verify(KEY, ts, sig, body, "POST", "/api/sync/ingest", NONCE, central, nullptr).accepted);
}

// An empty result means the key is usable. Blanks at the ends are refused, not trimmed, while
// blanks inside the key are allowed.
TEST_F(SigningTest, KeyWithSurroundingBlanksIsRefused) {
  EXPECT_EQ(key_refusal("college-key-0123456789"), "");
  EXPECT_EQ(key_refusal("key with inner blanks 0123"), "");
  EXPECT_EQ(key_refusal(" college-key-0123456789"), MSG_KEY_BLANKS);
  EXPECT_EQ(key_refusal("college-key-0123456789\n"), MSG_KEY_BLANKS);
  EXPECT_EQ(key_refusal("\tcollege-key-0123456789"), MSG_KEY_BLANKS);
}

}  // namespace
}  // namespace kiv::core::signing
