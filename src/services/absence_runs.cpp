/*
 * Measures each visited student's current run of absences in a subject, keeps the runs that reach
 * the minimum and sorts them longest first.
 */
#include "services/absence_runs.h"

#include <algorithm>
#include <iterator>

#include "services/enrolment.h"

namespace kiv::services::absence_runs {

std::vector<RunRow> consecutive_absences(core::UnitOfWork& uow, const reporting::Filters& filters, int64_t min) {
  const auto g = reporting::Gathered::read(uow, filters);
  // Each slice fills its own list, so joining them by index gives the same order however the
  // visits interleave.
  std::vector<std::vector<RunRow>> slices(g.slices());
  g.visit([&](std::size_t slice, const reporting::Gathered::Visit& v) {
    const auto run = enrolment::current_run(v.subject.lectures, v.windows, v.marks, v.student.enrolled_from);
    // The minimum itself qualifies: with min 3, a run of 3 is listed and a run of 2 is dropped.
    if (run.length < min) return;
    slices[slice].push_back(RunRow{v.student.student_no, v.student.full_name, v.student.stage, v.subject.name,
                                   run.length, std::string(run.since), std::string(run.last_lecture)});
  });
  std::vector<RunRow> out;
  for (auto& s : slices) out.insert(out.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
  // The slices joined in order are in roster order, which the stable sort
  // keeps among equals.
  std::stable_sort(out.begin(), out.end(), [](const RunRow& a, const RunRow& b) {
    if (a.run_length != b.run_length) return a.run_length > b.run_length;
    if (a.full_name != b.full_name) return a.full_name < b.full_name;
    return a.subject < b.subject;
  });
  return out;
}

}  // namespace kiv::services::absence_runs
