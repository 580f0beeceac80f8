/*
 * Tests how a roster file becomes student rows, first the reading alone and then the import into a
 * database. Reading finds the columns by their headers, cleans the numbers and collects accepted
 * rows, line errors and the numbers seen. The import resolves stage names, inserts or updates
 * students, may deactivate those absent from the file, and writes one audit entry. Small workbooks
 * are assembled from XML text, while the database tests use CSV so that counts and line numbers
 * are easy to follow.
 */
#include "services/roster_import.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "services/institution.h"
#include "services/students.h"
#include "support/test_db.h"
#include "support/zip_builder.h"

namespace kiv::services::roster_import {
namespace {

const Actor kRegistrar{"reg1", "registrar"};
using Columns = std::vector<std::pair<std::string, std::string>>;

// Gives the accepted rows in file order; refused rows do not appear, so a comparison also shows
// which rows were dropped.
std::vector<std::string> numbers_of(const ParseResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.student_no);
  return out;
}

// The text goes into the XML unescaped, so callers must not pass characters such as & or <.
std::string inline_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
// Writes number, name and stage in columns A to C. There is no department column, and data rows in
// the workbook cases have to follow this layout.
std::string header_row(int r = 1) {
  const std::string n = std::to_string(r);
  return "<row r=\"" + n + "\">" + inline_cell("A" + n, "الرقم") + inline_cell("B" + n, "الاسم") +
         inline_cell("C" + n, "المرحلة") + "</row>";
}

// Case, outer spaces and underscores do not matter when a header is recognised, so "Student_No"
// and "student no" give the same key. Arabic text passes through with just its outer spaces
// removed.
TEST(RosterHeaderKey, TrimsLowersAndBlanksUnderscores) {
  EXPECT_EQ(header_key("  Student_No "), "student no");
  EXPECT_EQ(header_key("FULL_NAME"), "full name");
  EXPECT_EQ(header_key(" الرقم الجامعي "), "الرقم الجامعي");
}

TEST(RosterParse, CsvFiles) {
  struct Case {
    const char* name;
    std::string csv;
    std::string default_stage;
    std::vector<std::string> numbers;
    std::vector<std::string> errors;
    Columns columns;
  };
  // These rows hold nothing but commas. They stand between two students to show that reading
  // neither stops at them nor reports them.
  std::string empty_tail;
  for (int i = 0; i < 5000; ++i) empty_tail += ",,,\r\n";
  const std::vector<Case> cases = {
      {"thousands of empty rows exported after the data", "id,name\r\n1,a\r\n" + empty_tail + "2,b\r\n", "",
       {"1", "2"}, {}, {}},
      {"English headers in any letter case",
       "Student_No,Name\n1,a\n",
       "",
       {"1"},
       {},
       {{"student_no", "Student_No"}, {"full_name", "Name"}}},
      {"name first and the number third",
       "الاسم,القسم,الرقم الجامعي\nعلي,الفيزياء,2021\n",
       "",
       {"2021"},
       {},
       {{"student_no", "الرقم الجامعي"}, {"full_name", "الاسم"}, {"department", "القسم"}}},
      {"Arabic and English mixed, with a byte-order mark",
       "\xEF\xBB\xBFرقم الطالب,full_name,Dept,Level\n1,a,b,c\n",
       "",
       {"1"},
       {},
       {{"student_no", "رقم الطالب"}, {"full_name", "full_name"}, {"department", "Dept"}, {"stage", "Level"}}},
      {"the first matching column wins", "id,name,student_no\n1,a,2\n", "", {"1"}, {}, {}},
      {"a repeated number reports its line",
       "id,name\n1,a\n2,b\n1,c\n",
       "",
       {"1", "2"},
       {"سطر 4: الرقم 1 مكرّر في الملف"},
       {}},
      {"a number with no name, a name with no number",
       "id,name\n1,\n,b\n3,c\n",
       "",
       {"3"},
       {"سطر 2: ينقصه الرقم أو الاسم", "سطر 3: ينقصه الرقم أو الاسم"},
       {}},
      {"blank lines do not count as lines, a row with neither is passed over",
       "\n\nid,name,dept\n\n,,الفيزياء\n, ,\n1,a\n,,\n2\n",
       "",
       {"1"},
       {"سطر 4: ينقصه الرقم أو الاسم"},
       {}},
      {"numbers are normalised, spreadsheet .0 dropped",
       "id,name\n20211234.0,a\n \u0662\u0660\u0662\u0661 ,b\n.0,c\n",
       "",
       {"20211234", "2021", ".0"},
       {},
       {}},
      {"a header in the wrong row",
       "قائمة طلبة المرحلة الأولى\nالرقم,الاسم\n1,a\n",
       "",
       {},
       {"لم يُعثر على عمودَي «الرقم الجامعي» و«الاسم». أضف صفّ عناوين في الأعلى بهذين الاسمين."},
       {}},
      {"only a name column",
       "name\na\n",
       "",
       {},
       {"لم يُعثر على عمودَي «الرقم الجامعي» و«الاسم». أضف صفّ عناوين في الأعلى بهذين الاسمين."},
       {}},
      {"empty", "", "", {}, {"الملف فارغ"}, {}},
      {"blank lines and commas only", "\n , \n,,,\n", "", {}, {"الملف فارغ"}, {}},
      {"header only", "id,name\n", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse("roster.csv", c.csv, c.default_stage);
    EXPECT_EQ(numbers_of(r), c.numbers);
    EXPECT_EQ(r.errors, c.errors);
    // An empty column list in a case means that the columns are not checked. Where given, they
    // pair a field name with the header as written, in the order number, name, department, stage,
    // whatever the order in the file.
    if (!c.columns.empty()) {
      EXPECT_EQ(r.columns_found, c.columns);
    }
  }
}

TEST(RosterParse, RowsCarryDepartmentAndStageOrTheDefault) {
  // The ending is matched in any letter case, and .txt is read as CSV too. Row 2 stops after the
  // name and row 3 has empty cells; both take the default stage, and without a default the stage
  // stays empty.
  const auto r = parse("r.CSV", "id,name,القسم,المرحلة\n1,علي,الفيزياء,الثانية\n2,زينب\n3,حسن,,\n", "الأولى");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].department, "الفيزياء");
  EXPECT_EQ(r.rows[0].stage, "الثانية");
  EXPECT_EQ(r.rows[1].department, "");
  EXPECT_EQ(r.rows[1].stage, "الأولى") << "a short row reads as empty cells";
  EXPECT_EQ(r.rows[2].stage, "الأولى");
  EXPECT_EQ(parse("r.txt", "id,name\n1,a\n", "").rows.at(0).stage, "");
}

