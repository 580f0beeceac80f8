// Consecutive absences: the students who missed the latest lectures of a
// subject one after another, seen before their ratio reaches a warning.
// Central mode only, in the alert list's role scope.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/reports.h"
#include "http/router.h"
#include "services/absence_runs.h"
#include "services/reporting.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;
namespace runs = services::absence_runs;
namespace rep = services::reporting;

http::Response consecutive(Ctx& c) {
  const int64_t min = bounded_param(c.req, "min", runs::MIN_DEFAULT, runs::MIN_LOW, runs::MIN_HIGH);
  rep::Filters f;
  f.stage = text_param(c.req, "stage");
  f.subject = text_param(c.req, "subject");
  const auto found = runs::consecutive_absences(c.db(), rep::scoped(std::move(f), current_user(c)), min);
  ordered_json rows = ordered_json::array();
  for (const auto& r : found)
    rows.push_back(ordered_json{{"student_no", r.student_no},
                                {"full_name", r.full_name},
                                {"stage", r.stage},
                                {"subject", r.subject},
                                {"run_length", r.run_length},
                                {"since", r.since},
                                {"last_lecture_date", r.last_lecture_date}});
  ordered_json out;
  out["rows"] = std::move(rows);
  out["min"] = min;
  return http::json(200, out);
}

}  // namespace

void mount_alerts_consecutive(http::Router& r, App&) {
  auto g = r.group("/api/alerts", require_central);
  g.get("/consecutive", current_user_guard, handler(consecutive))
      .summary("الغياب المتتالي")
      .query_param("min", {{"type", "integer"}, {"minimum", runs::MIN_LOW}, {"maximum", runs::MIN_HIGH},
                           {"default", runs::MIN_DEFAULT}},
                   "أقلّ عدد من المحاضرات المتتالية الفائتة")
      .query_param("stage", {{"type", "string"}}, "المرحلة")
      .query_param("subject", {{"type", "string"}}, "المادة");
}

}  // namespace kiv::api
