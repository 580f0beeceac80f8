#pragma once
// Teaching assignments: who teaches which subject to which stage. The names
// typed by the registrar are the reference; the keys to stage, subject and
// account rows are filled in when a matching row exists and may stay null.
// The weekly timetable is asked first wherever both could answer; these rows
// are the fallback for colleges that have not entered a timetable.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/timetable.h"
#include "models/user.h"
#include "services/names_normalize.h"

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

// The account an assignment's instructor name stands for: trimmed, an exact
// display name or username first (lowest id), else the first account whose
// display-name key or username key equals the name's key. Role and active flag
// do not matter; an empty name or an empty key gives nothing.
std::optional<int64_t> instructor_for_name(core::UnitOfWork& uow, std::string_view name);

// Fills the row's keys from its names (nothing is written): stage_id from the
// stage of exactly that name, subject_id from the lowest-id subject of exactly
// that name (each only when the name is not empty), instructor_id always
// recomputed by instructor_for_name. instructor_username is left alone.
void link_names(core::UnitOfWork& uow, models::TeachingAssignment& row);

// The active assignments of one account, by the first of three ways that finds
// any: its username in instructor_username; its id in instructor_id; rows
// without a username whose instructor name has the account's key. In id order.
std::vector<models::TeachingAssignment> for_user(core::UnitOfWork& uow, const models::User& user);

using StageSubject = std::pair<std::string, std::string>;  // (stage name, subject name)

// The pairs of the active timetable rows that carry the user's username (never
// matched by name); rows missing a stage or a subject name are left out.
std::set<StageSubject> pairs_from_timetable(core::UnitOfWork& uow, const models::User& user);

// What the session-start screen offers: the timetable's pairs, else those of
// for_user; matched is false (and every list empty) when neither has any.
// Sorted by code point; stages and subjects are the distinct names of the pairs.
struct StartOptions {
  bool matched = false;
  std::vector<StageSubject> pairs;
  std::vector<std::string> stages;
  std::vector<std::string> subjects;
};
StartOptions options_for(core::UnitOfWork& uow, const models::User& user);

// Distinct non-empty instructor names of active assignments with no account, sorted.
std::vector<std::string> unmatched(core::UnitOfWork& uow);

// link_names over every assignment, active or not, writing the rows whose keys
// changed; returns how many rows' instructor_id changed.
int relink_all(core::UnitOfWork& uow);

// The list an account sees: an instructor their own (for_user), every other
// role all active rows; ordered by stage name, then subject name.
std::vector<models::TeachingAssignment> visible_to(core::UnitOfWork& uow, const models::User& user);

std::optional<models::TeachingAssignment> find_assignment(core::UnitOfWork& uow, int64_t id);

// Links the row's names and stores it as given (is_active included); returns it
// with its id and timestamps.
models::TeachingAssignment insert_assignment(core::UnitOfWork& uow, models::TeachingAssignment row);

enum class AddOutcome { created, reactivated, already_active };
struct AddResult {
  AddOutcome outcome;
  models::TeachingAssignment row;
};
// The registrar's add: the names are trimmed here. A row with the same three
// names is reused (an inactive one reactivated and relinked); otherwise a new
// row is linked and stored. The check and the write share one write lock, so
// two equal requests at once give one row and one refusal.
AddResult add_assignment(core::UnitOfWork& uow, std::string_view stage_name, std::string_view subject_name,
                         std::string_view instructor_name);

// Clears is_active (also of a row already inactive); nothing for an unknown id.
std::optional<models::TeachingAssignment> remove_assignment(core::UnitOfWork& uow, int64_t id);

}  // namespace kiv::services
