// The base64 codec's vector paths against its scalar path on arbitrary text
// and bytes: the same verdict and the same bytes at every level, and an
// encoding that decodes back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/crypto.h"

namespace {

using namespace kiv::core::base64;
using kiv::core::base64_decode;
using kiv::core::base64url_decode;

// Through the string functions that delegate to the codec.
std::optional<std::string> decoded(std::string_view text, Alphabet a) {
  return a == Alphabet::standard ? base64_decode(text) : base64url_decode(text);
}

std::string encoded(std::string_view bytes, Alphabet a, bool pad) {
  std::string out(encoded_size(bytes.size(), pad), '\0');
  encode(bytes.data(), bytes.size(), out.data(), a, pad);
  return out;
}

// Mostly letters, so that most texts decode: bytes below 0xf0 become the
// letter of their value modulo 64, the others stay as they are.
std::string mostly_letters(std::string_view raw, Alphabet a) {
  const std::string_view letters = a == Alphabet::standard
                                      ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out(raw);
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0xf0) c = letters[static_cast<unsigned char>(c) % 64];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (Alphabet a : {Alphabet::standard, Alphabet::url}) {
    const std::string texts[] = {std::string(raw), mostly_letters(raw, a)};
    for (const std::string& t : texts) {
      use_level(Level::scalar);
      const auto want = decoded(t, a);
      const bool letters = letters_or_padding(t, a);
      const std::string text = encoded(t, a, true);
      for (Level l : {Level::avx2, Level::avx512vbmi}) {
        use_level(l);
        if (decoded(t, a) != want || letters_or_padding(t, a) != letters || encoded(t, a, true) != text)
          __builtin_trap();
        if (decoded(text, a) != std::optional<std::string>(t)) __builtin_trap();
      }
    }
  }
  return 0;
}
