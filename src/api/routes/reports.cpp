// The reports router: the absence engine's results as JSON for the screens,
// printable official sheets, CSV files, the stage spreadsheet, the ready
// reports and the two administrative orders. Everything but the single
// session's list is central only; the session list is the instructor's own
// work and answers on a room too. Printable sheets are fetched with the
// bearer token like every other answer: no path takes a token in its query.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/reports.h"
#include "core/canonical_json.h"
#include "core/db.h"
#include "http/errors.h"
#include "http/router.h"
#include "models/record.h"
#include "models/session.h"
#include "services/exports.h"
#include "services/print_report.h"
#include "services/reporting.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;
namespace rep = services::reporting;
namespace ex = services::exports;
namespace pr = services::print_report;

constexpr std::string_view kCsvType = "text/csv; charset=utf-8";
constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Narrows the filters to what the current user may see before the engine runs. The absence list,
// stage sheet, ready reports and ratio order all get their figures through here; a new report that
// calls rep::absence_report directly would skip that narrowing.
rep::AbsenceReport scoped_report(Ctx& c, const rep::Filters& f) {
  return rep::absence_report(c.db(), rep::scoped(f, current_user(c)));
}

http::Response attachment(std::string body, std::string_view type, std::string_view name) {
  auto r = http::text(200, std::move(body), std::string(type));
  r.headers.set("Content-Disposition", http::attachment_disposition(name));
  return r;
}

pr::SheetFrame frame(Ctx& c) { return pr::sheet_frame(c.db(), c.app.settings()); }

// The absence list for the user's filters and `level`.
struct Listed {
  rep::Filters filters;  // as the user chose them (the sheet's scope line)
  rep::AbsenceReport report;
};
// Shared by the JSON, print and CSV answers, so the three show the same rows for the same query.
// The level is applied after the report is computed: it drops rows only, while policy and
// sessions_considered still describe the whole filtered report.
Listed listed(Ctx& c) {
  Listed out;
  out.filters = filters_from_query(c.req);
  out.report = scoped_report(c, out.filters);
  out.report.rows = rep::with_level(std::move(out.report.rows), text_param(c.req, "level"));
  return out;
}

http::Response absence(Ctx& c) {
  const auto l = listed(c);
  // absence_json returns finished JSON text, so it is sent as text with its type set by hand;
  // http::json would be for a value still to be serialized.
  return http::text(200, ex::absence_json(l.report.rows, l.report.policy, l.report.sessions_considered),
                    "application/json");
}

http::Response absence_print(Ctx& c) {
  const auto l = listed(c);
  return http::html(200, pr::absence_sheet_html(frame(c), l.report, l.filters));
}

http::Response absence_csv(Ctx& c) {
  return attachment(ex::absence_csv(listed(c).report.rows), kCsvType, "kiv-absence.csv");
}

// The one route here open to any signed-in user, so access is decided inside: the session is
// loaded by uid, an unknown one gives 404, and own_or_staff must pass before the student lines are
// read.
http::Response session_csv(Ctx& c) {
  const std::string uid = c.req.path_params.get("uid").value_or("");
  auto row = c.db().query_one(models::select_from<models::ClassSession>() + " WHERE uid = ?", uid);
  if (!row) throw http::ApiError(404, "جلسة غير معروفة");
  const auto session = models::ClassSession::from_row(*row);
  own_or_staff(c.db(), session, current_user(c));
  std::vector<core::CsvRow> out = {{"الرقم الجامعي", "الاسم", "الحالة", "وقت التسجيل", "ملاحظة"}};
  // The number, name and note are stored text and go through csv_text; the state and check-in time
  // are written as session_lines gives them.
  for (const auto& line : rep::session_lines(c.db(), session))
    out.push_back({ex::csv_text(line.student_no), ex::csv_text(line.full_name), std::string(line.state),
                   line.checked_in, ex::csv_text(line.note)});
  return attachment(core::write_csv(out), kCsvType, "kiv-session-" + uid + ".csv");
}

