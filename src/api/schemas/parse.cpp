#include "api/schemas/parse.h"

namespace kiv::api {

void raise_issues(const std::vector<schema::Issue>& issues) {
  if (issues.empty()) return;
  std::vector<http::FieldError> errors;
  for (const auto& i : issues) {
    http::FieldError e;
    for (const auto& part : i.loc) {
      if (part.is_number_integer()) e.loc.emplace_back(part.get<int>());
      else e.loc.emplace_back(part.get<std::string>());
    }
    e.msg = i.msg;
    e.type = i.type;
    errors.push_back(std::move(e));
  }
  throw http::ValidationError(std::move(errors));
}

nlohmann::json json_body(const http::Request& req) {
  auto parsed = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    raise_issues({{nlohmann::json::array({"body"}), "جسم الطلب ليس JSON صالحاً", "json_invalid"}});
  return parsed;
}

}  // namespace kiv::api
