#pragma once
// The bodies and answers of the users and instructors routers.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"
#include "http/request.h"
#include "services/instructors.h"
#include "services/users.h"

namespace kiv::api {

struct UserCreate {
  std::string username;
  std::string password;
  std::string display_name;
  std::string role;
  std::string department;
  static const schema::Schema<UserCreate>& schema();
};

struct UserUpdate {
  std::optional<std::string> display_name;
  std::optional<std::string> role;
  std::optional<std::string> department;
  std::optional<bool> is_active;
  std::optional<std::string> new_password;
  static const schema::Schema<UserUpdate>& schema();
};

struct ProfileUpdate {
  std::string display_name;
  std::string department;  // accepted and ignored: only an administrator sets it
  static const schema::Schema<ProfileUpdate>& schema();
};

struct InstructorIn {
  std::string full_name;
  std::string department;
  static const schema::Schema<InstructorIn>& schema();
};

struct InstructorPatch {
  std::optional<std::string> full_name;
  std::optional<std::string> department;
  std::optional<bool> is_active;
  static const schema::Schema<InstructorPatch>& schema();
};

// An integer path parameter (the account's id); 422 naming it otherwise.
int64_t path_id(const http::Request& req, const std::string& name);

// Never a password hash.
nlohmann::ordered_json user_row_out(const services::UserRow& r);
nlohmann::ordered_json instructor_row_out(const services::InstructorRow& r);
// The row and, this once, the new password in clear.
nlohmann::ordered_json instructor_created_out(const services::InstructorRow& r, const std::string& password);
nlohmann::ordered_json profile_out(const services::Profile& p);

}  // namespace kiv::api
