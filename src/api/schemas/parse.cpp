/*
 * Turns raw request input into checked values, or throws the error that describes what failed. For
 * a body, json_body parses the text, the schema's read() gathers the issues and raise_issues
 * throws them together; the query and upload helpers throw by themselves for the one value they
 * read.
 */
#include "api/schemas/parse.h"

#include <string>

#include "http/router.h"

namespace kiv::api {

void raise_issues(const std::vector<schema::Issue>& issues) {
  if (issues.empty()) return;
  std::vector<http::FieldError> errors;
  for (const auto& i : issues) {
    http::FieldError e;
    // A path part is a list index or a field name; asking an integer part for a string would throw
    // a JSON type error.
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
  http::check_body_declared(req, "application/json");
  // With exceptions off, bad JSON gives a discarded value. The list passed below is not empty, so
  // raise_issues throws and a discarded value is never returned.
  auto parsed = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    raise_issues({{nlohmann::json::array({"body"}), "جسم الطلب ليس JSON صالحاً", "json_invalid"}});
  return parsed;
}

bool query_flag(const http::Request& req, std::string_view name, bool fallback) {
  const auto v = req.query.get(name);
  // Only an absent parameter takes the fallback; a present but empty one matches no word and is
  // refused.
  if (!v) return fallback;
  std::string s = *v;
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (const char* t : {"true", "1", "yes", "on", "t", "y"})
    if (s == t) return true;
  for (const char* f : {"false", "0", "no", "off", "f", "n"})
    if (s == f) return false;
  throw http::ValidationError(
      {{{std::string("query"), std::string(name)}, "يجب أن تكون القيمة صحيحاً أو خطأً", "bool_parsing"}});
}

// The result refers into `parts`, so that vector must outlive it. A file of exactly max_bytes is
// accepted.
const http::FormPart& uploaded_file(const std::vector<http::FormPart>& parts, std::string_view field,
                                    std::size_t max_bytes, std::string_view too_large) {
  const http::FormPart* file = http::find_part(parts, field);
  if (!file) throw http::ValidationError({{{std::string("body"), std::string(field)}, "هذا الحقل مطلوب", "missing"}});
  if (file->data.size() > max_bytes) throw http::ApiError(413, std::string(too_large));
  return *file;
}

}  // namespace kiv::api
