// Stored text of any bytes through the report outputs: the JSON list must
// parse and carry the text repaired to valid UTF-8 (its fast validity check
// must agree with the repair), and a spreadsheet cell's text must be valid
// UTF-8 without characters XML cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/csv.h"
#include "services/exports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  kiv::services::reporting::StudentRow row;
  row.full_name = bytes;
  row.student_no = bytes.substr(0, size / 2);
  const auto json = nlohmann::json::parse(kiv::services::exports::absence_json({row}, {}, 1), nullptr, false);
  if (json.is_discarded()) std::abort();
  if (json["rows"][0]["full_name"] != kiv::core::to_valid_utf8(bytes)) std::abort();
  if (json["rows"][0]["student_no"] != kiv::core::to_valid_utf8(row.student_no)) std::abort();

  const std::string cell = kiv::services::exports::xlsx_text(bytes);
  if (kiv::core::to_valid_utf8(cell) != cell) std::abort();
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const auto c = static_cast<unsigned char>(cell[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') std::abort();
    if (c == 0xEF && i + 2 < cell.size() && static_cast<unsigned char>(cell[i + 1]) == 0xBF &&
        static_cast<unsigned char>(cell[i + 2]) >= 0xBE)
      std::abort();
  }

  const std::string csv = kiv::services::exports::csv_text(bytes);
  if (!csv.empty() && std::string_view("=+-@\t\r").find(csv[0]) != std::string_view::npos) std::abort();
  return 0;
}
