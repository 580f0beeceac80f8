/*
 * Manages staff accounts in SQLite through a caller's UnitOfWork and refuses bad requests by
 * throwing UserError with an HTTP status. The check functions only read, so a caller can run them
 * before hashing a password. The writing functions take the write lock, run the same checks again
 * on fresh rows, then change the account and record it through audit. Creation and update share
 * one set of checks between the dry run and the real write, so the two cannot drift apart. None of
 * these functions commits.
 */
#include "services/users.h"

#include <algorithm>

#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "services/accounts.h"
#include "services/audit.h"
#include "services/names_normalize.h"

namespace kiv::services {

namespace {

// name_key_taken reads these columns by position (0 id, 1 username, 2 display_name), so reordering
// them here would silently compare the wrong text.
constexpr const char* kNameKeys = "SELECT id, username, display_name FROM users";
// Codes are Latin, so SQLite's ASCII-only NOCASE is exact here; the unique
// index on username only sees exact case.
constexpr const char* kCodeTaken = "SELECT 1 FROM users WHERE username = ? COLLATE NOCASE LIMIT 1";
// The target is excluded by id, so its own row can never count as the administrator left behind.
constexpr const char* kOtherActiveAdmin =
    "SELECT 1 FROM users WHERE role = 'admin' AND is_active = 1 AND id != ? LIMIT 1";
constexpr const char* kSessionCount = "SELECT COUNT(*) FROM class_sessions WHERE instructor_id = ?";
constexpr const char* kUpdateFields =
    "UPDATE users SET display_name = ?, role = ?, department = ?, is_active = ?, updated_at = ? WHERE id = ?";
// Raising token_version is what ends the existing sign-ins. The update of the other fields leaves
// it alone, so changing a name or a role does not sign the account out.
constexpr const char* kUpdatePassword =
    "UPDATE users SET password_hash = ?, must_change_password = 1, token_version = token_version + 1, "
    "updated_at = ? WHERE id = ?";
constexpr const char* kDeactivate = "UPDATE users SET is_active = 0, updated_at = ? WHERE id = ?";
constexpr const char* kDelete = "DELETE FROM users WHERE id = ?";
constexpr const char* kSetDisplayName = "UPDATE users SET display_name = ?, updated_at = ? WHERE id = ?";

// Built once, on the first call. The text ends without a trailing space, so callers must start
// what they append with one, and must use the alias u. The count is a subquery per account, so an
// account with no sessions still appears, with 0.
const std::string& select_rows() {
  static const std::string sql = "SELECT " + models::select_list<models::User>("u") +
                                 ", (SELECT COUNT(*) FROM class_sessions s WHERE s.instructor_id = u.id) "
                                 "AS sessions_count FROM users u";
  return sql;
}

// Finds the count by its column alias, which must stay the same as the one in select_rows.
UserRow row_of(const core::Row& r) { return {models::User::from_row(r), r.get<int64_t>("sessions_count")}; }

[[noreturn]] void refuse(int status, std::string_view message) { throw UserError(status, std::string(message)); }

// Loads the account or refuses with 404. Because refuse never returns, the dereference is reached
// only with a value.
models::User existing(core::UnitOfWork& uow, int64_t id) {
  auto u = find_user_by_id(uow, id);
  if (!u) refuse(404, MSG_UNKNOWN_USER);
  return *u;
}

// Removing an administrator (demotion, deactivation, deletion) must leave one
// active administrator behind.
void keep_an_admin(core::UnitOfWork& uow, const models::User& target) {
  // With active administrators 1 and 2, removing 1 finds 2 and passes; removing 2 afterwards finds
  // nobody and is refused with 400. Targets with another role skip the query.
  if (target.role == "admin" && !uow.query_one(kOtherActiveAdmin, target.id)) refuse(400, MSG_LAST_ADMIN);
}

// Starts as a copy of the stored account and takes on each accepted change, so the update can
// write all its columns at once without losing those that were not given.
struct Plan {
  models::User after;
  std::vector<std::string> notes;  // what the audit row lists, in order
  bool fields_changed = false;     // anything but the password
};

// Every check of the update, in the order the administrator's screen expects
// them, and the account as it will be.
Plan plan_update(core::UnitOfWork& uow, const models::User& actor, int64_t target_id, const UserChanges& ch) {
  const models::User target = existing(uow, target_id);
  // Compared with the stored role, so a form that sends back the administrator's own unchanged
  // role is not refused.
  if (target.id == actor.id) {
    if (ch.role && *ch.role != target.role) refuse(400, MSG_OWN_ROLE);
    if (ch.is_active && !*ch.is_active) refuse(400, MSG_OWN_DEACTIVATION);
  }
  Plan p{target, {}};
  if (ch.display_name && *ch.display_name != target.display_name) {
    // Keyed with the stored username, so clearing the display name is checked as the code that
    // would then stand for it. The account's own id is excepted, otherwise a mere respelling with
    // the same key would clash with itself.
    if (name_key_taken(uow, account_name_key(*ch.display_name, target.username), target.id))
      refuse(409, MSG_NAME_CLASH);
    p.after.display_name = *ch.display_name;
    p.notes.emplace_back("الاسم");
    p.fields_changed = true;
  }
  if (ch.department && *ch.department != target.department) {
    p.after.department = *ch.department;
    p.notes.emplace_back("القسم");
    p.fields_changed = true;
  }
  if (ch.role && *ch.role != target.role) {
    if (!is_known_role(*ch.role)) refuse(400, MSG_UNKNOWN_ROLE);
    // A role change away from admin is the only one that can cost an administrator. The check
    // looks at the stored role, not the planned one.
    if (*ch.role != "admin") keep_an_admin(uow, target);
    p.after.role = *ch.role;
    p.notes.push_back("الدور → " + std::string(role_label(*ch.role)));
    p.fields_changed = true;
  }
  if (ch.is_active && *ch.is_active != target.is_active) {
    if (!*ch.is_active) keep_an_admin(uow, target);
    p.after.is_active = *ch.is_active;
    p.notes.emplace_back(*ch.is_active ? "تفعيل" : "تعطيل");
    p.fields_changed = true;
  }
  // Leaves fields_changed false: a password alone is noted for the audit, but update_user then
  // skips the general UPDATE.
  if (ch.new_password) p.notes.emplace_back("تعيين كلمة مرور");
  return p;
}

// Puts the separator between parts only: "a" and "b" with " · " give "a · b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

bool is_known_role(std::string_view role) {
  return std::any_of(ROLE_LABELS.begin(), ROLE_LABELS.end(), [&](const auto& r) { return r.first == role; });
}

std::string_view role_label(std::string_view role) {
  for (const auto& [value, label] : ROLE_LABELS)
    if (value == role) return label;
  // For an unknown role the result views the caller's own text, so that text must outlive it.
  return role;
}

std::string account_name_key(std::string_view display_name, std::string_view username) {
  return normalize_name(display_name.empty() ? username : display_name);
}

bool name_key_taken(core::UnitOfWork& uow, const std::string& key, int64_t except_id) {
  // Keys are computed, not stored, so every account is compared; staff
  // accounts number in the hundreds at most.
  for (const auto& r : uow.query(kNameKeys)) {
    if (r.get<int64_t>(0) == except_id) continue;
    if (account_name_key(r.get<std::string>(2), r.get<std::string>(1)) == key) return true;
  }
  return false;
}

std::vector<UserRow> list_users(core::UnitOfWork& uow) {
  std::vector<UserRow> out;
  for (const auto& r : uow.query(select_rows() + " ORDER BY u.role, u.username")) out.push_back(row_of(r));
  return out;
}

std::optional<UserRow> user_row(core::UnitOfWork& uow, int64_t id) {
  auto r = uow.query_one(select_rows() + " WHERE u.id = ?", id);
  if (!r) return std::nullopt;
  return row_of(*r);
}

void check_user_create(core::UnitOfWork& uow, const UserCreate& in) {
  if (!is_known_role(in.role)) refuse(400, MSG_UNKNOWN_ROLE);
  if (uow.query_one(kCodeTaken, in.username)) refuse(409, MSG_USERNAME_TAKEN);
  if (name_key_taken(uow, account_name_key(in.display_name, in.username), 0)) refuse(409, MSG_NAME_CLASH);
}

UserRow create_user_account(core::UnitOfWork& uow, const models::User& actor, const UserCreate& in,
                            std::string password_hash) {
  uow.begin_write();
  // Again under the lock: a creation in another letter case, or under a
  // name of the same key, may have been committed since the caller checked.
  check_user_create(uow, in);
  NewUser u;
  u.username = in.username;
  u.password_hash = std::move(password_hash);
  // Storing the code in place of an empty name does not alter the comparison key, since
  // account_name_key falls back to the code as well.
  u.display_name = in.display_name.empty() ? in.username : in.display_name;
  u.role = in.role;
  u.department = in.department;
  u.must_change_password = true;  // the administrator's password is a temporary one
  auto created = create_user(uow, u);
  audit(uow, actor.username, actor.role, "user_create",
        in.username + " (" + std::string(role_label(in.role)) + ")");
  return {std::move(created), 0};
}

void check_user_update(core::UnitOfWork& uow, const models::User& actor, int64_t target_id,
                       const UserChanges& changes) {
  // The plan is dropped; only the refusals it may throw matter here.
  plan_update(uow, actor, target_id, changes);
}

UserRow update_user(core::UnitOfWork& uow, const models::User& actor, int64_t target_id, const UserChanges& changes,
                    const std::optional<std::string>& new_password_hash) {
  // A mismatch is a mistake in the calling code, not a refusal for the user, hence logic_error
  // instead of UserError. It is raised before the lock is taken.
  if (changes.new_password != new_password_hash.has_value())
    throw std::logic_error("a new password comes with its hash");
  uow.begin_write();
  const Plan p = plan_update(uow, actor, target_id, changes);
  // One timestamp for both statements, so a combined field and password change leaves a single
  // updated_at.
  const auto now = core::utcnow();
  if (p.fields_changed)
    uow.exec(kUpdateFields, p.after.display_name, p.after.role, p.after.department, p.after.is_active, now,
             target_id);
  // The account is signed out everywhere, and its owner must choose their own
  // password at the next sign-in.
  if (new_password_hash) uow.exec(kUpdatePassword, *new_password_hash, now, target_id);
  if (!p.notes.empty())
    audit(uow, actor.username, actor.role, "user_update", p.after.username + ": " + joined(p.notes, " · "));
  // Read back after the writes, so the answer has the stored values and the session count. The row
  // must exist, as plan_update found it under the same lock.
  return *user_row(uow, target_id);
}

Removal delete_user(core::UnitOfWork& uow, const models::User& actor, int64_t target_id) {
  uow.begin_write();
  const models::User target = existing(uow, target_id);
  if (target.id == actor.id) refuse(400, MSG_OWN_DELETION);
  keep_an_admin(uow, target);
  const auto now = core::utcnow();
  // Sessions keep their instructor: the account stays, inactive.
  if (uow.scalar<int64_t>(kSessionCount, target.id) > 0) {
    uow.exec(kDeactivate, now, target.id);
    audit(uow, actor.username, actor.role, "user_deactivate", target.username + std::string(DEACTIVATED_INSTEAD));
    return Removal::deactivated;
  }
  audit(uow, actor.username, actor.role, "user_delete", target.username);
  uow.exec(kDelete, target.id);
  return Removal::deleted;
}

Profile profile_of(const models::User& user) {
  return {user.display_name.empty() ? user.username : user.display_name, user.department};
}

// The trimmed name is what gets checked, stored and returned; a name of blanks only is refused
// before the lock is taken.
Profile update_profile(core::UnitOfWork& uow, const models::User& me, std::string_view display_name, bool room_mode) {
  const std::string name = core::trim_ascii(display_name);
  if (name.empty()) refuse(400, MSG_NAME_REQUIRED);
  uow.begin_write();
  // Read again under the lock, since me may have been loaded before another change to the name,
  // role or origin.
  const models::User current = existing(uow, me.id);
  // Sending back the same name is accepted for a central account, so saving an unchanged profile
  // does not fail.
  if (room_mode && current.origin_central && name != current.display_name) refuse(409, MSG_NAME_SET_CENTRALLY);
  if (name_key_taken(uow, account_name_key(name, current.username), current.id)) refuse(409, MSG_NAME_CLASH);
  // An unchanged name writes nothing and leaves no audit row. In the audit text a dash stands for
  // an earlier empty name.
  if (name != current.display_name) {
    uow.exec(kSetDisplayName, name, core::utcnow(), current.id);
    audit(uow, current.username, current.role, "profile_update",
          (current.display_name.empty() ? std::string("—") : current.display_name) + " → " + name);
  }
  return {name, current.department};
}

}  // namespace kiv::services
