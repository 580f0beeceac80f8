#pragma once
// Where a room asks its central server about accounts: the sign-in of an
// account this laptop does not hold (or whose local password failed), and the
// credential changes that the central server must decide first.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "models/user.h"

namespace kiv::core {
class Settings;
class UnitOfWork;
}  // namespace kiv::core

namespace kiv::services {

// Room sign-in through the central server: the account, now cached locally in
// the caller's unit of work, or nothing for any failure (the cause is only
// logged, so a sign-in answer never tells an unknown account from an
// unreachable server).
std::optional<models::User> try_remote_login(core::UnitOfWork& uow, const core::Settings& settings,
                                             std::string_view username, std::string_view password);

// Whether a credential change of this account must be decided by the central
// server: a room, an account from the central server, an acceptable central path.
bool arbitrated(const core::Settings& settings, const models::User& account);

// The central server's refusal, or the failure to reach it, as the status and
// message the caller answers with.
class CredentialError : public std::runtime_error {
 public:
  CredentialError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The account's state after the central server made the change.
struct CentralCredentials {
  std::string username;
  std::string login_name;
  int64_t pw_epoch = 0;
  bool must_change_password = false;
};

// Asks the central server to make the change (new_password / new_login_name:
// nullopt leaves it alone, "" clears the login name). Writes nothing locally;
// throws CredentialError when the change was not made.
CentralCredentials arbitrate_and_apply(const core::Settings& settings, const models::User& account,
                                       std::string_view current_password,
                                       const std::optional<std::string>& new_password,
                                       const std::optional<std::string>& new_login_name);

}  // namespace kiv::services
