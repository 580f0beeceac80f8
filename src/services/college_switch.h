#pragma once
// A room paired with another college drops the former college's academic
// records: the downward snapshot only adds, so old names would otherwise stay.

namespace kiv::core {
class Database;
}

namespace kiv::services {

// In one transaction deletes every row of timetable, teaching_assignments,
// students, subjects and stages, in that order, and commits. The delete rules
// apply: a student's check-ins, exceptions, bindings and memberships go with
// it; sessions and the outbox stay, their links cleared. Returns the number of
// rows deleted from the five tables. Throws (and rolls back) on failure.
int delete_academic_rows(core::Database& db);

}  // namespace kiv::services
