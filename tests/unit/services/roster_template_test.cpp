/*
 * Builds template workbooks and checks them from two sides: the raw XML parts for layout and
 * styling, and the rows core::read_xlsx returns for the text. unzip turns the workbook bytes into
 * a map from part name to content, and the helpers for cell styles and for switching the active
 * sheet both start from that map. The guidance sheet is read through a repacked copy, because
 * read_xlsx hands back a single table. The tests share no state; each builds its own workbooks
 * from a college name and a list of stages.
 */
#include "services/roster_template.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <memory>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/xlsx_reader.h"
#include "support/zip_builder.h"

namespace kiv::services {
namespace {

std::map<std::string, std::string> unzip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: the source only borrows the bytes, so they must
  // outlive the archive handle. They do, as the archive is closed before returning.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!z) {
    // A successful open hands the source to the archive, and zip_close releases it. After a failed
    // open it still belongs to the caller and has to be freed here.
    if (src) zip_source_free(src);
    throw std::runtime_error("not a zip archive");
  }
  std::map<std::string, std::string> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string content;
    char buf[4096];
    // zip_fread returns 0 at the end of an entry and a negative value on error, so either one ends
    // the loop.
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    out[zip_get_name(z, static_cast<zip_uint64_t>(i), 0)] = content;
  }
  zip_close(z);
  return out;
}

// On the heap: a moved pugi::xml_document keeps pointers into the one it was
// moved from (seen with Debian's pugixml 1.13), so it is never returned by value.
std::unique_ptr<pugi::xml_document> xml(const std::string& text) {
  // load_string parses its own copy of the text, so a temporary string may be passed in. A parse
  // failure is recorded without stopping the test, and the document is still returned.
  auto doc = std::make_unique<pugi::xml_document>();
  EXPECT_TRUE(doc->load_string(text.c_str()));
  return doc;
}

// The texts of a sheet as read back: "" for an empty row, else the cells joined by "|".
std::vector<std::string> texts(const core::Table& table) {
  std::vector<std::string> out;
  for (const auto& row : table) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The separator is written even when a cell holds no string, so columns keep their places: a
      // row with an empty third cell reads "a|b||d".
      if (i) line += "|";
      if (const auto* s = std::get_if<std::string>(&row[i])) line += *s;
    }
    out.push_back(line);
  }
  return out;
}

// The same workbook showing its second sheet first, so our reader reads it.
std::string with_second_sheet_active(const std::map<std::string, std::string>& parts) {
  std::vector<test::ZipEntry> entries;
  // Taken by value because the map is const and the workbook part is edited before it is packed
  // again.
  for (auto [name, content] : parts) {
    if (name == "xl/workbook.xml") {
      const auto at = content.find("<workbookView");
      EXPECT_NE(at, std::string::npos);
      // activeTab counts from zero, so 1 is the second sheet. The leading space separates the new
      // attribute from the element name.
      content.insert(at + std::string("<workbookView").size(), " activeTab=\"1\"");
    }
    entries.push_back({name, content});
  }
  return test::make_zip(entries);
}

