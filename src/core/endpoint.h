#pragma once
// Rules every outbound sync call shares: how an operator-typed server address
// is completed, and when data may be sent to it (encrypted, or inside the
// college's own network).
#include <string>
#include <string_view>

namespace kiv::core::endpoint {

inline constexpr std::string_view MSG_NO_ADDRESS = "لم يُضبط عنوان المركز";
inline constexpr std::string_view MSG_BAD_ADDRESS =
    "عنوان المركز غير صالح — اكتبه بالشكل http://العنوان:المنفذ أو https://العنوان، بلا اسم مستخدم";
inline constexpr std::string_view MSG_NOT_HTTPS =
    "عنوان المركز ليس HTTPS — بيانات الطلبة ومفتاح المزامنة لا تُرسَل عبر اتصال غير مشفّر إلى خارج شبكة الكلية";

// Trims white space and trailing '/'; "" stays "". An address with an http or
// https scheme (any case) keeps it, written in lower case. A bare address gets
// "http://" when its host is private, else "https://"; the host is parsed, so
// "[::1]:8600" is the loopback and "10.0.0.1:1@host.example" is host.example.
std::string normalize(std::string_view address);

// "localhost" and address literals in a private-use, loopback, link-local or
// other non-global block (not 100.64.0.0/10). Host names are never private,
// whatever they resolve to. Brackets around an IPv6 literal are allowed.
bool is_private_host(std::string_view host);

struct TransportVerdict {
  bool allowed = false;
  std::string reason;  // empty when allowed
};

// Normalises, then: empty → MSG_NO_ADDRESS; not a parseable http(s) address
// with a host, or one carrying a user-info part → MSG_BAD_ADDRESS; https, or
// a private host → allowed; anything else → MSG_NOT_HTTPS.
TransportVerdict transport_ok(std::string_view address);

}  // namespace kiv::core::endpoint
