/*
 * Renames a stage or subject by rewriting its own row, then the rows in three tables that copied
 * the old name as text, then adding a record of the change. The SQL of both kinds sits in two
 * constants of one shape, so rename_in_place and history_count each have a single path and sql_for
 * picks the kind. All steps share the caller's unit of work, which has to commit or roll them back
 * together.
 */
#include "services/names.h"

#include <array>
#include <optional>

#include "core/clock.h"
#include "core/db.h"
#include "core/logging.h"

namespace kiv::services {

namespace {

// Everything a rename touches for one kind: its own table and the name column
// copied into the three tables that keep history by name.
struct KindSql {
  std::string_view table;
  const char* find_row;
  const char* rename_row;
  std::array<const char*, 3> follow;  // sessions, assignments, timetable
  const char* count_history;
};

// The follow statements take new name, time, old name as ?1 to ?3, the order rename_in_place binds
// them in. count_history repeats ?1, so one bound name serves all three counts.
constexpr KindSql STAGE_SQL{
    "stages",
    "SELECT id FROM stages WHERE name = ? ORDER BY id LIMIT 1",
    "UPDATE stages SET name = ?, is_active = 1 WHERE id = ?",
    {"UPDATE class_sessions SET stage_name = ?1, updated_at = ?2 WHERE stage_name = ?3",
     "UPDATE teaching_assignments SET stage_name = ?1, updated_at = ?2 WHERE stage_name = ?3",
     "UPDATE timetable SET stage_name = ?1, updated_at = ?2 WHERE stage_name = ?3"},
    "SELECT (SELECT COUNT(*) FROM class_sessions WHERE stage_name = ?1)"
    " + (SELECT COUNT(*) FROM teaching_assignments WHERE stage_name = ?1)"
    " + (SELECT COUNT(*) FROM timetable WHERE stage_name = ?1)",
};

constexpr KindSql SUBJECT_SQL{
    "subjects",
    "SELECT id FROM subjects WHERE name = ? ORDER BY id LIMIT 1",
    "UPDATE subjects SET name = ?, is_active = 1 WHERE id = ?",
    {"UPDATE class_sessions SET subject_name = ?1, updated_at = ?2 WHERE subject_name = ?3",
     "UPDATE teaching_assignments SET subject_name = ?1, updated_at = ?2 WHERE subject_name = ?3",
     "UPDATE timetable SET subject_name = ?1, updated_at = ?2 WHERE subject_name = ?3"},
    "SELECT (SELECT COUNT(*) FROM class_sessions WHERE subject_name = ?1)"
    " + (SELECT COUNT(*) FROM teaching_assignments WHERE subject_name = ?1)"
    " + (SELECT COUNT(*) FROM timetable WHERE subject_name = ?1)",
};

constexpr const char* kInsertNameChange =
    "INSERT INTO name_changes (kind, old_name, new_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)";

// Whatever is not stage gets the subject statements, so a further NameKind needs its own branch
// here and in to_string.
const KindSql& sql_for(NameKind kind) { return kind == NameKind::stage ? STAGE_SQL : SUBJECT_SQL; }

}  // namespace

std::string_view to_string(NameKind kind) { return kind == NameKind::stage ? "stage" : "subject"; }

bool rename_in_place(core::UnitOfWork& uow, NameKind kind, std::string_view old_name, std::string_view new_name) {
  const KindSql& sql = sql_for(kind);
  const auto row = uow.query_one(sql.find_row, old_name);
  // Leaves before the first write, so a false result means the unit of work is unchanged.
  if (!row) return false;
  uow.exec(sql.rename_row, new_name, row->get<int64_t>(0));
  // Taken once, so the copies and the recorded change carry the same time.
  const auto now = core::utcnow();
  for (const char* follow : sql.follow) uow.exec(follow, new_name, now, old_name);
  uow.exec(kInsertNameChange, to_string(kind), old_name, new_name, now, now);
  core::log("kiv.names")->warn("أُعيدت تسمية {}: «{}» ← «{}»", sql.table, old_name, new_name);
  return true;
}

int64_t history_count(core::UnitOfWork& uow, NameKind kind, std::string_view name) {
  return uow.scalar<int64_t>(sql_for(kind).count_history, name);
}

}  // namespace kiv::services
