// The history router: past and current lectures, the filter values, one
// lecture, the activity timeline and the raw audit trail. Both modes: a room
// shows its own work, the central server everything received.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/reports.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/history.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;
namespace hist = services::history;

constexpr std::string_view MSG_UNKNOWN_SESSION = "جلسة غير معروفة";

// Accepts any range whose rows have to_json(). Starting from an explicit array matters for the
// empty case: no rows then answer [] and not null, so a client can loop over the result without a
// check.
template <class Rows>
ordered_json list_of(const Rows& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

// The scope comes from the signed-in account and never from a request parameter, so a caller
// cannot widen it through the query string. Every handler here except audit passes it to the
// service.
hist::Scope scope_of(Ctx& c) { return hist::Scope::of(current_user(c)); }

http::Response sessions(Ctx& c) {
  hist::SessionFilters f;
  f.stage = text_param(c.req, "stage");
  f.subject = text_param(c.req, "subject");
  f.instructor = text_param(c.req, "instructor");
  f.date_from = date_param(c.req, "date_from");
  f.date_to = date_param(c.req, "date_to");
  f.limit = static_cast<int>(limit_param(c.req, "limit", 200, 1000));
  return http::json(200, list_of(hist::list_sessions(c.db(), scope_of(c), f)));
}

http::Response filters(Ctx& c) {
  const auto v = hist::filter_values(c.db(), scope_of(c));
  return http::json(200, ordered_json{{"stages", v.stages}, {"subjects", v.subjects}, {"instructors", v.instructors}});
}

// The scope goes into the lookup together with the uid, and any empty result becomes the same 404.
// The answer therefore does not say why the lecture was not found. A missing uid is looked up as
// an empty string.
http::Response one_session(Ctx& c) {
  const auto row = hist::find_session(c.db(), scope_of(c), c.req.path_params.get("uid").value_or(""));
  if (!row) throw http::ApiError(404, std::string(MSG_UNKNOWN_SESSION));
  return http::json(200, row->to_json());
}

http::Response activity(Ctx& c) {
  const int limit = static_cast<int>(limit_param(c.req, "limit", 100, 500));
  return http::json(200, list_of(hist::activity(c.db(), scope_of(c), limit)));
}

// The one handler that passes no scope: the rows are narrowed by action and limit alone. What
// restricts it is the require_staff guard set in mount_history, so loosening that guard would open
// the whole trail.
http::Response audit(Ctx& c) {
  const int limit = static_cast<int>(limit_param(c.req, "limit", 300, 2000));
  return http::json(200, list_of(hist::audit_rows(c.db(), text_param(c.req, "action"), limit)));
}

}  // namespace

// None of these routes is marked writes(), as the handlers just read. A handler added here that
// changes data needs that mark, as the writing routes of the other routers have it.
void mount_history(http::Router& r, App&) {
  auto g = r.group("/api/history");
  g.get("/sessions", current_user_guard, handler(sessions))
      .query("stage")
      .query("subject")
      .query("instructor")
      .query("date_from")
      .query("date_to")
      .query("limit", http::QueryParam::Kind::integer)
     .summary("سجل الجلسات");
  g.get("/filters", current_user_guard, handler(filters)).summary("قيم التصفية");
  g.get("/sessions/{uid}", current_user_guard, handler(one_session)).summary("جلسة واحدة");
  g.get("/activity", current_user_guard, handler(activity)).query("limit", http::QueryParam::Kind::integer).summary("خط النشاط");
  g.get("/audit", require_staff, handler(audit)).query("action").query("limit", http::QueryParam::Kind::integer).summary("سجل التدقيق");
}

}  // namespace kiv::api
