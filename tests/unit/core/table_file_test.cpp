/*
 * Follows an uploaded table from its bytes to text. read_table() picks a reader by the ending of
 * the file name and gives rows of typed cells or throws TableFileError, and cell_text() and
 * rows_as_text() turn the cells into strings. The last two tests go the whole way with one roster,
 * up to the normalised student number, and compare its CSV and workbook forms.
 */
#include "core/table_file.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "services/student_no.h"
#include "support/zip_builder.h"

namespace kiv::core {
namespace {

std::string fixture(const std::string& name) {
  // Binary mode matters because a workbook is a zip archive, and newline translation on some
  // platforms would damage it.
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/xlsx/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns a marker text when nothing is thrown, so a missing error shows up as a failed
// comparison. Exceptions of another type are not caught here and fail the calling test.
std::string error_of(std::string_view name, std::string_view bytes) {
  try {
    read_table(name, bytes);
  } catch (const TableFileError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(TableFileTest, ChoosesTheReaderByTheNameEnding) {
  const std::string workbook = fixture("xlsxwriter_inline.xlsx");
  const std::string csv = "الرقم,الاسم\n2023001,علي\n";
  struct Case {
    const char* name;
    std::string file_name;
    // A reference to one of the two strings above, which must therefore outlive the table of
    // cases.
    const std::string& bytes;
    std::string first_cell;  // or the error
  };
  // The refused xls and ods rows carry the bytes of a good xlsx workbook, and the names without a
  // known last ending carry good CSV. This shows that the name alone decides and the content is
  // not sniffed.
  const Case cases[] = {
      {"xlsx", "roster.xlsx", workbook, "الرقم"},
      {"xlsm, upper case", "ROSTER.XLSM", workbook, "الرقم"},
      {"csv", "roster.csv", csv, "الرقم"},
      {"txt, mixed case", "roster.TxT", csv, "الرقم"},
      {"old xls", "roster.xls", workbook, "صيغة غير مدعومة — استعمل xlsx أو csv"},
      {"ods", "roster.ods", workbook, "صيغة غير مدعومة — استعمل xlsx أو csv"},
      {"no ending", "roster", csv, "صيغة غير مدعومة — استعمل xlsx أو csv"},
      {"ending not last", "roster.csv.bak", csv, "صيغة غير مدعومة — استعمل xlsx أو csv"},
      {"a name that is only the ending", ".csv", csv, "الرقم"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Table t = read_table(c.file_name, c.bytes);
      // Stops the test here if no row came back, since the next line reads the first cell.
      ASSERT_FALSE(t.empty());
      EXPECT_EQ(cell_text(t[0][0]), c.first_cell);
    } catch (const TableFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.first_cell);
    }
  }
}

TEST(TableFileTest, ReadFailuresCarryTheReadersText) {
  // CSV text under an xlsx name is an error; there is no second try with the other reader.
  EXPECT_EQ(error_of("roster.xlsx", "الرقم,الاسم\n1,علي"), "تعذّرت قراءة الملف: الملف ليس مصنّف xlsx صالحاً");
  EXPECT_EQ(error_of("roster.xlsx", ""), "تعذّرت قراءة الملف: الملف ليس مصنّف xlsx صالحاً");
  test::MiniWorkbook w;
  // In xlsx, t="s" makes the cell value an index into the shared strings. Index 5 does not exist
  // in this workbook, and the error text names it.
  w.sheet_data = R"(<row r="1"><c r="A1" t="s"><v>5</v></c></row>)";
  EXPECT_EQ(error_of("roster.xlsx", test::mini_workbook(w)), "تعذّرت قراءة الملف: نصّ مشترك غير موجود: 5");
  // Anything is CSV text: binary bytes become replacement characters, not an error.
  EXPECT_NO_THROW(read_table("roster.csv", fixture("xlsxwriter_inline.xlsx")));
}

TEST(TableFileTest, CsvCellsAndRowPositions) {
  const Table t = read_table("t.csv", "\xEF\xBB\xBF" "اليوم,من\n\nالأحد, 8:30 ,,\n,,\nالاثنين");
  // The rows are the heading, a blank line, a row with trailing commas, a row of commas only, and
  // a last row without a newline. Empty rows between others are kept, so that a row's index still
  // matches its line in the file.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_TRUE(t[1].empty());  // a blank line keeps its number
  ASSERT_EQ(t[2].size(), 2u);  // a row ends at its last non-empty field
  // The reader keeps blanks around a field. Trimming is left to cell_text().
  EXPECT_EQ(t[2][1], Cell(std::string(" 8:30 ")));
  EXPECT_TRUE(t[3].empty());
  EXPECT_EQ(cell_text(t[4][0]), "الاثنين");
  EXPECT_TRUE(read_table("t.csv", "\n\n,,\n").empty());  // trailing empty rows go
}

TEST(TableFileTest, CellText) {
  struct Case {
    const char* name;
    Cell cell;
    std::string expected;
  };
  // A whole number is written without a fraction, so 2023001.0 becomes the student number
  // "2023001". Fixed notation holds up to 9999999999999998, the last double below 1e16, and from
  // 1e16 on the scientific form is used. At the small end 0.0001 is still fixed and 0.000015
  // becomes "1.5e-05".
  const Case cases[] = {
      {"empty", Cell(), ""},
      {"text trimmed", std::string(" \xC2\xA0علي حسن\t"), "علي حسن"},
      {"a student number typed as a number", 2023001.0, "2023001"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "0"},
      {"negative whole", -42.0, "-42"},
      {"largest whole numbers in fixed form", 9999999999999998.0, "9999999999999998"},
      {"fraction", 2023003.5, "2023003.5"},
      {"shortest form that reads back", 0.1, "0.1"},
      {"float noise kept, as stored", 0.30000000000000004, "0.30000000000000004"},
      {"small", 0.0001, "0.0001"},
      {"smaller: scientific", 0.000015, "1.5e-05"},
      {"huge: scientific", 1e16, "1e+16"},
      {"huge with digits", 1.2345678901234567e19, "1.2345678901234567e+19"},
      {"very small", 5e-324, "5e-324"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "nan"},
      {"true", true, "True"},
      {"false", false, "False"},
      {"date-time", DateTime{2024, 9, 1, 8, 5, 0}, "2024-09-01 08:05:00"},
      {"time", TimeOfDay{8, 30, 0}, "08:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cell_text(c.cell), c.expected);
  }
}

TEST(TableFileTest, RosterFromASpreadsheetReadsAsText) {
  // What the roster import sees of a sheet LibreOffice made from a typed CSV:
  // the numeric student number as typed, the Arabic-Indic one normalised.
  const auto rows = rows_as_text(read_table("roster.xlsx", fixture("lo_roster_from_csv.xlsx")));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2023001", "علي حسن", "الفيزياء", "المرحلة الأولى", "08:30:00",
                                               "2024-09-01 00:00:00", "True"}));
  EXPECT_EQ(services::normalize_student_no(rows[1][0]), "2023001");
  EXPECT_EQ(services::normalize_student_no(rows[2][0]), "2023002");
  // An empty cell with filled ones after it becomes an empty string, so the later columns keep
  // their positions.
  EXPECT_EQ(rows[2][2], "");
  EXPECT_TRUE(rows[4].empty());
  EXPECT_EQ(rows[5][1], "سطر\nثان");
}

TEST(TableFileTest, CsvAndWorkbookOfOneRosterAgree) {
  // The same roster uploaded either way gives the same text, cell for cell.
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/xlsx/src/roster.csv", std::ios::binary);
  const std::string csv{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto from_csv = rows_as_text(read_table("roster.csv", csv));
  const auto from_xlsx = rows_as_text(read_table("roster.xlsx", fixture("lo_roster_from_csv.xlsx")));
  // Must stop the test on a mismatch, because the loop below uses one row index for both tables.
  ASSERT_EQ(from_csv.size(), from_xlsx.size());
  for (std::size_t r = 0; r < from_csv.size(); ++r) {
    SCOPED_TRACE(r);
    // The columns after these hold a time, a date and a truth value, which the workbook stores as
    // typed cells, so they are left out of the comparison.
    for (std::size_t c = 0; c < 4; ++c) {  // number, name, department, stage
      // A row ends at its last filled cell and may be shorter than four, so a missing cell counts
      // as empty text.
      const auto get = [&](const auto& rows) { return c < rows[r].size() ? rows[r][c] : std::string(); };
      // All four columns pass through the student number normaliser on both sides, so the texts
      // are compared in normalised form and not byte for byte.
      EXPECT_EQ(services::normalize_student_no(get(from_csv)), services::normalize_student_no(get(from_xlsx)));
    }
  }
}

}  // namespace
}  // namespace kiv::core
