/*
 * Looks for the first control byte in a text; multi-byte UTF-8 passes, its bytes being 0x80 or
 * above.
 */
#include "core/control_chars.h"

namespace kiv::core {

bool has_control_character(std::string_view text, bool line_breaks) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) continue;
    if (line_breaks && (c == '\t' || c == '\n' || c == '\r')) continue;
    return true;
  }
  return false;
}

}  // namespace kiv::core
