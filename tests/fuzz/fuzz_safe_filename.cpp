// The saved file's name on arbitrary input: whatever the interface sends, the
// name that is written is one plain file name in the folder — valid UTF-8, no
// separator or reserved character, no dot or blank at either end, at most 120
// characters — and never one with an extension that runs code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "services/file_save.h"

namespace {

// Characters of valid UTF-8, or -1.
long utf8_length(std::string_view s) {
  long n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    i += len;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view given(reinterpret_cast<const char*>(data), size);
  const auto name = kiv::services::safe_filename(given);
  if (!name) {
    // Refused only for a forbidden extension of what would have been written.
    const std::string ext = kiv::services::extension_of(given);
    if (ext.empty() && given.find('.') == std::string_view::npos) __builtin_trap();
    return 0;
  }
  const std::string& n = *name;
  if (n.empty() || n == "." || n == "..") __builtin_trap();
  const long chars = utf8_length(n);
  if (chars < 1 || chars > 120) __builtin_trap();
  for (unsigned char c : n)
    if (c < 0x20 || std::strchr("<>:\"/\\|?*", c)) __builtin_trap();
  if (n.front() == '.' || n.front() == ' ' || n.back() == '.' || n.back() == ' ') __builtin_trap();
  for (const char* bad : {".js", ".bat", ".cmd", ".com", ".dll", ".exe", ".jar", ".lnk", ".msi", ".ps1", ".reg", ".scr",
                          ".vbs"})
    if (kiv::services::extension_of(n) == bad) __builtin_trap();
  return 0;
}
