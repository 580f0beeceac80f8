#pragma once
// Comma-separated text as the imports read it and the exports write it, plus
// the two small Unicode text helpers every reader of uploaded text needs.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core {

using CsvRow = std::vector<std::string>;

// Bytes as valid UTF-8: every ill-formed sequence becomes U+FFFD, one per
// maximal ill-formed subpart (the count a browser or Python would give).
std::string to_valid_utf8(std::string_view bytes);

// Removes leading and trailing Unicode white space (tabs, line breaks, blanks,
// no-break and typographic spaces, the ideographic space, …). Bytes that are
// not valid UTF-8 count as non-space.
std::string_view trim_space(std::string_view text);

// True for the code points trim_space removes.
bool is_space(char32_t cp);

struct CsvLimits {
  std::size_t max_cells = 1'000'000;  // an upload of commas must not become millions of strings
};

// Thrown when a CSV text goes beyond its limits; what() is Arabic, ready to be
// put after "تعذّرت قراءة الملف: ".
struct CsvError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads CSV text: a leading UTF-8 byte-order mark is dropped, undecodable
// bytes become U+FFFD, records end at LF, CRLF or a lone CR, fields are
// separated by commas, a field that starts with a quote runs to the matching
// quote ("" inside is one quote; commas and line breaks inside are kept), and
// characters after a closing quote are kept as written. A blank line is an
// empty row, so row positions match line positions. Fields are not trimmed.
// Throws CsvError when the text holds more than limits.max_cells fields.
std::vector<CsvRow> read_csv(std::string_view bytes, const CsvLimits& limits = {});

struct CsvWriteOptions {
  // Every cell through formula_guarded: for files whose cells are all text
  // (the audit trail). A file with numeric columns guards its text cells with
  // formula_guarded itself and leaves the numbers as they are.
  bool guard_formulas = false;
  // Ill-formed UTF-8 (stored by an older release or a raw edit) becomes U+FFFD.
  bool valid_utf8 = false;
};
// What a file handed to people is written with.
inline constexpr CsvWriteOptions CSV_EXPORT{.guard_formulas = true, .valid_utf8 = true};

// Writes rows the way every export does: UTF-8 byte-order mark, comma
// separators, LF between rows and none after the last, a field quoted (its
// quotes doubled) only when it holds a comma, a quote or a line break.
std::string write_csv(const std::vector<CsvRow>& rows, const CsvWriteOptions& options = {});

// A text cell beginning with "=", "+", "-", "@", a tab or a carriage return
// gets a leading "'", so that a spreadsheet shows it as text instead of
// running it as a formula (a student "name" such as =HYPERLINK(…)).
std::string formula_guarded(std::string text);

}  // namespace kiv::core
