// The envelope opener on arbitrary bytes: is_sealed never throws, unseal
// fails only with its seal error, and what a box answers is either an object
// or refused. A parcel sealed from the input opens back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sealing.h"
#include "services/relay_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  namespace sealing = kiv::core::sealing;
  (void)sealing::is_sealed(raw);
  try {
    (void)sealing::unseal(raw, "fuzzing-college-key");
  } catch (const sealing::SealError&) {
  }
  try {
    const auto j = kiv::services::parse_untrusted(raw);
    if (!j.is_object()) __builtin_trap();
  } catch (const kiv::services::BoxError&) {
  }
  if (size < 4096) {
    const std::string sealed = sealing::seal(raw, "fuzzing-college-key");
    if (!sealing::is_sealed(sealed) || sealing::unseal(sealed, "fuzzing-college-key") != raw) __builtin_trap();
  }
  return 0;
}
