#pragma once
// Query parameters shared by the reporting routers.
#include <string>
#include <string_view>

#include "http/request.h"

namespace kiv::api {

inline constexpr std::string_view MSG_BAD_DATE = "تاريخ غير صالح";

// True for a real calendar date written YYYY-MM-DD (2026-02-30 is not one).
bool is_iso_date(std::string_view text);
// A date query parameter: empty when absent, else a real date, else 400
// "تاريخ غير صالح".
std::string date_param(const http::Request& req, std::string_view name);
// A text query parameter, empty when absent.
std::string text_param(const http::Request& req, std::string_view name);

}  // namespace kiv::api
