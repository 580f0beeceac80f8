#pragma once
// Consecutive absences: a ratio warning comes late, so the registry office
// also watches the students who missed the latest lectures of a subject one
// after another. The run is measured by the counting rule over the same
// selection, roster, marks and windows as the absence engine: the same
// lectures count, a restarted lecture is one day, an exception ends the run.
#include <cstdint>
#include <string>
#include <vector>

#include "services/reporting.h"

namespace kiv::services::absence_runs {

inline constexpr int64_t MIN_DEFAULT = 3;
inline constexpr int64_t MIN_LOW = 2;
inline constexpr int64_t MIN_HIGH = 20;

struct RunRow {
  std::string student_no;
  std::string full_name;
  std::string stage;
  std::string subject;
  int64_t run_length = 0;         // lectures missed in a row, the latest included
  std::string since;              // the date of the run's first missed lecture
  std::string last_lecture_date;  // the latest lecture that counted for the student
};

// Every (active student, subject) whose current run is at least `min`
// lectures long, over the engine's selection (the caller applies the role
// scope with reporting::scoped). Ordered by run_length descending, then
// full_name, then subject (code-point order), ties keeping the roster order.
// Read-only, inside the caller's unit of work.
std::vector<RunRow> consecutive_absences(core::UnitOfWork& uow, const reporting::Filters& filters, int64_t min);

}  // namespace kiv::services::absence_runs
