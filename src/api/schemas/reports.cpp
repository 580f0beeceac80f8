#include "api/schemas/reports.h"

#include <cmath>

#include "api/schemas/parse.h"
#include "http/errors.h"

namespace kiv::api {

namespace rep = services::reporting;

const schema::Schema<PolicyRequest>& PolicyRequest::schema() {
  using R = PolicyRequest;
  static const auto s = schema::fields<R>(schema::number("warning1_pct", &R::warning1_pct).range(1, 99),
                                          schema::number("warning2_pct", &R::warning2_pct).range(1, 99),
                                          schema::number("final_pct", &R::final_pct).range(1, 100));
  return s;
}

rep::Policy parse_policy(const http::Request& req) {
  const auto in = parse_body<PolicyRequest>(req);
  const rep::Policy p{in.warning1_pct, in.warning2_pct, in.final_pct};
  if (!rep::policy_in_order(p))
    raise_issues({{nlohmann::json::array({"body"}), std::string(rep::MSG_POLICY_ORDER), "value_error"}});
  return p;
}

bool is_iso_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  int v[3] = {0, 0, 0};
  const std::pair<int, int> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int k = 0; k < 3; ++k) {
    for (int i = spans[k].first; i < spans[k].first + spans[k].second; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v[k] = v[k] * 10 + (t[i] - '0');
    }
  }
  const int y = v[0], m = v[1], d = v[2];
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string text_param(const http::Request& req, std::string_view name) { return req.query.get(name).value_or(""); }

std::string date_param(const http::Request& req, std::string_view name) {
  std::string v = text_param(req, name);
  if (v.empty()) return v;
  if (!is_iso_date(v)) throw http::ApiError(400, std::string(MSG_BAD_DATE));
  return v;
}

rep::Filters filters_from_query(const http::Request& req) {
  rep::Filters f;
  f.stage = text_param(req, "stage");
  f.subject = text_param(req, "subject");
  f.instructor = text_param(req, "instructor");
  f.date_from = date_param(req, "date_from");
  f.date_to = date_param(req, "date_to");
  return f;
}

nlohmann::ordered_json policy_out(const rep::Policy& p) {
  return {{"warning1_pct", p.warning1_pct}, {"warning2_pct", p.warning2_pct}, {"final_pct", p.final_pct}};
}

}  // namespace kiv::api
