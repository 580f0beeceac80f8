#pragma once
// The one serialisation of a JSON value that is signed or fingerprinted: both
// sides of a signature must produce the same bytes, so nothing here may depend
// on insertion order or on a library's pretty-printing.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::core {

// Keys of every object sorted by code point, ", " and ": " separators, no other
// white space, non-ASCII as raw UTF-8, escapes only for '"', '\' and control
// characters (\b \f \n \r \t, others \u00xx), integers in decimal, reals as
// format_real gives them.
std::string canonical(const nlohmann::json& value);
std::string canonical(const nlohmann::ordered_json& value);

// A JSON string literal of s, quoted, escaped as the canonical form escapes
// (the quote, the backslash, control characters; nothing else).
void append_json_string(std::string& out, std::string_view s);

// Shortest text that reads back as the same double, always with a decimal
// point or an exponent: 12.5, 0.0, 100.0, 1e+16, 1e-05 (Python's repr style).
std::string format_real(double v);

// One decimal, rounded half to even on the exact binary value (12.25 -> "12.2",
// 0.15 -> "0.1"), as percentages are shown everywhere.
std::string format_percent(double v);

}  // namespace kiv::core
