#pragma once
// A small reader of .xlsx/.xlsm workbooks: the active sheet's cell values, as
// last calculated, with date and time cells recognised from their styles.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "core/table_file.h"

namespace kiv::core {

// what() is a short Arabic sentence saying what is wrong with the workbook.
struct XlsxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct XlsxLimits {
  // An upload of a few megabytes may inflate a thousandfold; no part of the
  // workbook is read past this many bytes.
  std::size_t max_part_bytes = 64u << 20;
  // Cells held in memory, counting the empty ones up to the last value of
  // each row.
  std::size_t max_cells = 1'000'000;
};

// Reads the sheet that the workbook shows first (its view's active tab, hidden
// sheets counted; the first sheet when the view names none). Shared strings
// (rich-text runs joined), inline strings, formula results, numbers, booleans,
// error values (as their text, "#N/A"), ISO dates; a number whose style has a
// date or time format becomes a TimeOfDay when it is below one day and a
// DateTime otherwise (1900 and 1904 date systems; elapsed-time formats such as
// [h]:mm give a TimeOfDay below one day and stay numbers above it).
// Row i of the result is sheet row i+1; cells missing from the XML are empty;
// each row ends at its last value and trailing empty rows are dropped.
// Throws XlsxError for anything that is not a readable workbook.
Table read_xlsx(std::string_view bytes, const XlsxLimits& limits = {});
Table read_xlsx_file(const std::filesystem::path& path, const XlsxLimits& limits = {});

}  // namespace kiv::core