TEST(RosterParse, AllNumbersIncludeRefusedRows) {
  const auto r = parse("r.csv", "id,name\n1,a\n2,\n1,b\n,c\n", "");
  // The 2 has no name and the second 1 is a repeat, but both numbers were in the file. The import
  // needs this set so that a faulty row does not get its student deactivated as absent.
  EXPECT_EQ(r.all_numbers, (std::set<std::string>{"1", "2"}));
}

TEST(RosterParse, FilesThatCannotBeRead) {
  struct Case {
    const char* name;
    std::string file_name, bytes, error_prefix;
  };
  // The first two files hold valid CSV, so it is the ending alone that refuses them. A ZIP keeps
  // its directory at the end, so the first 200 bytes of a workbook cannot be opened.
  const Case cases[] = {
      {"unsupported ending", "roster.xls", "id,name\n1,a\n", "صيغة غير مدعومة — استعمل xlsx أو csv"},
      {"no ending", "roster", "id,name\n1,a\n", "صيغة غير مدعومة — استعمل xlsx أو csv"},
      {"not a workbook", "roster.xlsx", "id,name\n1,a\n", "تعذّرت قراءة الملف: "},
      {"a workbook cut short", "roster.xlsm", test::mini_workbook({.sheet_data = header_row()}).substr(0, 200),
       "تعذّرت قراءة الملف: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse(c.file_name, c.bytes, "");
    EXPECT_TRUE(r.rows.empty());
    ASSERT_EQ(r.errors.size(), 1u);
    // rfind from position 0 tests for a prefix. The rest of the message is left open because it
    // holds the reader's own detail.
    EXPECT_EQ(r.errors[0].rfind(c.error_prefix, 0), 0u) << r.errors[0];
  }
}

TEST(RosterParse, Workbooks) {
  std::string blank_rows;
  for (int r = 2; r <= 4001; ++r)
    blank_rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" s=\"0\"/></row>";
  struct Case {
    const char* name;
    test::MiniWorkbook book;
    std::vector<std::string> numbers;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"numeric student numbers read as typed",
       {.sheet_data = header_row() + R"(<row r="2"><c r="A2"><v>20211234</v></c>)" + inline_cell("B2", "علي") +
                      R"(</row><row r="3"><c r="A3"><v>2021055.0</v></c>)" + inline_cell("B3", "زينب") + "</row>"},
       {"20211234", "2021055"},
       {}},
      {"formulas as last calculated; one never calculated is missing",
       {.sheet_data = header_row() +
                      R"(<row r="2"><c r="A2"><f>1+1</f><v>7</v></c><c r="B2" t="str"><f>"x"</f><v>علي</v></c></row>)" +
                      R"(<row r="3"><c r="A3"><v>8</v></c><c r="B3"><f>A1</f></c></row>)"},
       {"7"},
       {"سطر 3: ينقصه الرقم أو الاسم"}},
      {"thousands of formatted empty rows before the data",
       {.sheet_data = header_row() + blank_rows + R"(<row r="4002"><c r="A4002"><v>5</v></c>)" +
                      inline_cell("B4002", "علي") + R"(</row><row r="4003"><c r="A4003"><v>5</v></c>)" +
                      inline_cell("B4003", "زينب") + "</row>"},
       {"5"},
       {"سطر 3: الرقم 5 مكرّر في الملف"}},
      {"the active sheet, beside a first sheet of notes",
       {.sheet_data = header_row() + R"(<row r="2"><c r="A2"><v>9</v></c>)" + inline_cell("B2", "علي") + "</row>",
        .workbook_extra = R"(<bookViews><workbookView activeTab="1"/></bookViews>)",
        .sheets = 2,
        .data_sheet = 1},
       {"9"},
       {}},
      {"shared strings in the header",
       {.sheet_data =
            R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row><row r="2"><c r="A2"><v>3</v></c><c r="B2" t="s"><v>2</v></c></row>)",
        .shared_strings =
            "<si><t>Student_ID</t></si><si><r><t>Full</t></r><r><t>_Name</t></r></si><si><t>علي</t></si>"},
       {"3"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse("roster.xlsx", test::mini_workbook(c.book), "الأولى");
    EXPECT_EQ(numbers_of(r), c.numbers);
    EXPECT_EQ(r.errors, c.errors);
  }
}

TEST(RosterParse, MergedCellsLeaveTheOthersEmpty) {
  // The stage typed once in a merged block: only its first row carries it.
  auto entries = test::mini_workbook_entries({});
  // The whole sheet is written out here because mergeCells stands after sheetData, outside the
  // rows. Its text replaces the first sheet's entry before the archive is built.
  const std::string sheet =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
      header_row() + R"(<row r="2"><c r="A2"><v>1</v></c>)" + inline_cell("B2", "علي") + inline_cell("C2", "الثانية") +
      R"(</row><row r="3"><c r="A3"><v>2</v></c>)" + inline_cell("B3", "زينب") +
      R"(<c r="C3"/></row></sheetData><mergeCells count="1"><mergeCell ref="C2:C3"/></mergeCells></worksheet>)";
  for (auto& e : entries)
    if (e.name == "xl/worksheets/sheet1.xml") e.content = sheet;
  const auto r = parse("roster.xlsx", test::make_zip(entries), "الأولى");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].stage, "الثانية");
  // C3 belongs to the merged block but holds no value of its own, so the student gets the default
  // stage and not the one shown across the block.
  EXPECT_EQ(r.rows[1].stage, "الأولى");
}

