#pragma once
// The college fingerprint: a short, non-secret tag of the sync key, carried by
// every outbox event so a room never sends one college's events to another.
#include <string>
#include <string_view>

namespace kiv::core::tenancy {

// Mixed in before the key so the tag cannot be looked up in a table of digests
// of short keys. Every installation must use the same label.
inline constexpr std::string_view FINGERPRINT_LABEL = "kiv-college-fp1";
static_assert(FINGERPRINT_LABEL.size() == 15);

// First 16 lowercase hex characters of SHA-256(label + trimmed key);
// empty for an empty or blank key.
std::string fingerprint(std::string_view secret);

}  // namespace kiv::core::tenancy
