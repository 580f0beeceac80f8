#include "core/crypto.h"

#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kiv::core {

namespace {

constexpr std::string_view STD_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  // Written into a buffer of the final size: sealed parcels run to megabytes.
  const std::size_t whole = in.size() / 3;
  const std::size_t rest = in.size() - whole * 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  char* dst = out.data();
  for (std::size_t g = 0; g < whole; ++g, src += 3, dst += 4) {
    const unsigned v = (unsigned(src[0]) << 16) | (unsigned(src[1]) << 8) | src[2];
    dst[0] = alphabet[(v >> 18) & 63];
    dst[1] = alphabet[(v >> 12) & 63];
    dst[2] = alphabet[(v >> 6) & 63];
    dst[3] = alphabet[v & 63];
  }
  if (rest == 1) {
    const unsigned v = unsigned(src[0]) << 16;
    dst[0] = alphabet[(v >> 18) & 63];
    dst[1] = alphabet[(v >> 12) & 63];
    if (pad) dst[2] = dst[3] = '=';
  } else if (rest == 2) {
    const unsigned v = (unsigned(src[0]) << 16) | (unsigned(src[1]) << 8);
    dst[0] = alphabet[(v >> 18) & 63];
    dst[1] = alphabet[(v >> 12) & 63];
    dst[2] = alphabet[(v >> 6) & 63];
    if (pad) dst[3] = '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, std::string_view alphabet) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = int(k);

  // Padding, when present, must complete the last group of four exactly.
  std::size_t end = in.size();
  while (end > 0 && in[end - 1] == '=') --end;
  std::size_t padding = in.size() - end;
  if (padding > 0 && (padding > 2 || in.size() % 4 != 0)) return std::nullopt;
  if (end % 4 == 1) return std::nullopt;

  const std::size_t whole = end / 4;
  const std::size_t tail = end % 4;  // 0, 2 or 3 characters: 0, 1 or 2 bytes
  std::string out(whole * 3 + (tail == 0 ? 0 : tail - 1), '\0');
  char* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t g = 0; g < whole; ++g, src += 4, dst += 3) {
    const int a = value[src[0]], b = value[src[1]], c = value[src[2]], d = value[src[3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>((v >> 8) & 0xff);
    dst[2] = static_cast<char>(v & 0xff);
  }
  if (tail >= 2) {
    const int a = value[src[0]], b = value[src[1]], c = tail == 3 ? value[src[2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6);
    dst[0] = static_cast<char>(v >> 16);
    if (tail == 3) dst[1] = static_cast<char>((v >> 8) & 0xff);
  }
  return out;
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

std::string random_hex(std::size_t nbytes) { return hex(random_bytes(nbytes)); }

std::string uuid4_hex() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  return hex(b);
}

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // OpenSSL treats a null key pointer as "no key": point an empty key at a real byte.
  static const unsigned char empty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&empty) : key.data();
  std::string out(32, '\0');
  std::size_t len = 0;
  unsigned char* res = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_ptr, key.size(),
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                 reinterpret_cast<unsigned char*>(out.data()), out.size(), &len);
  if (res == nullptr || len != 32) throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, STD_ALPHABET, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, URL_ALPHABET, false); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, STD_ALPHABET); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, URL_ALPHABET); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiv::core
