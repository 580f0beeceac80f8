#pragma once
// Staff accounts: finding them for sign-in, creating them, the first
// administrator at start-up, credential changes and the login-name rules.
// Password hashes are computed by the caller (through the App's hasher) before
// the first write, so no function here hashes while the write lock is held —
// except the start-up seeding, which runs before anything is served.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "models/user.h"

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

// Shown once to the owner after a change that stayed on this laptop because
// the college reaches the central server only through the relay box.
inline constexpr std::string_view NOTICE_PASSWORD_LOCAL =
    "غُيّرت كلمتُك على هذا الجهاز فقط — كليّتُك تعمل بصندوق البريد، ولا تصل شعبةَ التسجيل. وعلى جهازٍ آخر تدخل "
    "بالكلمة التي سلّمتها لك الشعبة.";
inline constexpr std::string_view NOTICE_LOGIN_NAME_LOCAL =
    "اسمُك المختار يعمل على هذا الجهاز فقط — كليّتُك تعمل بصندوق البريد. وعلى جهازٍ آخر تدخل بالرمز.";

inline constexpr std::string_view FIRST_ADMIN_USERNAME = "admin";
inline constexpr std::string_view FIRST_ADMIN_DISPLAY_NAME = "مدير النظام";

std::optional<models::User> find_user_by_id(core::UnitOfWork& uow, int64_t id);
// The account code, compared exactly.
std::optional<models::User> find_user_by_username(core::UnitOfWork& uow, std::string_view username);
// A chosen login name (never the empty one), compared ignoring letter case.
std::optional<models::User> find_user_by_login_name(core::UnitOfWork& uow, std::string_view name);
// The sign-in lookup: the code exactly, else the chosen login name ignoring case.
std::optional<models::User> find_for_login(core::UnitOfWork& uow, std::string_view submitted);
bool any_user(core::UnitOfWork& uow);

struct NewUser {
  std::string username;
  std::string password_hash;
  std::string display_name;
  std::string role = "instructor";
  std::string department;
  bool must_change_password = false;
  std::optional<core::Instant> last_login_at;
};
models::User create_user(core::UnitOfWork& uow, const NewUser& u);

// Only on an empty users table (the caller checks): "admin" with the given
// password (already trimmed) and a temporary-password mark; nothing when the
// password is empty. Logs what it did on kiv.bootstrap.
void seed_first_admin(core::UnitOfWork& uow, std::string_view password);
// The seeding step for start-up: reads KIV_ADMIN_PASSWORD (trimmed) when it runs.
std::function<void(core::UnitOfWork&)> first_admin_seeder();

// A successful sign-in: last_login_at now, and the new hash when the stored one
// was made with other parameters.
void record_login(core::UnitOfWork& uow, int64_t user_id, const std::optional<std::string>& new_hash);

// How a credential change of this account may be made here.
enum class CredentialPath {
  central,       // the central server decides first; nothing local before its answer
  local_notice,  // a room without any central address: local only, and the owner is told
  refused,       // an account from the central server whose central address is not acceptable
  local,
};
struct CredentialSituation {
  bool room = false;
  bool central_address_set = false;
  bool arbitrated = false;
};
// temporary_password_passes: a holder of a temporary password is never refused
// (every screen but sign-in is closed to them; refusing would leave the laptop
// useless). The password change allows it, the login-name change does not.
CredentialPath credential_path(const CredentialSituation& s, const models::User& u, bool temporary_password_passes);

inline constexpr std::string_view CENTRAL_ADDRESS_REFUSED =
    "عنوانُ المركز غير مقبول (يلزم HTTPS خارج الشبكة المحلّيّة). لم يتغيّر شيء.";

struct PasswordUpdate {
  std::string new_hash;
  bool arbitrated = false;
  int64_t central_pw_epoch = 0;  // arbitrated only
  std::string notice;            // local only; stored when not empty
};
// Stores the hash, clears the temporary mark, records where the password was
// decided and raises token_version by one. Returns the new token_version.
int64_t apply_password_change(core::UnitOfWork& uow, int64_t user_id, const PasswordUpdate& u);

// Sets (or, with "", clears) the login name; stores the notice when not empty.
void set_login_name(core::UnitOfWork& uow, int64_t user_id, std::string_view login_name, std::string_view notice = {});
void clear_cred_notice(core::UnitOfWork& uow, int64_t user_id);

// "t" or "T" followed by one or more digits and nothing else: the shape of the
// codes the central server issues.
bool is_reserved_login_name(std::string_view name);
// Another account whose code or login name equals name, ignoring letter case.
bool login_name_taken(core::UnitOfWork& uow, std::string_view name, int64_t except_user_id);
// ASCII letter case only: login names and codes are Latin.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// The account as the interface sees it (never the hash).
nlohmann::ordered_json user_out(const models::User& u);

}  // namespace kiv::services
