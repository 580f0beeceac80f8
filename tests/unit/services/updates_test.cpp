/*
 * Checks the refusals of an update manifest's envelope with their exact messages, the ordering of
 * version strings, and the accepted forms of versions and SHA-256 digests. A test signer builds
 * the envelopes: some are altered after signing to hit the outer checks, others are signed around
 * a bad payload to get past the signature. The verifying key is an argument, so the same envelope
 * can also be tried against the built-in release key.
 */
#include "services/updates.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "support/update_server.h"

using kiv::services::compare_versions;
using kiv::services::open_manifest;
using nlohmann::json;

namespace {

const std::string kGoodPayload =
    R"({"product_code": "KIV", "doc_type": "manifest", "version": "1.0.36", "platforms": {"linux": {}}})";

// Gives the refusal's message, or "accepted" when open_manifest returns, so the table can compare
// both as text. Exceptions other than EnvelopeError escape and fail the test.
std::string envelope_error(const json& envelope, const std::string& key) {
  try {
    open_manifest(envelope, key);
  } catch (const kiv::services::EnvelopeError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(OpenManifest, ChecksInOrderWithTheirMessages) {
  kiv::test::TestSigner signer, other;
  const std::string key = signer.public_key();
  auto signed_payload = [&](const std::string& p) { return signer.envelope(p); };
  // Takes the envelope by value, so changing a field leaves the shared good envelope intact for
  // the next case.
  auto with = [&](json e, const std::string& field, json value) {
    e[field] = value;
    return e;
  };
  auto without = [](json e, const std::string& field) {
    e.erase(field);
    return e;
  };
  const json good = signed_payload(kGoodPayload);
  struct Case {
    const char* name;
    json envelope;
    std::string expected;
  };
  // The cases follow the checks from outside in: signature present, algorithm, decodable fields,
  // signature, then the payload's own contents. A signature that decodes but is too short counts
  // as invalid, not as an incomplete envelope. One added space in the payload breaks the
  // signature, so it covers the exact bytes.
  const std::vector<Case> cases{
      {"array", json::array({good}), "الملف غير موقَّع"},
      {"no signature", without(good, "signature_b64"), "الملف غير موقَّع"},
      // Unsigned wins over an algorithm that is wrong as well.
      {"no signature, wrong algorithm", with(without(good, "signature_b64"), "sig_alg", "RSA"), "الملف غير موقَّع"},
      {"wrong algorithm", with(good, "sig_alg", "ed25519"), "خوارزمية توقيع غير مدعومة"},
      {"no algorithm", without(good, "sig_alg"), "خوارزمية توقيع غير مدعومة"},
      {"no payload", without(good, "payload_b64"), "غلاف ناقص"},
      {"payload not base64", with(good, "payload_b64", "***"), "غلاف ناقص"},
      {"signature not base64", with(good, "signature_b64", "a b"), "غلاف ناقص"},
      {"signature not text", with(good, "signature_b64", 7), "غلاف ناقص"},
      {"signed by another key", other.envelope(kGoodPayload), "التوقيع غير صالح"},
      {"payload changed after signing",
       with(good, "payload_b64", kiv::core::base64_encode(kGoodPayload + " ")), "التوقيع غير صالح"},
      {"signature truncated", with(good, "signature_b64", kiv::core::base64_encode("short")), "التوقيع غير صالح"},
      {"payload not JSON", signed_payload("{not json"), "الحمولة غير صالحة"},
      {"payload a list", signed_payload("[1, 2]"), "الحمولة غير صالحة"},
      {"other product", signed_payload(R"({"product_code": "ZEN", "platforms": {}})"),
       "هذا الملف يخصّ منتجاً آخر من Zentrova"},
      {"other document", signed_payload(R"({"product_code": "KIV", "doc_type": "license", "platforms": {}})"),
       "هذا الملف ليس بيان تحديثات"},
      {"no platforms", signed_payload(R"({"product_code": "KIV", "doc_type": "manifest"})"),
       "بيان التحديثات بلا قائمة أنظمة"},
      {"platforms a list", signed_payload(R"({"product_code": "KIV", "platforms": []})"),
       "بيان التحديثات بلا قائمة أنظمة"},
      {"no doc_type is accepted", signed_payload(R"({"product_code": "KIV", "platforms": {}})"), "accepted"},
      {"good", good, "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope_error(c.envelope, key), c.expected);
  }
  // The built-in release key does not accept the test's signature.
  EXPECT_EQ(envelope_error(good, kiv::services::release_verify_key()), "التوقيع غير صالح");
  EXPECT_EQ(kiv::services::release_verify_key().size(), 32u);
}

TEST(CompareVersions, NumericRunsInOrder) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Runs of digits compare as numbers, so 10 beats 9, and text without digits counts as 0. When
  // the shared numbers are equal the longer version wins, as 1.2.0 over 1.2, but numbers after the
  // third are ignored: the 1 in 2.0.0-rc1 is a fourth run and changes nothing.
  const std::vector<Case> cases{
      {"1.10.0", "1.9.0", 1}, {"1.2.0", "1.2", 1},     {"1.0.35", "1.0.35", 0}, {"1.0.36", "1.0.35", 1},
      {"v2", "1.99.99", 1},   {"none", "0", 0},        {"none", "0.0.1", -1},   {"1.2.3.9", "1.2.3", 0},
      {"2.0.0-rc1", "2.0.0", 0}, {"10.0.0", "9.99.99", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int r = compare_versions(c.a, c.b);
    // Reduces the result to its sign, since its size is not part of what is tested: 7 gives 1 - 0
    // = 1, and -3 gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST(PlainVersionAndDigest, OnlyWhatMayNameAFile) {
  for (const char* ok : {"1.0.36", "2", "10.20.30"}) EXPECT_TRUE(kiv::services::is_plain_version(ok)) << ok;
  // Each dot needs a digit on both sides, and digits outside ASCII, spaces, suffixes and path
  // separators are refused.
  for (const char* bad : {"", "1..2", ".1", "1.", "1.0.36/../../x", "1.0.36 ", "١.٠", "1.0.36-beta"})
    EXPECT_FALSE(kiv::services::is_plain_version(bad)) << bad;
  EXPECT_TRUE(kiv::services::is_sha256_hex(std::string(64, 'a')));
  EXPECT_TRUE(kiv::services::is_sha256_hex(std::string(64, 'F')));
  // One case is a character short, the next has the right length but a letter outside the hex
  // range, so length and alphabet are tested separately.
  EXPECT_FALSE(kiv::services::is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(kiv::services::is_sha256_hex(std::string(63, 'a') + "g"));
}

}  // namespace
