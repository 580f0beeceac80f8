// A 10,000-student roster imported from XLSX and from CSV into an empty
// roster, and imported again over itself (every row an update), beside the
// time to only parse the same file, measured in the same run. The import
// figure is the whole request's work: parse, writes and commit.
// Usage: roster_import_bench [rows] [repeats]
#include <stdlib.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/csv.h"
#include "core/db.h"
#include "core/schema.h"
#include "services/institution.h"
#include "services/roster_import.h"

namespace fs = std::filesystem;
namespace roster = kiv::services::roster_import;

namespace {

const char* const STAGES[] = {"المرحلة الأولى", "المرحلة الثانية", "المرحلة الثالثة", "المرحلة الرابعة"};
const char* const FIRST[] = {"علي", "حسن", "محمد", "زينب", "فاطمة", "أحمد", "مريم", "حسين"};

// The base-8 digits of i pick the three names, lowest digit first, so the names repeat after 512
// students; the number at the end keeps each full name distinct. For i = 83 the picks are
// FIRST[3], FIRST[2] and FIRST[1], then "83".
std::string name_of(int i) {
  return std::string(FIRST[i % 8]) + " " + FIRST[(i / 8) % 8] + " " + FIRST[(i / 64) % 8] + " " + std::to_string(i);
}

// libxlsxwriter builds the workbook as a file in dir, which is then read back whole, so the timed
// runs work from bytes in memory. The file stays there until main removes the folder.
std::string workbook_bytes(const fs::path& dir, int rows) {
  const fs::path path = dir / "roster.xlsx";
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "الطلبة");
  const char* headers[] = {"الرقم", "الاسم", "القسم", "المرحلة"};
  for (int c = 0; c < 4; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
  for (int i = 0; i < rows; ++i) {
    // Row 0 holds the headers, so student i goes on row i + 1.
    const auto r = static_cast<lxw_row_t>(i + 1);
    worksheet_write_number(ws, r, 0, 2023000000.0 + i, nullptr);
    worksheet_write_string(ws, r, 1, name_of(i).c_str(), nullptr);
    worksheet_write_string(ws, r, 2, "الفيزياء", nullptr);
    worksheet_write_string(ws, r, 3, STAGES[i % 4], nullptr);
  }
  // Closing is what writes the file and frees the workbook; the read below must come after it.
  workbook_close(wb);
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Same headers, numbers, names and stages as the workbook, so the two formats are timed on the
// same roster.
std::string csv_bytes(int rows) {
  std::vector<kiv::core::CsvRow> table = {{"الرقم", "الاسم", "القسم", "المرحلة"}};
  for (int i = 0; i < rows; ++i)
    table.push_back({std::to_string(2023000000LL + i), name_of(i), "الفيزياء", STAGES[i % 4]});
  return kiv::core::write_csv(table);
}

// Runs before ahead of each repeat, outside the clock, then times timed alone. With an even count
// the upper of the two middle values is returned: 4 repeats give the third smallest. repeats must
// be at least 1, since an empty list has no middle.
double median_ms(int repeats, const std::function<void()>& before, const std::function<void()>& timed) {
  std::vector<double> ms;
  for (int k = 0; k < repeats; ++k) {
    before();
    const auto t0 = std::chrono::steady_clock::now();
    timed();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The times are medians over the repeats; the counts are those of the last repeat.
struct Figures {
  double parse_ms = 0, import_ms = 0, reimport_ms = 0;
  int inserted = 0, updated = 0;
};

// The order matters: the last timed import leaves the roster filled, and the reimport runs on
// those rows.
Figures measure(kiv::core::Database& db, const char* file_name, const std::string& bytes, int repeats) {
  const kiv::services::Actor actor{"bench", "registrar"};
  Figures f;
  f.parse_ms = median_ms(
      repeats, [] {}, [&] { (void)roster::parse(file_name, bytes, ""); });
  auto empty_roster = [&] { db.transact([](kiv::core::UnitOfWork& u) { u.exec("DELETE FROM students WHERE 1"); }); };
  // The commit falls inside the timed call. The flag chooses which of the result's counts is kept.
  auto import = [&](int& counted, bool inserted) {
    auto uow = db.unit();
    const auto r = roster::import_roster(uow, file_name, bytes, "", false, actor);
    uow.commit();
    counted = inserted ? r.inserted : r.updated;
  };
  // Emptying before every repeat makes each one a first import, and also clears what an earlier
  // call to measure left behind.
  f.import_ms = median_ms(repeats, empty_roster, [&] { import(f.inserted, true); });
  f.reimport_ms = median_ms(
      repeats, [] {}, [&] { import(f.updated, false); });
  return f;
}

void print(const char* kind, const Figures& f) {
  std::printf("%s_parse_time: %.2f ms\n", kind, f.parse_ms);
  std::printf("%s_import_time: %.2f ms\n", kind, f.import_ms);
  std::printf("%s_import_to_parse_ratio: %.2f x\n", kind, f.import_ms / f.parse_ms);
  std::printf("%s_reimport_time: %.2f ms\n", kind, f.reimport_ms);
  std::printf("%s_reimport_to_parse_ratio: %.2f x\n", kind, f.reimport_ms / f.parse_ms);
  std::printf("%s_rows_inserted: %d rows\n", kind, f.inserted);
  std::printf("%s_rows_updated: %d rows\n", kind, f.updated);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which becomes 1 here; median_ms relies on that
  // minimum for repeats.
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  std::string tmpl = (fs::temp_directory_path() / "kiv-roster-bench-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so dir can be taken from it only afterwards.
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  {
    // The inner block closes the database before its folder is removed.
    kiv::core::Database db(dir / "bench.db");
    kiv::core::init_db(db);
    db.transact([](kiv::core::UnitOfWork& u) {
      int order = 0;
      // The stages get display orders 0 to 3 once; the emptying between repeats deletes from
      // students only.
      for (const char* s : STAGES) u.exec("INSERT INTO stages (name, display_order) VALUES (?, ?)", s, order++);
    });

    const std::string xlsx = workbook_bytes(dir, rows);
    const std::string csv = csv_bytes(rows);
    std::printf("roster_rows: %d rows\n", rows);
    std::printf("xlsx_file_size: %.1f KiB\n", xlsx.size() / 1024.0);
    std::printf("csv_file_size: %.1f KiB\n", csv.size() / 1024.0);
    print("xlsx", measure(db, "roster.xlsx", xlsx, repeats));
    print("csv", measure(db, "roster.csv", csv, repeats));
  }
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw, and the run still ends with 0.
  fs::remove_all(dir, ec);
  return 0;
}
