#pragma once
// The bodies, query parameters and answers of the reports and alerts routers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"
#include "http/request.h"
#include "services/reporting.h"

namespace kiv::api {

struct PolicyRequest {
  double warning1_pct = 0;
  double warning2_pct = 0;
  double final_pct = 0;
  static const schema::Schema<PolicyRequest>& schema();
};
// The body as a policy: 422 when a threshold is out of bounds, not a finite
// number, or the three are not strictly increasing.
services::reporting::Policy parse_policy(const http::Request& req);

inline constexpr std::string_view MSG_BAD_DATE = "تاريخ غير صالح";

// True for a real calendar date written YYYY-MM-DD (2026-02-30 is not one).
bool is_iso_date(std::string_view text);
// A date query parameter: empty when absent or blank, else a real date, else
// 400 "تاريخ غير صالح" (a mistyped day must never print an official sheet
// that says nobody was absent).
std::string date_param(const http::Request& req, std::string_view name);
// The date `days` after (or before) a real YYYY-MM-DD date.
std::string add_days(std::string_view iso_date, int days);
// Today's local date.
std::string today_local();

// A text query parameter, empty when absent.
std::string text_param(const http::Request& req, std::string_view name);

// A whole-number query parameter such as `limit`: `fallback` when absent,
// else 1 to `max`; anything else (0, negative, too large, not a number) is
// 422 for that parameter.
int64_t limit_param(const http::Request& req, std::string_view name, int64_t fallback, int64_t max);
// The same from `low` to `high`.
int64_t bounded_param(const http::Request& req, std::string_view name, int64_t fallback, int64_t low, int64_t high);

// stage, subject, instructor, date_from, date_to of the query.
services::reporting::Filters filters_from_query(const http::Request& req);
// The query parameters filters_from_query reads, for the routes that call it.
inline const std::vector<http::QueryParam> FILTER_QUERY = {
    {"stage", http::QueryParam::Kind::text, "المرحلة"},
    {"subject", http::QueryParam::Kind::text, "المادّة"},
    {"instructor", http::QueryParam::Kind::text, "التدريسي"},
    {"date_from", http::QueryParam::Kind::text, "من تاريخ YYYY-MM-DD"},
    {"date_to", http::QueryParam::Kind::text, "إلى تاريخ YYYY-MM-DD"},
};

nlohmann::ordered_json policy_out(const services::reporting::Policy& p);

}  // namespace kiv::api