// The style of one cell: bold, size, colour, fill and alignment, read through styles.xml.
struct CellStyle {
  bool bold = false;
  std::string size, color, fill, horizontal;
};
// Follows the chain a spreadsheet uses: the cell's s attribute is a position in cellXfs, and that
// xf's fontId and fillId are positions in fonts and fills. With s="2", for example, the third xf
// is taken. pugixml yields empty values for missing nodes, so a missing cell or attribute reads as
// index 0 or "" and not as an error.
CellStyle style_of(const std::map<std::string, std::string>& parts, const std::string& sheet, const std::string& ref) {
  auto sheet_doc = xml(parts.at(sheet));
  // local-name() matches the cell element with or without a namespace prefix.
  auto cell = sheet_doc->select_node(("//*[local-name()='c'][@r='" + ref + "']").c_str()).node();
  const int xf_index = cell.attribute("s").as_int();
  auto styles = xml(parts.at("xl/styles.xml"));
  auto root = styles->document_element();
  auto xf = root.child("cellXfs").child("xf");
  for (int i = 0; i < xf_index; ++i) xf = xf.next_sibling("xf");
  auto font = root.child("fonts").first_child();
  for (int i = 0; i < xf.attribute("fontId").as_int(); ++i) font = font.next_sibling("font");
  auto fill = root.child("fills").first_child();
  for (int i = 0; i < xf.attribute("fillId").as_int(); ++i) fill = fill.next_sibling("fill");
  CellStyle s;
  // The mere presence of a b element counts as bold; its value is not looked at.
  s.bold = static_cast<bool>(font.child("b"));
  s.size = font.child("sz").attribute("val").value();
  s.color = font.child("color").attribute("rgb").value();
  s.fill = fill.child("patternFill").child("fgColor").attribute("rgb").value();
  s.horizontal = xf.child("alignment").attribute("horizontal").value();
  return s;
}

TEST(RosterTemplate, RosterSheetLayoutAndItsSampleRows) {
  // The stages are passed in non-alphabetical order with the second stage first, so the sample
  // rows show that the first entry of the list is used, not a sorted one.
  const auto bytes = template_workbook({"كلية العلوم", {"المرحلة الثانية", "المرحلة الأولى"}});
  const auto parts = unzip(bytes);

  auto workbook = xml(parts.at("xl/workbook.xml"));
  std::vector<std::string> sheet_names;
  for (auto s : workbook->document_element().child("sheets").children("sheet"))
    sheet_names.push_back(s.attribute("name").value());
  EXPECT_EQ(sheet_names, (std::vector<std::string>{"الطلبة", "إرشادات"}));

  for (const char* sheet : {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}) {
    SCOPED_TRACE(sheet);
    auto doc = xml(parts.at(sheet));
    EXPECT_STREQ(doc->document_element().child("sheetViews").child("sheetView").attribute("rightToLeft").value(), "1");
  }

  auto sheet = xml(parts.at("xl/worksheets/sheet1.xml"));
  auto ws = sheet->document_element();
  auto pane = ws.child("sheetViews").child("sheetView").child("pane");
  EXPECT_STREQ(pane.attribute("topLeftCell").value(), "A2");
  EXPECT_STREQ(pane.attribute("state").value(), "frozen");
  EXPECT_STREQ(pane.attribute("ySplit").value(), "1");
  // One split row and no split column: only the header stays in place while scrolling.
  EXPECT_FALSE(pane.attribute("xSplit"));
  auto col = ws.child("cols").child("col");
  // A single col element spans columns 1 to 4, so all four share one width; the check for a
  // sibling below rules out further ranges.
  EXPECT_STREQ(col.attribute("min").value(), "1");
  EXPECT_STREQ(col.attribute("max").value(), "4");
  // Excel stores a width of 26 characters with its cell padding added.
  EXPECT_EQ(std::string(col.attribute("width").value()).rfind("26.", 0), 0u) << col.attribute("width").value();
  EXPECT_FALSE(col.next_sibling("col"));
  auto header_row = ws.child("sheetData").child("row");
  EXPECT_STREQ(header_row.attribute("r").value(), "1");
  EXPECT_STREQ(header_row.attribute("ht").value(), "24");
  EXPECT_STREQ(header_row.attribute("customHeight").value(), "1");

  for (const char* ref : {"A1", "B1", "C1", "D1"}) {
    SCOPED_TRACE(ref);
    const auto s = style_of(parts, "xl/worksheets/sheet1.xml", ref);
    EXPECT_TRUE(s.bold);
    EXPECT_EQ(s.size, "12");
    // The rgb attribute is written as ARGB, so the first pair of digits is the alpha value.
    EXPECT_EQ(s.color, "FFFFFFFF");
    EXPECT_EQ(s.fill, "FF1F3B63");
    EXPECT_EQ(s.horizontal, "center");
  }

  // The bytes go in unmodified here, so this also pins the roster as the sheet the reader picks by
  // default.
  EXPECT_EQ(texts(core::read_xlsx(bytes)),
            (std::vector<std::string>{"الرقم|الاسم|القسم|المرحلة",
                                      "PH-2026-101|اسم الطالب الكامل|كلية العلوم|المرحلة الثانية",
                                      "PH-2026-102|اسم طالب آخر|كلية العلوم|المرحلة الثانية"}));
}

