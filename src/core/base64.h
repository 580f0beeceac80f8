#pragma once
// Base64 (RFC 4648) written into the caller's buffer, so that a sealed parcel
// of megabytes is encoded and decoded a piece at a time without temporaries.
// Vector paths (AVX2, AVX-512 VBMI) are chosen at run time from what the CPU
// runs; the scalar path serves every other CPU and the last bytes of a text.
// crypto.h's string functions are thin wrappers over these.
#include <cstddef>
#include <string_view>

namespace kiv::core::base64 {

// 62 and 63 are "+/" in the standard alphabet, "-_" in the URL-safe one.
enum class Alphabet { standard, url };
enum class Level { scalar, avx2, avx512vbmi };

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Characters of the encoding of n bytes, with or without '=' padding.
constexpr std::size_t encoded_size(std::size_t n, bool pad) {
  const std::size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}
// Writes encoded_size(n, pad) characters at out.
void encode(const void* bytes, std::size_t n, char* out, Alphabet alphabet, bool pad);

// The bytes a text decodes to, padded or not; npos when its length or its
// padding is impossible (a stray '=' elsewhere is left to decode).
std::size_t decoded_size(std::string_view text);
// Decodes a whole text into out (decoded_size(text) bytes). False for any
// character outside the alphabet, misplaced padding, white space or an
// impossible length; out then holds nothing of use.
bool decode(std::string_view text, void* out, Alphabet alphabet);
// Decodes whole groups of four, none of them padding, into text.size() / 4 * 3
// bytes: the leading pieces of a long text, whose last piece goes to decode.
bool decode_groups(std::string_view text, void* out, Alphabet alphabet);

// Every character is a letter of the alphabet or '=', wherever it stands:
// text that can be framed in JSON as it is, without decoding it.
bool letters_or_padding(std::string_view text, Alphabet alphabet);

// The path in use: the widest one this CPU runs.
Level level();
// Tests: use at most `wanted`, never more than the CPU runs; returns the
// level now in use.
Level use_level(Level wanted);

}  // namespace kiv::core::base64
