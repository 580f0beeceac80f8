/*
 * Produces random bytes, digests, tags and text encodings, mostly by having libcrypto or the
 * base64 module fill a std::string sized beforehand. Functions that return hex build the raw bytes
 * first and pass them through hex(), while the base64 ones only choose the alphabet and padding
 * for two shared helpers. A libcrypto failure throws; malformed text to decode gives nullopt
 * instead.
 */
#include "core/crypto.h"

#include "core/base64.h"

#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kiv::core {

namespace {

std::string encode(std::string_view in, base64::Alphabet alphabet, bool pad) {
  std::string out(base64::encoded_size(in.size(), pad), '\0');
  base64::encode(in.data(), in.size(), out.data(), alphabet, pad);
  return out;
}

std::optional<std::string> decode(std::string_view in, base64::Alphabet alphabet) {
  // The size is needed first to allocate the buffer; a text that passes this step can still be
  // refused by decode() below.
  const std::size_t size = base64::decoded_size(in);
  if (size == base64::npos) return std::nullopt;
  std::string out(size, '\0');
  if (!base64::decode(in, out.data(), alphabet)) return std::nullopt;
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
  // The high nibble becomes the version: 0xAB turns into 0x4B, so the 13th hex digit is always 4.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // The top two bits become the variant 10: 0xFF turns into 0xBF, so the 17th hex digit is 8, 9, a
  // or b.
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
  // Unsigned matters: where char is signed, a byte from 0x80 up would be negative and index
  // outside digits. 0xAF gives 10 and 15, hence "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  // An even length also keeps text[i + 1] in range below. Empty text passes and decodes to an
  // empty string, not nullopt.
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
    // For "4f", hi is 4 and lo is 15, giving 64 + 15 = 79, the byte 0x4F.
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, base64::Alphabet::standard, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, base64::Alphabet::url, false); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, base64::Alphabet::standard); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, base64::Alphabet::url); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must match first; a length
  // mismatch therefore returns early.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiv::core
