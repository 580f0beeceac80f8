/*
 * Hashes a fixed label plus the trimmed key into a 16-character tag; a blank key gives none.
 */
#include "core/tenancy.h"

#include "core/crypto.h"
#include "core/files.h"

namespace kiv::core::tenancy {

std::string fingerprint(std::string_view secret) {
  std::string key = trim_ascii(secret);
  if (key.empty()) return {};
  std::string input(FINGERPRINT_LABEL);
  input += key;
  return sha256_hex(input).substr(0, 16);
}

}  // namespace kiv::core::tenancy
