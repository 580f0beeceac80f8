// The analytics router: the central dashboard's figures, computed on each
// request from the live tables and the absence engine.
#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/reports.h"
#include "core/settings.h"
#include "http/router.h"
#include "services/analytics.h"

namespace kiv::api {

namespace {

namespace an = services::analytics;

// Both dates given: as given. Otherwise a missing start is today − 29 days and
// a missing end is today: the 30 days ending today (not ending at date_to).
an::Window window_of(Ctx& c) {
  an::Window w{date_param(c.req, "date_from"), date_param(c.req, "date_to")};
  const std::string today = today_local();
  if (w.date_from.empty()) w.date_from = add_days(today, 1 - an::DEFAULT_WINDOW_DAYS);
  if (w.date_to.empty()) w.date_to = today;
  return w;
}

http::Response summary(Ctx& c) { return http::json(200, an::summary(c.db(), current_user(c), window_of(c))); }
http::Response charts(Ctx& c) { return http::json(200, an::charts(c.db(), current_user(c), window_of(c))); }
http::Response heatmap(Ctx& c) { return http::json(200, an::heatmap(c.db(), current_user(c), window_of(c))); }
http::Response instructors(Ctx& c) { return http::json(200, an::instructors(c.db(), window_of(c))); }
http::Response students_stats(Ctx& c) {
  return http::json(200, an::students_stats(c.db(), current_user(c), window_of(c)));
}
http::Response system_health(Ctx& c) {
  return http::json(200, an::system_health(c.db(), c.app.settings().db_path()));
}
http::Response today(Ctx& c) { return http::json(200, an::today(c.db(), current_user(c))); }

}  // namespace

void mount_analytics(http::Router& r, App&) {
  auto g = r.group("/api/analytics", require_central);
  g.get("/summary", current_user_guard, handler(summary)).query("date_from").query("date_to").summary("أرقام اللوحة");
  g.get("/charts", current_user_guard, handler(charts)).query("date_from").query("date_to").summary("مخطّطات اللوحة");
  g.get("/heatmap", current_user_guard, handler(heatmap)).query("date_from").query("date_to").summary("المحاضرات حسب اليوم والساعة");
  g.get("/instructors", require_registrar, handler(instructors)).query("date_from").query("date_to").summary("مقارنة التدريسيين");
  g.get("/students-stats", require_registrar, handler(students_stats)).query("date_from").query("date_to").summary("إحصاءات الطلبة");
  g.get("/system-health", require_registrar, handler(system_health)).summary("فحوص سلامة النظام");
  g.get("/today", current_user_guard, handler(today)).summary("لوحة اليوم");
}

}  // namespace kiv::api
