// The transfer-file reader on arbitrary bytes: a file either verifies (and
// then its body has an events array) or is refused with a transfer error;
// nothing else escapes. Counting events never throws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  namespace transfer = kiv::services::transfer;
  (void)transfer::event_count(raw);
  try {
    const auto body = transfer::verify_envelope(raw, "fuzzing-college-key");
    if (!body.is_object() || !body["events"].is_array()) __builtin_trap();
  } catch (const transfer::TransferError&) {
  }
  return 0;
}
