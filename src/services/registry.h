#pragma once
// The answers of the central registry to a room's signed reads. Each answers
// one narrow question: a laptop reads the roster it teaches, the timetable,
// the assignments of one account — never the teaching map of the college.
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

// {stage, students: [{student_no, full_name, department, stage_name}]}: the
// active students (of the stage of exactly that name when one is asked; an
// unknown name gives an empty list), by import_order then record order.
nlohmann::json registry_students(core::UnitOfWork& uow, std::string_view stage);

// {stages: [{name, students}]}: the active stages in display order, each with
// its number of active students.
nlohmann::json registry_stages(core::UnitOfWork& uow);

// The five identity fields, or an empty object when there is no record.
nlohmann::json registry_institution(core::UnitOfWork& uow);

// {college_name, university_name, version, counts: {students, sessions,
// attendance, rooms}, last_sync_at}: for a monitoring dashboard.
nlohmann::json registry_summary(core::UnitOfWork& uow, std::string_view version);

// {known: false, assignments: []} for an unknown account; else {known: true,
// instructor_name, assignments: [{stage_name, subject_name, instructor_name}]}
// from the account's active assignments.
nlohmann::json registry_assignments(core::UnitOfWork& uow, std::string_view username);

// {entries: [...]}: the active timetable by weekday then start time; each
// entry also carries its section code (study_group, "" for the whole stage),
// so parallel sections of one stage stay apart on the room.
nlohmann::json registry_timetable(core::UnitOfWork& uow);

}  // namespace kiv::services