class RosterImportDb : public ::testing::Test {
 protected:
  // The third stage is inactive, so tests can tell a stage that is switched off from a name that
  // does not exist.
  void SetUp() override {
    sql("INSERT INTO stages (id, name, display_order, is_active) VALUES (1, 'الأولى', 1, 1), (2, 'الثانية', 2, 1), "
        "(3, 'القديمة', 3, 0)");
  }
  template <class... A>
  void sql(std::string_view s, const A&... args) {
    db_->transact([&](core::UnitOfWork& u) { u.exec(s, args...); });
  }
  // Runs the import in one transaction, so an exception from import_roster leaves neither students
  // nor an audit entry behind.
  ImportResult import(const std::string& csv, const std::string& default_stage = "", bool replace = false,
                      const std::string& file_name = "roster.csv") {
    return db_->transact(
        [&](core::UnitOfWork& u) { return import_roster(u, file_name, csv, default_stage, replace, kRegistrar); });
  }
  // The status and message of a refused import.
  std::pair<int, std::string> refused(const std::string& csv, const std::string& default_stage = "") {
    try {
      import(csv, default_stage);
    } catch (const StudentError& e) {
      return {e.status(), e.what()};
    }
    return {0, ""};
  }
  // import_order is one more than the highest so far, so the order of these calls numbers the
  // students 1, 2, 3 and so on. Tests compare those numbers.
  void existing(const std::string& no, const std::string& name, int64_t stage_id, bool active = true,
                const std::string& department = "") {
    const auto now = core::utcnow();
    sql("INSERT INTO students (student_no, full_name, department, stage_id, import_order, is_active, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, (SELECT COALESCE(MAX(import_order), 0) + 1 FROM students), ?5, ?6, ?6)",
        no, name, department, stage_id, active ? 1 : 0, now);
  }
  // "number|name|department|stage id|import_order|active" by number.
  std::vector<std::string> roster() {
    auto u = db_->unit(core::Access::read_only);
    std::vector<std::string> out;
    for (const auto& r : u.query("SELECT student_no, full_name, department, COALESCE(stage_id, 0), import_order, "
                                 "is_active FROM students ORDER BY student_no"))
      out.push_back(r.get<std::string>(0) + "|" + r.get<std::string>(1) + "|" + r.get<std::string>(2) + "|" +
                    std::to_string(r.get<int64_t>(3)) + "|" + std::to_string(r.get<int64_t>(4)) + "|" +
                    std::to_string(r.get<int64_t>(5)));
    return out;
  }
  std::vector<std::string> audits() {
    auto u = db_->unit(core::Access::read_only);
    std::vector<std::string> out;
    for (const auto& r : u.query("SELECT detail FROM audit_log WHERE action = 'roster_import' ORDER BY id"))
      out.push_back(r.get<std::string>(0));
    return out;
  }

