#pragma once
// The errors handlers throw, and the one place that turns any exception into
// an answer.
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace kiv::http {

// An error the endpoint chose: answered {"detail": detail} with its status
// (and any extra headers, e.g. Retry-After).
struct ApiError : std::exception {
  ApiError(int status, std::string detail, Headers headers = {})
      : status(status), detail(std::move(detail)), headers(std::move(headers)) {}
  // For the rare answer whose detail is not a sentence but a JSON value.
  static ApiError with_json(int status, nlohmann::json detail, Headers headers = {}) {
    ApiError e(status, {}, std::move(headers));
    e.detail_json = std::move(detail);
    return e;
  }
  const char* what() const noexcept override { return detail.c_str(); }

  int status;
  std::string detail;
  Headers headers;
  nlohmann::json detail_json;  // null unless with_json
};

using LocPart = std::variant<std::string, int>;

struct FieldError {
  std::vector<LocPart> loc;  // e.g. {"body", "username"} or {"query", "page"}
  std::string msg;
  std::string type;
};

// A request body or parameter outside its declared limits: answered 422 with
// {"detail": [{"loc": [...], "msg": "...", "type": "..."}, ...]}.
struct ValidationError : std::exception {
  explicit ValidationError(std::vector<FieldError> errors) : errors(std::move(errors)) {}
  const char* what() const noexcept override { return "request validation failed"; }
  std::vector<FieldError> errors;
};

// The answer for any exception: ApiError and ValidationError as above;
// anything else is logged with its type, message and the request line, and
// answered 500 {"detail": "حدث خطأ داخلي في الخادم."} — what() never reaches
// the client.
Response error_response(std::exception_ptr error, const Request& req);

// Every endpoint error has this body.
Response detail_response(int status, std::string_view detail);

inline constexpr std::string_view kInternalErrorDetail = "حدث خطأ داخلي في الخادم.";

}  // namespace kiv::http
