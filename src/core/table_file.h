#pragma once
// An uploaded table (a workbook or a CSV file) read into rows of typed cells,
// chosen by the file name's ending. The roster import wants every cell as
// trimmed text; the timetable import wants times to arrive as times.
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::core {

// A spreadsheet date or date-time (the time part is midnight for a plain date).
struct DateTime {
  int year = 1900, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A spreadsheet time of day, to the nearest second.
struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// empty / text / number / boolean / date-time / time.
using Cell = std::variant<std::monostate, std::string, double, bool, DateTime, TimeOfDay>;
using TableRow = std::vector<Cell>;
using Table = std::vector<TableRow>;

inline constexpr std::string_view UNSUPPORTED_FORMAT = "صيغة غير مدعومة — استعمل xlsx أو csv";
inline constexpr std::string_view READ_FAILED = "تعذّرت قراءة الملف: ";

// what() is the whole Arabic message for the import's error list:
// UNSUPPORTED_FORMAT, or READ_FAILED followed by the reader's own text.
struct TableFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// By the ending of file_name, ignoring case: ".xlsx"/".xlsm" → the workbook's
// active sheet (formulas as last calculated), ".csv"/".txt" → CSV text. Row i
// of the result is line/row i+1 of the file (gaps and blank lines are empty
// rows); a row ends at its last non-empty cell; trailing empty rows are
// dropped. CSV fields are text (an empty field is an empty cell). Throws
// TableFileError.
Table read_table(std::string_view file_name, std::string_view bytes);

// A cell as the roster import sees it, trimmed: text as is; whole numbers
// without a decimal part (2023001, not 2023001.0), other numbers in their
// shortest form that reads back (0.5, 1e+20); True/False; a date-time as
// "YYYY-MM-DD HH:MM:SS"; a time as "HH:MM:SS"; an empty cell as "".
std::string cell_text(const Cell& cell);

// Every cell of every row through cell_text; rows keep their lengths.
std::vector<std::vector<std::string>> rows_as_text(const Table& table);

}  // namespace kiv::core
