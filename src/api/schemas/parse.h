#pragma once
// Reading a request body into its declared shape: malformed JSON, wrong types
// and values outside the limits all become one 422 listing the failed fields.
#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"
#include "http/errors.h"
#include "http/request.h"

namespace kiv::api {

// Raises the 422 for these issues (no-op when empty).
void raise_issues(const std::vector<schema::Issue>& issues);
// The body as JSON; 422 {"loc": ["body"], "type": "json_invalid"} when it is not.
nlohmann::json json_body(const http::Request& req);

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
