/*
 * Turns an uploaded file into a Table and renders its cells as text. read_table picks the workbook
 * or CSV reader by the name's ending, rewraps reader errors as TableFileError and trims trailing
 * empties, so both formats come out in one shape. cell_text then works on a single cell, handing
 * fractions and very large numbers to shortest_number, and rows_as_text applies it to a whole
 * table. No state is kept between calls.
 */
#include "core/table_file.h"

#include <charconv>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "core/csv.h"
#include "core/xlsx_reader.h"

namespace kiv::core {
namespace {

// Only s is folded to lower case, and only A to Z, so suffix must be given in lower case:
// "LIST.CSV" matches ".csv".
bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool is_empty(const Cell& c) { return std::holds_alternative<std::monostate>(c); }

// Cells go first: a row holding nothing but empty cells must shrink to an empty row before the
// second loop can drop it. Blank rows in the middle stay, so row indexes still match the file.
void drop_trailing_empties(Table& table) {
  for (auto& row : table)
    while (!row.empty() && is_empty(row.back())) row.pop_back();
  while (!table.empty() && table.back().empty()) table.pop_back();
}

Table from_csv(std::string_view bytes) {
  auto rows = read_csv(bytes);
  Table table;
  table.reserve(rows.size());
  for (auto& r : rows) {
    TableRow row;
    row.reserve(r.size());
    // is_empty looks at the cell's type, so a text cell holding "" would survive the trimming; an
    // empty field therefore becomes an empty cell.
    for (auto& f : r) row.push_back(f.empty() ? Cell() : Cell(std::move(f)));
    table.push_back(std::move(row));
  }
  return table;
}

// The shortest text that reads back as the same double, laid out the way a
// spreadsheet user (and Python) would expect: fixed notation from 1e-4 up to
// 1e16, scientific with a two-digit exponent outside it.
std::string shortest_number(double v) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back exactly. v must be
  // finite, because infinity and NaN have no exponent for the code below to find.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  std::string sign;
  if (!s.empty() && s[0] == '-') sign = "-", s.erase(0, 1);
  const auto e = s.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is skipped first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
  std::string out;
  if (exp >= -4 && exp < 16) {
    // For 0.05 the digits are "5" and exp is -2: one zero goes between "0." and the digits.
    if (exp < 0) {
      out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
      out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      // For 12.5 the digits are "125" and exp is 1, so the point goes after two digits.
      out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  }
  return sign + out;
}

}  // namespace

Table read_table(std::string_view file_name, std::string_view bytes) {
  const bool workbook = ends_with_nocase(file_name, ".xlsx") || ends_with_nocase(file_name, ".xlsm");
  const bool text = ends_with_nocase(file_name, ".csv") || ends_with_nocase(file_name, ".txt");
  if (!workbook && !text) throw TableFileError(std::string(UNSUPPORTED_FORMAT));
  Table table;
  try {
    table = workbook ? read_xlsx(bytes) : from_csv(bytes);
  } catch (const XlsxError& e) {
    throw TableFileError(std::string(READ_FAILED) + e.what());
  } catch (const CsvError& e) {
    throw TableFileError(std::string(READ_FAILED) + e.what());
  } catch (const std::bad_alloc&) {
    throw TableFileError(std::string(READ_FAILED) + "لا تكفي الذاكرة لقراءة الملف");
  }
  drop_trailing_empties(table);
  return table;
}

std::string cell_text(const Cell& cell) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return std::string(trim_space(s)); }
    // The 1e16 limit keeps the cast to long long in range; 1e16 itself goes to shortest_number and
    // reads "1e+16".
    std::string operator()(double v) const {
      // A student number typed into a numeric cell is a whole number: it must
      // read "2023001", exactly as it was typed.
      if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16)
        return fmt::format("{}", static_cast<long long>(v));
      if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
      return shortest_number(v);
    }
    // Without its own overload a boolean would convert to double and read "1" or "0".
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(const DateTime& d) const {
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
    }
    std::string operator()(const TimeOfDay& t) const {
      return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    }
  };
  return std::visit(Visitor{}, cell);
}

// Rows can differ in length, since read_table cuts each at its last non-empty cell; check the
// length before indexing a column.
std::vector<std::vector<std::string>> rows_as_text(const Table& table) {
  std::vector<std::vector<std::string>> out;
  out.reserve(table.size());
  for (const auto& row : table) {
    std::vector<std::string> texts;
    texts.reserve(row.size());
    for (const auto& c : row) texts.push_back(cell_text(c));
    out.push_back(std::move(texts));
  }
  return out;
}

}  // namespace kiv::core
