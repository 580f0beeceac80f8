// Consecutive absences: the students who missed the latest lectures of a
// subject one after another, seen before their ratio reaches a warning.
// Central mode only, in the alert list's role scope.
#include <string>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/reports.h"
#include "http/router.h"
#include "services/absence_runs.h"
#include "services/exports.h"
#include "services/reporting.h"

namespace kiv::api {

namespace {

namespace runs = services::absence_runs;
namespace rep = services::reporting;

http::Response consecutive(Ctx& c) {
  const int64_t min = bounded_param(c.req, "min", runs::MIN_DEFAULT, runs::MIN_LOW, runs::MIN_HIGH);
  rep::Filters f;
  f.stage = text_param(c.req, "stage");
  f.subject = text_param(c.req, "subject");
  const auto found = runs::consecutive_absences(c.db(), rep::scoped(std::move(f), current_user(c)), min);
  // Written directly, like the absence list: a whole college is thousands of rows.
  return http::text(200, services::exports::runs_json(found, min), "application/json");
}

}  // namespace

void mount_alerts_consecutive(http::Router& r, App&) {
  auto g = r.group("/api/alerts", require_central);
  g.get("/consecutive", current_user_guard, handler(consecutive))
      .summary("الغياب المتتالي")
      .query("min", http::QueryParam::Kind::integer, "أقلّ عدد من المحاضرات المتتالية الفائتة (2 إلى 20، 3 إن لم يُذكر)")
      .query("stage", http::QueryParam::Kind::text, "المرحلة")
      .query("subject", http::QueryParam::Kind::text, "المادة");
}

}  // namespace kiv::api
