#include "api/schemas/reports.h"

#include <utility>

#include "http/errors.h"

namespace kiv::api {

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

}  // namespace kiv::api
