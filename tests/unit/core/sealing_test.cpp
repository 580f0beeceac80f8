// Sealed parcels: a round trip with the right key; the same refusal for a
// wrong key and for a damaged envelope; the envelope's refusals; the key
// derivation against RFC 5869's published vector.
#include "core/sealing.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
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

// The sealer works a piece of 12 KiB at a time (the opener 16 Ki characters):
// payloads around one and two pieces, with the tag whole in the last piece or
// split across the last two, and the largest parcel the carriers send.
constexpr std::size_t kPiece = 12 * 1024;
const std::size_t kSizes[] = {0,          1,          2,          3,          47,         kPiece - 17, kPiece - 16,
                              kPiece - 15, kPiece - 8, kPiece,     kPiece + 1, 2 * kPiece - 9, 2 * kPiece + 5,
                              6 << 20};

// The envelope in the writer's own layout, cut into its two texts.
struct Texts {
  std::string nonce_b64, box_b64;
};
Texts cut(const std::string& envelope) {
  const std::string head = R"({"mark":"kiv-sealed-v1","nonce_b64":")", middle = R"(","box_b64":")";
  EXPECT_EQ(envelope.substr(0, head.size()), head);
  EXPECT_EQ(envelope.substr(head.size() + 16, middle.size()), middle);
  EXPECT_EQ(envelope.substr(envelope.size() - 2), "\"}");
  const std::size_t box = head.size() + 16 + middle.size();
  return {envelope.substr(head.size(), 16), envelope.substr(box, envelope.size() - 2 - box)};
}

// The payload as OpenSSL alone decrypts it from the texts, read by the
// scalar base64.
std::string decrypt_independently(const Texts& texts, std::string_view secret) {
  const auto level = base64::level();
  base64::use_level(base64::Level::scalar);
  const std::string nonce = base64_decode(texts.nonce_b64).value_or("");
  const std::string box = base64_decode(texts.box_b64).value_or("");
  base64::use_level(level);
  if (nonce.size() != 12 || box.size() < 16) return "(not base64)";
  const std::string key = derive_key(secret);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(box.size() - 16, '\0');
  int n = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const bool ok = EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.data()),
                                      reinterpret_cast<const unsigned char*>(nonce.data()), nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(box.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(box.data()) + plain.size()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? plain : "(refused)";
}

TEST(Sealing, PiecesJoinIntoTheEnvelopeAtEveryLevel) {
  for (auto level : {base64::Level::scalar, base64::Level::avx2, base64::Level::avx512vbmi}) {
    if (base64::use_level(level) != level) continue;  // not run by this CPU
    SCOPED_TRACE(static_cast<int>(level));
    for (std::size_t size : kSizes) {
      SCOPED_TRACE(size);
      const std::string payload = random_bytes(size);
      const std::string sealed = seal(payload, "college key");
      EXPECT_TRUE(unseal(sealed, "college key") == payload);
      EXPECT_TRUE(decrypt_independently(cut(sealed), "college key") == payload);
    }
  }
  base64::use_level(base64::Level::avx512vbmi);
}

TEST(Sealing, DamageAnywhereInALongBoxIsRefused) {
  const std::string payload = random_bytes(3 * kPiece + 100);
  const std::string sealed = seal(payload, "k");
  const std::size_t box = sealed.find("box_b64") + 10, end = sealed.size() - 2;  // the box's text
  std::vector<std::size_t> places = {box, box + 1, end - 1, end - 2, end - 3, end - 22, end - 23};
  for (std::size_t piece = 1; piece <= 3; ++piece)
    for (std::size_t d : {0u, 1u, 2u, 3u}) places.push_back(box + piece * kPiece / 3 * 4 - 2 + d);
  for (std::size_t p = box; p < end; p += 997) places.push_back(p);
  for (std::size_t at : places) {
    SCOPED_TRACE(at - box);
    for (char c : {' ', '\n', '=', '-', '\0', '\xff'}) {
      if (c == '=' && at >= end - 2) continue;  // padding there
      std::string damaged = sealed;
      damaged[at] = c;
      EXPECT_EQ(refusal([&] { unseal(damaged, "k"); }), std::string(MSG_BAD_ENVELOPE)) << int(c);
      EXPECT_EQ(refusal([&] { unseal(damaged, "wrong"); }), std::string(MSG_BAD_ENVELOPE)) << int(c);
      EXPECT_EQ(refusal([&] { unseal(damaged, ""); }), std::string(MSG_BAD_ENVELOPE)) << int(c);
    }
    // Another letter decodes, and the tag refuses it (the letter before the
    // padding also carries bits that decode to nothing).
    std::string changed = sealed;
    changed[at] = sealed[at] == 'A' ? 'B' : 'A';
    if (at != end - 2) {
      EXPECT_EQ(refusal([&] { unseal(changed, "k"); }), std::string(MSG_CANNOT_OPEN));
    }
  }
  // Shortened by a group: every character good, the ciphertext and tag not.
  std::string shorter = sealed;
  shorter.erase(box + 100, 4);
  EXPECT_EQ(refusal([&] { unseal(shorter, "k"); }), std::string(MSG_CANNOT_OPEN));
  shorter.erase(box + 100, 1);
  EXPECT_EQ(refusal([&] { unseal(shorter, "k"); }), std::string(MSG_BAD_ENVELOPE));
  // A failure leaves the thread's cipher fit for the next parcel, under
  // either key.
  EXPECT_TRUE(unseal(sealed, "k") == payload);
  const std::string other = seal("other", "k2");
  EXPECT_EQ(refusal([&] { unseal(other, "k"); }), std::string(MSG_CANNOT_OPEN));
  EXPECT_EQ(unseal(other, "k2"), "other");
  EXPECT_TRUE(unseal(sealed, "k") == payload);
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
