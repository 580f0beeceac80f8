/*
 * Renders the sheets from hand-built rows and compares exact fragments of the resulting HTML, with
 * no database or server behind them. The two builders supply the heading data and the student
 * rows; a test changes the few fields it cares about, calls one sheet function and searches the
 * returned string. The generation time is a fixed text, so even the printed timestamp can be
 * matched literally. Fragments are compared byte for byte, so a change of markup, class name or
 * Arabic wording in a sheet has to be made here too.
 */
#include "services/print_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::services::print_report {
namespace {

using reporting::StudentRow;

// Both names default to empty, so a bare frame() is the case where the heading has only the
// application name to show.
SheetFrame frame(std::string university = "", std::string college = "") {
  SheetFrame f;
  f.institution.university_name = std::move(university);
  f.institution.college_name = std::move(college);
  f.app_name = "KIV";
  f.generated_at = "2026-03-08 14:05";
  return f;
}

// A plain substring search knows nothing of position or count. The needles therefore include the
// neighbouring tags wherever it matters which cell or box a value landed in.
bool has(const std::string& html, const std::string& needle) { return html.find(needle) != std::string::npos; }

// The counts are fixed at 2 present and 2 absent of 4, whatever percentage is passed. A test that
// wants a consistent 0 % row must reset absent_count itself. An empty level gets the "none" label
// directly, without going through label_of.
StudentRow row(std::string no, std::string name, double pct, std::string_view level) {
  StudentRow r;
  r.student_no = std::move(no);
  r.full_name = std::move(name);
  r.department = "حاسبات";
  r.stage = "الأولى";
  r.subject = "برمجة";
  r.sessions_total = 4;
  r.present_count = 2;
  r.absent_count = 2;
  r.absence_pct = pct;
  r.alert_level = level;
  r.alert_label = level.empty() ? reporting::LABEL_NONE : reporting::label_of(level);
  return r;
}

TEST(Sheets, OrganisationLineFallsBackToTheApplicationName) {
  struct Case {
    std::string university, college, want;
  };
  // The separator appears only when both names exist; one name stands alone without a stray dash,
  // and only two empty names bring in the application name.
  const Case cases[] = {{"جامعة بغداد", "كلية العلوم", "جامعة بغداد - كلية العلوم"},
                        {"", "كلية العلوم", "كلية العلوم"},
                        {"جامعة بغداد", "", "جامعة بغداد"},
                        {"", "", "KIV"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(organisation_line(frame(c.university, c.college)), c.want);
  }
  const auto html = daily_absence_order_html(frame(), "2026-03-08", {}, {});
  EXPECT_TRUE(has(html, "<title>أمر إداري — الغياب اليومي — KIV</title>"));
  EXPECT_TRUE(has(html, "<h1>KIV</h1>"));
  // Both logo places keep their 78 × 78 px boxes, empty.
  EXPECT_TRUE(has(html, "<header class=\"head\"><div class=\"logo\"></div><div class=\"center\">"));
  EXPECT_TRUE(has(html, "</div><div class=\"logo\"></div></header>"));
  EXPECT_TRUE(has(html, ".logo { width: 78px; height: 78px; }"));
}

TEST(Sheets, LogosPassTheStoredRuleAgain) {
  auto f = frame("جامعة", "كلية");
  f.institution.college_logo = "data:image/png;base64,iVBORw0KGgo=";
  // The quote in this value would end the src attribute and start an onerror one. Escaping it
  // would still leave both words in the page, so the two negative checks below demand that the
  // whole logo is left out.
  f.institution.university_logo = "data:image/svg+xml;base64,PHN2Zz4=\" onerror=\"alert(1)";
  const auto html = ready_report_html(f, "التقرير اليومي", "2026-03-08 ← 2026-03-08", {}, {{"full_name", "الاسم"}});
  // The accepted PNG is copied unchanged into the first box of the header, which belongs to the
  // college.
  EXPECT_TRUE(has(html, "<header class=\"head\"><div class=\"logo\"><img src=\"data:image/png;base64,iVBORw0KGgo=\" "
                        "alt=\"\"></div>"));
  EXPECT_FALSE(has(html, "svg"));
  EXPECT_FALSE(has(html, "onerror"));
}

TEST(Sheets, ValuesPrintAsText) {
  auto f = frame();
  f.institution.vendor_name = "<i>شركة</i>";
  reporting::AbsenceReport report;
  // The name already contains "&amp;", which has to come out as "&amp;amp;": the escaping treats
  // its input as plain text and never assumes that part of it is escaped already. Both kinds of
  // quote are converted as well.
  report.rows = {row("<1>", "سارة <b>&amp;</b> \"ليلى\" 'م'", 50.0, reporting::LEVEL_FINAL)};
  report.sessions_considered = 4;
  const auto html = absence_sheet_html(f, report, {});
  EXPECT_TRUE(has(html, "<td>سارة &lt;b&gt;&amp;amp;&lt;/b&gt; &quot;ليلى&quot; &#x27;م&#x27;</td>"));
  EXPECT_TRUE(has(html, "<td class=\"num\">&lt;1&gt;</td>"));
  EXPECT_TRUE(has(html, "<footer class=\"foot\">&lt;i&gt;شركة&lt;/i&gt; — KIV</footer>"));
  EXPECT_FALSE(has(html, "<b>&amp;"));
}

TEST(Sheets, AbsenceSheetCellsAndScope) {
  reporting::AbsenceReport report;
  report.rows = {row("1", "أحمد", 50.0, reporting::LEVEL_FINAL), row("2", "باسم", 0.0, "")};
  // row() leaves two absences on each row, so the second one is zeroed to fit its 0.0 %. The first
  // gets two excused lectures, which separates the dash for none from a real number.
  report.rows[1].excused_count = 0;
  report.rows[1].absent_count = 0;
  report.rows[0].excused_count = 2;
  // Differs from the 4 sessions in each row, so the printed 7 can only come from the report's own
  // total.
  report.sessions_considered = 7;
  reporting::Filters f;
  // Only the end of the period is set, so its open start must print as a dash before the arrow.
  // The date sits in its own left-to-right span inside the right-to-left line.
  f.date_to = "2026-03-31";
  const auto html = absence_sheet_html(frame(), report, f);
  EXPECT_TRUE(has(html, "<span>المدة: — ← <span dir=\"ltr\">2026-03-31</span></span>"));
  EXPECT_TRUE(has(html, "<span>الجلسات المحسوبة: 7</span>"));
  EXPECT_TRUE(has(html, "<span>عدد الحالات: 2 · الطلبة: 2</span>"));
  EXPECT_TRUE(has(html, "<span>تاريخ التوليد: <span dir=\"ltr\">2026-03-08 14:05</span></span>"));
  // Zero excused shows a dash, zero absences a 0; the level cell carries its style.
  EXPECT_TRUE(has(html, "<td class=\"num\">2</td><td class=\"num\">2</td><td class=\"num\">50.0%</td>"
                        "<td class=\"lv-final\">إنذار نهائي</td>"));
  EXPECT_TRUE(has(html, "<td class=\"num\">—</td><td class=\"num\">0</td><td class=\"num\">0.0%</td><td>لا يوجد</td>"));
  // No policy was set on the report, so these are the default limits of 15, 25 and 35, printed
  // with one decimal.
  EXPECT_TRUE(has(html, "عتبات الإنذار — أولي 15.0% · ثانوي 25.0% · نهائي 35.0%"));
  EXPECT_TRUE(has(html, "<b>التدريسي</b>الاسم والتوقيع"));

  reporting::Filters all;
  const auto none = absence_sheet_html(frame(), reporting::AbsenceReport{}, all);
  EXPECT_TRUE(has(none, "<span>كل المراحل والمواد</span>"));
  EXPECT_TRUE(has(none, "<td class=\"empty\" colspan=\"12\">لا توجد بيانات ضمن النطاق المحدّد</td>"));

  // Parts of the scope line appear in a fixed order: stage, subject, instructor, period. With only
  // a start date, the dash moves to the other side of the arrow.
  reporting::Filters scoped;
  scoped.stage = "الأولى";
  scoped.subject = "برمجة";
  scoped.instructor = "د. ليلى";
  scoped.date_from = "2026-03-01";
  EXPECT_TRUE(has(absence_sheet_html(frame(), {}, scoped),
                  "<span>المرحلة: الأولى · المادة: برمجة · التدريسي: د. ليلى · المدة: <span dir=\"ltr\">2026-03-01"
                  "</span> ← —</span>"));
}

TEST(Sheets, EmptyTablesSpanTheirColumns) {
  // The level passed in selects the wording in three places: the title, the subtitle and the
  // sentence about the limit.
  const auto ratio = absence_ratio_order_html(frame(), {}, {}, reporting::LEVEL_WARNING1);
  EXPECT_TRUE(has(ratio, "<td class=\"empty\" colspan=\"9\">لا طالب بلغ هذه العتبة</td>"));
  EXPECT_TRUE(has(ratio, "<title>أمر إداري — الإنذار الأول — KIV</title>"));
  EXPECT_TRUE(has(ratio, "<div class=\"sub\">أمر إداري بشأن الإنذار الأول للغياب</div>"));
  EXPECT_TRUE(has(ratio, "<span>كل المراحل</span>"));
  EXPECT_TRUE(has(ratio, "حدّ <b>الإنذار الأول</b>،"));
  // Three requested columns give a colspan of 4, because the sheet puts its own running number in
  // front of them.
  const ReadyColumns three = {{"student_no", "الرقم الجامعي"}, {"full_name", "الاسم"}, {"absence_pct", "النسبة %"}};
  EXPECT_TRUE(has(ready_report_html(frame(), "التقرير الأسبوعي", "x", {}, three),
                  "<td class=\"empty\" colspan=\"4\">لا بيانات في هذه المدة</td>"));
  const auto daily = daily_absence_order_html(frame(), "2026-03-08", {}, {});
  EXPECT_TRUE(has(daily, "<td class=\"empty\" colspan=\"6\">لا غياب مسجَّل في هذا اليوم</td>"));
  EXPECT_TRUE(has(daily, "<p class=\"held\">الجلسات المنعقدة: لا جلسات</p>"));
}

TEST(Sheets, ReadyReportCellsByField) {
  const ReadyColumns columns = {{"student_no", "الرقم الجامعي"}, {"full_name", "الاسم"}, {"absence_pct", "النسبة %"}};
  // The second row lacks two of the three fields. Cells are found by field name, so the gaps print
  // as empty cells and the name stays under its heading. The number and percentage columns keep
  // the "num" class even when empty.
  const std::vector<ReadyRow> rows = {{{"student_no", "1"}, {"full_name", "أحمد"}, {"absence_pct", "12.5"}},
                                      {{"full_name", "باسم"}}};
  const auto html = ready_report_html(frame(), "التقرير الأسبوعي", "2026-03-02 ← 2026-03-08", rows, columns);
  EXPECT_TRUE(has(html, "<tr><td class=\"num\">1</td><td class=\"num\">1</td><td>أحمد</td><td class=\"num\">12.5</td></tr>"));
  EXPECT_TRUE(has(html, "<tr><td class=\"num\">2</td><td class=\"num\"></td><td>باسم</td><td class=\"num\"></td></tr>"));
  EXPECT_TRUE(has(html, "<span>عدد السطور: 2</span>"));
  EXPECT_TRUE(has(html, "<th>ت</th><th>الرقم الجامعي</th><th>الاسم</th><th>النسبة %</th>"));
}

}  // namespace
}  // namespace kiv::services::print_report
