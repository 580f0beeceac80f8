/*
 * Builds complete HTML pages for printing: an absence sheet, two administrative orders and a
 * general report. sheet_frame reads the institution and the clock once; each report function then
 * turns its rows into meta items and a table and hands them to page, which adds the head, logos,
 * signature boxes and footer. Text is escaped where it enters the markup, by td, th_row,
 * empty_row, meta_line and page, but page inserts the body as it stands, so whatever a report
 * function adds to the body directly it has to escape itself.
 */
#include "services/print_report.h"

#include <cstdio>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/canonical_json.h"
#include "core/clock.h"
#include "core/csv.h"
#include "core/settings.h"
#include "services/institution.h"
#include "services/student_page.h"

namespace kiv::services::print_report {

namespace {

using reporting::StudentRow;

// The page's text and attribute values: repaired to valid UTF-8, then the
// five markup characters as entities.
std::string esc(std::string_view text) { return student_page::html_escape(core::to_valid_utf8(text)); }

// Escaped running text whose dates (and date-times) keep their written
// order: inside Arabic text the bidirectional algorithm would otherwise show
// 2026-03-08 as 08-03-2026. Only digits, hyphens, colons and a blank are
// matched, so no escaped markup is split.
std::string esc_dated(std::string_view text) {
  // Static, so the expression is compiled once. The time part is optional and greedy, so
  // "2026-03-08 10:30" is wrapped as one piece and its two halves cannot change places.
  static const std::regex kDate(R"((\d{4}-\d{2}-\d{2}(?: \d{2}:\d{2})?))");
  // Escaping has to come first: done afterwards it would turn the inserted span tags into visible
  // text.
  return std::regex_replace(esc(text), kDate, "<span dir=\"ltr\">$1</span>");
}

// level_td forms its class from "lv-" and the row's alert level, so the three lv- rules must match
// the spelling of the levels, or a row loses its colour. The head is a three-column grid that
// expects a box on both sides of the title.
constexpr std::string_view kStyle = R"CSS(
@page { size: A4; margin: 14mm 12mm; }
* { box-sizing: border-box; }
body { margin: 0; color: #0f172a; font-family: "SF Arabic", "Dubai", "Noto Naskh Arabic", Tahoma, Arial, sans-serif; }
.print-btn { margin-bottom: 12px; }
@media print { .print-btn { display: none; } }
.head { display: grid; grid-template-columns: 78px 1fr 78px; gap: 12px; align-items: center;
  border-bottom: 2px solid #0f172a; padding-bottom: 10px; margin-bottom: 14px; }
.logo { width: 78px; height: 78px; }
.logo img { width: 100%; height: 100%; object-fit: contain; }
.center { text-align: center; }
.center h1 { font-size: 17pt; font-weight: 800; margin: 0; }
.sub { font-size: 12pt; font-weight: 700; margin-top: 4px; }
.meta { font-size: 9pt; color: #475569; margin-top: 5px; display: flex; flex-wrap: wrap; justify-content: center;
  gap: 22px; }
.below { margin-top: 10px; }
.lead { font-size: 10.5pt; margin: 6px 0 2px; }
.lead.ratio { margin: 6px 0 8px; }
.held { font-size: 9.5pt; color: #475569; margin: 0 0 8px; }
table { width: 100%; border-collapse: collapse; margin-top: 8px; }
th, td { border: 1px solid #94a3b8; padding: 5px 6px; font-size: 9.5pt; text-align: right; }
th { background: #e2e8f0; font-weight: 800; }
tbody tr:nth-child(even) { background: #f8fafc; }
td.num { text-align: center; font-variant-numeric: tabular-nums; }
td.empty { text-align: center; }
.lv-final { color: #b91c1c; font-weight: 800; }
.lv-warning2 { color: #b45309; font-weight: 700; }
.lv-warning1 { color: #a16207; }
.signs { display: grid; grid-template-columns: 1fr 1fr 1fr; gap: 18px; margin-top: 26px; break-inside: avoid;
  page-break-inside: avoid; }
.sign { border-top: 1px solid #64748b; padding-top: 6px; font-size: 9.5pt; text-align: center; }
.sign b { display: block; margin-bottom: 26px; }
.foot { margin-top: 16px; border-top: 1px solid #cbd5e1; padding-top: 6px; text-align: center; color: #94a3b8;
  font-size: 8pt; }
)CSS";

// A logo goes in only when it passes the same rule as when it was stored: a
// value written by an older release or by hand must not put arbitrary markup
// or a remote address into an official sheet.
std::string logo_box(const std::string& logo) {
  // A missing or refused logo still yields an empty box. Without it the title would move into the
  // narrow first column of the head's grid.
  if (logo.empty() || logo_problem(logo)) return "<div class=\"logo\"></div>";
  return "<div class=\"logo\"><img src=\"" + esc(logo) + "\" alt=\"\"></div>";
}

// Each item is escaped and has its dates marked here, so callers pass plain text. extra_class goes
// into the attribute unescaped and must be a fixed class name.
std::string meta_line(const std::vector<std::string>& items, std::string_view extra_class = {}) {
  std::string out = "<div class=\"meta";
  if (!extra_class.empty()) out += " " + std::string(extra_class);
  out += "\">";
  for (const auto& item : items) out += "<span>" + esc_dated(item) + "</span>";
  return out + "</div>";
}

// Title, subtitle, meta items and signatures are plain text and escaped here; body must be
// finished markup, because it is copied in unchanged.
std::string page(const SheetFrame& frame, std::string_view title, std::string_view subtitle,
                 const std::vector<std::string>& meta, std::string_view body,
                 const std::vector<std::string_view>& signatures) {
  const std::string org = organisation_line(frame);
  std::string h;
  // The extra 8192 bytes leave room for the style sheet and the frame around the body, so the
  // string seldom has to grow.
  h.reserve(body.size() + 8192);
  h += "<!DOCTYPE html>\n<html lang=\"ar\" dir=\"rtl\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  h += esc(std::string(title) + " — " + org);
  h += "</title>\n<style>";
  // Added raw: entities are not decoded inside a style element, so escaping would break the quoted
  // font names.
  h += kStyle;
  h += "</style>\n</head>\n<body>\n";
  h += "<button class=\"print-btn\" type=\"button\" onclick=\"window.print()\">طباعة / حفظ PDF</button>\n";
  h += "<header class=\"head\">";
  // The page runs right to left, so this first box, the college's, stands on the right and the
  // university's on the left.
  h += logo_box(frame.institution.college_logo);
  h += "<div class=\"center\"><h1>" + esc(org) + "</h1><div class=\"sub\">" + esc(subtitle) + "</div>";
  h += meta_line(meta);
  h += "</div>";
  h += logo_box(frame.institution.university_logo);
  h += "</header>\n";
  h += body;
  h += "\n<div class=\"signs\">";
  // One box per role, left to right or right to left as the page runs; the style lays out three in
  // a row, and the reports here each pass three.
  for (auto role : signatures) h += "<div class=\"sign\"><b>" + esc(role) + "</b>الاسم والتوقيع</div>";
  h += "</div>\n<footer class=\"foot\">";
  // The dash belongs to the vendor's name, so an empty name leaves the application's name alone in
  // the footer.
  if (!frame.institution.vendor_name.empty()) h += esc(frame.institution.vendor_name) + " — ";
  h += esc(frame.app_name);
  h += "</footer>\n</body>\n</html>\n";
  return h;
}

std::string th_row(const std::vector<std::string_view>& labels) {
  std::string out = "<thead><tr>";
  for (auto l : labels) out += "<th>" + esc(l) + "</th>";
  return out + "</tr></thead>";
}

std::string td(std::string_view text, bool numeric = false) {
  return std::string(numeric ? "<td class=\"num\">" : "<td>") + esc(text) + "</td>";
}

std::string level_td(const StudentRow& r) {
  // A row with no alert level gets a plain cell, which avoids a bare "lv-" class.
  if (r.alert_level.empty()) return td(r.alert_label);
  return "<td class=\"lv-" + esc(r.alert_level) + "\">" + esc(r.alert_label) + "</td>";
}

// columns must equal the number of header labels, or the message does not span the whole table.
std::string empty_row(std::size_t columns, std::string_view text) {
  return "<tr><td class=\"empty\" colspan=\"" + std::to_string(columns) + "\">" + esc(text) + "</td></tr>";
}

// "المدة: {from} ← {to}" when either end is set, a missing end as "—".
void add_period(std::vector<std::string>& parts, const reporting::Filters& f) {
  // With only a start of 2026-03-01 the item reads "المدة: 2026-03-01 ← —"; with neither end
  // nothing is added, so the scope can remain empty and the caller's "all" wording applies.
  if (f.date_from.empty() && f.date_to.empty()) return;
  parts.push_back("المدة: " + (f.date_from.empty() ? std::string("—") : f.date_from) + " ← " +
                  (f.date_to.empty() ? std::string("—") : f.date_to));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// A row belongs to one student in one subject, so a student can fill several rows. The row count
// is therefore given as cases and the distinct students beside it.
std::string cases_item(const std::vector<StudentRow>& rows) {
  return "عدد الحالات: " + std::to_string(rows.size()) + " · الطلبة: " +
         std::to_string(reporting::distinct_students(rows));
}

// The limits come from the report's own policy and pass through percent_text like the rows, so a
// limit and a ratio are written the same way.
std::string thresholds(std::string_view lead, const reporting::Policy& p) {
  return std::string(lead) + " — أولي " + percent_text(p.warning1_pct) + " · ثانوي " + percent_text(p.warning2_pct) +
         " · نهائي " + percent_text(p.final_pct);
}

constexpr std::string_view kRegistry = "شعبة التسجيل";
constexpr std::string_view kDeanAssistant = "معاون العميد للشؤون العلمية";
constexpr std::string_view kDean = "العميد";

}  // namespace

SheetFrame sheet_frame(core::UnitOfWork& uow, const core::Settings& settings) {
  SheetFrame f;
  f.institution = load_institution(uow);
  f.app_name = settings.app_name_ar;
  // Stored time is turned into local time for the printed sheet. tm_year counts from 1900 and
  // tm_mon from 0, so 126 and 2 print as 2026-03.
  const std::tm t = core::to_local_tm(core::utcnow());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min);
  f.generated_at = buf;
  return f;
}

// Both names are joined with " - ", one alone stands without the dash, and with neither the
// application's name is used, so the heading does not depend on the institution being filled in.
std::string organisation_line(const SheetFrame& frame) {
  std::vector<std::string> names;
  if (!frame.institution.university_name.empty()) names.push_back(frame.institution.university_name);
  if (!frame.institution.college_name.empty()) names.push_back(frame.institution.college_name);
  return names.empty() ? frame.app_name : join(names, " - ");
}

std::string percent_text(double v) { return core::format_real(v) + "%"; }

// Prints the rows in the order and number the report holds. The filters serve only to describe the
// scope in the head; they select nothing here.
std::string absence_sheet_html(const SheetFrame& frame, const reporting::AbsenceReport& report,
                               const reporting::Filters& f) {
  std::vector<std::string> scope;
  if (!f.stage.empty()) scope.push_back("المرحلة: " + f.stage);
  if (!f.subject.empty()) scope.push_back("المادة: " + f.subject);
  if (!f.instructor.empty()) scope.push_back("التدريسي: " + f.instructor);
  add_period(scope, f);
  const std::vector<std::string> meta = {
      scope.empty() ? std::string("كل المراحل والمواد") : join(scope, " · "),
      "الجلسات المحسوبة: " + std::to_string(report.sessions_considered), cases_item(report.rows),
      "تاريخ التوليد: " + frame.generated_at};

  std::string body = "<table>";
  body += th_row({"ت", "الرقم الجامعي", "الاسم", "القسم", "المرحلة", "المادة", "الجلسات", "الحضور", "الإجازات",
                  "الغياب", "النسبة", "الإنذار"});
  body += "<tbody>";
  std::size_t n = 0;
  for (const auto& r : report.rows) {
    // The cells must follow the order of the header labels above. The counter is raised before it
    // is printed, so rows are numbered from 1.
    body += "<tr>" + td(std::to_string(++n), true) + td(r.student_no, true) + td(r.full_name) + td(r.department) +
            td(r.stage) + td(r.subject) + td(std::to_string(r.sessions_total), true) +
            td(std::to_string(r.present_count), true) +
            td(r.excused_count == 0 ? std::string("—") : std::to_string(r.excused_count), true) +
            td(std::to_string(r.absent_count), true) + td(percent_text(r.absence_pct), true) + level_td(r) + "</tr>";
  }
  // 12 is the number of header labels in this table; adding a column means changing it too.
  if (report.rows.empty()) body += empty_row(12, "لا توجد بيانات ضمن النطاق المحدّد");
  body += "</tbody></table>";
  // The no-break spaces keep the gap around the bar, since HTML would collapse ordinary blanks
  // into one.
  body += meta_line({thresholds("عتبات الإنذار", report.policy) + "\u00a0\u00a0|\u00a0\u00a0" +
                         "«إجازة رسمية» تُرفع من مقام الطالب، و«خرج مبكر» يُحتسب حضوراً"},
                    "below");
  return page(frame, "كشف نِسَب الغياب", "كشف نِسَب الغياب", meta, body, {"التدريسي", "رئيس القسم", kRegistry});
}

std::string daily_absence_order_html(const SheetFrame& frame, std::string_view day, const std::vector<AbsentRow>& rows,
                                     const std::vector<HeldLecture>& sessions) {
  // The day and the generation time are passed as plain text; meta_line escapes them and fixes the
  // direction of the dates.
  const std::vector<std::string> meta = {"اليوم: " + std::string(day),
                                         "عدد حالات الغياب: " + std::to_string(rows.size()),
                                         "تاريخ التوليد: " + frame.generated_at};
  std::vector<std::string> held;
  for (const auto& s : sessions) held.push_back(s.subject + " (" + s.stage + ")");
  // This sentence is markup and page does not escape it, so the day goes through esc_dated here.
  std::string body = "<p class=\"lead\">بناءً على سجلّ الحضور الإلكتروني ليوم <b>" + esc_dated(day) +
                     "</b>، فقد تغيّب الطلبة المدرَجون أدناه عن المحاضرات المبيّنة إزاء كل منهم، ويُعرض الأمر "
                     "لاتخاذ الإجراء الأصولي.</p>";
  // The lectures are joined first and the finished line is escaped once, so subject and stage
  // names need no escaping in the loop above.
  body += "<p class=\"held\">" + esc_dated("الجلسات المنعقدة: " + (held.empty() ? std::string("لا جلسات") : join(held, " · "))) +
          "</p>";
  body += "<table>" + th_row({"ت", "الرقم الجامعي", "الاسم", "المرحلة", "المادة", "التدريسي"}) + "<tbody>";
  std::size_t n = 0;
  for (const auto& r : rows)
    body += "<tr>" + td(std::to_string(++n), true) + td(r.student_no, true) + td(r.full_name) + td(r.stage) +
            td(r.subject) + td(r.instructor) + "</tr>";
  // An order without absences is still a full page; 6 matches this table's header.
  if (rows.empty()) body += empty_row(6, "لا غياب مسجَّل في هذا اليوم");
  body += "</tbody></table>";
  return page(frame, "أمر إداري — الغياب اليومي", "أمر إداري بشأن الغياب اليومي", meta, body,
              {kRegistry, kDeanAssistant, kDean});
}

// A level other than these three gives an empty name. absence_ratio_order_html would then leave a
// gap in its title and sentence, so callers should test the result first.
std::string_view order_level_name(std::string_view level) {
  if (level == reporting::LEVEL_WARNING1) return "الإنذار الأول";
  if (level == reporting::LEVEL_WARNING2) return "الإنذار الثاني";
  if (level == reporting::LEVEL_FINAL) return "الإنذار النهائي";
  return {};
}

// level sets only the wording. The rows are not filtered by it, so the report passed in must
// already hold just the students this order is about.
std::string absence_ratio_order_html(const SheetFrame& frame, const reporting::AbsenceReport& report,
                                     const reporting::Filters& f, std::string_view level) {
  const std::string name(order_level_name(level));
  std::vector<std::string> scope;
  if (!f.stage.empty()) scope.push_back("المرحلة: " + f.stage);
  if (!f.subject.empty()) scope.push_back("المادة: " + f.subject);
  add_period(scope, f);
  const std::vector<std::string> meta = {scope.empty() ? std::string("كل المراحل") : join(scope, " · "),
                                         cases_item(report.rows), "تاريخ التوليد: " + frame.generated_at};
  // The level's name appears in the sentence through esc, while the titles below get it plain
  // because page escapes them.
  std::string body = "<p class=\"lead ratio\">بناءً على نِسَب الغياب المحتسَبة من سجلّ الحضور الإلكتروني، بلغ الطلبة "
                     "المدرَجون أدناه حدّ <b>" +
                     esc(name) + "</b>، ويُعرض الأمر للتبليغ الأصولي واتخاذ ما يلزم.</p>";
  body += "<table>" +
          th_row({"ت", "الرقم الجامعي", "الاسم", "المرحلة", "المادة", "الجلسات", "الغياب", "النسبة", "مستوى الإنذار"}) +
          "<tbody>";
  std::size_t n = 0;
  for (const auto& r : report.rows)
    body += "<tr>" + td(std::to_string(++n), true) + td(r.student_no, true) + td(r.full_name) + td(r.stage) +
            td(r.subject) + td(std::to_string(r.sessions_total), true) + td(std::to_string(r.absent_count), true) +
            td(percent_text(r.absence_pct), true) + level_td(r) + "</tr>";
  // 9 is this table's number of header labels; it has neither the department nor the presence and
  // excuse columns of the absence sheet.
  if (report.rows.empty()) body += empty_row(9, "لا طالب بلغ هذه العتبة");
  body += "</tbody></table>";
  body += meta_line({thresholds("العتبات المعتمدة", report.policy)}, "below");
  return page(frame, "أمر إداري — " + name, "أمر إداري بشأن " + name + " للغياب", meta, body,
              {kRegistry, kDeanAssistant, kDean});
}

// The columns decide what is shown and in which order; a row is a set of field and value pairs
// looked up by field name, so fields no column asks for are left out.
std::string ready_report_html(const SheetFrame& frame, std::string_view title, std::string_view period,
                              const std::vector<ReadyRow>& rows, const ReadyColumns& columns) {
  const std::vector<std::string> meta = {"المدة: " + std::string(period), "عدد السطور: " + std::to_string(rows.size()),
                                         "تاريخ التوليد: " + frame.generated_at};
  // Starts with the counter's label, which is not among the columns. The views borrow the column
  // labels, which stay alive through the call.
  std::vector<std::string_view> labels = {"ت"};
  for (const auto& [field, label] : columns) labels.push_back(label);
  std::string body = "<table>" + th_row(labels) + "<tbody>";
  std::size_t n = 0;
  for (const auto& row : rows) {
    body += "<tr>" + td(std::to_string(++n), true);
    for (const auto& [field, label] : columns) {
      std::string value;
      // A field the row lacks leaves the value empty, but its cell is still written so later cells
      // stay under their headings. If a field occurs twice, the last one is shown.
      for (const auto& [k, v] : row)
        if (k == field) value = v;
      // Every field but the name is centred with even-width digits; the name keeps the table's
      // right alignment.
      body += td(value, field != "full_name");
    }
    body += "</tr>";
  }
  // One more than the given columns for the counter: five columns need a span of six.
  if (rows.empty()) body += empty_row(columns.size() + 1, "لا بيانات في هذه المدة");
  body += "</tbody></table>";
  return page(frame, title, title, meta, body, {"التدريسي", "رئيس القسم", kRegistry});
}

}  // namespace kiv::services::print_report
