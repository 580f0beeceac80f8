#pragma once
// Small wrappers over OpenSSL's libcrypto. Byte strings travel as std::string.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::core {

// Bytes from the operating system's secure random source; throws on failure.
std::string random_bytes(std::size_t n);
// nbytes random bytes as 2*nbytes lowercase hex characters.
std::string random_hex(std::size_t nbytes);
// A random (version 4) UUID as 32 lowercase hex characters, no dashes.
std::string uuid4_hex();

// Raw 32-byte digest, and the same as 64 lowercase hex characters.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
// Raw 32-byte HMAC-SHA256 tag (an empty key is allowed).
std::string hmac_sha256(std::string_view key, std::string_view data);

// Lowercase hex of the bytes; unhex accepts either case and refuses odd lengths
// or other characters.
std::string hex(std::string_view bytes);
std::optional<std::string> unhex(std::string_view text);

// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ('-', '_'), no padding.
std::string base64url_encode(std::string_view bytes);
// Both decoders accept the text with or without its padding and refuse
// (nullopt) any character outside their alphabet, misplaced padding, white
// space and impossible lengths.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kiv::core
