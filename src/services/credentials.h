#pragma once
// The central server's side of accounts used on rooms: checking a sign-in a
// room passes on, answering the state of the accounts a room holds, and
// deciding a credential change of a central account made from a room. The
// central server is the only writer of such changes; the room writes its own
// copy only after this answered. No password hash ever leaves this server.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::core {
class UnitOfWork;
class PasswordHasher;
class Throttle;
}  // namespace kiv::core

namespace kiv::services {

inline constexpr std::string_view REQUEST_PREFIX = "cred:";
inline constexpr std::string_view CREDENTIALS_EVENT_TYPE = "credentials.changed";
inline constexpr std::size_t MAX_STATUS_NAMES = 500;

// One message for a wrong password, an inactive account and a role that may
// not change credentials from a room: the answer tells nothing more.
inline constexpr std::string_view MSG_CREDENTIALS_REFUSED = "كلمة المرور الحالية غير صحيحة";
inline constexpr std::string_view MSG_NAME_TAKEN_COLLEGE = "هذا الاسم مستعمل في الكليّة — اختر غيره.";
inline constexpr std::string_view MSG_RESERVED_SHAPE = "هذا الشكل محجوز لرموز المركز — اختر اسماً آخر.";
inline constexpr std::string_view MSG_SAME_PASSWORD_CENTRAL = "اختر كلمة مرور مختلفة";
inline constexpr std::string_view MSG_ARBITRATION_CENTRAL_ONLY = "التحكيم في المركز وحدَه";
inline constexpr std::string_view MSG_REQUEST_NOT_UNDERSTOOD = "طلبٌ غير مفهوم";
inline constexpr std::string_view MSG_NAMES_MISSING = "قائمة الأسماء ناقصة";

// A refusal with the HTTP status the machine endpoint answers and its message.
class CredentialError : public std::runtime_error {
 public:
  CredentialError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// What the central server uses to check passwords: its hasher, and the
// throttle that counts failures per account (many rooms share one address
// behind the college's gateway, so an address says nothing).
struct CentralChecks {
  core::PasswordHasher& hasher;
  core::Throttle& throttle;
};

// A room's sign-in check: {"ok": false}, or {"ok": true, "user": profile}
// with username, display_name, role, department, is_active,
// must_change_password, login_name and pw_epoch (the account's token_version).
// The username is matched exactly (trimmed); an unknown one costs a dummy
// verification. Throws CredentialError 429 while the account is throttled.
// A success is audited as "login_remote" with the sender's first 12 characters.
nlohmann::json verify_remote(core::UnitOfWork& uow, const CentralChecks& checks, std::string_view username,
                             std::string_view password, std::string_view sender);

// {"accounts": [...]}: username, display_name, role, is_active, login_name and
// pw_epoch of the named accounts that exist, for at most the first 500 names
// (blank ones dropped). Throws CredentialError 400 when names is not an array.
nlohmann::json accounts_status(core::UnitOfWork& uow, const nlohmann::json& names);

struct CredentialRequest {
  std::string sender;  // the signed room identity, in normal form
  std::string request_uid;
  std::string username;
  std::string current_password;
  std::optional<std::string> new_password;    // nullopt leaves the password alone
  std::optional<std::string> new_login_name;  // nullopt leaves it alone, "" clears it
};

// Decides and writes one credential change (inside the caller's unit of work)
// and answers the account's state: {ok: true, username, login_name, pw_epoch,
// must_change_password}. A room that lost the answer of a change it asked for
// may repeat it under the same request uid with the old password: the state is
// answered again when the new password it sends is already the account's one.
// Throws CredentialError; the caller's rollback then keeps nothing of it.
nlohmann::json arbitrate(core::UnitOfWork& uow, const CentralChecks& checks, bool central_mode,
                         const CredentialRequest& request);

}  // namespace kiv::services
