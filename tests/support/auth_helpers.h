#pragma once
// Signing in over HTTP without paying for a password hash: an account of any
// role written straight into the App's database, and an access token minted
// with the App's own secret, exactly as the sign-in endpoint would mint it.
#include <string>

#include "api/app.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/tokens.h"
#include "models/user.h"
#include "services/accounts.h"

namespace kiv::test {

struct SignedIn {
  models::User user;
  std::string token;
  // "Bearer <token>", for an Authorization header.
  std::string bearer() const { return "Bearer " + token; }
};

// A token for an account that already exists.
inline std::string token_for_user(api::App& app, const models::User& user) {
  const auto& s = app.settings();
  return core::create_access_token(s.secret_key, user.username, user.role, user.token_version,
                                   s.access_token_minutes, core::utcnow());
}

// A new account (its password hash is a placeholder no password verifies) and its token.
inline SignedIn sign_in_as(api::App& app, const std::string& username, const std::string& role,
                           const std::string& display_name = {}, const std::string& department = {}) {
  services::NewUser u;
  u.username = username;
  u.password_hash = "!";
  u.display_name = display_name;
  u.role = role;
  u.department = department;
  SignedIn out;
  out.user = app.db().transact([&](core::UnitOfWork& uow) { return services::create_user(uow, u); });
  out.token = token_for_user(app, out.user);
  return out;
}

}  // namespace kiv::test