  test::TestDb db_;
};

TEST_F(RosterImportDb, InsertsUpdatesAndReactivatesInFileOrder) {
  existing("100", "قديم", 1, /*active=*/false, "الكيمياء");
  existing("200", "ثابت", 2, true, "الرياضيات");
  // Students 100 and 200 keep import orders 1 and 2 although 300 comes first in the file; new ones
  // follow as 3 and 4. An empty department keeps the stored one, but an empty stage takes the
  // default, which moves 200 from stage 2 to stage 1.
  const auto r = import(
      "الرقم,الاسم,القسم,المرحلة\n300,جديد أول,الفيزياء,الثانية\n100,عائد,,الثانية\n"
      "200,ثابت معدَّل,الفيزياء,\n400,جديد ثانٍ,,\n",
      "الأولى");
  EXPECT_EQ(r.inserted, 2);
  EXPECT_EQ(r.updated, 2);
  EXPECT_EQ(r.skipped, 0);
  EXPECT_EQ(r.deactivated, 0);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.columns_found,
            (Columns{{"student_no", "الرقم"}, {"full_name", "الاسم"}, {"department", "القسم"}, {"stage", "المرحلة"}}));
  EXPECT_EQ(roster(), (std::vector<std::string>{
                          "100|عائد|الكيمياء|2|1|1",       // active again, department kept
                          "200|ثابت معدَّل|الفيزياء|1|2|1",  // the default stage
                          "300|جديد أول|الفيزياء|2|3|1",
                          "400|جديد ثانٍ||1|4|1",
                      }));
  EXPECT_EQ(audits(), std::vector<std::string>{"roster.csv | جديد 2 | محدَّث 2 | معطَّل 0"});
}

