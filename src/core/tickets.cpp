/*
 * Makes and checks the signed strings that carry a device id: an expiring ticket and a cookie
 * value. Both are a body, SEP and the result of sign, taken over the decoded payload for a ticket
 * and over the bare id for a cookie. Nothing is stored, so checking needs the same secret as
 * making. read_claims, and read through it, reports refusal by throwing TicketError, while
 * read_cookie returns nullopt.
 */
#include "core/tickets.h"

#include <utf8proc.h>

#include <chrono>
#include <charconv>

#include "core/clock.h"
#include "core/crypto.h"

namespace kiv::core::tickets {

namespace {

bool is_utf8(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    // A malformed sequence gives a negative count; stopping at zero as well keeps the loop from
    // standing still.
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// A whole number as the ticket writes it: digits, optionally signed.
std::optional<int64_t> whole_number(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "12x" is refused, and so is a value beyond int64_t.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

double unix_now() {
  return static_cast<double>(utcnow().time_since_epoch().count()) / 1e6;
}

int64_t unix_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(utcnow()).time_since_epoch().count();
}

}  // namespace

std::string new_device_id() { return random_hex(16); }

std::string sign(std::string_view secret, std::string_view text) {
  return base64url_encode(hmac_sha256(secret, text));
}

std::string mint(std::string_view secret, std::string_view session_uid, std::string_view device_id,
                 int64_t lifetime_seconds) {
  if (lifetime_seconds < 1) lifetime_seconds = 1;
  std::string payload;
  payload.append(session_uid).append("|").append(device_id).append("|");
  // The current second is rounded down: at 100.9 a lifetime of 1 gives expiry 101.
  payload += std::to_string(unix_seconds_now() + lifetime_seconds);
  return base64url_encode(payload) + std::string(SEP) + sign(secret, payload);
}

TicketClaims read_claims(std::string_view secret, std::string_view ticket, std::optional<std::string_view> session_uid) {
  const auto dot = ticket.find(SEP);
  // The base64url alphabet has no dot, so the first SEP is the boundary between the halves.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == ticket.size()) throw TicketError(TICKET_INCOMPLETE);
  const auto head = ticket.substr(0, dot);
  const auto sig = ticket.substr(dot + 1);

  auto payload = base64url_decode(head);
  if (!payload || !is_utf8(*payload)) throw TicketError(TICKET_DAMAGED);
  if (!constant_time_equal(sign(secret, *payload), sig)) throw TicketError(TICKET_INVALID);

  const std::string_view text = *payload;
  const auto p1 = text.find('|');
  const auto p2 = p1 == std::string_view::npos ? p1 : text.find('|', p1 + 1);
  // Exactly two bars are required, so a bar inside either id makes the ticket unreadable. In
  // "s1|ab12|1700", p1 is 2 and p2 is 7, and the device id is the 4 characters from position 3.
  if (p2 == std::string_view::npos || text.find('|', p2 + 1) != std::string_view::npos)
    throw TicketError(TICKET_DAMAGED);
  TicketClaims c;
  c.session_uid = std::string(text.substr(0, p1));
  c.device_id = std::string(text.substr(p1 + 1, p2 - p1 - 1));
  auto expires = whole_number(text.substr(p2 + 1));
  if (!expires) throw TicketError(TICKET_DAMAGED);
  c.expires = *expires;

  // The comparison keeps fractions of a second: expiry 1000 still passes at 1000.0 and fails just
  // after.
  if (unix_now() > static_cast<double>(c.expires)) throw TicketError(TICKET_EXPIRED);
  if (session_uid && c.session_uid != *session_uid) throw TicketError(TICKET_OTHER_SESSION);
  return c;
}

std::string read(std::string_view secret, std::string_view ticket, std::optional<std::string_view> session_uid) {
  return read_claims(secret, ticket, session_uid).device_id;
}

std::string cookie_value(std::string_view secret, std::string_view device_id) {
  return std::string(device_id) + std::string(SEP) + sign(secret, device_id);
}

std::optional<std::string> read_cookie(std::string_view secret, std::string_view value) {
  const auto dot = value.find(SEP);
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == value.size()) return std::nullopt;
  const auto device = value.substr(0, dot);
  if (!constant_time_equal(sign(secret, device), value.substr(dot + 1))) return std::nullopt;
  return std::string(device);
}

std::string set_cookie_header(std::string_view secret, std::string_view device_id) {
  return std::string(COOKIE_NAME) + "=" + cookie_value(secret, device_id) +
         "; Max-Age=" + std::to_string(DEVICE_COOKIE_MAX_AGE) + "; Path=/; HttpOnly; SameSite=Lax";
}

}  // namespace kiv::core::tickets
