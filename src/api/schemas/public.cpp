/*
 * Reads the student bodies in two ways. Renewal and check-in go through a schema, so a wrong type
 * or length is reported as an issue. The ping is built straight from the JSON by trimmed_text,
 * which reports no issues and gives an empty text when there is no value to read.
 */
#include "api/schemas/public.h"

namespace kiv::api {

namespace {

std::string trimmed_text(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  // A value that is not a string is written out as JSON, so the number 1203 becomes "1203"; the
  // replace handler keeps invalid UTF-8 from throwing.
  std::string s = it->is_string() ? it->get<std::string>()
                                  : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

const schema::Schema<RenewIn>& RenewIn::schema() {
  using R = RenewIn;
  // The ticket is not trimmed, so blanks around it count towards its length.
  static const auto s = schema::fields<R>(schema::text("ticket", &R::ticket).len(16, 512));
  return s;
}

const schema::Schema<CheckinIn>& CheckinIn::schema() {
  using R = CheckinIn;
  static const auto s = schema::fields<R>(schema::text("token", &R::token).len(1, 40),
                                          schema::text("ticket", &R::ticket).len(16, 512),
                                          schema::text("student_no", &R::student_no).len(1, 60));
  return s;
}

// The order must follow PingIn's members, because from_json fills them by position. doc()
// describes the same names.
constexpr const char* kPingFields[] = {"token", "ticket", "student_no"};

PingIn PingIn::from_json(const nlohmann::json& body) {
  return {trimmed_text(body, kPingFields[0]), trimmed_text(body, kPingFields[1]), trimmed_text(body, kPingFields[2])};
}

nlohmann::json PingIn::doc() {
  nlohmann::json props = nlohmann::json::object();
  for (const char* name : kPingFields) props[name] = {{"type", "string"}, {"nullable", true}};
  return {{"type", "object"},
          {"properties", props},
          {"description", "each field is read as text and trimmed; a missing or null one is empty"}};
}

}  // namespace kiv::api
