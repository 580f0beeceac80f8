// The workbook reader on hostile input. The first byte chooses what the rest
// is: a whole upload, or the sheet / shared strings / styles / workbook view
// of an otherwise well-formed workbook (zero bytes separate the parts), so
// the fuzzer reaches the XML handling without having to invent a zip first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../support/zip_builder.h"
#include "core/table_file.h"
#include "core/xlsx_reader.h"

namespace {

std::string_view next_part(std::string_view& rest) {
  const auto zero = rest.find('\0');
  const auto part = rest.substr(0, zero);
  rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes;
  if (data[0] % 2 == 0) {
    bytes.assign(rest);
  } else {
    kiv::test::MiniWorkbook w;
    w.sheet_data = next_part(rest);
    w.shared_strings = next_part(rest);
    w.styles = next_part(rest);
    w.workbook_extra = next_part(rest);
    w.sheets = 1 + data[0] / 2 % 3;
    w.data_sheet = data[0] / 6 % 3;
    bytes = kiv::test::mini_workbook(w);
  }
  // Small limits: the fuzzer should find the checks, not exhaust memory.
  const kiv::core::XlsxLimits limits{.max_part_bytes = 4u << 20, .max_cells = 100'000};
  try {
    const auto table = kiv::core::read_xlsx(bytes, limits);
    for (const auto& row : table)
      for (const auto& cell : row) (void)kiv::core::cell_text(cell);
  } catch (const kiv::core::XlsxError&) {
    // A refusal is the right answer to most of these inputs.
  }
  return 0;
}
