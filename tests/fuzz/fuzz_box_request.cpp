// The relay box's request readers on arbitrary bodies: each either gives a
// value whose fields have the checked forms or refuses with a 400.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/errors.h"
#include "relaybox/box_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  namespace box = kiv::relaybox;
  try {
    const auto p = box::read_deposit(raw);
    if (!box::id_chars(p.parcel_id, 128) || p.body_b64.empty()) __builtin_trap();
  } catch (const kiv::http::ApiError& e) {
    if (e.status != 400) __builtin_trap();
  }
  try {
    const auto [ids, recipient] = box::read_ack(raw);
    for (const auto& id : ids)
      if (!box::id_chars(id, 128)) __builtin_trap();
  } catch (const kiv::http::ApiError& e) {
    if (e.status != 400) __builtin_trap();
  }
  try {
    (void)box::read_device(raw);
  } catch (const kiv::http::ApiError& e) {
    if (e.status != 400) __builtin_trap();
  }
  return 0;
}
