#include "core/endpoint.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include <boost/url/parse.hpp>

namespace kiv::core::endpoint {

namespace {

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool scheme_token(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '+' ||
          ch == '-' || ch == '.'))
      return false;
  return true;
}

// The length of the scheme when the text names one ("ftp://…", or a bare
// "http:" left by trimming "http://"), else 0.
std::size_t scheme_length(std::string_view s) {
  if (auto pos = s.find("://"); pos != std::string_view::npos && scheme_token(s.substr(0, pos))) return pos;
  if (s.ends_with(':')) {
    std::string head = lower(s.substr(0, s.size() - 1));
    if (head == "http" || head == "https") return head.size();
  }
  return 0;
}

struct Parsed {
  std::string scheme, host;
  bool userinfo = false;
};

std::optional<Parsed> parse(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return std::nullopt;
  Parsed p;
  p.scheme = lower(r->scheme());
  p.userinfo = r->has_userinfo();
  p.host = r->host_address();  // IPv6 without its brackets
  return p;
}

bool v4_private(const std::array<uint8_t, 4>& a) {
  const uint32_t v = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
  struct Block {
    uint32_t net;
    int bits;
  };
  // Private use, loopback, link-local and the other blocks that are never
  // reachable on the public internet. 100.64.0.0/10 (carrier-grade NAT) is
  // shared with other customers of a provider, so it does not count.
  static constexpr Block blocks[] = {
      {0x00000000, 8},   // 0.0.0.0/8 "this network"
      {0x0A000000, 8},   // 10.0.0.0/8
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0000000, 24},  // 192.0.0.0/24 protocol assignments
      {0xC0000200, 24},  // 192.0.2.0/24 documentation
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0xC6120000, 15},  // 198.18.0.0/15 benchmarking
      {0xC6336400, 24},  // 198.51.100.0/24 documentation
      {0xCB007100, 24},  // 203.0.113.0/24 documentation
      {0xF0000000, 4},   // 240.0.0.0/4 reserved, and the broadcast address
  };
  for (const auto& b : blocks) {
    const uint32_t mask = b.bits == 0 ? 0 : ~uint32_t(0) << (32 - b.bits);
    if ((v & mask) == b.net) return true;
  }
  return false;
}

bool v6_private(const std::array<uint8_t, 16>& a) {
  static constexpr std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<uint8_t, 16> unspecified{};
  if (a == loopback || a == unspecified) return true;
  // ::ffff:a.b.c.d names an IPv4 address: the IPv4 rule decides.
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), mapped, 12) == 0) return v4_private({a[12], a[13], a[14], a[15]});
  if ((a[0] & 0xfe) == 0xfc) return true;                           // fc00::/7 unique local
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;           // fe80::/10 link-local
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return true;  // 2001:db8::/32 documentation
  if (a[0] == 0x01 && a[1] == 0x00 && std::memcmp(a.data() + 2, unspecified.data(), 6) == 0)
    return true;  // 100::/64 discard-only
  return false;
}

}  // namespace

bool is_private_host(std::string_view host) {
  std::string h = lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "127.0.0.1" || h == "::1") return true;
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, h.c_str(), v4.data()) == 1) return v4_private(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, h.c_str(), v6.data()) == 1) return v6_private(v6);
  return false;
}

std::string normalize(std::string_view address) {
  std::string_view s = address;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_space(s.back()) || s.back() == '/')) s.remove_suffix(1);
  if (s.empty()) return {};
  if (std::size_t n = scheme_length(s)) return lower(s.substr(0, n)) + std::string(s.substr(n));
  // A bare address: read its host the way the call will, not by cutting at a colon.
  std::string probe = "http://" + std::string(s);
  auto p = parse(probe);
  const bool priv = p && !p->userinfo && is_private_host(p->host);
  return (priv ? "http://" : "https://") + std::string(s);
}

TransportVerdict transport_ok(std::string_view address) {
  std::string url = normalize(address);
  if (url.empty()) return {false, std::string(MSG_NO_ADDRESS)};
  auto p = parse(url);
  if (!p || (p->scheme != "http" && p->scheme != "https") || p->userinfo || p->host.empty())
    return {false, std::string(MSG_BAD_ADDRESS)};
  if (p->scheme == "https") return {true, {}};
  if (is_private_host(p->host)) return {true, {}};
  return {false, std::string(MSG_NOT_HTTPS)};
}

}  // namespace kiv::core::endpoint
