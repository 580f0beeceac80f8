// The alerts router: the college's three-level absence policy and the list of
// students who reached a level. Central mode only: the figures need every
// room's lectures.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/reports.h"
#include "http/router.h"
#include "services/reporting.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;
namespace rep = services::reporting;

http::Response get_policy(Ctx& c) { return http::json(200, policy_out(rep::ensure_policy(c.db()))); }

// The body is parsed before anything is stored, so a malformed policy never reaches store_policy.
// The account's name and role go along with it, and the answer is built from what store_policy
// returns, not from the request.
http::Response put_policy(Ctx& c) {
  const auto p = parse_policy(c.req);
  const auto& u = current_user(c);
  return http::json(200, policy_out(rep::store_policy(c.db(), p, u.username, u.role)));
}

// One pass over the scoped report fills rows, counts and the list handed to distinct_students, so
// the three agree. The role scope is applied to the filters before the report is computed, which
// keeps the counts within what this account may see. Counts are rows, not people: a student at the
// same level in two subjects adds 2.
http::Response students(Ctx& c) {
  const auto filters = rep::scoped(filters_from_query(c.req), current_user(c));
  auto report = rep::absence_report(c.db(), filters);
  ordered_json rows = ordered_json::array();
  std::map<std::string, int64_t> counts;
  std::vector<rep::StudentRow> alerted;
  for (auto& r : report.rows) {
    // An empty level means the row reached no warning; it is left out of rows, counts and students
    // alike.
    if (r.alert_level.empty()) continue;
    ++counts[std::string(r.alert_level)];
    rows.push_back(ordered_json{{"student_no", r.student_no},
                                {"full_name", r.full_name},
                                {"stage", r.stage},
                                {"subject", r.subject},
                                {"department", r.department},
                                {"absent_count", r.absent_count},
                                {"sessions_total", r.sessions_total},
                                {"absence_pct", r.absence_pct},
                                {"alert_level", r.alert_level},
                                {"alert_label", r.alert_label}});
    // Moved last, once the JSON row above has been built from it: after the move its strings can
    // no longer be relied on, and report.rows must not be read again.
    alerted.push_back(std::move(r));
  }
  ordered_json count_out = ordered_json::object();
  // Walks the levels from final down to first warning, because the map would hand them back in
  // alphabetical order. A level without rows gets no key at all, so a client has to read a missing
  // key as zero.
  for (const auto& level : {rep::LEVEL_FINAL, rep::LEVEL_WARNING2, rep::LEVEL_WARNING1}) {
    auto it = counts.find(std::string(level));
    if (it != counts.end()) count_out[std::string(level)] = it->second;
  }
  ordered_json out;
  out["rows"] = std::move(rows);
  // Taken from the report, not read again, so the policy shown comes from the same call as the
  // rows.
  out["policy"] = policy_out(report.policy);
  out["counts"] = std::move(count_out);
  out["students"] = rep::distinct_students(alerted);
  return http::json(200, out);
}

}  // namespace

void mount_alerts(http::Router& r, App&) {
  auto g = r.group("/api/alerts", require_central);
  // Creates the default row on first use; the insert yields to a row another
  // request made meanwhile.
  g.get("/policy", current_user_guard, handler(get_policy)).writes().summary("سياسة الإنذار");
  g.put("/policy", require_registrar, handler(put_policy))
      .writes()
      .body_schema(body_doc<PolicyRequest>())
      .summary("تعديل سياسة الإنذار");
  g.get("/students", current_user_guard, handler(students)).query(FILTER_QUERY).summary("الطلبة المُنذَرون");
}

}  // namespace kiv::api
