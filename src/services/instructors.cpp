/*
 * Keeps instructors as ordinary user rows whose role is "instructor", and reads them all through
 * one shared SELECT that adds a subject count. The functions that write take the write lock first,
 * then check, then store the change and its audit row in the same unit of work, so a refusal
 * thrown as UserError comes before anything is stored. None of them commits; that stays with the
 * caller. They receive a finished password hash, so the plain text from generate_password never
 * passes through them.
 */
#include "services/instructors.h"

#include <set>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/files.h"
#include "services/accounts.h"
#include "services/audit.h"
#include "services/names_normalize.h"

namespace kiv::services {

namespace {

// LIKE is case-blind for ASCII, and so is lower(): codes are Latin.
constexpr const char* kCodesInUse = "SELECT lower(username) FROM users WHERE username LIKE 't%'";
// Writes all three editable columns each time, so the values bound for unchanged fields must be
// the ones just read. The username is left out: the code stays fixed for the life of the account.
constexpr const char* kUpdate =
    "UPDATE users SET display_name = ?, department = ?, is_active = ?, updated_at = ? WHERE id = ?";
// The version is raised inside the SQL, so the new value builds on the stored one and not on an
// earlier read. A pending forced change is cleared as well.
constexpr const char* kResetPassword =
    "UPDATE users SET password_hash = ?, must_change_password = 0, token_version = token_version + 1, "
    "updated_at = ? WHERE id = ?";

// Ends inside its WHERE clause, so callers append " AND ..." or " ORDER BY ...". The inner
// DISTINCT folds repeated slots: three rows of one subject in one stage plus one row of it in
// another stage count as 2. The LEFT JOIN with COALESCE keeps instructors without a timetable, at
// 0.
const std::string& select_rows() {
  static const std::string sql =
      "SELECT " + models::select_list<models::User>("u") +
      ", COALESCE(x.n, 0) AS subjects FROM users u LEFT JOIN ("
      "SELECT instructor_username AS code, COUNT(*) AS n FROM ("
      "SELECT DISTINCT instructor_username, stage_name, subject_name FROM timetable "
      "WHERE is_active = 1 AND instructor_username != '') GROUP BY instructor_username"
      ") x ON x.code = u.username WHERE u.role = 'instructor'";
  return sql;
}

InstructorRow row_of(const core::Row& r) { return {models::User::from_row(r), r.get<int64_t>("subjects")}; }

[[noreturn]] void refuse(int status, std::string_view message) { throw UserError(status, std::string(message)); }

// The role filter is part of the shared SELECT, so the id of an account with another role is not
// found either.
std::optional<InstructorRow> find_instructor(core::UnitOfWork& uow, int64_t id) {
  auto r = uow.query_one(select_rows() + " AND u.id = ?", id);
  if (!r) return std::nullopt;
  return row_of(*r);
}

InstructorRow existing(core::UnitOfWork& uow, int64_t id) {
  auto row = find_instructor(uow, id);
  if (!row) refuse(404, MSG_UNKNOWN_INSTRUCTOR);
  return *row;
}

}  // namespace

// With 31 characters, kAccepted is 248: byte 31 gives index 0, "A", and byte 247 gives index 30,
// "9".
std::string generate_password() {
  constexpr unsigned kAlphabet = PASSWORD_ALPHABET.size();
  // The largest multiple of 31 below 256: bytes from 248 up are drawn again,
  // or the first eight characters would come up more often than the rest.
  constexpr unsigned kAccepted = 256 - 256 % kAlphabet;
  std::string out;
  out.reserve(GENERATED_PASSWORD_LENGTH);
  while (out.size() < GENERATED_PASSWORD_LENGTH) {
    // Four spare bytes cover the odd rejected one; the outer loop draws another batch only when
    // more than four of the fourteen fall out.
    for (unsigned char b : core::random_bytes(GENERATED_PASSWORD_LENGTH + 4)) {
      if (b >= kAccepted) continue;
      out.push_back(PASSWORD_ALPHABET[b % kAlphabet]);
      if (out.size() == GENERATED_PASSWORD_LENGTH) break;
    }
  }
  return out;
}

std::string instructor_code(int64_t n) {
  std::string digits = std::to_string(n);
  // The size test must come first: the subtraction is unsigned and would wrap to a huge count for
  // four or more digits.
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "t" + digits;
}

// Gaps are filled: with t001 and t003 in use the answer is t002. Accounts of every role count as
// holders, since usernames share one table.
std::string next_instructor_code(core::UnitOfWork& uow) {
  std::set<std::string> used;
  for (const auto& r : uow.query(kCodesInUse)) used.insert(r.get<std::string>(0));
  for (int64_t n = 1;; ++n) {
    std::string code = instructor_code(n);
    if (!used.contains(code)) return code;
  }
}

std::vector<InstructorRow> list_instructors(core::UnitOfWork& uow) {
  std::vector<InstructorRow> out;
  for (const auto& r : uow.query(select_rows() + " ORDER BY u.display_name, u.id")) out.push_back(row_of(r));
  return out;
}

// The key is built from the trimmed name, the same form create_instructor stores. The 0 stands
// where update_instructor passes the edited account's id, as a new name has no account yet.
void check_instructor_create(core::UnitOfWork& uow, std::string_view full_name) {
  if (name_key_taken(uow, normalize_name(core::trim_ascii(full_name)), 0)) refuse(409, MSG_INSTRUCTOR_NAME_TAKEN);
}

InstructorRow create_instructor(core::UnitOfWork& uow, const models::User& actor, std::string_view full_name,
                                std::string_view department, std::string password_hash) {
  uow.begin_write();
  // Again under the lock, which also makes the code drawn below this
  // creation's alone.
  check_instructor_create(uow, full_name);
  const std::string name = core::trim_ascii(full_name);
  NewUser u;
  u.username = next_instructor_code(uow);
  u.password_hash = std::move(password_hash);
  u.display_name = name;
  u.role = "instructor";
  u.department = core::trim_ascii(department);
  u.must_change_password = false;
  auto created = create_user(uow, u);
  audit(uow, actor.username, actor.role, "instructor_create", created.username + " — " + name);
  return {std::move(created), 0};
}

InstructorRow update_instructor(core::UnitOfWork& uow, const models::User& actor, int64_t id,
                                const InstructorPatch& patch) {
  // Taken before the row is read, because kUpdate writes back unpatched fields too and would
  // otherwise undo a change made between the read and the write.
  uow.begin_write();
  models::User u = existing(uow, id).user;
  if (patch.full_name) {
    const std::string name = core::trim_ascii(*patch.full_name);
    if (name_key_taken(uow, normalize_name(name), u.id)) refuse(409, MSG_INSTRUCTOR_NAME_TAKEN_SHORT);
    u.display_name = name;
  }
  if (patch.department) u.department = core::trim_ascii(*patch.department);
  if (patch.is_active) u.is_active = *patch.is_active;
  uow.exec(kUpdate, u.display_name, u.department, u.is_active, core::utcnow(), u.id);
  audit(uow, actor.username, actor.role, "instructor_update", u.username);
  // Read again so the caller gets the row as stored, with its new updated_at and current subject
  // count.
  return existing(uow, id);
}

// The row is dropped; only the throw from existing() matters here.
void check_instructor(core::UnitOfWork& uow, int64_t id) { existing(uow, id); }

InstructorRow reset_instructor_password(core::UnitOfWork& uow, const models::User& actor, int64_t id,
                                        std::string password_hash) {
  uow.begin_write();
  // Read before the update, so an unknown id is refused with nothing written, and the audit row
  // can name the code.
  const std::string code = existing(uow, id).user.username;
  uow.exec(kResetPassword, password_hash, core::utcnow(), id);
  audit(uow, actor.username, actor.role, "instructor_reset_pw", code);
  return existing(uow, id);
}

}  // namespace kiv::services
