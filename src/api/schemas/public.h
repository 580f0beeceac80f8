#pragma once
// The bodies of the public student endpoints.
#include <string>

#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"

namespace kiv::api {

struct RenewIn {
  std::string ticket;
  static const schema::Schema<RenewIn>& schema();
};

struct CheckinIn {
  std::string token;
  std::string ticket;
  std::string student_no;
  static const schema::Schema<CheckinIn>& schema();
};

// The ping is read forgivingly: each field as text, trimmed; missing or null
// is empty.
struct PingIn {
  std::string token;
  std::string ticket;
  std::string student_no;
  static PingIn from_json(const nlohmann::json& body);
  static nlohmann::json doc();  // for the API document
};

}  // namespace kiv::api
