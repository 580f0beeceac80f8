/*
 * Checks how an uploaded timetable file becomes weekly entries: first the readers of single times,
 * weekdays and headings, then whole files through parse(). CSV input is given as literal bytes,
 * while workbooks are assembled from XML cells and zipped in memory by the support builder. For
 * the inputs here parse() reports problems instead of throwing: readable lines land in rows, and
 * the others leave an Arabic sentence with their line number in errors. The tests share constants
 * and no state, so their order is free.
 */
#include "services/timetable_import.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/zip_builder.h"

namespace kiv::services::timetable_import {
namespace {

// Inline-string and number cells of a sheet row.
std::string t(const std::string& ref, const std::string& text) {
  // The text goes into the XML as it is, so a caller has to pass it already escaped; a raw & or <
  // would break the sheet.
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
// The value is a string so that the cell holds exactly the digits written, such as 0.3333333, with
// no rounding on the way. Style 0 writes no s attribute, which leaves the cell in the default
// format.
std::string n(const std::string& ref, const std::string& value, int style = 0) {
  return "<c r=\"" + ref + "\"" + (style ? " s=\"" + std::to_string(style) + "\"" : std::string()) + "><v>" + value +
         "</v></c>";
}
// The row number also stands in each cell reference and nothing compares the two, so the caller
// keeps them in step, as in row(2, t("A2", ...)). Empty cells give a row without content.
std::string row(int r, const std::string& cells) { return "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>"; }

// The headings take row 1, so the first data row is 2 and its errors begin with «سطر 2». The tests
// rely on the letters: A weekday, B start, C end, D subject, E stage.
const std::string kHeader = row(1, t("A1", "اليوم") + t("B1", "من") + t("C1", "إلى") + t("D1", "المادة") +
                                       t("E1", "المرحلة") + t("F1", "المدرس") + t("G1", "القاعة"));
// Style 1 shows a time of day (h:mm), style 2 a date and time (m/d/yy h:mm).
const std::string kStyles =
    "<cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"20\"/><xf numFmtId=\"22\"/></cellXfs>";

// The styles go in with the rows because the style numbers given to n() are positions in that
// list. A test that fills MiniWorkbook itself has to set them too.
std::string workbook(const std::string& sheet_data) {
  test::MiniWorkbook w;
  w.sheet_data = sheet_data;
  w.styles = kStyles;
  return test::mini_workbook(w);
}

// What follows the separator is a count of minutes, not a decimal fraction: "8.5" is 08:05, and
// half past eight is "8.30". A bare number is an hour, so "0" is midnight while "24:00" is out of
// range. A third part for seconds is refused, not cut off.
TEST(TimetableImportText, TimesTypedAsText) {
  struct Case {
    const char* text;
    std::optional<std::string> time;
  };
  const Case cases[] = {
      {"8", "08:00"},         {"8:30", "08:30"},      {"8.30", "08:30"},       {"8.5", "08:05"},
      {" 13:05 ", "13:05"},   {"٨:٣٠", "08:30"},      {"۰۹،۱۵", "09:15"},      {"23:59", "23:59"},
      {"0", "00:00"},         {"24:00", std::nullopt}, {"8:60", std::nullopt}, {"123", std::nullopt},
      {"08:30:00", std::nullopt}, {"8:", std::nullopt}, {"", std::nullopt},    {"ظهراً", std::nullopt},
      {"-1", std::nullopt},   {"8:300", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_time_text(c.text), c.time);
  }
}

// Days count from Monday as 0 to Sunday as 6, and digits in a file use the same count, so "7" is
// refused instead of wrapping round to Monday. A leading «يوم» is dropped, but alone it names no
// day. Abbreviations are matched whole: "thu" is known, "thurs" is not.
TEST(TimetableImportText, WeekdayWordsAndNumbers) {
  struct Case {
    const char* text;
    std::optional<int> day;
  };
  const Case cases[] = {
      {"يوم الخميس", 3}, {"Thu", 3},          {"THURSDAY", 3},     {" الخميس ", 3},   {"الإثنين", 0},
      {"الاثنين", 0},    {"mon", 0},          {"الاربعاء", 2},     {"الاحد", 6},      {"sun", 6},
      {"السبت", 5},      {"fri", 4},          {"0", 0},            {"6", 6},          {"٣", 3},
      {"7", std::nullopt}, {"يوم", std::nullopt}, {"thurs", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_weekday_text(c.text), c.day);
  }
}

// Case, outer blanks, underscores and hamza spelling make no difference, so "Start_Time" and
// "start time" meet in one field, and «الى» is read like «إلى». An unknown heading gives no field,
// which lets parse() pass over a notes column.
TEST(TimetableImportText, HeaderAliases) {
  struct Case {
    const char* header;
    std::optional<std::string_view> field;
  };
  const Case cases[] = {
      {"Day", "weekday"},           {" اليوم ", "weekday"},         {"Start_Time", "start_time"},
      {"start time", "start_time"}, {"من الساعة", "start_time"},    {"وقت_البدء", "start_time"},
      {"END", "end_time"},          {"الى", "end_time"},            {"Course", "subject_name"},
      {"اسم المادة", "subject_name"}, {"Level", "stage_name"},      {"الأستاذ", "instructor_name"},
      {"Lecturer", "instructor_name"}, {"Hall", "room"},            {"ملاحظات", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(field_of_header(c.header), c.field);
  }
}

TEST(TimetableImportParse, EnglishHeadersAndNumberedErrors) {
  const auto p = parse("week.CSV",
                       "\xEF\xBB\xBF"
                       "Day,Start_Time,Subject,Stage,Notes\n"
                       "Mon,8:30,Maths,First,x\n"
                       "\n"
                       "Funday,9:00,Maths,First\n"
                       "tue,13:00,Physics,First\n"
                       "tue,23:30,Physics,Second\n"
                       "wed,8:00,,First\n"
                       "wed,8:00,Chem,Second\n"
                       "wed,8:00,Bio,Second\n"
                       ",,,\n");
  // The list pairs each recognised field with its heading as typed. "Notes" has no field and is
  // left out, and the absent end column is no error.
  EXPECT_EQ(p.columns_found, (std::vector<std::pair<std::string, std::string>>{
                                 {"weekday", "Day"}, {"start_time", "Start_Time"}, {"subject_name", "Subject"},
                                 {"stage_name", "Stage"}}));
  EXPECT_EQ(p.errors, (std::vector<std::string>{
                          "سطر 4: يوم غير مفهوم «Funday»",
                          "سطر 6: وقت غير صالح",
                          "سطر 7: ينقصه المادة أو المرحلة",
                          "سطر 9: «Second» لها محاضرتان في الوقت نفسه",
                      }));
  ASSERT_EQ(p.rows.size(), 3u);
  EXPECT_EQ(p.rows[0].weekday, 0);
  EXPECT_EQ(p.rows[0].start_time, "08:30");
  EXPECT_EQ(p.rows[0].end_time, "09:30");
  EXPECT_EQ(p.rows[1].start_time, "13:00");
  EXPECT_EQ(p.rows[1].end_time, "14:00");
  EXPECT_EQ(p.rows[2].subject_name, "Chem");
  EXPECT_EQ(p.rows[2].instructor_name, "");
}

// An end that is empty or unreadable is replaced by the default, but one that reads as a time and
// is not later than the start refuses the line. So "later" still gives 11:15, while 09:00 after a
// 10:00 start gives no row.
TEST(TimetableImportParse, EndTimeDefaultsAndRefusals) {
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    std::string want_end;  // empty: "وقت غير صالح"
  };
  const Case cases[] = {
      {"no end: one hour later", "13:00", "", "14:00"},
      {"an end that is not a time", "10:15", "later", "11:15"},
      {"the hour capped at 23", "22:45", "", "23:45"},
      {"capped onto the start itself", "23:30", "", ""},
      {"end before the start", "10:00", "09:00", ""},
      {"end equal to the start", "10:00", "10:00", ""},
      {"no start", "", "10:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse("t.csv", std::string("day,start,end,subject,stage\nmon,") + c.start + "," + c.end + ",M,S\n");
    if (c.want_end.empty()) {
      EXPECT_TRUE(p.rows.empty());
      EXPECT_EQ(p.errors, (std::vector<std::string>{"سطر 2: وقت غير صالح"}));
    } else {
      // ASSERT, not EXPECT: reading rows[0] of an empty vector would be undefined behaviour.
      ASSERT_EQ(p.rows.size(), 1u);
      EXPECT_EQ(p.rows[0].end_time, c.want_end);
    }
  }
}

// A problem with the file as a whole gives one message without a line number and no rows. Missing
// columns are named together in a fixed order, so a user can mend the header in one go.
TEST(TimetableImportParse, WholeFileRefusals) {
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    std::string error;  // the whole message, or its start for reader failures
  };
  const Case cases[] = {
      {"another format", "t.pdf", "day,start", "صيغة غير مدعومة — استعمل xlsx أو csv"},
      {"not a workbook", "t.xlsx", "day,start,subject,stage\n", "تعذّرت قراءة الملف: "},
      {"empty", "t.csv", "", "الملف فارغ"},
      {"blank lines only", "t.csv", "\xEF\xBB\xBF\n\n,,\n", "الملف فارغ"},
      {"every required column missing", "t.csv", "name,notes\n", "أعمدة ناقصة: اليوم · من · المادة · المرحلة"},
      {"some missing", "t.csv", "day,المادة\n", "أعمدة ناقصة: من · المرحلة"},
      // A title line above the header: the first line is the header, so nothing is recognised.
      {"header in the wrong row", "t.csv", "جدول الفصل الأول\nday,start,subject,stage\nmon,8,M,S\n",
       "أعمدة ناقصة: اليوم · من · المادة · المرحلة"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse(c.file, c.bytes);
    EXPECT_TRUE(p.rows.empty());
    ASSERT_EQ(p.errors.size(), 1u);
    // rfind with position 0 tests for a prefix, since the reader's own explanation follows the
    // fixed words for a broken workbook.
    EXPECT_EQ(p.errors[0].rfind(c.error, 0), 0u) << p.errors[0];
  }
}

// Two headings here mean the weekday and two the room. The left one counts: «الأحد» gives 6
// although the later column says "mon", and the room is A1, not B2. The Arabic comma in «٨،٣٠»
// does not split the CSV field.
TEST(TimetableImportParse, MixedHeadersFirstMatchingColumnWins) {
  const auto p = parse("t.csv",
                       "Day,من,اليوم,Subject,المرحلة,Teacher,القاعة,Room\n"
                       "الأحد,٨،٣٠,mon,رياضيات,الأولى,د. علي,A1,B2\n"
                       "sun,8.30,mon,فيزياء,الثانية,سارة,A2,B3\n");
  ASSERT_EQ(p.rows.size(), 2u) << (p.errors.empty() ? "" : p.errors[0]);
  EXPECT_EQ(p.rows[0].weekday, 6);
  EXPECT_EQ(p.rows[1].start_time, "08:30");
  EXPECT_EQ(p.rows[0].instructor_name, "د. علي");
  EXPECT_EQ(p.rows[0].room, "A1");
  EXPECT_EQ(p.columns_found[0], (std::pair<std::string, std::string>{"weekday", "Day"}));
}

// A fraction is a part of the day, rounded to the minute: 0.3333333 of 1440 minutes is 479.99995,
// hence 08:00. With a date in front the whole days are dropped, so 46272.5625 leaves 0.5625, or
// 13:30. 0.99999 rounds to minute 1440, which would be 24:00 and is refused.
TEST(TimetableImportParse, WorkbookTimeCells) {
  struct Case {
    const char* name;
    std::string start_cell;  // the B2 cell
    std::string want;        // empty: "وقت غير صالح"
  };
  const std::vector<Case> cases = {
      {"a time cell", n("B2", "0.354166666666667", 1), "08:30"},
      {"a day fraction without a time format", n("B2", "0.3333333"), "08:00"},
      {"a date and time cell", n("B2", "46272.5625", 2), "13:30"},
      {"a whole number of hours", n("B2", "8"), "08:00"},
      {"a number read as its text", n("B2", "8.5"), "08:05"},
      {"text with a dot", t("B2", "8.30"), "08:30"},
      {"text in Arabic-Indic digits", t("B2", "٨:٣٠"), "08:30"},
      {"a formula, as last calculated", "<c r=\"B2\"><f>8/24</f><v>0.333333333333333</v></c>", "08:00"},
      {"just before midnight is no time", n("B2", "0.99999"), ""},
      {"an error value", "<c r=\"B2\" t=\"e\"><v>#N/A</v></c>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse("t.xlsx", workbook(kHeader + row(2, t("A2", "الاثنين") + c.start_cell + t("D2", "رياضيات") +
                                                               t("E2", "الأولى"))));
    if (c.want.empty()) {
      EXPECT_TRUE(p.rows.empty());
      EXPECT_EQ(p.errors, (std::vector<std::string>{"سطر 2: وقت غير صالح"}));
    } else {
      ASSERT_EQ(p.rows.size(), 1u) << (p.errors.empty() ? "" : p.errors[0]);
      EXPECT_EQ(p.rows[0].start_time, c.want);
    }
  }
}

TEST(TimetableImportParse, WorkbookShapesPeopleSend) {
  const std::string lecture = t("D2", "رياضيات") + t("E2", "الأولى");
  {
    SCOPED_TRACE("a number as the weekday, a formula for the subject");
    // The formula cell has its result stored beside it, and that stored value is what gets read.
    const auto p = parse("t.xlsm", workbook(kHeader + row(2, n("A2", "3") + t("B2", "9") +
                                                                 "<c r=\"D2\" t=\"str\"><f>\"ريا\"&amp;\"ضيات\"</f>"
                                                                 "<v>رياضيات</v></c>" +
                                                                 t("E2", "الأولى"))));
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0].weekday, 3);
    EXPECT_EQ(p.rows[0].subject_name, "رياضيات");
  }
  {
    SCOPED_TRACE("thousands of empty rows before the last lecture");
    // Only rows 1, 2, 6000 and 6001 are written, yet the error says 6000: the number comes from
    // the sheet, not from counting the rows present. The empty row 6001 adds nothing.
    const auto p = parse("t.xlsx", workbook(kHeader + row(2, t("A2", "الاثنين") + t("B2", "8") + lecture) +
                                            row(6000, t("A6000", "بلا يوم") + t("B6000", "8") +
                                                          t("D6000", "فيزياء") + t("E6000", "الأولى")) +
                                            row(6001, "")));
    EXPECT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.errors, (std::vector<std::string>{"سطر 6000: يوم غير مفهوم «بلا يوم»"}));
  }
  {
    SCOPED_TRACE("a weekday merged over two rows: the lower row reads empty");
    test::MiniWorkbook w;
    w.sheet_data = kHeader + row(2, t("A2", "الثلاثاء") + t("B2", "8") + lecture) +
                   row(3, t("B3", "10") + t("D3", "فيزياء") + t("E3", "الأولى"));
    w.styles = kStyles;
    auto entries = test::mini_workbook_entries(w);
    // The builder has no field for merged cells, so the finished XML is edited before zipping. 12
    // is the length of "</worksheet>"; if that text were absent, replace() would throw on npos.
    for (auto& e : entries)
      if (e.name == "xl/worksheets/sheet1.xml")
        e.content.replace(e.content.find("</worksheet>"), 12,
                          "<mergeCells count=\"1\"><mergeCell ref=\"A2:A3\"/></mergeCells></worksheet>");
    const auto p = parse("t.xlsx", test::make_zip(entries));
    EXPECT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.errors, (std::vector<std::string>{"سطر 3: يوم غير مفهوم «»"}));
  }
  {
    SCOPED_TRACE("a hidden helper sheet first, the timetable on the active tab");
    test::MiniWorkbook w;
    w.sheet_data = kHeader + row(2, t("A2", "الأحد") + t("B2", "8") + lecture);
    w.styles = kStyles;
    w.sheets = 2;
    w.data_sheet = 1;
    // activeTab counts from 0, so 1 is the second sheet, the same one data_sheet fills.
    w.workbook_extra = "<bookViews><workbookView activeTab=\"1\"/></bookViews>";
    auto entries = test::mini_workbook_entries(w);
    for (auto& e : entries)
      if (e.name == "xl/workbook.xml")
        e.content.replace(e.content.find("<sheet name=\"S1\""), 16, "<sheet name=\"S1\" state=\"hidden\"");
    const auto p = parse("t.xlsx", test::make_zip(entries));
    ASSERT_EQ(p.rows.size(), 1u) << (p.errors.empty() ? "" : p.errors[0]);
    EXPECT_EQ(p.rows[0].weekday, 6);
  }
}

}  // namespace
}  // namespace kiv::services::timetable_import
