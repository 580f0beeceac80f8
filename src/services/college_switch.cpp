#include "services/college_switch.h"

#include "core/db.h"

namespace kiv::services {

namespace {
// "WHERE 1": a bare DELETE FROM takes SQLite's truncate shortcut, which skips
// the update hook, and the change bell would never hear of the deletion.
constexpr const char* kDeletes[] = {
    "DELETE FROM timetable WHERE 1",
    "DELETE FROM teaching_assignments WHERE 1",
    "DELETE FROM students WHERE 1",
    "DELETE FROM subjects WHERE 1",
    "DELETE FROM stages WHERE 1",
};
}  // namespace

int delete_academic_rows(core::Database& db) {
  auto uow = db.unit();
  uow.begin_write();
  int total = 0;
  for (const char* sql : kDeletes) total += uow.exec(sql);
  uow.commit();
  return total;
}

}  // namespace kiv::services
