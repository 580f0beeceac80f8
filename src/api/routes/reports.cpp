// The reports router: the absence engine's results as JSON for the screens,
// printable official sheets, CSV files, the stage spreadsheet, the ready
// reports and the two administrative orders. Everything but the single
// session's list is central only; the session list is the instructor's own
// work and answers on a room too.
#include <string>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/reports.h"
#include "http/router.h"
#include "services/exports.h"
#include "services/reporting.h"

namespace kiv::api {

namespace {

namespace rep = services::reporting;
namespace ex = services::exports;

rep::AbsenceReport scoped_report(Ctx& c, const rep::Filters& f) {
  return rep::absence_report(c.db(), rep::scoped(f, current_user(c)));
}

http::Response absence(Ctx& c) {
  auto report = scoped_report(c, filters_from_query(c.req));
  const auto rows = rep::with_level(std::move(report.rows), text_param(c.req, "level"));
  return http::text(200, ex::absence_json(rows, report.policy, report.sessions_considered), "application/json");
}

}  // namespace

void mount_reports(http::Router& r, App&) {
  auto g = r.group("/api/reports");
  g.get("/absence", require_central, handler(absence)).summary("نِسَب الغياب");
}

}  // namespace kiv::api
