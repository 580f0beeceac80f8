#pragma once
// The weekly timetable: which lectures should take place, entered one at a
// time with conflict detection (or imported). It tells an idle room from a
// room without lectures, lets an instructor start the current lecture in one
// tap, and shows sessions held outside it. Names are the reference; the keys
// to stage, subject and account rows are filled in when a record matches.
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "models/timetable.h"
#include "models/user.h"
#include "services/institution.h"

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

// Monday = 0 … Sunday = 6: the numbering of a calendar date's weekday, so
// nothing is ever converted.
inline constexpr std::array<std::string_view, 7> WEEKDAY_NAMES{
    "الاثنين", "الثلاثاء", "الأربعاء", "الخميس", "الجمعة", "السبت", "الأحد"};
// The college week as people read it: Sunday first, Thursday fifth, then
// Saturday, and Friday last.
inline constexpr std::array<int, 7> DISPLAY_ORDER{6, 0, 1, 2, 3, 5, 4};

// The current lecture is found from this long before its start until this
// long after its end (minutes, both inclusive).
inline constexpr int MATCH_BEFORE_MIN = 20;
inline constexpr int MATCH_AFTER_MIN = 30;

inline constexpr std::string_view MSG_UNKNOWN_ENTRY = "محاضرة غير معروفة";

// A refusal with the status the endpoint answers (404, 409) and its message.
class TimetableError : public std::runtime_error {
 public:
  TimetableError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

struct Conflict {
  std::string kind;  // "stage", "instructor" or "room"
  std::string message;
};

// "HH:MM" → minutes of the day (hours × 60 + minutes); no validation.
int minutes_of(std::string_view hhmm);
// "{start}–{end}" (en dash).
std::string slot_text(std::string_view start, std::string_view end);

// Every conflict with the other active entries of the weekday whose slot
// overlaps [start, end): same stage with a shared audience (either entry for
// the whole stage, or both for the same section), same instructor name, same
// room — entry by entry, in that order. leave_out: the entry being edited.
std::vector<Conflict> find_conflicts(core::UnitOfWork& uow, int weekday, std::string_view start,
                                     std::string_view end, std::string_view stage_name,
                                     std::string_view instructor_name, std::string_view room,
                                     std::optional<int64_t> leave_out = std::nullopt,
                                     std::string_view study_group = {});

// Fills the entry's keys from its names (nothing is written): stage and
// subject by exact name; the account by instructor_username when one is given
// (its display name then replaces instructor_name), else by the instructor
// name against the instructor accounts (name key, or the username ignoring
// case), which then also gives instructor_username. No match clears the key.
void link_names(core::UnitOfWork& uow, models::TimetableEntry& entry);

// Active entries, filtered by exact stage name and instructor name when not
// empty and by weekday when given; in DISPLAY_ORDER, then by start time.
std::vector<models::TimetableEntry> list_entries(core::UnitOfWork& uow, std::string_view stage_name = {},
                                                 std::string_view instructor_name = {},
                                                 std::optional<int> weekday = std::nullopt);

// Monday = 0 … Sunday = 6 of a "YYYY-MM-DD" date; nullopt when it is not one.
std::optional<int> weekday_of(std::string_view date);

// The active entries of that date's weekday, by start time.
std::vector<models::TimetableEntry> entries_for(core::UnitOfWork& uow, std::string_view date);

// Now in the process's time zone, as current_for_instructor reads it.
inline std::tm local_now() { return core::to_local_tm(core::utcnow()); }

// The caller's lecture at this local time: among the entries of the local
// weekday, those that are theirs (by instructor_username when the entry has
// one, else by the trimmed instructor name against their display name or
// username) and whose window holds the minute; the one whose start is nearest
// (the earlier on a tie).
std::optional<models::TimetableEntry> current_for_instructor(core::UnitOfWork& uow, const models::User& user,
                                                             const std::tm& local = local_now());

struct MissingLecture {
  std::string subject, stage, instructor, room, study_group, slot;
};
struct UnscheduledSession {
  std::string subject, stage, instructor, uid;
};
// One day's expected lectures against the sessions held, matched by the
// (subject name, stage name) pair and not by time, so a late start still counts.
struct Coverage {
  std::string date;
  std::string weekday;  // the Arabic name
  int expected = 0;
  int held = 0;
  std::vector<MissingLecture> missing;
  std::vector<UnscheduledSession> unscheduled;
};
Coverage coverage(core::UnitOfWork& uow, std::string_view date);

// What a registrar sends for one entry (already validated).
struct EntryFields {
  int weekday = 0;
  std::string start_time, end_time;
  std::string subject_name, stage_name;
  std::string instructor_username, study_group, instructor_name, room;
};

std::optional<models::TimetableEntry> find_entry(core::UnitOfWork& uow, int64_t id);

// Conflicts refuse (409, the messages joined by " · ") unless forced; then the
// entry is stored with its links and audited. A forced entry that lands on a
// start already taken by the same stage and section is refused with 409 too.
models::TimetableEntry add_entry(core::UnitOfWork& uow, const EntryFields& in, bool force, const Actor& actor);
// As add_entry, leaving the entry itself out of the check; 404 for an unknown id.
models::TimetableEntry update_entry(core::UnitOfWork& uow, int64_t id, const EntryFields& in, bool force,
                                    const Actor& actor);
// Removes the entry for good (audited); 404 for an unknown id.
void delete_entry(core::UnitOfWork& uow, int64_t id, const Actor& actor);

// The refusal for an entry whose (weekday, start, stage, section) is taken
// already: the table keeps one entry there, forced or not.
std::string slot_taken_message(const models::TimetableEntry& entry);

// Links and inserts an entry as given (is_active included); returns it with
// its id and timestamps. A broken uniqueness rule throws core::DbError.
models::TimetableEntry insert_entry(core::UnitOfWork& uow, models::TimetableEntry entry);

struct ImportResult {
  int inserted = 0;
  int skipped = 0;
  std::vector<std::string> errors;  // the first 20
};

// The import of a file read by timetable_import::parse: refused (400, the first
// three errors joined by " · ") when no row was readable and there were errors;
// with replace every entry is deleted first; each row is checked as a
// whole-stage entry against the stored entries, those stored before it
// included, and skipped on a conflict (or when an inactive entry holds its
// start); audited as "timetable_import".
ImportResult import_timetable(core::UnitOfWork& uow, std::string_view file_name, std::string_view bytes,
                              bool replace, const Actor& actor);

}  // namespace kiv::services
