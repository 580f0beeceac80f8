// Time to read a 10,000-student roster upload, as a workbook and as CSV.
// The workbook is written by libxlsxwriter (shared strings, numeric student
// numbers, the usual four columns); the CSV holds the same rows.
// Usage: xlsx_parse_bench [rows] [repeats]
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/csv.h"
#include "core/table_file.h"

namespace {

const char* const STAGES[] = {"المرحلة الأولى", "المرحلة الثانية", "المرحلة الثالثة", "المرحلة الرابعة"};
const char* const FIRST[] = {"علي", "حسن", "محمد", "زينب", "فاطمة", "أحمد", "مريم", "حسين"};

// The three words come from the base-8 digits of i, lowest first: 75 gives FIRST[3], FIRST[1],
// FIRST[1] and then "75". The word triples repeat after 512 rows, so the appended number is what
// keeps each name distinct.
std::string name_of(int i) {
  return std::string(FIRST[i % 8]) + " " + FIRST[(i / 8) % 8] + " " + FIRST[(i / 64) % 8] + " " + std::to_string(i);
}

std::string workbook_bytes(int rows) {
  std::string path = (std::filesystem::temp_directory_path() / "kiv-bench-XXXXXX").string();
  // mkstemp replaces the trailing XXXXXX in place, so path holds the real name afterwards. The
  // descriptor is closed at once because the library is given the path.
  const int fd = mkstemp(path.data());
  if (fd < 0) std::exit(1);
  close(fd);
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "الطلبة");
  const char* headers[] = {"الرقم", "الاسم", "القسم", "المرحلة"};
  for (int c = 0; c < 4; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
  for (int i = 0; i < rows; ++i) {
    // Row 0 holds the headers, so student i sits in row i + 1. The id is stored as a double, which
    // represents integers of this size exactly.
    const auto r = static_cast<lxw_row_t>(i + 1);
    worksheet_write_number(ws, r, 0, 2023000000.0 + i, nullptr);
    worksheet_write_string(ws, r, 1, name_of(i).c_str(), nullptr);
    worksheet_write_string(ws, r, 2, "الفيزياء", nullptr);
    worksheet_write_string(ws, r, 3, STAGES[i % 4], nullptr);
  }
  // Closing is what writes the file and frees wb, so it has to come before the read below.
  workbook_close(wb);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

std::string csv_bytes(int rows) {
  std::vector<kiv::core::CsvRow> table = {{"الرقم", "الاسم", "القسم", "المرحلة"}};
  // The ids use integer arithmetic here; std::to_string on a double would add six decimals.
  for (int i = 0; i < rows; ++i)
    table.push_back({std::to_string(2023000000LL + i), name_of(i), "الفيزياء", STAGES[i % 4]});
  return kiv::core::write_csv(table);
}

// Median of the repeats, in milliseconds: reading the file and turning every
// cell into the roster import's text.
double time_read(const char* file_name, const std::string& bytes, int repeats, std::size_t& rows_read) {
  std::vector<double> ms;
  for (int k = 0; k < repeats; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto rows = kiv::core::rows_as_text(kiv::core::read_table(file_name, bytes));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    rows_read = rows.size();
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this is the upper of the two middle values: 4 repeats pick index 2, 7 pick
  // index 3. The list must not be empty, so repeats has to be at least 1.
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 for text that is not a number, so such an argument becomes 1, not the default.
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::string xlsx = workbook_bytes(rows);
  const std::string csv = csv_bytes(rows);
  std::size_t xlsx_rows = 0, csv_rows = 0;
  const double xlsx_ms = time_read("roster.xlsx", xlsx, repeats, xlsx_rows);
  const double csv_ms = time_read("roster.csv", csv, repeats, csv_rows);
  std::printf("roster_rows: %d rows\n", rows);
  std::printf("xlsx_file_size: %.1f KiB\n", xlsx.size() / 1024.0);
  std::printf("csv_file_size: %.1f KiB\n", csv.size() / 1024.0);
  std::printf("xlsx_parse_time: %.2f ms\n", xlsx_ms);
  std::printf("csv_parse_time: %.2f ms\n", csv_ms);
  std::printf("xlsx_rows_read: %zu rows\n", xlsx_rows);
  std::printf("csv_rows_read: %zu rows\n", csv_rows);
  std::printf("xlsx_to_csv_time_ratio: %.2f x\n", xlsx_ms / csv_ms);
  return 0;
}
