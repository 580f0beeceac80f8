#pragma once
// One normalisation for student numbers on every way in (adding, editing,
// importing, checking in), so a number typed on an Arabic keyboard or pasted
// with blanks is stored exactly as a phone will later send it.
#include <string>
#include <string_view>

namespace kiv::services {

// `normalize` of student numbers: trims surrounding white space, turns
// Arabic-Indic (U+0660–U+0669) and Extended Arabic-Indic (U+06F0–U+06F9)
// digits into ASCII, then drops a final ".0" when what precedes it is a
// non-empty run of digits (a number that came from a numeric spreadsheet
// cell). White space inside is kept. A missing value is the empty text.
std::string normalize_student_no(std::string_view value);

// Arabic-Indic and Extended Arabic-Indic digits as ASCII digits; everything
// else as it stands. What a phone with an Arabic keyboard types for a number
// or a code.
std::string ascii_digits(std::string_view value);

}  // namespace kiv::services
