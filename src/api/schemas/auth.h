#pragma once
// The bodies of the sign-in router.
#include <string>

#include "api/schemas/schema.h"

namespace kiv::api {

struct SetupRequest {
  std::string username;
  std::string password;
  std::string display_name;
  static const schema::Schema<SetupRequest>& schema();
};

struct LoginRequest {
  std::string username;  // the code or the chosen login name
  std::string password;
  static const schema::Schema<LoginRequest>& schema();
};

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
  static const schema::Schema<ChangePasswordRequest>& schema();
};

struct LoginNameRequest {
  std::string new_login_name;
  std::string current_password;
  static const schema::Schema<LoginNameRequest>& schema();
};

// Codes and chosen login names: Latin letters, digits, dot, underscore, hyphen.
// Typed in a hurry on any keyboard, and clear of Arabic name normalisation.
inline constexpr const char* LOGIN_NAME_PATTERN = "^[A-Za-z0-9._-]+$";

}  // namespace kiv::api