TEST(RosterTemplate, GuidanceSheetLineByLine) {
  struct Case {
    const char* name;
    std::vector<std::string> stages;
    std::vector<std::string> stage_lines;
    std::string sample_stage;
  };
  const Case cases[] = {
      {"stages listed as they must be typed",
       {"المرحلة الثانية", "المرحلة الأولى"},
       {"    · المرحلة الثانية", "    · المرحلة الأولى"},
       "المرحلة الثانية"},
      {"no stage defined yet", {}, {"    · (لم تُعرَّف مراحل بعد — أضِفها من الإعدادات ← هوية المؤسسة)"}, "المرحلة الأولى"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = template_workbook({"", c.stages});
    const auto parts = unzip(bytes);
    // Ten fixed lines, compared exactly, including vowel marks, double spaces and the two empty
    // rows. The stage lines follow, making twelve rows for two stages and eleven for none.
    std::vector<std::string> want = {
        "املأ ورقة «الطلبة» ثم ارفع الملف من: الطلبة ← استيراد من ملف.",
        "",
        "· «الرقم» و«الاسم» و«المرحلة» إلزاميّة. «القسم» اختياريّ.",
        "· طالبٌ بلا مرحلةٍ لا يظهر في أيّ محاضرة، ولذلك يُرفض الصفّ.",
        "  فإن كان الملفُّ كلُّه لمرحلةٍ واحدة، اتركِ العمودَ فارغاً واختر  المرحلةَ عند الرفع.",
        "· لا تُغيّر أسماء الأعمدة في السطر الأول، ولا تحذفه.",
        "· احذف الصفّين المثالَين قبل الرفع.",
        "· الرقم الجامعي يجب أن يكون فريداً — المكرَّر يُحدِّث الصفَّ القائم ولا يُنشئ ثانياً.",
        "",
        "المراحل المعرَّفة في هذه الكلية — اكتبها كما هي حرفاً بحرف:",
    };
    want.insert(want.end(), c.stage_lines.begin(), c.stage_lines.end());
    // The four leading spaces of the stage lines must survive both writing and reading for this to
    // match.
    EXPECT_EQ(texts(core::read_xlsx(with_second_sheet_active(parts))), want);

    const auto guidance = xml(parts.at("xl/worksheets/sheet2.xml"));
    auto ws = guidance->document_element();
    auto col = ws.child("cols").child("col");
    EXPECT_STREQ(col.attribute("min").value(), "1");
    EXPECT_STREQ(col.attribute("max").value(), "1");
    EXPECT_EQ(std::string(col.attribute("width").value()).rfind("90.", 0), 0u) << col.attribute("width").value();
    const auto first = style_of(parts, "xl/worksheets/sheet2.xml", "A1");
    EXPECT_TRUE(first.bold);
    EXPECT_EQ(first.size, "12");
    // A2 is an empty row, so A3 is the first body line and shows that the bold style stops at the
    // title.
    EXPECT_FALSE(style_of(parts, "xl/worksheets/sheet2.xml", "A3").bold);

    // Without a college name the department cells stay empty.
    EXPECT_EQ(texts(core::read_xlsx(bytes))[1], "PH-2026-101|اسم الطالب الكامل||" + c.sample_stage);
  }
}

}  // namespace
}  // namespace kiv::services