http::Response stage_xlsx(Ctx& c) {
  const auto filters = filters_from_query(c.req);
  const auto report = scoped_report(c, filters);
  const auto f = frame(c);
  // The title joins the names that exist: "U" and "C" give "U - C", a college alone gives "C"
  // without the dash, and two empty names give the fallback title.
  std::string title = f.institution.university_name;
  if (!f.institution.college_name.empty()) title += (title.empty() ? "" : " - ") + f.institution.college_name;
  if (title.empty()) title = ex::STAGE_SHEET_FALLBACK_TITLE;
  // The scope line shows the stage the user chose, "الكل" when none was, while the session count
  // comes from the scoped report.
  const std::string scope = "المرحلة: " + (filters.stage.empty() ? std::string("الكل") : filters.stage) +
                            "   |   الجلسات المحسوبة: " + std::to_string(report.sessions_considered);
  return attachment(ex::stage_workbook(title, scope, report.rows), kXlsxType, "kiv-stage.xlsx");
}

struct Period {
  std::string_view name;
  // Length of the window in days, with the anchor day counted.
  int days;
  std::string_view label;
};
constexpr std::array<Period, 3> kPeriods{{
    {"daily", 1, "التقرير اليومي"},
    {"weekly", 7, "التقرير الأسبوعي"},
    {"monthly", 30, "التقرير الشهري"},
}};

struct Ready {
  // Points into kPeriods, which lives as long as the program, so a Ready can be returned and
  // copied freely. ready_report throws before returning with it null, so its callers use it
  // without a check.
  const Period* period = nullptr;
  std::string date_from, date_to;
  rep::AbsenceReport report;
  std::string window() const { return date_from + " ← " + date_to; }
};

// Turns period, anchor and stage into a window and its report for the JSON, print and CSV answers.
// A missing period means weekly; a name that is not in kPeriods is refused with 400 before any
// report is computed.
Ready ready_report(Ctx& c) {
  Ready out;
  const std::string name = c.req.query.get("period").value_or("weekly");
  for (const auto& p : kPeriods)
    if (p.name == name) out.period = &p;
  if (!out.period) throw http::ApiError(400, "المدة غير معروفة");
  std::string anchor = date_param(c.req, "anchor");
  if (anchor.empty()) anchor = today_local();
  out.date_to = anchor;
  // The anchor is the last day of the window, hence days - 1: weekly with anchor 2024-03-10 starts
  // on 2024-03-04, seven days with both ends counted, and daily starts and ends on the anchor
  // itself.
  out.date_from = add_days(anchor, -(out.period->days - 1));
  rep::Filters f;
  f.stage = text_param(c.req, "stage");
  f.date_from = out.date_from;
  f.date_to = out.date_to;
  out.report = scoped_report(c, f);
  return out;
}

http::Response ready(Ctx& c) {
  const auto r = ready_report(c);
  ordered_json rows = ordered_json::array();
  // The same eight fields and key names as the printed sheet in ready_print; a field added to one
  // has to be added to the other by hand. Here the counts and the percentage stay numbers.
  for (const auto& row : r.report.rows)
    rows.push_back(ordered_json{{"student_no", row.student_no},
                                {"full_name", row.full_name},
                                {"stage", row.stage},
                                {"sessions_total", row.sessions_total},
                                {"present_count", row.present_count},
                                {"absent_count", row.absent_count},
                                {"absence_pct", row.absence_pct},
                                {"alert_label", row.alert_label}});
  ordered_json out;
  out["period"] = r.period->name;
  out["label"] = r.period->label;
  out["window"] = r.window();
  out["rows"] = std::move(rows);
  out["sessions_considered"] = r.report.sessions_considered;
  out["policy"] = policy_out(r.report.policy);
  return http::json(200, out);
}

http::Response ready_print(Ctx& c) {
  const auto r = ready_report(c);
  // Keys paired with their Arabic headings. The rows below use the same keys, so a key renamed
  // here must be renamed there too.
  const pr::ReadyColumns columns = {{"student_no", "الرقم الجامعي"}, {"full_name", "الاسم"},
                                    {"stage", "المرحلة"},           {"sessions_total", "الجلسات"},
                                    {"present_count", "الحضور"},     {"absent_count", "الغياب"},
                                    {"absence_pct", "النسبة %"},     {"alert_label", "الإنذار"}};
  std::vector<pr::ReadyRow> rows;
  rows.reserve(r.report.rows.size());
  // The sheet takes text cells only, so counts are converted with to_string and the percentage
  // with format_real.
  for (const auto& row : r.report.rows)
    rows.push_back({{"student_no", row.student_no},
                    {"full_name", row.full_name},
                    {"stage", row.stage},
                    {"sessions_total", std::to_string(row.sessions_total)},
                    {"present_count", std::to_string(row.present_count)},
                    {"absent_count", std::to_string(row.absent_count)},
                    {"absence_pct", core::format_real(row.absence_pct)},
                    {"alert_label", std::string(row.alert_label)}});
  return http::html(200, pr::ready_report_html(frame(c), r.period->label, r.window(), rows, columns));
}

