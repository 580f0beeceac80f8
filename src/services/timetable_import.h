#pragma once
// The weekly timetable read from a spreadsheet or a CSV file, with Arabic or
// English headers, weekday words and the many ways people type a time, then
// stored row by row with the same conflict checks as a single entry.
//
// Cells arrive as typed values: a time cell as a time, a fraction of a day as
// a number, anything else as text with Arabic-Indic digits allowed and "." or
// "،" read as ":" — so 8 is 08:00, "8.30" is 08:30 and "8.5" is 08:05.
// This header stays free of the table reader's types and of the records
// (their row types clash), so that the router and the service may include it;
// storing the rows is the timetable service's import_timetable.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::services::timetable_import {

inline constexpr std::size_t MAX_UPLOAD_BYTES = 2097152;  // 2 MiB
inline constexpr std::string_view MSG_FILE_TOO_LARGE = "الملف أكبر من ٢ ميغابايت";
inline constexpr std::string_view MSG_EMPTY_FILE = "الملف فارغ";
inline constexpr std::string_view MSG_MISSING_COLUMNS = "أعمدة ناقصة: ";
inline constexpr std::string_view MSG_CONTROL_CHARACTER = "فيه محرف تحكّم لا يُقبل في الأسماء";

// Texts of cells: "HH:MM" from a time typed as text (trimmed, Arabic-Indic
// digits made ASCII, "." and "،" read as ":", then one or two digits of hour
// and optionally one or two of minute), and the day (0–6) from a weekday word
// ("يوم " ignored) or a day number. Nothing when the text is neither.
std::optional<std::string> read_time_text(std::string_view text);
std::optional<int> read_weekday_text(std::string_view text);

// Unicode lower case, code point by code point (bytes that are not UTF-8
// stay), for texts compared ignoring case: headers, weekday words, usernames.
std::string lower_text(std::string_view s);

// The field a header cell names (trimmed, lower case, "_" read as a blank),
// e.g. "start_time" for "Start_Time" or "من الساعة"; nothing for other headers.
std::optional<std::string_view> field_of_header(std::string_view header);

struct ImportRow {
  int weekday = 0;
  std::string start_time, end_time;
  std::string subject_name, stage_name;
  std::string instructor_name, room;
};

struct ParseResult {
  std::vector<ImportRow> rows;
  std::vector<std::string> errors;  // Arabic, one per refused line (or one for the whole file)
  // (field, header text as found), in the order of the fields.
  std::vector<std::pair<std::string, std::string>> columns_found;
};

// Reads the file: the first row is the header, each further row one lecture
// (or a numbered error); empty rows are skipped and keep their numbers.
// Never throws for what the file holds.
ParseResult parse(std::string_view file_name, std::string_view bytes);

}  // namespace kiv::services::timetable_import
