#pragma once
// Renaming a stage or a subject in place: its name is copied as text into
// sessions, teaching assignments and the timetable, so a corrected spelling
// must follow into every copy instead of leaving the old history orphaned.
// Each rename is recorded, so that rooms repeat it rather than guess it.
#include <cstdint>
#include <string_view>

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

enum class NameKind { stage, subject };

// "stage" or "subject", as recorded in name_changes.
std::string_view to_string(NameKind kind);

// When a stage (or the lowest-id subject) is named old_name: it takes new_name
// and becomes active; every session, assignment and timetable row (active or
// not) naming old_name follows; one name change is recorded and a warning
// logged. Without such a row nothing at all happens (returns false).
// Commits nothing. The caller makes sure new_name is free for that kind: a
// stage name already taken fails here on the unique name, and the caller's
// rollback takes back whatever was written.
bool rename_in_place(core::UnitOfWork& uow, NameKind kind, std::string_view old_name, std::string_view new_name);

// How many sessions, assignments and timetable rows (active or not) carry this
// stage or subject name.
int64_t history_count(core::UnitOfWork& uow, NameKind kind, std::string_view name);

}  // namespace kiv::services
