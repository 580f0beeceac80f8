#pragma once
// The administrator's management of staff accounts of all four roles, and every
// user's own profile. Two rules hold throughout: no answer carries a password
// hash, and the last active administrator can be neither demoted, deactivated
// nor deleted, so the installation can always be administered.
//
// Each writing operation takes the write lock before its checks, so a check
// and the write it allows see the same accounts (two administrators demoting
// each other at once cannot both pass the last-administrator rule). Password
// hashes are computed by the caller before, never under that lock.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/user.h"

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

// A refusal with the status the endpoint answers and its Arabic message.
class UserError : public std::runtime_error {
 public:
  UserError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The four roles with their labels, in the order the interface lists them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> ROLE_LABELS{{
    {"admin", "مدير النظام"},
    {"registrar", "شعبة التسجيل"},
    {"dept_head", "رئيس قسم"},
    {"instructor", "تدريسي"},
}};

inline constexpr std::string_view MSG_UNKNOWN_ROLE = "دور غير معروف";
inline constexpr std::string_view MSG_USERNAME_TAKEN = "اسم المستخدم مستعمل";
inline constexpr std::string_view MSG_NAME_CLASH =
    "هذا الاسم يطابق اسم حساب آخر — أضف ما يميّزه (اللقب العلمي أو اسم الأب)";
inline constexpr std::string_view MSG_UNKNOWN_USER = "مستخدم غير معروف";
inline constexpr std::string_view MSG_OWN_ROLE = "لا يمكنك تغيير دورك بنفسك";
inline constexpr std::string_view MSG_OWN_DEACTIVATION = "لا يمكنك تعطيل حسابك";
inline constexpr std::string_view MSG_OWN_DELETION = "لا يمكنك حذف حسابك";
inline constexpr std::string_view MSG_LAST_ADMIN = "هذا آخر مدير نظام فعّال — أنشئ مديراً آخر قبل تعطيله أو حذفه";
inline constexpr std::string_view MSG_NAME_REQUIRED = "الاسم مطلوب";
inline constexpr std::string_view MSG_NAME_SET_CENTRALLY =
    "الاسم المعروض تضبطه شعبة التسجيل. تستطيع تغيير اسم الدخول وكلمة المرور من هنا.";
inline constexpr std::string_view DEACTIVATED_INSTEAD = " — له جلسات مسجَّلة فعُطّل بدل الحذف";

bool is_known_role(std::string_view role);
// The role's label; the role itself when it has none.
std::string_view role_label(std::string_view role);

// Sessions from rooms are attributed by name when no code matches, and
// assignments are matched by name, so two accounts must not share a name's
// comparison key: normalize_name of the display name, or of the code when the
// display name is empty.
std::string account_name_key(std::string_view display_name, std::string_view username);
// Another account than except_id (0: none excepted) has this key.
bool name_key_taken(core::UnitOfWork& uow, const std::string& key, int64_t except_id);

// An account as the administrator's list shows it.
struct UserRow {
  models::User user;
  int64_t sessions_count = 0;  // class sessions whose instructor_id is the account
};
// Every account, by role text, then code.
std::vector<UserRow> list_users(core::UnitOfWork& uow);
// nullopt when there is no such account.
std::optional<UserRow> user_row(core::UnitOfWork& uow, int64_t id);

struct UserCreate {
  std::string username;
  std::string display_name;  // empty: the code
  std::string role = "instructor";
  std::string department;
};
// The refusals the creation would meet (reads only), so the caller can refuse
// before paying for the hash.
void check_user_create(core::UnitOfWork& uow, const UserCreate& in);
// The new account, with a temporary password (password_hash already made):
// its owner must replace it at the first sign-in. Audited as user_create.
UserRow create_user_account(core::UnitOfWork& uow, const models::User& actor, const UserCreate& in,
                            std::string password_hash);

// Only the given fields change.
struct UserChanges {
  std::optional<std::string> display_name;
  std::optional<std::string> role;
  std::optional<std::string> department;
  std::optional<bool> is_active;
  bool new_password = false;  // the hash is handed to update_user
};
// The refusals the update would meet (reads only).
void check_user_update(core::UnitOfWork& uow, const models::User& actor, int64_t target_id,
                       const UserChanges& changes);
// Applies the changes (a new password also sets the temporary mark and signs
// the account out everywhere); audits user_update when anything changed.
// new_password_hash must be set exactly when changes.new_password is.
UserRow update_user(core::UnitOfWork& uow, const models::User& actor, int64_t target_id, const UserChanges& changes,
                    const std::optional<std::string>& new_password_hash);

enum class Removal { deleted, deactivated };
// Deletes the account, or, when class sessions name it as their instructor,
// deactivates it so their history keeps its owner.
Removal delete_user(core::UnitOfWork& uow, const models::User& actor, int64_t target_id);

struct Profile {
  std::string display_name;  // the code when empty
  std::string department;
};
Profile profile_of(const models::User& user);
// Sets the owner's display name (trimmed). The department is never taken from
// its owner: it scopes a head of department, who could otherwise widen their
// own access. room_mode: an account from the central server keeps the name
// the registry office gave it.
Profile update_profile(core::UnitOfWork& uow, const models::User& me, std::string_view display_name, bool room_mode);

}  // namespace kiv::services
