// The CSV reader on arbitrary bytes, and the writer against it: whatever is
// read, written out again, must read back as the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/csv.h"
#include "core/table_file.h"

namespace {

// What writing cannot tell apart: a row of one empty field looks like an
// empty row, and an empty last row leaves no trace without a final line break.
std::vector<kiv::core::CsvRow> canonical(std::vector<kiv::core::CsvRow> rows) {
  for (auto& r : rows)
    if (r.size() == 1 && r[0].empty()) r.clear();
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<kiv::core::CsvRow> rows;
  try {
    rows = kiv::core::read_csv(bytes, kiv::core::CsvLimits{.max_cells = 50'000});
  } catch (const kiv::core::CsvError&) {
    return 0;
  }
  for (const auto& row : rows)
    for (const auto& field : row)
      if (kiv::core::to_valid_utf8(field) != field) std::abort();  // fields are always valid UTF-8
  if (canonical(kiv::core::read_csv(kiv::core::write_csv(rows))) != canonical(rows)) std::abort();

  try {
    const auto table = kiv::core::read_table("upload.csv", bytes);
    for (const auto& row : table)
      for (const auto& cell : row) (void)kiv::core::cell_text(cell);
  } catch (const kiv::core::TableFileError&) {
  }
  return 0;
}