TEST_F(RosterImportDb, RowsOfUnknownStagesAreSkippedTheRestStored) {
  const auto r = import("id,name,stage\n1,a,الأولى\n2,b,الخامسة\n1,c,الأولى\n3,d,القديمة\n");
  // Students 1 and 3 are stored. The repeated 1 was already refused while reading, so skipped
  // counts just the row with the unknown stage.
  EXPECT_EQ(r.inserted, 2) << "an inactive stage still names a stage";
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{"سطر 4: الرقم 1 مكرّر في الملف", "2: المرحلة «الخامسة» غير معرّفة في الإعدادات"}));
}

TEST_F(RosterImportDb, EveryRowOfTheFileIsInOneCount) {
  existing("100", "ثابت", 1, true, "الرياضيات");
  existing("200", "معطَّل", 1, /*active=*/false);
  existing("300", "قديم", 1);
  // Row by row: unchanged (an empty department keeps the stored one),
  // reactivated, renamed, new, unknown stage, no name, no number, repeated.
  const auto r = import(
      "الرقم,الاسم,القسم,المرحلة\n100,ثابت,,الأولى\n200,معطَّل,,الأولى\n300,جديد الاسم,,الأولى\n"
      "400,جديد,,الأولى\n500,غريب,,العاشرة\n600,,,الأولى\n,بلا رقم,,الأولى\n400,مكرر,,الأولى\n");
  EXPECT_EQ(r.inserted, 1);
  EXPECT_EQ(r.updated, 3);
  EXPECT_EQ(r.unchanged, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.rejected, 3);
  // unchanged is left out of the sum because it is part of updated. The eight rows divide into 1
  // inserted, 3 updated, 1 skipped and 3 rejected.
  EXPECT_EQ(r.inserted + r.updated + r.skipped + r.rejected, 8);
  EXPECT_EQ(r.missing, (std::vector<std::pair<int, std::string>>{{7, "full_name"}, {8, "student_no"}}));

  // The same file again changes nothing it can store.
  const auto again = import(
      "الرقم,الاسم,القسم,المرحلة\n100,ثابت,,الأولى\n200,معطَّل,,الأولى\n300,جديد الاسم,,الأولى\n400,جديد,,الأولى\n");
  EXPECT_EQ(again.updated, 4);
  // All four rows match a student and so count as updated, and none of them differs from what is
  // stored.
  EXPECT_EQ(again.unchanged, 4);
}

