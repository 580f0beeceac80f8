/*
 * Signs requests and their answers with an HMAC over length-prefixed fields, and checks both.
 * Every signature goes through sign(), so the two sides agree only if they pass the same bytes for
 * each field, including a path built by canonical_path. A request carries a new nonce, and its
 * answer is signed over that same nonce, which ties the two together. The only state is the
 * NonceStore the caller may hand to verify().
 */
#include "core/signing.h"

#include <chrono>
#include <cstdlib>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/nonce_store.h"

namespace kiv::core::signing {

namespace {

// The length in front keeps field borders unambiguous: "ab","c" gives "2:ab|1:c|" and "a","bc"
// gives "1:a|2:bc|", though the joined letters are equal. A bar or colon inside a field does no
// harm for the same reason.
void put_field(std::string& msg, std::string_view field) {
  msg += std::to_string(field.size());
  msg += ':';
  msg += field;
  msg += '|';
}

// Stands in the method's place when an answer is signed, such as "ANSWER-200", so the status is
// covered by the signature and a signature made for a GET or POST does not fit an answer.
std::string answer_label(int status) { return "ANSWER-" + std::to_string(status); }

// True for empty text as well; well_formed_nonce checks the length beside it.
bool is_lower_hex(std::string_view s) {
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

bool is_blank(unsigned char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

}  // namespace

int64_t unix_now() {
  return std::chrono::floor<std::chrono::seconds>(utcnow()).time_since_epoch().count();
}

// A query given as "a=1" or "?a=1" yields the same "/x?a=1", and an empty one or a lone "?" adds
// nothing, so both sides sign equal text.
std::string canonical_path(std::string_view path, std::string_view query) {
  while (!query.empty() && query.front() == '?') query.remove_prefix(1);
  std::string out(path);
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

std::string sign(std::string_view key, std::string_view method, std::string_view path, std::string_view timestamp,
                 std::string_view nonce, std::string_view body, std::string_view instance) {
  std::string msg;
  msg.reserve(96 + method.size() + path.size() + timestamp.size() + nonce.size() + instance.size() + body.size());
  put_field(msg, SCHEME);
  put_field(msg, method);
  put_field(msg, path);
  put_field(msg, timestamp);
  put_field(msg, nonce);
  put_field(msg, instance);
  // The body comes last and needs no closing bar, as its length already fixes where it ends.
  msg += std::to_string(body.size());
  msg += ':';
  msg += body;
  return hex(hmac_sha256(key, msg));
}

HeaderList build_headers(std::string_view key, std::string_view instance, std::string_view body,
                         std::string_view method, std::string_view path) {
  std::string ts = std::to_string(unix_now());
  // The nonce is new on each call, so a retry needs fresh headers; a receiver that keeps a
  // NonceStore is meant to refuse the old ones.
  std::string nonce = uuid4_hex();
  std::string sig = sign(key, method, path, ts, nonce, body, instance);
  return {
      {"Content-Type", "application/json"},
      {std::string(HEADER_TIMESTAMP), ts},
      {std::string(HEADER_INSTANCE), std::string(instance)},
      {std::string(HEADER_NONCE), nonce},
      {std::string(HEADER_SIGNATURE), sig},
  };
}

bool well_formed_nonce(std::string_view nonce) { return nonce.size() == NONCE_LENGTH && is_lower_hex(nonce); }

// Digits only: a sign, a blank or a fraction is refused. The length limit also keeps the
// subtraction in verify() from overflowing.
std::optional<int64_t> parse_timestamp(std::string_view text) {
  if (text.empty() || text.size() > MAX_TIMESTAMP_DIGITS) return std::nullopt;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');  // 15 digits stay far below the int64 range
  }
  return v;
}

Verdict verify(std::string_view key, std::string_view timestamp, std::string_view signature, std::string_view body,
               std::string_view method, std::string_view path, std::string_view nonce, std::string_view instance,
               NonceStore* seen) {
  if (key.empty()) return {false, std::string(MSG_NO_KEY)};
  if (timestamp.empty() || signature.empty() || nonce.empty()) return {false, std::string(MSG_UNSIGNED)};
  auto ts = parse_timestamp(timestamp);
  if (!ts) return {false, std::string(MSG_BAD_TIMESTAMP)};
  if (!well_formed_nonce(nonce)) return {false, std::string(MSG_BAD_NONCE)};
  // The difference counts in both directions, so a sender's clock may run ahead or behind, and one
  // of exactly MAX_SKEW_SECONDS still passes.
  if (std::llabs(unix_now() - *ts) > MAX_SKEW_SECONDS) return {false, std::string(MSG_OUT_OF_WINDOW)};
  std::string expected = sign(key, method, path, timestamp, nonce, body, instance);
  // The timestamp is signed as received, not as the parsed number, so "007" and "7" give different
  // signatures.
  if (!constant_time_equal(expected, signature)) return {false, std::string(MSG_BAD_SIGNATURE)};
  // Must stay after the signature check, so that a request that fails it does not use up a nonce
  // in the store. With a null store, repeats are not detected.
  if (seen && !seen->check_and_store(nonce, *ts)) return {false, std::string(MSG_REPLAY)};
  return {true, {}};
}

// The nonce is signed but not sent back, as the asker already holds it and passes it to
// verify_answer.
HeaderList sign_answer(std::string_view key, std::string_view instance, std::string_view request_nonce,
                       std::string_view path, int status, std::string_view body) {
  std::string ts = std::to_string(unix_now());
  std::string sig = sign(key, answer_label(status), path, ts, request_nonce, body, instance);
  return {
      {std::string(HEADER_TIMESTAMP), ts},
      {std::string(HEADER_INSTANCE), std::string(instance)},
      {std::string(HEADER_SIGNATURE), sig},
  };
}

Verdict verify_answer(std::string_view key, std::string_view request_nonce, std::string_view path, int status,
                      std::string_view timestamp, std::string_view signature, std::string_view instance,
                      std::string_view body) {
  if (key.empty() || timestamp.empty() || signature.empty() || !well_formed_nonce(request_nonce))
    return {false, std::string(MSG_ANSWER_UNSIGNED)};
  // The timestamp only has to be well formed here; what links the answer to its question is the
  // nonce.
  if (!parse_timestamp(timestamp)) return {false, std::string(MSG_ANSWER_FORGED)};
  std::string expected = sign(key, answer_label(status), path, timestamp, request_nonce, body, instance);
  if (!constant_time_equal(expected, signature)) return {false, std::string(MSG_ANSWER_FORGED)};
  return {true, {}};
}

// An empty result means no objection. Only the two ends are examined, so blanks inside a key pass,
// and so does an empty key, which verify() reports itself.
std::string key_refusal(std::string_view key) {
  if (!key.empty() && (is_blank(static_cast<unsigned char>(key.front())) ||
                       is_blank(static_cast<unsigned char>(key.back()))))
    return std::string(MSG_KEY_BLANKS);
  return {};
}

}  // namespace kiv::core::signing
