// The update envelope on arbitrary bytes: it opens only with a signature
// that verifies, and any other input ends in one of the envelope's refusals,
// never in a crash or another exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "services/updates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto envelope = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The release key: no input the fuzzer makes is signed with its private half.
  static const std::string key = kiv::services::release_verify_key();
  try {
    kiv::services::open_manifest(envelope, key);
    __builtin_trap();
  } catch (const kiv::services::EnvelopeError&) {
  }
  return 0;
}
