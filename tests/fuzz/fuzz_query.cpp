// Query-string parsing on arbitrary input: every byte sequence parses, in
// order, and re-encoding what was parsed parses back to the same pairs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"

namespace {
// Escapes every byte except ASCII letters, digits and - _ . ~, so a '&', '=' or '%' inside a key
// or value cannot act as syntax when parsed again.
std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up still index kHex within 0 to 15: 0xE9 becomes %E9.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  kiv::http::Params p = kiv::http::parse_query(raw);
  std::string again;
  for (const auto& [k, v] : p) {
    // Empty only before the first pair, since even an empty key and value add '='.
    if (!again.empty()) again += '&';
    again += encode(k) + "=" + encode(v);
  }
  kiv::http::Params q = kiv::http::parse_query(again);
  // Equal sizes let the loop below advance a along with b without passing p.end().
  if (q.size() != p.size()) __builtin_trap();
  auto a = p.begin();
  for (auto b = q.begin(); b != q.end(); ++a, ++b)
    if (*a != *b) __builtin_trap();
  return 0;
}
