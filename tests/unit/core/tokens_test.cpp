/*
 * Checks that access tokens are issued as HS256 JWTs and that the decoder accepts nothing looser.
 * Besides tokens from the real issuer, the tests assemble their own from header and payload texts
 * and sign them directly with OpenSSL, so a malformed claim can sit under a correct signature.
 * Time is passed in as an argument, which lets expiry be probed to the microsecond without a
 * clock. Decoding reports a refusal as an empty result, with no reason given.
 */
#include "core/tokens.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/crypto.h"

namespace kiv::core {
namespace {

using std::chrono::seconds;

const std::string SECRET = "9f9b79575e767e7d7da9b9f049e10bdb";
// Fixed issue time that the literal timestamps below are written against; changing it means
// changing them too.
const Instant NOW{seconds{1'790'000'000}};

std::string b64(std::string_view s) { return base64url_encode(s); }

// Computes the HMAC through OpenSSL rather than through the project's own signing, so the expected
// signatures do not depend on the code under test. The digest is a parameter because one case
// signs with SHA-512.
std::string mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // EVP_MAX_MD_SIZE has room for the longest digest; HMAC writes the true length to len, and the
  // rest of the buffer is left out.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token assembled by hand from the given header and payload texts.
std::string forge(const std::string& header, const std::string& payload,
                  const std::string& key = SECRET, const EVP_MD* md = EVP_sha256()) {
  // As JWT requires, the signature covers the two encoded segments with the dot between them, not
  // the decoded texts.
  std::string input = b64(header) + "." + b64(payload);
  return input + "." + b64(mac(md, key, input));
}

const std::string HS256 = R"({"alg":"HS256","typ":"JWT"})";

// Builds the claims as raw text, so wrong types and odd numbers can be written as they stand. A
// comma follows the leading claims, so they must not be empty. The fixed iat lies 1000 seconds
// before NOW.
std::string payload(std::int64_t exp, const std::string& more = R"("sub":"t101","role":"instructor","tv":2)") {
  return "{" + more + R"(,"iat":1789999000,"exp":)" + std::to_string(exp) + "}";
}

// Ten minutes after NOW, so tokens carrying it are not refused for their age.
const std::int64_t LATER = 1'790'000'600;

TEST(Tokens, RoundTrip) {
  // Three quarters of a second past the whole second: rounding to nearest would give 1790000001,
  // so the iat expected below shows that the fraction is dropped.
  const Instant issued = NOW + std::chrono::microseconds{750'000};
  std::string t = create_access_token(SECRET, "admin", "admin", 3, 720, issued);
  auto c = decode_token(SECRET, t, issued);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sub, "admin");
  EXPECT_EQ(c->role, "admin");
  EXPECT_EQ(c->tv, 3);
  EXPECT_EQ(c->iat, 1'790'000'000);  // whole seconds
  // The lifetime is given in minutes: 720 * 60 = 43200 seconds, hence 1790043200 in the body.
  EXPECT_EQ(c->exp, 1'790'000'000 + 720 * 60);

  // The claims as they travel.
  auto body = nlohmann::json::parse(*base64url_decode(t.substr(t.find('.') + 1, t.rfind('.') - t.find('.') - 1)));
  EXPECT_EQ(body, nlohmann::json::parse(
                      R"({"sub":"admin","role":"admin","tv":3,"iat":1790000000,"exp":1790043200})"));
  // Compared as text, so the header's key order and lack of blanks matter; the body above is
  // compared as parsed JSON, where order does not.
  EXPECT_EQ(*base64url_decode(t.substr(0, t.find('.'))), HS256);
}

TEST(Tokens, ExpiryHasNoTolerance) {
  std::string t = create_access_token(SECRET, "u", "registrar", 0, 1, NOW);
  // One minute of life ends at NOW + 60 s exactly. The last microsecond before is accepted, the
  // expiry instant itself is not.
  EXPECT_TRUE(decode_token(SECRET, t, NOW + seconds{60} - std::chrono::microseconds{1}));
  EXPECT_FALSE(decode_token(SECRET, t, NOW + seconds{60}));
  EXPECT_FALSE(decode_token(SECRET, t, NOW + seconds{61}));
}

TEST(Tokens, ExtraClaimsDoNotOverrideStandardOnes) {
  // The extra sub collides with the one given as an argument, and the argument has to win;
  // otherwise extra claims could change whose token it is.
  nlohmann::json extra = {{"sub", "someone-else"}, {"scope", "x"}};
  std::string t = create_access_token(SECRET, "admin", "admin", 1, 5, NOW, &extra);
  auto c = decode_token(SECRET, t, NOW);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sub, "admin");
}

TEST(Tokens, OptionalClaimsTakeTheirDefaults) {
  // A header without typ is accepted, and a missing role or tv reads as "" or 0. A missing sub,
  // iat or exp is a refusal instead, as the table further down shows.
  auto c = decode_token(SECRET, forge(R"({"alg":"HS256"})", payload(LATER, R"("sub":"t101")")), NOW);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tv, 0);
  EXPECT_EQ(c->role, "");
  EXPECT_TRUE(decode_token(SECRET, forge(HS256, payload(LATER, R"("sub":"a","x":[1,{}])")), NOW));
}

TEST(Tokens, RefusedTokens) {
  const std::string good = forge(HS256, payload(LATER));
  // The control for the table: the unaltered token must pass, or the refusals would prove nothing.
  ASSERT_TRUE(decode_token(SECRET, good, NOW));
  const std::string head = good.substr(0, good.find('.'));
  const std::string body = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string sig = good.substr(good.rfind('.') + 1);
  std::string flipped = sig;
  // A character in the middle carries six full bits of the signature, so changing it alters the
  // decoded bytes and not just the spare bits at the end.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
  };
  // Rows built with forge() and the default key are correctly signed, so the refusal has to come
  // from the header or the claims. The HS512 row is even consistent with its own header, which
  // shows that the algorithm is fixed and not taken from the token. 18446744073709551615 is 2^64 -
  // 1, beyond a signed 64-bit expiry.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"garbage", "garbage"},
      {"dots only", ".."},
      {"two segments", head + "." + body},
      {"four segments", good + "." + sig},
      {"trailing dot", good + "."},
      {"alg none, no signature", b64(R"({"alg":"none","typ":"JWT"})") + "." + body + "."},
      {"alg none, signed anyway", forge(R"({"alg":"none"})", payload(LATER))},
      {"alg HS512", forge(R"({"alg":"HS512"})", payload(LATER), SECRET, EVP_sha512())},
      {"alg RS256", forge(R"({"alg":"RS256"})", payload(LATER))},
      {"alg in lower case", forge(R"({"alg":"hs256"})", payload(LATER))},
      {"alg missing", forge(R"({"typ":"JWT"})", payload(LATER))},
      {"alg not a string", forge(R"({"alg":["HS256"]})", payload(LATER))},
      {"header not JSON", forge("HS256", payload(LATER))},
      {"header an array", forge(R"(["HS256"])", payload(LATER))},
      {"other key", forge(HS256, payload(LATER), "another-secret")},
      {"signature altered", head + "." + body + "." + flipped},
      {"signature cut short", head + "." + body + "." + sig.substr(0, 40)},
      {"signature padded", good + "="},
      {"signature not base64url", head + "." + body + "." + sig.substr(0, 42) + "+"},
      {"payload altered after signing", head + "." + b64(payload(LATER, R"("sub":"admin","role":"admin","tv":2)")) + "." + sig},
      {"white space", " " + good},
      {"expires now", forge(HS256, payload(1'790'000'000))},
      {"expired", forge(HS256, payload(1'789'999'999))},
      {"payload not JSON", forge(HS256, "sub=admin")},
      {"payload an array", forge(HS256, "[1,2]")},
      {"payload empty", forge(HS256, "")},
      {"sub missing", forge(HS256, payload(LATER, R"("role":"admin","tv":0)"))},
      {"iat missing", forge(HS256, R"({"sub":"a","exp":1790000600})")},
      {"exp missing", forge(HS256, R"({"sub":"a","iat":1789999000})")},
      {"sub a number", forge(HS256, payload(LATER, R"("sub":101)"))},
      {"sub null", forge(HS256, payload(LATER, R"("sub":null)"))},
      {"role a number", forge(HS256, payload(LATER, R"("sub":"a","role":1)"))},
      {"tv a string", forge(HS256, payload(LATER, R"("sub":"a","tv":"2")"))},
      {"tv a boolean", forge(HS256, payload(LATER, R"("sub":"a","tv":true)"))},
      {"tv a fraction", forge(HS256, payload(LATER, R"("sub":"a","tv":1.5)"))},
      {"exp a string", forge(HS256, R"({"sub":"a","iat":1789999000,"exp":"1790000600"})")},
      {"exp a fraction", forge(HS256, R"({"sub":"a","iat":1789999000,"exp":1790000600.5})")},
      {"exp beyond 64 bits", forge(HS256, R"({"sub":"a","iat":1789999000,"exp":18446744073709551615})")},
      {"iat a string", forge(HS256, R"({"sub":"a","iat":"now","exp":1790000600})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_token(SECRET, c.token, NOW));
  }
}

TEST(Tokens, EmptySecretIsRefused) {
  EXPECT_THROW(create_access_token("", "admin", "admin", 0, 5, NOW), std::invalid_argument);
  // This token is signed with the same empty key, so its signature would match; the refusal has to
  // rest on the secret being empty.
  EXPECT_FALSE(decode_token("", forge(HS256, payload(LATER), ""), NOW));
}

}  // namespace
}  // namespace kiv::core
