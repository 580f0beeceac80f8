/*
 * Reduces a name to a comparison key in a fixed order: repair and NFKC, trim, lower-case and strip
 * marks, cut titles, then fold letters and collapse blanks. The work is done on UTF-32 code
 * points, so one index is one character, and goes back to UTF-8 at the end. Marks must go before
 * the titles are compared, and trimming follows each cut so that the next title starts at index 0.
 */
#include "services/names_normalize.h"

#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "core/csv.h"

namespace kiv::services {
namespace {

// Tried in this order on every pass; both alef spellings appear because the
// folding of letter forms comes after the titles are cut.
constexpr std::array<std::u32string_view, 23> TITLES = {
    U"أ.د.",  U"ا.د.",  U"أ.م.د.", U"ا.م.د.", U"م.م.",  U"أ.م.", U"ا.م.", U"د.",
    U"أ.",    U"ا.",    U"م.",     U"أستاذ",  U"استاذ", U"دكتور", U"مدرس", U"prof.",
    U"prof",  U"dr.",   U"dr",     U"mr.",    U"mr",    U"ms.",   U"ms",
};
constexpr int TITLE_PASSES = 3;

bool is_removed_mark(char32_t c) {
  return (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || c == 0x0670 || c == 0x0640;
}

char32_t fold(char32_t c) {
  switch (c) {
    case U'أ': case U'إ': case U'آ': return U'ا';
    case U'ى': return U'ي';
    case U'ة': return U'ه';
    case U'ؤ': return U'و';
    case U'ئ': return U'ي';
    default: return c;
  }
}

std::u32string nfkc_code_points(const std::string& utf8) {
  utf8proc_uint8_t* mapped = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                              static_cast<utf8proc_ssize_t>(utf8.size()), &mapped,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  // utf8proc_map allocates with malloc, so the buffer is given back with free; a null pointer
  // after a failure is harmless to free.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  // The input was made valid UTF-8 first; a failure here would be utf8proc's own.
  const utf8proc_uint8_t* p = n >= 0 ? mapped : reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t len = n >= 0 ? n : static_cast<utf8proc_ssize_t>(utf8.size());
  std::u32string out;
  out.reserve(static_cast<std::size_t>(len));
  while (len > 0) {
    utf8proc_int32_t cp = 0;
    const auto used = utf8proc_iterate(p, len, &cp);
    // A non-positive length would leave p where it is and the loop would never end, so decoding
    // stops with what it has.
    if (used <= 0) break;
    out.push_back(static_cast<char32_t>(cp));
    p += used;
    len -= used;
  }
  return out;
}

void trim(std::u32string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && core::is_space(s[b])) ++b;
  while (e > b && core::is_space(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  // Arabic letters take two bytes each in UTF-8, so this usually avoids regrowth.
  out.reserve(s.size() * 2);
  for (char32_t c : s) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string normalize_name(std::string_view name) {
  std::u32string text = nfkc_code_points(core::to_valid_utf8(name));
  trim(text);

  std::u32string lowered;
  lowered.reserve(text.size());
  for (char32_t c : text) {
    if (c == 0x0130) {  // the one letter whose lower case is two code points
      lowered += U"i\u0307";
      continue;
    }
    const char32_t l = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    // Dropped here, before the titles are cut, so that a title written with vowel marks or tatweel
    // still equals its entry in TITLES.
    if (!is_removed_mark(l)) lowered.push_back(l);
  }
  text = std::move(lowered);

  for (int pass = 0; pass < TITLE_PASSES; ++pass) {
    bool cut = false;
    // The first match wins, so a longer title must stand before its own prefix, as "prof." does
    // before "prof". "prof. dr. ali" loses "prof." in pass one and "dr." in pass two; pass three
    // finds nothing and "ali" remains.
    for (const auto title : TITLES) {
      if (std::u32string_view(text).substr(0, title.size()) == title) {
        text.erase(0, title.size());
        trim(text);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }

  std::u32string out;
  out.reserve(text.size());
  bool in_space = false;
  for (char32_t c : text) {
    if (core::is_space(c)) {
      in_space = true;
      continue;
    }
    // A blank is written only once a further character follows, so a run of three becomes one and
    // none can end the key.
    if (in_space && !out.empty()) out.push_back(U' ');
    in_space = false;
    out.push_back(fold(c));
  }
  return to_utf8(out);
}

}  // namespace kiv::services
