#pragma once
// Session history: past and current lectures with their counts, the filter
// values that occur, one lecture's summary, the activity timeline and the raw
// audit trail. Answers in both modes: on a room it is that laptop's own work
// (an instructor lists their own past lectures here), on the central server
// everything received.
//
// Who sees which lectures is decided here, by account id and never by display
// name: a user can edit their own display name and could otherwise take a
// colleague's lectures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"

namespace kiv::core {
class UnitOfWork;
}
namespace kiv::models {
struct User;
}

namespace kiv::services::history {

// The lectures a user may see: an instructor their own, a head of department
// those of accounts in their department (none while theirs is not set),
// admin and registrar every one.
struct Scope {
  enum class Kind { all, own, department, none };
  Kind kind = Kind::none;
  int64_t instructor_id = 0;
  std::string department;
  static Scope of(const models::User& user);
};

struct SessionFilters {
  std::string stage;
  std::string subject;
  std::string instructor;  // the session's instructor_name
  std::string date_from;   // session_date >= it, as text
  std::string date_to;     // session_date <= it
  int limit = 200;
};

struct SessionRow {
  std::string uid;
  std::string subject_name;
  std::string stage_name;
  std::string instructor_name;
  std::string session_date;
  bool is_active = false;
  core::Instant started_at;
  std::optional<core::Instant> ended_at;
  int64_t present_count = 0;   // check-in rows
  int64_t override_count = 0;  // exception rows

  nlohmann::ordered_json to_json() const;
};

// Newest date first and, within a date, newest first; at most filters.limit.
std::vector<SessionRow> list_sessions(core::UnitOfWork& uow, const Scope& scope, const SessionFilters& filters);
// The lecture of that uid, when it is within the scope (a lecture outside it
// is indistinguishable from a missing one).
std::optional<SessionRow> find_session(core::UnitOfWork& uow, const Scope& scope, std::string_view uid);

struct FilterValues {
  std::vector<std::string> stages, subjects, instructors;  // distinct, non-empty, code-point order
};
FilterValues filter_values(core::UnitOfWork& uow, const Scope& scope);

struct ActivityRow {
  core::Instant at;
  std::string kind;  // "session_start", "session_stop", "checkin", "override"
  std::string label;
  std::string detail;

  nlohmann::ordered_json to_json() const;
};

// Starts and ends of the newest `limit` lectures in the scope, the newest
// `limit` check-ins and exceptions in them, newest first; `limit` rows in all.
std::vector<ActivityRow> activity(core::UnitOfWork& uow, const Scope& scope, int limit);

struct AuditRow {
  core::Instant at;
  std::string actor;
  std::string actor_role;
  std::string action;  // the raw name; labels belong to the audit vocabulary
  std::string detail;

  nlohmann::ordered_json to_json() const;
};

// Newest first (by id); `action` empty for every action.
std::vector<AuditRow> audit_rows(core::UnitOfWork& uow, std::string_view action, int limit);

}  // namespace kiv::services::history
