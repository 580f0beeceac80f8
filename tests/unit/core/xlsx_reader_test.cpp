/*
 * Checks how xlsx workbooks become a table of typed cells: text, numbers, booleans, dates, times
 * and empties. Stored fixtures from LibreOffice and XlsxWriter, plus a handmade one, cover what
 * real files contain. Small workbooks built in memory isolate one format, cell type, position or
 * fault at a time. Cells are looked up by spreadsheet address through a helper that also answers
 * for places past the end of a row. The last tests cover error messages, size limits and reading
 * from disk.
 */
#include "core/xlsx_reader.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/zip_builder.h"

namespace kiv::core {
namespace {

using test::MiniWorkbook;
using test::mini_workbook;
using test::mini_workbook_entries;
using test::make_zip;

// Reads a stored workbook as raw bytes. A missing file is reported with its name but does not stop
// the test; the reader then gets an empty string and fails on that.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/xlsx/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The cell at a spreadsheet address ("B3"); empty beyond the end of a row.
Cell at(const Table& t, std::string_view ref) {
  // Letters are digits in base 26 without a zero, A = 1 to Z = 26, so AA is 1 * 26 + 1 = 27. Rows
  // and columns both count from 1 here, so the address needs at least one letter and a row of 1 or
  // more; otherwise the subtraction below would wrap around.
  std::size_t col = 0, i = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') col = col * 26 + (ref[i++] - 'A' + 1);
  const std::size_t row = std::stoul(std::string(ref.substr(i)));
  // A place outside the table and a stored empty cell give the same result. Tests that care about
  // the difference check the row or table size as well.
  if (row > t.size() || col > t[row - 1].size()) return {};
  return t[row - 1][col - 1];
}

// Names std::string outright, so a literal is not left to choose among the types a Cell can hold,
// bool and numbers included.
Cell text(const char* s) { return std::string(s); }

struct Expect {
  const char* ref;
  Cell value;
};

// Goes on after a mismatch, so one run reports each wrong cell with its address.
void expect_cells(const Table& t, const std::vector<Expect>& cells) {
  for (const auto& e : cells) {
    SCOPED_TRACE(e.ref);
    EXPECT_EQ(at(t, e.ref), e.value);
  }
}

TEST(XlsxReaderTest, LibreOfficeRosterFromCsv) {
  const Table t = read_xlsx(fixture("lo_roster_from_csv.xlsx"));
  // A hard assertion, because t[4] is indexed directly further down.
  ASSERT_EQ(t.size(), 6u);
  expect_cells(t, {
                      {"A1", text("الرقم")},
                      {"G1", text("حاضر")},
                      {"A2", 2023001.0},
                      {"E2", TimeOfDay{8, 30, 0}},
                      {"F2", DateTime{2024, 9, 1, 0, 0, 0}},
                      {"G2", true},
                      {"A3", text("٢٠٢٣٠٠٢")},  // Arabic-Indic digits stay text
                      {"B3", text("حسن, محمد")},
                      {"C3", Cell()},  // a gap in the cell references
                      {"E3", TimeOfDay{13, 5, 0}},
                      {"G3", false},
                      {"A4", 2023003.5},
                      {"B4", text("قال \"نعم\"")},
                      {"A5", Cell()},
                      {"B6", text("سطر\nثان")},
                      {"E6", TimeOfDay{23, 59, 0}},
                      {"F6", DateTime{1999, 12, 31, 0, 0, 0}},
                  });
  EXPECT_TRUE(t[4].empty());  // the empty row keeps its place
}

TEST(XlsxReaderTest, LibreOfficeFormatsFormulasMergesAndEmptyRows) {
  const Table t = read_xlsx(fixture("lo_features.xlsx"));
  expect_cells(t, {
                      {"A2", text("د. علي حسن")},  // rich-text runs joined, the blank between them kept
                      {"B2", 2023001.0},           // custom format 0000000 is no date
                      {"C2", TimeOfDay{8, 30, 0}},
                      {"D2", DateTime{2024, 9, 1, 0, 0, 0}},
                      {"A3", text("سطر أول\nسطر ثان")},
                      {"B3", 4046002.0},  // formula: the cached value
                      {"C3", DateTime{2024, 9, 1, 13, 45, 0}},
                      {"D3", 1250.5},  // money format with quoted Arabic text
                      {"A4", text("خلية مدمجة")},
                      {"B4", Cell()},  // covered by the merge
                      {"A5", Cell()},
                      {"D4", text("د. علي حسن!")},  // string formula
                      {"D5", 0.3333333},            // no format: a plain number
                  });
  // 3000 styled but empty rows, one value, then 2000 more styled rows that
  // are dropped at the end.
  ASSERT_EQ(t.size(), 3006u);
  // Zero-based 5 to 3004 are sheet rows 6 to 3005, the 3000 styled ones. Five rows before them and
  // the one with values after them make 3006. Styling alone fills no cells, but the rows keep
  // their place in the numbering.
  for (std::size_t r = 5; r < 3005; ++r) ASSERT_TRUE(t[r].empty()) << r;
  expect_cells(t, {{"A3006", text("بعد الفراغ")}, {"B3006", Cell()}, {"C3006", -7.25}});
}

TEST(XlsxReaderTest, LibreOffice1904DateSystem) {
  const Table t = read_xlsx(fixture("lo_date1904.xlsx"));
  // In the 1904 system the same day has a serial 1462 lower than in the 1900 system: 2024-09-01 is
  // 44074 instead of 45536. Read with the wrong base, that serial would come out as 2020-08-31.
  expect_cells(t, {{"A1", DateTime{2024, 9, 1, 0, 0, 0}}});
}

TEST(XlsxReaderTest, XlsxwriterHiddenFirstSheetActiveSecond) {
  const Table t = read_xlsx(fixture("xlsxwriter_workbook.xlsx"));
  expect_cells(t, {
                      {"A1", text("الرقم")},
                      {"A2", 2023001.0},
                      {"B2", text("د. علي حسن")},
                      {"C2", TimeOfDay{8, 30, 0}},
                      {"D2", DateTime{2024, 9, 1, 0, 0, 0}},
                      {"E2", TimeOfDay{6, 0, 0}},  // [h]:mm below a day
                      {"F2", 1250.5},
                      {"G2", true},
                      {"A3", text("2023002")},  // a number stored as text stays text
                      {"B3", Cell()},
                      {"C3", TimeOfDay{13, 30, 0}},  // built-in format 20, h:mm
                      {"D3", 4046002.0},
                      {"E3", 1.5},  // a duration of a day and a half is no clock time
                      {"F3", text("د. علي حسن!")},
                      {"G3", false},
                      {"A4", text("خلية مدمجة")},
                      {"A5", Cell()},
                      {"D5", 0.3333333},
                      {"C5000", text("الصف 5000")},
                  });
  // The value in C5000 sets the size; rows without content before it are counted.
  EXPECT_EQ(t.size(), 5000u);
}

TEST(XlsxReaderTest, XlsxwriterInlineStrings) {
  const Table t = read_xlsx(fixture("xlsxwriter_inline.xlsx"));
  expect_cells(t, {
                      {"A1", text("الرقم")},
                      {"A2", 2023001.0},
                      {"B2", text("  علي حسن  ")},  // the reader keeps blanks; trimming is the caller's
                      {"A3", text("PH-2026-101")},
                      {"B3", text("سطر\nثان")},
                  });
}

TEST(XlsxReaderTest, HandWrittenPrefixesEscapesAndOddCells) {
  // In C2 a real line break stands next to the literal text _x000D_, so decoding must turn an
  // escape into a character without decoding its result a second time.
  const Table t = read_xlsx(fixture("handmade_inline.xlsx"));
  expect_cells(t, {
                      {"C1", text("ملاحظة")},
                      {"A2", 2023001.0},
                      {"B2", text("علي حسن")},  // runs joined, the phonetic guide left out
                      {"C2", text("سطر\r\nثان _x000D_ & <وسم>")},
                      {"A4", Cell()},
                      {"B4", text("#N/A")},
                      {"C4", DateTime{2024, 9, 1, 8, 30, 0}},
                      {"D4", text("ab")},
                      {"E4", false},
                  });
  // Sheet row 3 has no cells but still takes up index 2, so row 4 keeps its number.
  EXPECT_TRUE(t[2].empty());
}

// Whether a number is a date or a time is not stored in the cell; it follows from the number
// format its style points to. Each case therefore builds a workbook with one style and one number.
TEST(XlsxReaderTest, DateAndTimeFormats) {
  struct Case {
    const char* name;
    std::string format;  // a formatCode, or "#14" for built-in format 14
    // Kept as text and written into the cell unchanged, so the digits the reader parses are
    // exactly those listed.
    const char* value;
    Cell expected;
  };
  // The fraction is a share of 86400 seconds, rounded to whole seconds: 0.3333333 gives 28799.997
  // and so 08:00, and 0.999999999 rounds up to a full day, which is serial 1. The whole part
  // counts days from 1900-01-01 as 1. The 1900 system has a 29 February that did not exist, as
  // serial 60, so 61 is 1 March. A value that fits no date or clock time stays a plain number:
  // negatives, serials past 2958465, and elapsed formats of a day or more.
  const Case cases[] = {
      {"h:mm time", "hh:mm", "0.354166666666667", TimeOfDay{8, 30, 0}},
      {"stored 08:00 a hair early is 08:00", "hh:mm", "0.3333333", TimeOfDay{8, 0, 0}},
      {"midnight", "hh:mm", "0", TimeOfDay{0, 0, 0}},
      {"a time that rounds up to a whole day", "hh:mm:ss", "0.999999999", DateTime{1900, 1, 1, 0, 0, 0}},
      {"locale code and AM/PM", "[$-409]h:mm AM/PM;@", "0.75", TimeOfDay{18, 0, 0}},
      {"minutes and seconds", "mm:ss", "0.0010416666666667", TimeOfDay{0, 1, 30}},
      {"date", "yyyy-mm-dd", "45536", DateTime{2024, 9, 1, 0, 0, 0}},
      {"upper-case date codes", "DD/MM/YYYY", "45536", DateTime{2024, 9, 1, 0, 0, 0}},
      {"date and time", "dd/mm/yyyy hh:mm", "45536.5729166667", DateTime{2024, 9, 1, 13, 45, 0}},
      {"a date format on a value below one day", "yyyy-mm-dd", "0.5", TimeOfDay{12, 0, 0}},
      {"serial 1 is 1900-01-01", "yyyy-mm-dd", "1", DateTime{1900, 1, 1, 0, 0, 0}},
      {"serial 61 is 1900-03-01", "yyyy-mm-dd", "61", DateTime{1900, 3, 1, 0, 0, 0}},
      {"last date", "yyyy-mm-dd", "2958465", DateTime{9999, 12, 31, 0, 0, 0}},
      {"beyond the last date", "yyyy-mm-dd", "2958466", 2958466.0},
      {"negative with a date format", "yyyy-mm-dd", "-1", -1.0},
      {"elapsed hours below a day", "[h]:mm", "0.25", TimeOfDay{6, 0, 0}},
      {"elapsed hours over a day", "[h]:mm", "1.5", 1.5},
      {"elapsed minutes", "[mm]:ss", "0.5", TimeOfDay{12, 0, 0}},
      {"General", "General", "0.5", 0.5},
      {"decimals", "0.00", "0.5", 0.5},
      {"colour only", "[Red]0.00", "0.5", 0.5},
      {"quoted h", "0\" h\"", "0.5", 0.5},
      {"escaped d", "0\\d", "0.5", 0.5},
      {"padding and fill characters", "_(* #,##0_);_(* (#,##0);_(* \"-\"_)", "0.5", 0.5},
      {"only the first section counts", "0.00;\"d\"", "0.5", 0.5},
      {"scientific", "0.00E+00", "0.5", 0.5},
      {"text format", "@", "0.5", 0.5},
      {"built-in date 14", "#14", "45536", DateTime{2024, 9, 1, 0, 0, 0}},
      {"built-in time 20", "#20", "0.5625", TimeOfDay{13, 30, 0}},
      {"built-in date-time 22", "#22", "45536.5", DateTime{2024, 9, 1, 12, 0, 0}},
      {"built-in elapsed 46", "#46", "2", 2.0},
      {"built-in number 2", "#2", "0.5", 0.5},
      {"built-in text 49", "#49", "0.5", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiniWorkbook w;
    const bool builtin = c.format.front() == '#';
    // Custom formats are numbered from 164 upwards; smaller ids are left to the built-in formats,
    // which need no numFmt entry.
    const std::string id = builtin ? c.format.substr(1) : "164";
    std::string fmts;
    if (!builtin) {
      std::string code;
      // The code goes into a double-quoted attribute, so its quotes become entities. Nothing else
      // is escaped, so a format with & or < would break the XML of the styles part.
      for (char ch : c.format) code += ch == '"' ? std::string("&quot;") : std::string(1, ch);
      fmts = "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"" + code + "\"/></numFmts>";
    }
    // Styles are picked by position from zero: s="1" on the cell below selects the second xf, the
    // one with the format under test, and the first stays at General.
    w.styles = fmts + "<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"" + id + "\"/></cellXfs>";
    w.sheet_data = std::string("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>") + c.value + "</v></c></row>";
    EXPECT_EQ(at(read_xlsx(mini_workbook(w)), "A1"), c.expected);
  }
}

TEST(XlsxReaderTest, CellTypes) {
  struct Case {
    const char* name;
    std::string cell;  // the <c> element for A1
    Cell expected;
  };
  // The t attribute decides how the value is read. For t="s" it is a zero-based index into the
  // shared strings below; a number that does not parse is kept as text, and a formula gives its
  // cached value or an empty cell. In the escape cases _x005F_ yields an underscore and the x0041_
  // after it is not read again, while _x0000_ stays as written. The split literals keep the b,
  // itself a hex digit, out of the escape before it, and the bad byte becomes U+FFFD.
  const Case cases[] = {
      {"shared string", R"(<c r="A1" t="s"><v>1</v></c>)", text("ثاني")},
      {"shared string with runs and a blank-only run", R"(<c r="A1" t="s"><v>2</v></c>)", text("علي حسن")},
      {"empty shared string is an empty cell", R"(<c r="A1" t="s"><v>3</v></c>)", Cell()},
      {"inline string", R"(<c r="A1" t="inlineStr"><is><t>نص</t></is></c>)", text("نص")},
      {"integer", R"(<c r="A1"><v>42</v></c>)", 42.0},
      {"explicit number type", R"(<c r="A1" t="n"><v>-1.5E3</v></c>)", -1500.0},
      {"number that is not one", R"(<c r="A1" t="n"><v>12abc</v></c>)", text("12abc")},
      {"boolean true", R"(<c r="A1" t="b"><v>1</v></c>)", true},
      {"boolean false", R"(<c r="A1" t="b"><v>0</v></c>)", false},
      {"error value", R"(<c r="A1" t="e"><v>#DIV/0!</v></c>)", text("#DIV/0!")},
      {"string formula", R"(<c r="A1" t="str"><f>"a"</f><v>a</v></c>)", text("a")},
      {"formula never calculated", R"(<c r="A1"><f>1+1</f></c>)", Cell()},
      {"style only", R"(<c r="A1" s="0"/>)", Cell()},
      {"ISO date", R"(<c r="A1" t="d"><v>2024-09-01</v></c>)", DateTime{2024, 9, 1, 0, 0, 0}},
      {"ISO date-time with fraction and zone", R"(<c r="A1" t="d"><v>2024-09-01T08:30:15.250Z</v></c>)",
       DateTime{2024, 9, 1, 8, 30, 15}},
      {"ISO time", R"(<c r="A1" t="d"><v>13:05:00</v></c>)", TimeOfDay{13, 5, 0}},
      {"ISO text that is no date", R"(<c r="A1" t="d"><v>soon</v></c>)", text("soon")},
      {"undecodable bytes", "<c r=\"A1\" t=\"inlineStr\"><is><t>a\xff" "b</t></is></c>", text("a\xEF\xBF\xBD" "b")},
      {"escaped line break", R"(<c r="A1" t="inlineStr"><is><t>a_x000A_b</t></is></c>)", text("a\nb")},
      {"escaped escape", R"(<c r="A1" t="inlineStr"><is><t>_x005F_x0041_</t></is></c>)", text("_x0041_")},
      {"not an escape", R"(<c r="A1" t="inlineStr"><is><t>_x00G1_ _x0000_</t></is></c>)", text("_x00G1_ _x0000_")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiniWorkbook w;
    // Index 0 is the first string, so index 1 must give the second. Entry 2 holds its blank in a
    // run of its own, which would be lost if blank-only runs were skipped, and entry 3 is empty.
    w.shared_strings =
        "<si><t>أول</t></si><si><t>ثاني</t></si>"
        "<si><r><t>علي</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\"> </t></r><r><t>حسن</t></r></si>"
        "<si><t/></si>";
    w.sheet_data = "<row r=\"1\">" + c.cell + "</row>";
    EXPECT_EQ(at(read_xlsx(mini_workbook(w)), "A1"), c.expected);
  }
}

// Cells and rows without a reference continue from the one before. After C2 comes D2, the row
// without r follows row 2 and so is row 3, and its first cell is A3.
TEST(XlsxReaderTest, CellPositions) {
  MiniWorkbook w;
  // References with gaps, a row without r, cells without r after one with r,
  // and a cell whose own reference names its row.
  w.sheet_data =
      R"(<row r="2"><c r="C2"><v>1</v></c><c><v>2</v></c></row>)"
      R"(<row><c><v>3</v></c></row>)"
      R"(<row r="5"><c r="B5" s="0"/><c r="AA5"><v>4</v></c></row>)";
  const Table t = read_xlsx(mini_workbook(w));
  ASSERT_EQ(t.size(), 5u);
  EXPECT_TRUE(t[0].empty());
  // Four cells: two empty ones filling A2 and B2, then the values in C2 and D2.
  ASSERT_EQ(t[1].size(), 4u);
  EXPECT_EQ(t[1][2], Cell(1.0));
  EXPECT_EQ(t[1][3], Cell(2.0));
  EXPECT_EQ(at(t, "A3"), Cell(3.0));
  EXPECT_TRUE(t[3].empty());
  // AA is column 27, so the row is filled up to there; the styled B5 counts as empty.
  ASSERT_EQ(t[4].size(), 27u);
  EXPECT_EQ(at(t, "AA5"), Cell(4.0));
}

// The reader takes the sheet that was active when the workbook was saved, and falls back to the
// first when that cannot be told.
TEST(XlsxReaderTest, ActiveSheet) {
  struct Case {
    const char* name;
    std::string views;
    // Zero-based place of the sheet that receives the data, which is the one the reader is
    // expected to open.
    int data_sheet;
  };
  // activeTab counts from zero, so 2 means the third of the three sheets and 9 lies outside them.
  // With two views the first one decides.
  const Case cases[] = {
      {"no view: the first sheet", "", 0},
      {"active tab 2 of 3", R"(<bookViews><workbookView activeTab="2"/></bookViews>)", 2},
      {"the first view counts", R"(<bookViews><workbookView activeTab="1"/><workbookView activeTab="2"/></bookViews>)",
       1},
      {"active tab out of range: the first sheet", R"(<bookViews><workbookView activeTab="9"/></bookViews>)", 0},
      {"active tab not a number: the first sheet", R"(<bookViews><workbookView activeTab="x"/></bookViews>)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiniWorkbook w;
    w.sheets = 3;
    w.data_sheet = c.data_sheet;
    w.workbook_extra = c.views;
    w.sheet_data = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>data</t></is></c></row>)";
    EXPECT_EQ(at(read_xlsx(mini_workbook(w)), "A1"), text("data"));
  }
}

// Each case damages one thing in an otherwise readable workbook, or hands over something that is
// no workbook, and expects a message that names the faulty part, index or reference where there is
// one.
TEST(XlsxReaderTest, UnreadableWorkbooksGiveArabicErrors) {
  MiniWorkbook good;
  good.sheet_data = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
  // Rebuilds the workbook without the named part. A name that matches nothing leaves it readable,
  // and the case then fails because no error is thrown.
  const auto without = [&](const std::string& part) {
    auto entries = mini_workbook_entries(good);
    std::erase_if(entries, [&](const auto& e) { return e.name == part; });
    return make_zip(entries);
  };
  // Swaps the content of one part and leaves the others as they were, under the same condition on
  // the name.
  const auto replacing = [&](const std::string& part, const std::string& content) {
    auto entries = mini_workbook_entries(good);
    for (auto& e : entries)
      if (e.name == part) e.content = content;
    return make_zip(entries);
  };
  // Puts the rows into a copy of the good workbook, which has no shared strings set; that is why
  // even index 0 is out of range below.
  const auto with_sheet = [&](const std::string& data) {
    MiniWorkbook w = good;
    w.sheet_data = data;
    return mini_workbook(w);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // The limits are those of the format: 1048576 rows, which is 2^20, and 16384 columns. XFD is 24
  // * 676 + 6 * 26 + 4 = 16384, so XFE is the first column too many. Without the relationships
  // part the sheet's id leads to no file, so the message names rId1 and not a path.
  const Case cases[] = {
      {"empty upload", "", "الملف ليس مصنّف xlsx صالحاً"},
      {"CSV text", "الرقم,الاسم\n1,علي\n", "الملف ليس مصنّف xlsx صالحاً"},
      {"truncated zip", mini_workbook(good).substr(0, 200), "الملف ليس مصنّف xlsx صالحاً"},
      {"a zip without a workbook", make_zip({{"word/document.xml", "<w/>"}}), "الملف ليس مصنّف xlsx صالحاً"},
      {"no sheets", replacing("xl/workbook.xml", "<workbook><sheets/></workbook>"), "لا أوراق في المصنّف"},
      {"sheet part missing", without("xl/worksheets/sheet1.xml"), "جزء مفقود من المصنّف: xl/worksheets/sheet1.xml"},
      {"relationship missing", without("xl/_rels/workbook.xml.rels"), "جزء مفقود من المصنّف: rId1"},
      {"damaged XML", replacing("xl/worksheets/sheet1.xml", "<worksheet><sheetData><row>"),
       "جزء تالف من المصنّف: xl/worksheets/sheet1.xml"},
      {"shared string index out of range", with_sheet(R"(<row><c t="s"><v>0</v></c></row>)"),
       "نصّ مشترك غير موجود: 0"},
      {"shared string index not a number", with_sheet(R"(<row><c t="s"><v>x</v></c></row>)"),
       "نصّ مشترك غير موجود: x"},
      {"row zero", with_sheet(R"(<row r="0"><c><v>1</v></c></row>)"), "مرجع خلية غير صالح: 0"},
      {"row past the format's last", with_sheet(R"(<row r="1048577"><c><v>1</v></c></row>)"),
       "مرجع خلية غير صالح: 1048577"},
      {"column past XFD", with_sheet(R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)"), "مرجع خلية غير صالح: XFE1"},
      {"reference without a row", with_sheet(R"(<row r="1"><c r="B"><v>1</v></c></row>)"), "مرجع خلية غير صالح: B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_xlsx(c.bytes);
      // Records the failure and goes on to the next case. An exception of a type other than
      // XlsxError is not caught here and ends the test.
      ADD_FAILURE() << "read without an error";
    } catch (const XlsxError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(XlsxReaderTest, InflatedPartsAreCapped) {
  // A sheet of 3 MiB of blanks compresses to a few kilobytes.
  MiniWorkbook w;
  w.sheet_data = std::string(3u << 20, ' ') + R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
  const std::string bomb = make_zip(mini_workbook_entries(w), /*deflate=*/true);
  // Below 64 KiB in the archive but over 3 MiB once inflated, so the size of the upload says
  // nothing about the memory needed and the cap must apply to the inflated bytes.
  ASSERT_LT(bomb.size(), 64u << 10);
  try {
    // One MiB is less than the blanks alone, so the sheet is refused by name. The other limits
    // keep their defaults.
    read_xlsx(bomb, XlsxLimits{.max_part_bytes = 1u << 20});
    ADD_FAILURE() << "read without an error";
  } catch (const XlsxError& e) {
    EXPECT_EQ(std::string(e.what()), "جزء من المصنّف أكبر من الحدّ المسموح: xl/worksheets/sheet1.xml");
  }
  // With 4 MiB the same bytes are read normally, which shows that the cap caused the refusal and
  // not the deflated archive.
  EXPECT_EQ(at(read_xlsx(bomb, XlsxLimits{.max_part_bytes = 4u << 20}), "A1"), Cell(1.0));
}

TEST(XlsxReaderTest, CellCountIsCapped) {
  MiniWorkbook w;
  // XFD1 is in column 16384 yet has a style and no value, so it is not held and does not count
  // towards the limit of 10.
  w.sheet_data = R"(<row r="1"><c r="A1"><v>1</v></c><c r="XFD1" s="0"/></row>)";  // styled tail: free
  EXPECT_EQ(read_xlsx(mini_workbook(w), XlsxLimits{.max_cells = 10})[0].size(), 1u);

  // A value in K1, column 11, forces the nine empty cells from B1 to J1 to be held as well. Two
  // values therefore cost 11 cells.
  w.sheet_data = R"(<row r="1"><c r="A1"><v>1</v></c><c r="K1"><v>2</v></c></row>)";  // 11 cells held
  try {
    read_xlsx(mini_workbook(w), XlsxLimits{.max_cells = 10});
    ADD_FAILURE() << "read without an error";
  } catch (const XlsxError& e) {
    EXPECT_EQ(std::string(e.what()), "الورقة أكبر من الحدّ المسموح (10 خلية)");
  }
  // The limit is inclusive: eleven cells pass under a cap of 11.
  EXPECT_EQ(read_xlsx(mini_workbook(w), XlsxLimits{.max_cells = 11})[0].size(), 11u);
}

TEST(XlsxReaderTest, ReadsFromAFile) {
  const Table t = read_xlsx_file(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/xlsx/xlsxwriter_inline.xlsx");
  EXPECT_EQ(at(t, "A2"), Cell(2023001.0));
  // A file that cannot be opened gives the same exception type as a damaged workbook, so callers
  // need one handler for both.
  EXPECT_THROW(read_xlsx_file("/nonexistent/roster.xlsx"), XlsxError);
}

}  // namespace
}  // namespace kiv::core
