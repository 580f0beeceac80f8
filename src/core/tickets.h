#pragma once
// Device identities and check-in tickets. A phone proves nothing about itself:
// the server mints its device id and hands it out inside a short-lived ticket
// signed with the installation's secret key, bound to one session. The ticket
// is stateless (nothing is stored when it is minted) and is verified without
// touching the database. The device cookie carries the same id, signed, from
// one lecture to the next.
//
//   ticket  = base64url(uid "|" device "|" expiry) "." base64url(hmac(payload))
//   cookie  = device "." base64url(hmac(device))
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv::core::tickets {

inline constexpr std::string_view SEP = ".";
inline constexpr std::string_view COOKIE_NAME = "kiv_dev";
inline constexpr int DEVICE_COOKIE_DAYS = 90;
inline constexpr int64_t DEVICE_COOKIE_MAX_AGE = int64_t{DEVICE_COOKIE_DAYS} * 24 * 3600;  // 7776000

// Why a ticket was refused; the message is shown to the student as it is.
inline constexpr std::string_view TICKET_INCOMPLETE = "تذكرة ناقصة";
inline constexpr std::string_view TICKET_DAMAGED = "تذكرة تالفة";
inline constexpr std::string_view TICKET_INVALID = "تذكرة غير صالحة";
inline constexpr std::string_view TICKET_EXPIRED = "انتهت مدّة التسجيل لهذه المحاضرة";
inline constexpr std::string_view TICKET_OTHER_SESSION = "التذكرة لمحاضرة أخرى";

class TicketError : public std::runtime_error {
 public:
  explicit TicketError(std::string_view message) : std::runtime_error(std::string(message)) {}
};

// 16 random bytes as 32 lowercase hex characters.
std::string new_device_id();

// HMAC-SHA256 keyed with `secret` (its UTF-8 text) over `text`, in base64url
// without padding (43 characters).
std::string sign(std::string_view secret, std::string_view text);

// A ticket for (session, device) valid `lifetime_seconds` from now (whole
// seconds; anything below 1 counts as 1).
std::string mint(std::string_view secret, std::string_view session_uid, std::string_view device_id,
                 int64_t lifetime_seconds);

// What a ticket that passed every check says.
struct TicketClaims {
  std::string session_uid;
  std::string device_id;
  int64_t expires = 0;  // Unix seconds
};

// The checks in their fixed order; the first failure throws TicketError. Nothing
// in the payload is trusted before the signature has matched. With
// `session_uid`, a ticket of another session is refused after its expiry is checked.
TicketClaims read_claims(std::string_view secret, std::string_view ticket,
                         std::optional<std::string_view> session_uid = std::nullopt);
// The device id of a ticket that passes read_claims.
std::string read(std::string_view secret, std::string_view ticket,
                 std::optional<std::string_view> session_uid = std::nullopt);

// The value of the device cookie for this id.
std::string cookie_value(std::string_view secret, std::string_view device_id);
// The device id of a cookie value; none when it is missing, lacks either
// half, or its signature does not match.
std::optional<std::string> read_cookie(std::string_view secret, std::string_view value);
// The whole Set-Cookie header value that (re)starts the cookie's 90 days.
std::string set_cookie_header(std::string_view secret, std::string_view device_id);

}  // namespace kiv::core::tickets
