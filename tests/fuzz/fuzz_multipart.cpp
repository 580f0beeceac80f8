// multipart/form-data parsing on arbitrary bodies: it must either return parts
// that lie inside the body or refuse with the 400 error, never crash or read
// out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/errors.h"
#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line, when the input has one, is the content type; otherwise a
  // fixed boundary, so the body parser gets most of the inputs.
  std::string_view content_type = "multipart/form-data; boundary=XyZ";
  std::string_view body = input;
  if (!input.empty() && input.front() == 'C') {
    auto eol = input.find('\n');
    if (eol != std::string_view::npos) {
      content_type = input.substr(1, eol - 1);
      body = input.substr(eol + 1);
    }
  }
  try {
    auto parts = kiv::http::parse_multipart(content_type, body);
    std::size_t total = 0;
    for (const auto& p : parts) total += p.data.size();
    if (total > body.size()) __builtin_trap();
  } catch (const kiv::http::ApiError& e) {
    if (e.status != 400) __builtin_trap();
  }
  return 0;
}
