/*
 * Brings a typed or imported student number to one spelling: trimmed first, then its digits
 * converted, and only then is a decimal tail looked for, so "١٢.0" also ends as "12".
 */
#include "services/student_no.h"

#include "core/csv.h"

namespace kiv::services {

std::string ascii_digits(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(value[i]);
    if (i + 1 < value.size() && (b0 == 0xD9 || b0 == 0xDB)) {
      const auto b1 = static_cast<unsigned char>(value[i + 1]);
      // U+0660–U+0669 are D9 A0–A9; U+06F0–U+06F9 are DB B0–B9.
      const unsigned char first = b0 == 0xD9 ? 0xA0 : 0xB0;
      // For ٣ the bytes are D9 A3, and A3 - A0 gives '3'; other letters led by D9 or DB fall
      // through and are copied.
      if (b1 >= first && b1 <= first + 9) {
        out.push_back(static_cast<char>('0' + (b1 - first)));
        ++i;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

std::string normalize_student_no(std::string_view value) {
  std::string out = ascii_digits(core::trim_space(value));
  if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) {
    bool digits = true;
    for (std::size_t i = 0; i + 2 < out.size(); ++i) digits = digits && out[i] >= '0' && out[i] <= '9';
    if (digits) out.resize(out.size() - 2);
  }
  return out;
}

}  // namespace kiv::services
