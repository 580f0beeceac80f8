#pragma once
// The registrar's register of instructors on the central server. The registrar
// types only the full name; the system issues the code ("t001", …) and a
// password, shown once, to be handed to the instructor. Every later link
// between an instructor and the timetable, assignments and sessions uses that
// code rather than a name typed differently by different people.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/user.h"
#include "services/users.h"  // UserError, the name-key rule

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

inline constexpr std::string_view MSG_INSTRUCTOR_NAME_TAKEN =
    "هذا الاسم مسجَّل — أضف ما يميّزه (اللقب العلمي أو اسم الأب)";
inline constexpr std::string_view MSG_INSTRUCTOR_NAME_TAKEN_SHORT = "هذا الاسم مسجَّل — أضف ما يميّزه";
inline constexpr std::string_view MSG_UNKNOWN_INSTRUCTOR = "لا تدريسيّ بهذا الرقم";
inline constexpr std::string_view MSG_INSTRUCTORS_ON_CENTRAL =
    "سجلّ التدريسيّين يُدار في نسخة التسجيل. هذا الجهاز يستقبل ولا ينشئ.";

// Capital letters without I, L and O, digits without 0 and 1: nothing that
// reads as another character when handed over on paper.
inline constexpr std::string_view PASSWORD_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t GENERATED_PASSWORD_LENGTH = 10;

// Each character an independent, uniform draw from the system's secure source.
std::string generate_password();

// "t" and n with at least three digits: t007, t042, t1234.
std::string instructor_code(int64_t n);
// The lowest n from 1 whose code no account holds, compared in lower case.
std::string next_instructor_code(core::UnitOfWork& uow);

struct InstructorRow {
  models::User user;
  // Distinct (stage, subject) pairs among the active timetable rows that carry
  // the instructor's code.
  int64_t subjects = 0;
};
// Every account with the instructor role, by display name, then id.
std::vector<InstructorRow> list_instructors(core::UnitOfWork& uow);

// The refusal the creation would meet (reads only), before the caller pays for
// a hash.
void check_instructor_create(core::UnitOfWork& uow, std::string_view full_name);
// Issues the next code under the write lock, so two creations never draw the
// same one. The generated password is permanent (no forced change).
InstructorRow create_instructor(core::UnitOfWork& uow, const models::User& actor, std::string_view full_name,
                                std::string_view department, std::string password_hash);

struct InstructorPatch {
  std::optional<std::string> full_name;
  std::optional<std::string> department;
  std::optional<bool> is_active;
};
InstructorRow update_instructor(core::UnitOfWork& uow, const models::User& actor, int64_t id,
                                const InstructorPatch& patch);

// 404 unless the id is an instructor's (reads only).
void check_instructor(core::UnitOfWork& uow, int64_t id);
// Replaces the password and raises token_version: every token of the account
// ends, and rooms, which receive the version as the password epoch, stop
// accepting the old cached password.
InstructorRow reset_instructor_password(core::UnitOfWork& uow, const models::User& actor, int64_t id,
                                        std::string password_hash);

}  // namespace kiv::services
