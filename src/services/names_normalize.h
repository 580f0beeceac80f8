#pragma once
// The tolerant comparison key for people's names, so that "د. علي حسن",
// "علي  حسن" and "على حسن" are recognised as one instructor. The key is only
// ever compared for equality: never stored, never shown.
#include <string>
#include <string_view>

namespace kiv::services {

// NFKC, trimmed, lower-cased; Arabic diacritics, superscript alef and tatweel
// removed; up to three leading titles cut (a plain prefix test, so "Drew"
// loses its "dr"); alef, yeh, teh marbuta, waw and yeh with hamza forms
// folded; white space runs made one blank. Bytes that are not UTF-8 count as
// U+FFFD. An empty or blank name gives the empty key.
std::string normalize_name(std::string_view name);

}  // namespace kiv::services
