#pragma once
// Signed machine requests between a room and its central server. No account is
// involved: the college's sync key signs the scheme, the method, the path with
// its query, the time, a one-time number, the sender's identity and the exact
// body bytes. Each field goes into the MAC with its length in front, so no two
// different requests can be re-cut into the same message.
//
//   room:    auto h = signing::build_headers(key, instance_id, body, "POST", "/api/sync/ingest");
//   central: auto v = signing::verify(key, ts, sig, body, "POST", canonical_path(path, raw_query),
//                                     nonce, instance, &app.nonce_store());
//
// The central server signs its answer to a verified request with the same key,
// bound to that request's nonce, and the room acts on an answer only when
// verify_answer accepts it: plain HTTP is allowed inside the college network,
// so the answer's body (accepted uids, profiles, registry data) must be as
// trustworthy as the request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::core {

class NonceStore;

namespace signing {

// Names this signature layout; a change of the layout changes the label.
inline constexpr std::string_view SCHEME = "kiv-sync-v1";
static_assert(SCHEME.size() == 11);

inline constexpr int MAX_SKEW_SECONDS = 300;
// Timestamps longer than this are refused before they are read as numbers.
inline constexpr std::size_t MAX_TIMESTAMP_DIGITS = 15;
inline constexpr std::size_t NONCE_LENGTH = 32;

inline constexpr std::string_view HEADER_TIMESTAMP = "X-KIV-Timestamp";
inline constexpr std::string_view HEADER_INSTANCE = "X-KIV-Instance";
inline constexpr std::string_view HEADER_NONCE = "X-KIV-Nonce";
inline constexpr std::string_view HEADER_SIGNATURE = "X-KIV-Signature";

inline constexpr std::string_view MSG_NO_KEY = "المزامنة غير مُفعّلة على المركز (لم يُضبط مفتاح المزامنة)";
inline constexpr std::string_view MSG_UNSIGNED = "طلب غير موقّع";
inline constexpr std::string_view MSG_BAD_TIMESTAMP = "طابع زمني غير صالح";
inline constexpr std::string_view MSG_BAD_NONCE = "رقم الاستعمال غير صالح";
inline constexpr std::string_view MSG_OUT_OF_WINDOW = "طابع زمني خارج النافذة المسموحة";
inline constexpr std::string_view MSG_BAD_SIGNATURE = "توقيع غير صحيح";
inline constexpr std::string_view MSG_REPLAY = "طلب مُعاد — رقم الاستعمال مستهلك";
inline constexpr std::string_view MSG_ANSWER_UNSIGNED = "ردّ المركز غير موقّع — لا يُعتمد عليه";
inline constexpr std::string_view MSG_ANSWER_FORGED = "توقيع ردّ المركز غير صحيح — لا يُعتمد عليه";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Whole seconds of core::utcnow(): the one clock of the age check and of the
// nonce store's purge.
int64_t unix_now();

// The path alone when the query (after any leading '?') is empty, else path?query.
std::string canonical_path(std::string_view path, std::string_view query);

// HMAC-SHA256 over the length-prefixed fields, as 64 lowercase hex characters.
std::string sign(std::string_view key, std::string_view method, std::string_view path, std::string_view timestamp,
                 std::string_view nonce, std::string_view body, std::string_view instance = "");

// Content-Type, X-KIV-Timestamp (now), X-KIV-Instance, X-KIV-Nonce (fresh) and
// X-KIV-Signature, in that order. `path` exactly as it will be requested.
HeaderList build_headers(std::string_view key, std::string_view instance, std::string_view body,
                         std::string_view method, std::string_view path);

struct Verdict {
  bool accepted = false;
  std::string reason;  // empty when accepted
};

// The receiver's check, in order: a key is configured; the three headers are
// there; the timestamp is 1–15 decimal digits; the nonce is 32 lowercase hex;
// the time is within MAX_SKEW_SECONDS of unix_now(); the signature matches
// (constant time); the nonce is new to `seen` (when given). A nonce is stored
// only after the signature matched. Never throws.
Verdict verify(std::string_view key, std::string_view timestamp, std::string_view signature, std::string_view body,
               std::string_view method, std::string_view path, std::string_view nonce, std::string_view instance,
               NonceStore* seen);

// Header text exactly as the receiver sees it (absent and empty are alike).
struct SignedFields {
  std::string timestamp, nonce, instance, signature;
};
// Reads the four X-KIV headers through `get` (name → value or nullopt).
template <class Get>
SignedFields read_signed_fields(Get&& get) {
  auto v = [&](std::string_view name) {
    std::optional<std::string> x = get(name);
    return x ? *x : std::string();
  };
  return {v(HEADER_TIMESTAMP), v(HEADER_NONCE), v(HEADER_INSTANCE), v(HEADER_SIGNATURE)};
}

// True for exactly 32 lowercase hex characters.
bool well_formed_nonce(std::string_view nonce);
// 1 to 15 ASCII digits, read as a number.
std::optional<int64_t> parse_timestamp(std::string_view text);

// ---- Answers to signed requests.
// The message has the request's layout with "ANSWER-{status}" in the method's
// place (no request method has that form), the request's canonical path, the
// answer's own time, the request's nonce, the answering server's identity and
// the answer body: an answer cannot be replayed to another request, moved to
// another path, given another status, or passed off as a request.

// X-KIV-Timestamp, X-KIV-Instance and X-KIV-Signature for the answer.
HeaderList sign_answer(std::string_view key, std::string_view instance, std::string_view request_nonce,
                       std::string_view path, int status, std::string_view body);

// The caller's check of an answer to its own request (`request_nonce` the nonce
// it sent). Refuses a missing signature, a malformed timestamp and a mismatch;
// the age of the answer is not checked, since the fresh nonce already binds it
// to this one request.
Verdict verify_answer(std::string_view key, std::string_view request_nonce, std::string_view path, int status,
                      std::string_view timestamp, std::string_view signature, std::string_view instance,
                      std::string_view body);

// ---- The sync key as an operator types it.
inline constexpr std::size_t MIN_KEY_LENGTH = 16;
inline constexpr std::size_t MAX_KEY_LENGTH = 200;
inline constexpr std::string_view MSG_KEY_BLANKS =
    "مفتاح المزامنة يبدأ أو ينتهي بفراغ — احذف الفراغات، فالمفتاح يُقارن حرفاً بحرف على كلّ الأجهزة";
// Empty when the key may be stored; otherwise the reason. Length bounds are
// the body schema's; this refuses white space around the key, which would
// give the same college fingerprint as the key without it but another MAC.
std::string key_refusal(std::string_view key);

}  // namespace signing
}  // namespace kiv::core