http::Response ready_csv(Ctx& c) {
  const auto r = ready_report(c);
  // The name carries the period and the first day of the window, not the anchor:
  // kiv-weekly-2024-03-04.csv for the week ending 2024-03-10.
  return attachment(ex::ready_csv(r.report.rows), kCsvType,
                    "kiv-" + std::string(r.period->name) + "-" + r.date_from + ".csv");
}

// Unlike the other reports this one asks rep::daily_absence directly, with no scoping to the user;
// access rests on the central and registrar guards set at its route. Without a day it covers
// today.
http::Response daily_order(Ctx& c) {
  std::string day = date_param(c.req, "day");
  if (day.empty()) day = today_local();
  const auto d = rep::daily_absence(c.db(), day, text_param(c.req, "stage"));
  std::vector<pr::AbsentRow> rows;
  for (const auto& r : d.rows) rows.push_back({r.student_no, r.full_name, r.stage, r.subject, r.instructor});
  // The lectures held that day go to the sheet beside the absent students, as a separate list from
  // the rows.
  std::vector<pr::HeldLecture> lectures;
  for (const auto& l : d.lectures) lectures.push_back({l.subject, l.stage});
  return http::html(200, pr::daily_absence_order_html(frame(c), day, rows, lectures));
}

http::Response ratio_order(Ctx& c) {
  const std::string level = c.req.query.get("level").value_or(std::string(rep::LEVEL_FINAL));
  // A level that has no order name is refused here, before the report is computed; a missing level
  // has already become LEVEL_FINAL.
  if (pr::order_level_name(level).empty()) throw http::ApiError(400, "مستوى إنذار غير معروف");
  rep::Filters f;
  f.stage = text_param(c.req, "stage");
  f.subject = text_param(c.req, "subject");
  f.date_from = date_param(c.req, "date_from");
  f.date_to = date_param(c.req, "date_to");
  auto report = scoped_report(c, f);
  // Incomplete figures never go onto an order.
  std::erase_if(report.rows, [&](const rep::StudentRow& r) { return r.alert_level != level || r.blocking; });
  return http::html(200, pr::absence_ratio_order_html(frame(c), report, f, level));
}

}  // namespace

void mount_reports(http::Router& r, App&) {
  auto g = r.group("/api/reports");
  g.get("/absence", require_central, handler(absence)).query(FILTER_QUERY).query("level").summary("نِسَب الغياب");
  g.get("/absence/print", require_central, handler(absence_print))
      .query(FILTER_QUERY)
      .query("level")
      .summary("كشف نِسَب الغياب للطباعة");
  g.get("/absence/export.csv", require_central, handler(absence_csv))
      .query(FILTER_QUERY)
      .query("level")
      .summary("نِسَب الغياب CSV");
  g.get("/session/{uid}/export.csv", current_user_guard, handler(session_csv)).summary("قائمة جلسة CSV");
  g.get("/stage.xlsx", require_central, handler(stage_xlsx)).query(FILTER_QUERY).summary("كشف المرحلة XLSX");
  g.get("/ready", require_central, handler(ready)).query("period").query("anchor").query("stage").summary("التقارير الجاهزة");
  g.get("/ready/print", require_central, handler(ready_print))
      .query("period")
      .query("anchor")
      .query("stage")
      .summary("التقرير الجاهز للطباعة");
  g.get("/ready/export.csv", require_central, handler(ready_csv))
      .query("period")
      .query("anchor")
      .query("stage")
      .summary("التقرير الجاهز CSV");
  // The order routes carry a second guard: require_central as for the other reports, and
  // require_registrar on top.
  g.get("/admin-order/daily-absence/print", require_central, handler(daily_order))
      .guard(require_registrar)
      .query("day")
      .query("stage")
      .summary("أمر إداري — الغياب اليومي");
  g.get("/admin-order/absence-ratio/print", require_central, handler(ratio_order))
      .guard(require_registrar)
      .query("level")
      .query("stage")
      .query("subject")
      .query("date_from")
      .query("date_to")
      .summary("أمر إداري — نسبة الغياب");
}

}  // namespace kiv::api