TEST_F(RosterImportDb, FilesRefusedAsAWhole) {
  struct Case {
    const char* name;
    std::string csv, default_stage, message;
  };
  // One row without a stage refuses the whole file, even when another row has one. If no row could
  // be accepted, the reading errors become the message: four rows are faulty here, and the first
  // three are joined.
  const Case cases[] = {
      {"rows without a stage and no default", "id,name,stage\n1,a,الأولى\n2,b,\n", "",
       "الملفّ فيه صفوفٌ بلا مرحلة. أضف عمود «المرحلة» أو اختر مرحلةً افتراضيّةً للملفّ كلِّه — فطالبٌ بلا "
       "مرحلةٍ لا يظهر في أيّ محاضرة."},
      {"no stage column and no default", "id,name\n1,a\n", "",
       "الملفّ فيه صفوفٌ بلا مرحلة. أضف عمود «المرحلة» أو اختر مرحلةً افتراضيّةً للملفّ كلِّه — فطالبٌ بلا "
       "مرحلةٍ لا يظهر في أيّ محاضرة."},
      {"empty", "", "الأولى", "الملف فارغ"},
      {"no header", "1,a\n", "الأولى",
       "لم يُعثر على عمودَي «الرقم الجامعي» و«الاسم». أضف صفّ عناوين في الأعلى بهذين الاسمين."},
      {"only faulty rows: the first three errors", "id,name\n1,\n2,\n3,\n4,\n", "الأولى",
       "سطر 2: ينقصه الرقم أو الاسم · سطر 3: ينقصه الرقم أو الاسم · سطر 4: ينقصه الرقم أو الاسم"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(c.csv, c.default_stage), std::make_pair(400, c.message));
  }
  // No case leaves anything behind, not even the valid first row of the first file or an audit
  // entry.
  EXPECT_TRUE(roster().empty());
  EXPECT_TRUE(audits().empty());
}

TEST_F(RosterImportDb, ReplaceDeactivatesWhoIsNotInTheFileWhateverTheirStage) {
  existing("1", "a", 1);
  existing("2", "b", 2);
  existing("3", "c", 2);
  existing("4", "d", 1);
  // 3 is in the file on a faulty row: it stays.
  const auto r = import("id,name\n1,a\n3,\n5,e\n", "الأولى", /*replace=*/true);
  EXPECT_EQ(r.inserted, 1);
  EXPECT_EQ(r.updated, 1);
  EXPECT_EQ(r.deactivated, 2);
  EXPECT_EQ(roster(), (std::vector<std::string>{"1|a||1|1|1", "2|b||2|2|0", "3|c||2|3|1", "4|d||1|4|0", "5|e||1|5|1"}));
  EXPECT_EQ(audits().back(), "roster.csv | جديد 1 | محدَّث 1 | معطَّل 2");
}

TEST_F(RosterImportDb, ReplaceWithAHeaderOnlyFileDeactivatesNobody) {
  existing("1", "a", 1);
  // A file that matches nobody would otherwise deactivate the whole roster. The replace step is
  // dropped and reported as an error, but the import still succeeds and is recorded in the audit
  // log.
  const auto r = import("id,name\n", "الأولى", /*replace=*/true, "فارغ.csv");
  EXPECT_EQ(r.deactivated, 0);
  EXPECT_EQ(r.errors, std::vector<std::string>{"لم يُطابَق أيُّ طالبٍ من الملفّ — أُلغي «تعطيل من ليس في الملف» "
                                               "حفاظاً على السجلّ. راجع عمود المرحلة وترويسة الملفّ."});
  EXPECT_EQ(roster(), std::vector<std::string>{"1|a||1|1|1"});
  EXPECT_EQ(audits(), std::vector<std::string>{"فارغ.csv | جديد 0 | محدَّث 0 | معطَّل 0"});
}

TEST_F(RosterImportDb, AtMostTwentyErrorsAreReported) {
  std::string csv = "id,name\n1,a\n";
  for (int i = 0; i < 30; ++i) csv += "1,dup\n";
  const auto r = import(csv, "الأولى");
  EXPECT_EQ(r.inserted, 1);
  ASSERT_EQ(r.errors.size(), 20u);
  EXPECT_EQ(r.errors.front(), "سطر 3: الرقم 1 مكرّر في الملف");
  EXPECT_EQ(r.errors.back(), "سطر 22: الرقم 1 مكرّر في الملف");
}

}  // namespace
}  // namespace kiv::services::roster_import
