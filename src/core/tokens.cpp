/*
 * Issues and verifies three-part signed tokens of the form header.payload.signature.
 * create_access_token encodes the header and claims, signs that exact text and appends the MAC.
 * decode_token goes the other way: it splits the text, checks the algorithm, then the signature,
 * and reads the claims last. Creation reports bad arguments by throwing, whereas decoding turns
 * every failure into nullopt.
 */
#include "core/tokens.h"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/crypto.h"

namespace kiv::core {
namespace {

constexpr std::size_t MAC_BYTES = 32;

// A token's segments are unpadded base64url.
std::optional<std::string> segment_bytes(std::string_view seg) {
  if (seg.find('=') != std::string_view::npos) return std::nullopt;
  return base64url_decode(seg);
}

std::optional<std::int64_t> as_int64(const nlohmann::json& v) {
  // Unsigned comes first because is_number_integer is also true for unsigned values; 2^63 would
  // then be converted without the range check. A fraction such as 1.5 matches neither test and is
  // refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<nlohmann::json> json_object(std::string_view b64) {
  auto text = segment_bytes(b64);
  if (!text) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // fails the next test.
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::string create_access_token(std::string_view secret, std::string_view sub,
                                std::string_view role, std::int64_t tv, std::int64_t minutes,
                                Instant now, const nlohmann::json* extra) {
  // An empty key would let anyone sign.
  if (secret.empty()) throw std::invalid_argument("empty token secret");
  if (extra && !extra->is_object()) throw std::invalid_argument("extra claims must be an object");
  const std::int64_t iat =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  if (extra)
    for (auto it = extra->begin(); it != extra->end(); ++it) payload[it.key()] = *it;
  // Assigning to a key that extra already set replaces its value, which is how the standard claims
  // win.
  payload["sub"] = sub;
  payload["role"] = role;
  payload["tv"] = tv;
  payload["iat"] = iat;
  // With iat 1000 and 30 minutes, exp is 2800. Zero or negative minutes give a token that
  // decode_token refuses at the same instant.
  payload["exp"] = iat + minutes * 60;
  // The MAC covers the encoded text, dot included, and decode_token hashes the same span up to the
  // second dot, so neither side depends on how JSON is laid out.
  std::string signing_input =
      base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(payload.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

std::optional<Claims> decode_token(std::string_view secret, std::string_view token,
                                   Instant now) noexcept {
  // The function is noexcept, so an exception leaving it, even a failed allocation, would end the
  // program.
  try {
    if (secret.empty()) return std::nullopt;
    auto dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    auto dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
      return std::nullopt;
    auto head_b64 = token.substr(0, dot1);
    // In "aa.bbb.c", dot1 is 2 and dot2 is 6, so the body is the 3 characters from position 3.
    auto body_b64 = token.substr(dot1 + 1, dot2 - dot1 - 1);
    auto sig_b64 = token.substr(dot2 + 1);

    // The algorithm is pinned: whatever else the header says, only HS256 under
    // our own key is accepted, so "none" or a public-key algorithm can never
    // be used to pass a forged token.
    auto header = json_object(head_b64);
    if (!header) return std::nullopt;
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256")
      return std::nullopt;

    auto sig = segment_bytes(sig_b64);
    if (!sig || sig->size() != MAC_BYTES) return std::nullopt;
    if (!constant_time_equal(hmac_sha256(secret, token.substr(0, dot2)), *sig)) return std::nullopt;

    // The claims are parsed only once the signature has matched.
    auto body = json_object(body_b64);
    if (!body) return std::nullopt;
    Claims c;
    auto sub = body->find("sub");
    if (sub == body->end() || !sub->is_string()) return std::nullopt;
    c.sub = sub->get<std::string>();
    // role and tv may be absent and then keep their defaults, but one of the wrong type refuses
    // the token. sub, iat and exp are required.
    if (auto role = body->find("role"); role != body->end()) {
      if (!role->is_string()) return std::nullopt;
      c.role = role->get<std::string>();
    }
    if (auto tv = body->find("tv"); tv != body->end()) {
      auto v = as_int64(*tv);
      if (!v) return std::nullopt;
      c.tv = *v;
    }
    auto iat = body->find("iat");
    auto exp = body->find("exp");
    if (iat == body->end() || exp == body->end()) return std::nullopt;
    auto iat_v = as_int64(*iat);
    auto exp_v = as_int64(*exp);
    if (!iat_v || !exp_v) return std::nullopt;
    c.iat = *iat_v;
    c.exp = *exp_v;
    // Expired from the second of exp itself, with no tolerance.
    const std::int64_t now_s =
        std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    if (c.exp <= now_s) return std::nullopt;
    return c;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kiv::core
