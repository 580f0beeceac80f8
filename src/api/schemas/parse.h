#pragma once
// Reading a request body into its declared shape: malformed JSON, wrong types
// and values outside the limits all become one 422 listing the failed fields.
#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"
#include "http/errors.h"
#include "http/multipart.h"
#include "http/request.h"

namespace kiv::api {

// Raises the 422 for these issues (no-op when empty).
void raise_issues(const std::vector<schema::Issue>& issues);
// The body as JSON; 422 {"loc": ["body"], "type": "json_invalid"} when it is not.
nlohmann::json json_body(const http::Request& req);

// A yes/no query parameter (true/1/yes/on/t/y, false/0/no/off/f/n, any letter
// case); 422 for anything else, `fallback` when absent.
bool query_flag(const http::Request& req, std::string_view name, bool fallback = false);

// The uploaded file of a form field: 422 when the field is missing, 413 with
// `too_large` when the file itself is over max_bytes (the route's streaming
// limit leaves room for the form's framing, so the file is checked here).
const http::FormPart& uploaded_file(const std::vector<http::FormPart>& parts, std::string_view field,
                                    std::size_t max_bytes, std::string_view too_large);

template <class T>
T parse_body(const http::Request& req) {
  T out{};
  raise_issues(T::schema().read(json_body(req), out));
  return out;
}

// The shape for the API document: `.body_schema(body_doc<Login>())`.
template <class T>
nlohmann::json body_doc() {
  return T::schema().json_schema();
}

}  // namespace kiv::api
