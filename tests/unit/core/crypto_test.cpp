/*
 * Checks the hashing, random, hex, base64 and comparison helpers. Fixed vectors pin exact output,
 * round trips cover random bytes, and a decoder must answer malformed text with an empty optional.
 * Strings carry raw bytes here, so several inputs give their length to keep NUL bytes.
 */
#include "core/crypto.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kiv::core {
namespace {

// An empty string passes as well, so the callers check the length separately.
bool lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(CryptoTest, DigestsMatchPublishedVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // sha256 returns the 32 raw bytes, and sha256_hex returns 64 digits.
  EXPECT_EQ(sha256("abc").size(), 32u);
  // RFC 4231 test case 2, and the empty key that an unpaired room signs with.
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // A default string_view has a null data pointer, unlike "", and both must count as the same key
  // of length zero.
  EXPECT_EQ(hex(hmac_sha256(std::string_view{}, "")), hex(hmac_sha256("", "")));
}

TEST(CryptoTest, RandomValuesHaveTheirShapes) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(24).size(), 24u);
  std::string h = random_hex(16);
  // The argument counts bytes, and each byte becomes two digits.
  EXPECT_EQ(h.size(), 32u);
  EXPECT_TRUE(lower_hex(h));

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = uuid4_hex();
    // Stops the test on a wrong length, since fixed positions are read next.
    ASSERT_EQ(u.size(), 32u);
    EXPECT_TRUE(lower_hex(u)) << u;
    // Without dashes, digit 12 holds the UUID version and digit 16 the variant. The variant's top
    // two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(u[12], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Reading takes either letter case and writing gives lower case. An odd number of digits is
// refused, as is any character that is not a hex digit.
TEST(CryptoTest, HexRoundTripsAndRefusesBadText) {
  // The length is needed: the literal begins with a NUL, so without it the string would be empty.
  std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(hex(bytes), "007f80ff");
  EXPECT_EQ(unhex("007F80ff"), bytes);
  EXPECT_EQ(unhex(""), std::string());
  EXPECT_FALSE(unhex("abc").has_value());
  EXPECT_FALSE(unhex("zz").has_value());
}

TEST(CryptoTest, Base64MatchesRfc4648) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
    // The URL form is written without padding, "Zg==" becoming "Zg", yet its decoder takes both
    // spellings.
    std::string unpadded(c.encoded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64url_encode(c.plain), unpadded);
    EXPECT_EQ(base64url_decode(unpadded), c.plain);
    EXPECT_EQ(base64url_decode(c.encoded), c.plain);
  }
}

TEST(CryptoTest, Base64UrlUsesItsOwnAlphabet) {
  // These 24 bits split into the values 62, 63, 62, 63, the two places where the alphabets differ.
  // Each decoder must refuse the other's letters.
  std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_FALSE(base64url_decode("+/+/").has_value());
  EXPECT_FALSE(base64_decode("-_-_").has_value());
}

TEST(CryptoTest, Base64UrlRoundTripsEveryLength) {
  // Lengths 0 to 69 meet each remainder modulo 3, and so padded text with no, one and two '='
  // signs.
  for (std::size_t n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    std::string bytes = random_bytes(n);
    std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(text), bytes);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
}

TEST(CryptoTest, DecodersRefuseMalformedText) {
  // A single letter left over, as in "Z" or "Zm9vY", carries 6 bits, too few for a byte. Padding
  // must complete a group of four and may stand only at the end; blanks and line breaks are not
  // skipped.
  const char* bad[] = {"Z", "Zm9vY", "Zm9v!", "Zm9v Zm9v", "Zg=", "Zg===", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm=v"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode(text).has_value());
    EXPECT_FALSE(base64url_decode(text).has_value());
  }
}

TEST(CryptoTest, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last case differs only after a NUL, where a C string comparison would already have stopped
  // and found them equal. Only results are checked here, not timing.
  const Case cases[] = {{"", "", true},         {"abc", "abc", true}, {"abc", "abd", false},
                        {"abc", "abcd", false}, {"", "a", false},     {std::string("a\0b", 3), std::string("a\0c", 3), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace kiv::core
