// Reading an upload into roster rows. Kept apart from the writing half: the
// table reader's cell rows and the database's result rows cannot share a
// translation unit.
#include <array>

#include "core/control_chars.h"
#include "core/csv.h"
#include "core/table_file.h"
#include "services/roster_import.h"
#include "services/student_no.h"

namespace kiv::services::roster_import {

namespace {

// The largest size_t, so it fails the bounds check in cell below and a field without a column
// reads as empty with no special case.
constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

bool all_empty(const std::vector<std::string>& row) {
  for (const auto& c : row)
    if (!c.empty()) return false;
  return true;
}

}  // namespace

// "Student_No " becomes "student no". Only A to Z are lowered, so the bytes of Arabic letters pass
// through unchanged.
std::string header_key(std::string_view header) {
  std::string out(core::trim_space(header));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = ' ';
  }
  return out;
}

ParseResult parse(std::string_view file_name, std::string_view bytes, std::string_view default_stage) {
  ParseResult out;
  if (core::has_control_character(default_stage)) {
    out.errors.emplace_back(MSG_DEFAULT_STAGE_CONTROL_CHARACTER);
    return out;
  }
  std::vector<std::vector<std::string>> table;
  try {
    table = core::rows_as_text(core::read_table(file_name, bytes));
  } catch (const core::TableFileError& e) {
    out.errors.emplace_back(e.what());
    return out;
  }

  // Blank rows (a spreadsheet's formatted but empty tail, gaps between
  // blocks) are not lines of the roster.
  std::vector<const std::vector<std::string>*> kept;
  // kept points into table, so table must not be changed or resized from here on.
  kept.reserve(table.size());
  for (const auto& row : table)
    if (!all_empty(row)) kept.push_back(&row);
  if (kept.empty()) {
    out.errors.emplace_back(MSG_EMPTY_FILE);
    return out;
  }

  // The first row that is not blank is taken as the header, so empty rows above it do no harm.
  const auto& header = *kept.front();
  std::array<std::size_t, ALIASES.size()> column;
  column.fill(kNoColumn);
  for (std::size_t f = 0; f < ALIASES.size(); ++f) {
    // The leftmost matching column wins, whatever the order of the aliases. Aliases go through
    // header_key too; otherwise "student_no" could never equal a key whose underscores are already
    // blanks.
    for (std::size_t i = 0; i < header.size() && column[f] == kNoColumn; ++i) {
      const std::string key = header_key(header[i]);
      if (key.empty()) continue;
      for (std::string_view alias : ALIASES[f].headers)
        if (!alias.empty() && key == header_key(alias)) {
          column[f] = i;
          break;
        }
    }
    if (column[f] != kNoColumn) out.columns_found.emplace_back(ALIASES[f].field, header[column[f]]);
  }
  // Columns are addressed by their place in ALIASES: 0 number, 1 name, 2 department, 3 stage.
  // Reordering that table would break these indexes and those below.
  if (column[0] == kNoColumn || column[1] == kNoColumn) {
    out.errors.emplace_back(MSG_NO_HEADER);
    return out;
  }

  std::set<std::string> taken;
  out.rows.reserve(kept.size() - 1);
  for (std::size_t k = 1; k < kept.size(); ++k) {
    const auto& row = *kept[k];
    const std::string line = std::to_string(k + 1);
    auto cell = [&row](std::size_t i) -> const std::string& {
      // Static because cell returns a reference, which must outlive the call.
      static const std::string none;
      return i < row.size() ? row[i] : none;
    };
    std::string number = normalize_student_no(cell(column[0]));
    const std::string& name = cell(column[1]);
    if (number.empty() && name.empty()) continue;
    // Must stay ahead of the refusals below. Moved after them, a row with a number but no name
    // would get its student deactivated by a replacing import.
    if (!number.empty()) out.all_numbers.insert(number);
    if (number.empty() || name.empty()) {
      out.errors.push_back("سطر " + line + ": ينقصه الرقم أو الاسم");
      out.missing.emplace_back(static_cast<int>(k + 1), number.empty() ? "student_no" : "full_name");
      ++out.rejected;
      continue;
    }
    if (core::has_control_character(number) || core::has_control_character(name) ||
        core::has_control_character(cell(column[2])) || core::has_control_character(cell(column[3]))) {
      out.errors.push_back("سطر " + line + ": " + std::string(MSG_CONTROL_CHARACTER));
      continue;
    }
    // The first good row keeps the number and later ones are refused. Numbers enter taken only
    // after the checks above, so a row for 101 without a name does not block a complete row for
    // 101 further down.
    if (!taken.insert(number).second) {
      out.errors.push_back("سطر " + line + ": الرقم " + number + " مكرّر في الملف");
      ++out.rejected;
      continue;
    }
    // A field without a column reads as empty, like a cell past a short row's end.
    const std::string& stage = cell(column[3]);
    // If the default is empty too, the stage stays empty and import_roster refuses the whole file.
    out.rows.push_back({std::move(number), name, cell(column[2]), stage.empty() ? std::string(default_stage) : stage});
  }
  return out;
}

}  // namespace kiv::services::roster_import
