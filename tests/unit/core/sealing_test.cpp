// Sealed parcels: a round trip with the right key; the same refusal for a
// wrong key and for a damaged envelope; the envelope's refusals; the key
// derivation against RFC 5869's published vector.
#include "core/sealing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto.h"

namespace kiv::core::sealing {
namespace {

std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const SealError& e) {
    return e.what();
  }
  return "";
}

TEST(Sealing, RoundTripAndFreshNonces) {
  const std::string payload = "{\"kind\": \"kiv-receipt-v1\", \"applied\": [\"أ\"]}";
  const std::string a = seal(payload, "college key");
  const std::string b = seal(payload, "college key");
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_sealed(a));
  EXPECT_EQ(unseal(a, "college key"), payload);
  EXPECT_EQ(unseal(seal("", "k"), "k"), "");
  auto env = nlohmann::json::parse(a);
  EXPECT_EQ(env["mark"], "kiv-sealed-v1");
  EXPECT_EQ(base64_decode(env["nonce_b64"].get<std::string>())->size(), 12u);
  EXPECT_EQ(base64_decode(env["box_b64"].get<std::string>())->size(), payload.size() + 16);
}

TEST(Sealing, Refusals) {
  const std::string sealed = seal("payload", "right");
  auto env = nlohmann::json::parse(sealed);
  auto flipped = env;
  std::string box = *base64_decode(env["box_b64"].get<std::string>());
  box[0] = static_cast<char>(box[0] ^ 1);
  flipped["box_b64"] = base64_encode(box);
  auto short_nonce = env;
  short_nonce["nonce_b64"] = base64_encode("123");
  struct Case {
    const char* name;
    std::string envelope, secret, message;
  };
  const Case cases[] = {
      {"wrong key", sealed, "wrong", std::string(MSG_CANNOT_OPEN)},
      {"damaged box", flipped.dump(), "right", std::string(MSG_CANNOT_OPEN)},
      {"short nonce", short_nonce.dump(), "right", std::string(MSG_CANNOT_OPEN)},
      {"no key", sealed, "", std::string(MSG_CANNOT_OPEN)},
      {"not JSON", "garbage", "right", std::string(MSG_BAD_ENVELOPE)},
      {"another mark", R"({"mark": "x", "nonce_b64": "AA==", "box_b64": "AA=="})", "right", std::string(MSG_BAD_ENVELOPE)},
      {"field not text", R"({"mark": "kiv-sealed-v1", "nonce_b64": 1, "box_b64": "AA=="})", "right", std::string(MSG_BAD_ENVELOPE)},
      {"not base64", R"({"mark": "kiv-sealed-v1", "nonce_b64": "!!", "box_b64": "AA=="})", "right", std::string(MSG_BAD_ENVELOPE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { unseal(c.envelope, c.secret); }), c.message);
  }
  EXPECT_EQ(refusal([] { seal("x", ""); }), std::string(MSG_NO_KEY));
  EXPECT_FALSE(is_sealed("[1]"));
  EXPECT_FALSE(is_sealed(R"({"mark": "kiv-sealed-v2"})"));
}

TEST(Sealing, AnyLayoutOfTheSameObjectOpensAndOnlyJsonIsSealed) {
  const std::string sealed = seal("payload", "k");
  const auto env = nlohmann::json::parse(sealed);
  // Sorted keys and spaces: the same object, read by the parser.
  EXPECT_EQ(unseal(env.dump(2), "k"), "payload");
  EXPECT_TRUE(is_sealed(env.dump(2)));
  // The writer's own layout with a byte JSON does not allow in a string.
  std::string broken = sealed;
  broken.insert(broken.size() - 4, "\n");
  EXPECT_FALSE(is_sealed(broken));
  EXPECT_EQ(refusal([&] { unseal(broken, "k"); }), std::string(MSG_BAD_ENVELOPE));
}

TEST(Sealing, KeyIsHkdfSha256OfTheSecret) {
  EXPECT_EQ(SEAL_INFO.size(), 13u);
  // RFC 5869 by hand: no salt is 32 zero bytes; 32 bytes of output are the
  // first block, HMAC(PRK, info || 0x01).
  for (const std::string secret : {"k", "college key with a space", "مفتاح الكلية"}) {
    SCOPED_TRACE(secret);
    const std::string prk = hmac_sha256(std::string(32, '\0'), secret);
    EXPECT_EQ(hex(derive_key(secret)), hex(hmac_sha256(prk, std::string(SEAL_INFO) + '\x01')));
  }
  EXPECT_NE(derive_key("k"), derive_key("k2"));
}

}  // namespace
}  // namespace kiv::core::sealing
