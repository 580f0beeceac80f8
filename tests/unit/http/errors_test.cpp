/*
 * Pins down what error_response answers for a thrown object. Tests either go through answer_for,
 * which wraps a typed error in an exception_ptr, or hand over a ready pointer along with a
 * request. Errors that carry a status keep it and explain themselves under the body's "detail"
 * key. For the rest, the client gets a fixed 500 text while the type, message and request line go
 * to the log, so that test reads both.
 */
#include "http/errors.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kiv::http {
namespace {

nlohmann::json body_json(const Response& r) { return nlohmann::json::parse(std::get<std::string>(r.body)); }

Request request_line(Method m, std::string path) {
  Request r;
  r.method = m;
  r.path = std::move(path);
  return r;
}

template <class E>
Response answer_for(E e, const Request& req = {}) {
  // Wrapped as its static type E, so pass the error by its concrete class; through a base type it
  // would be sliced.
  return error_response(std::make_exception_ptr(std::move(e)), req);
}

TEST(HttpErrors, ApiErrorKeepsItsStatusDetailAndHeaders) {
  Headers extra;
  extra.set("Retry-After", "4");
  Response r = answer_for(ApiError(429, "محاولات كثيرة", extra));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.get("Retry-After"), "4");
  EXPECT_EQ(std::get<std::string>(r.body), R"({"detail":"محاولات كثيرة"})");

  Response j = answer_for(ApiError::with_json(409, {{"code", "dup"}}));
  EXPECT_EQ(j.status, 409);
  EXPECT_EQ(body_json(j)["detail"]["code"], "dup");
}

TEST(HttpErrors, ValidationErrorIsA422ListingTheFields) {
  Response r = answer_for(ValidationError({
      {{"body", "username"}, "field required", "value_error.missing"},
      {{"body", "items", 2, "name"}, "too long", "value_error.any_str.max_length"},
  }));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(std::get<std::string>(r.body),
            R"({"detail":[{"loc":["body","username"],"msg":"field required","type":"value_error.missing"},)"
            R"({"loc":["body","items",2,"name"],"msg":"too long","type":"value_error.any_str.max_length"}]})");
}

struct Secretive : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(HttpErrors, AnythingElseIsLoggedAndAnswered500WithoutItsMessage) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string logged_type;
    std::string logged_what;
  };
  const std::vector<Case> cases = {
      {"std exception", std::make_exception_ptr(Secretive("table users is locked")), "Secretive",
       "table users is locked"},
      {"not an exception at all", std::make_exception_ptr(42), "int", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the call and afresh for each case, so one case's log text cannot satisfy the
    // next one's checks.
    test::LogCapture log;
    Response r = error_response(c.error, request_line(Method::POST, "/api/sessions/start"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(std::get<std::string>(r.body), R"({"detail":"حدث خطأ داخلي في الخادم."})");
    std::string text = log.text();
    EXPECT_NE(text.find("ERROR kiv :: طلب فشل: POST /api/sessions/start"), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged_type), std::string::npos) << text;
    // An empty string is found in any text, so the int case, which has no message, rests on its
    // type name.
    EXPECT_NE(text.find(c.logged_what), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kiv::http
