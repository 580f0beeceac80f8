/*
 * Turns the query parameters and bodies of the reports routes into checked values, and does
 * calendar arithmetic on YYYY-MM-DD text. Bad input ends in an exception: a malformed date gives a
 * 400, while a number or policy that breaks its limits gives a 422. is_iso_date is the gate for
 * dates: add_days cuts its text at fixed positions without checking it, so it needs a date that
 * would pass that test.
 */
#include "api/schemas/reports.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "api/schemas/parse.h"
#include "core/clock.h"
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
  // Each threshold has passed its own range by now, since parse_body throws first. This compares
  // the three with one another, so the issue names the body and no single field.
  if (!rep::policy_in_order(p))
    raise_issues({{nlohmann::json::array({"body"}), std::string(rep::MSG_POLICY_ORDER), "value_error"}});
  return p;
}

bool is_iso_date(std::string_view t) {
  // The length is tested first, so the fixed positions used here and below stay inside the text.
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
  // m is known to be 1 to 12 here, so the index holds. For 2024-02-29 the limit is 28 + 1 and the
  // date passes; 1900 divides by 100 but not by 400, so 1900-02-29 is refused.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard
// Hinnant's civil-date algorithms).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years run from March, which puts the leap day last. 1970-01-01 therefore counts in 1969: era
  // 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string civil_from_days(int64_t z) {
  z += 719468;
  // Integer division truncates towards zero, so a negative z is shifted first to round down: -1
  // gives era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  char buf[32];
  // January and February belong to the March-based year before, so their year goes up by one: day
  // 0 gives y 1969 and mp 10, and prints 1970-01-01.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y + (m <= 2)), m, d);
  return buf;
}

}  // namespace

std::string add_days(std::string_view t, int days) {
  const int64_t y = std::stoll(std::string(t.substr(0, 4)));
  const auto m = static_cast<unsigned>(std::stoi(std::string(t.substr(5, 2))));
  const auto d = static_cast<unsigned>(std::stoi(std::string(t.substr(8, 2))));
  // Going through a day count takes care of month and year ends: 2024-02-28 plus 2 is 2024-03-01.
  return civil_from_days(days_from_civil(y, m, d) + days);
}

std::string today_local() { return core::local_date_text(core::utcnow()); }

std::string text_param(const http::Request& req, std::string_view name) { return req.query.get(name).value_or(""); }

std::string date_param(const http::Request& req, std::string_view name) {
  std::string v = text_param(req, name);
  if (v.empty()) return v;
  if (!is_iso_date(v)) throw http::ApiError(400, std::string(MSG_BAD_DATE));
  return v;
}

int64_t bounded_param(const http::Request& req, std::string_view name, int64_t fallback, int64_t low, int64_t high) {
  const auto text = req.query.get(name);
  // The fallback is returned as it is, without a test against low and high.
  if (!text) return fallback;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  auto refuse = [&](std::string msg, std::string type) {
    throw http::ValidationError({{{std::string("query"), std::string(name)}, std::move(msg), std::move(type)}});
  };
  // from_chars stops at the first character it can't use, so "12a" reads 12 and is caught by the
  // end check; a number too big for int64_t sets ec.
  if (text->empty() || ec != std::errc() || end != text->data() + text->size())
    refuse("يجب أن تكون القيمة عدداً صحيحاً", "int_parsing");
  if (v < low) refuse("يجب ألّا تقلّ القيمة عن " + std::to_string(low), "greater_than_equal");
  if (v > high) refuse("يجب ألّا تزيد القيمة على " + std::to_string(high), "less_than_equal");
  return v;
}

int64_t limit_param(const http::Request& req, std::string_view name, int64_t fallback, int64_t max) {
  return bounded_param(req, name, fallback, 1, max);
}

rep::Filters filters_from_query(const http::Request& req) {
  rep::Filters f;
  f.stage = text_param(req, "stage");
  f.subject = text_param(req, "subject");
  f.instructor = text_param(req, "instructor");
  // Only the dates can be refused; the three texts above pass through as typed.
  f.date_from = date_param(req, "date_from");
  f.date_to = date_param(req, "date_to");
  return f;
}

nlohmann::ordered_json policy_out(const rep::Policy& p) {
  return {{"warning1_pct", p.warning1_pct}, {"warning2_pct", p.warning2_pct}, {"final_pct", p.final_pct}};
}

}  // namespace kiv::api
