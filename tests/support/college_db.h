/*
 * Turns short calls into rows of a central database, so a report test can state its college in a
 * few lines. Calls build on each other: stage(), student() and lecture() return the ids that
 * member(), checkin() and exception() take. Stages are linked by name in lectures and sections but
 * by id in students, so a test must spell a name the same way throughout. Writes and reads all
 * pass through exec() and scalar() on a Database the caller keeps alive.
 */
#pragma once
// A central database filled by hand for the report tests: stages, students,
// sections and memberships, ended (or open) lectures, check-ins and
// exceptions, each written straight as rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/db.h"

namespace kiv::test {

struct LectureSpec {
  std::string stage;
  std::string subject;
  std::string date;
  std::string group;           // empty: shared
  bool ended = true;
  bool declared = true;
  std::string merged;          // merged_groups JSON text
  std::string instructor = "د. ليلى";
  std::optional<int64_t> instructor_id;
};

class CollegeData {
 public:
  explicit CollegeData(core::Database& db) : db_(db) {}

  // Each statement gets its own transact() call, so a helper can insert a row and then look up its
  // id through the separate read-only unit in scalar().
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    db_.transact([&](core::UnitOfWork& u) { u.exec(sql, args...); });
  }
  template <class T, class... A>
  T scalar(std::string_view sql, const A&... args) {
    auto u = db_.unit(core::Access::read_only);
    return u.template scalar<T>(sql, args...);
  }

  int64_t stage(const std::string& name) {
    // The count is taken before the new row exists, so stages are numbered from 0 in call order:
    // the third one gets 2. Students get import_order the same way.
    exec("INSERT INTO stages (name, display_order) VALUES (?1, (SELECT COUNT(*) FROM stages))", name);
    return scalar<int64_t>("SELECT id FROM stages WHERE name = ?", name);
  }
  int64_t student(const std::string& no, const std::string& name, std::optional<int64_t> stage_id,
                  const std::string& department = "حاسبات", const std::string& enrolled_from = "") {
    exec("INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, "
         "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, (SELECT COUNT(*) FROM students), ?5, ?6, ?6)",
         no, name, department, stage_id, enrolled_from, core::utcnow());
    return scalar<int64_t>("SELECT id FROM students WHERE student_no = ?", no);
  }
  void section(const std::string& stage, const std::string& code) {
    exec("INSERT INTO stage_sections (stage_name, code, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", stage, code,
         core::utcnow());
  }
  void member(const std::string& stage, const std::string& code, int64_t student_id, const std::string& from = "",
              const std::string& to = "") {
    // student_no is copied from the student's row, so the student must be inserted first; an
    // unknown id makes the subquery NULL.
    exec("INSERT INTO section_members (stage_name, code, student_id, student_no, from_date, to_date, created_at, "
         "updated_at) VALUES (?1, ?2, ?3, (SELECT student_no FROM students WHERE id = ?3), ?4, ?5, ?6, ?6)",
         stage, code, student_id, from, to, core::utcnow());
  }
  int64_t lecture(const LectureSpec& l) {
    const auto now = core::utcnow();
    // The counter lives in this object: the first lecture is "test:1", the next "test:2". The same
    // text serves as join_token through ?1.
    const std::string uid = "test:" + std::to_string(++sessions_);
    exec("INSERT INTO class_sessions (uid, subject_name, stage_name, instructor_id, instructor_name, study_group, "
         "group_declared, merged_groups, session_date, started_at, ended_at, is_active, join_token, created_at, "
         "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?1, ?10, ?10)",
         uid, l.subject, l.stage, l.instructor_id, l.instructor, l.group, l.declared ? 1 : 0, l.merged, l.date, now,
         l.ended ? std::optional<core::Instant>(now) : std::nullopt, l.ended ? 0 : 1);
    return scalar<int64_t>("SELECT id FROM class_sessions WHERE uid = ?", uid);
  }
  void checkin(int64_t session_id, int64_t student_id,
               std::optional<core::Instant> at = std::nullopt) {
    exec("INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at) VALUES (?1, ?2, ?3, ?4)",
         "ev:" + std::to_string(++events_), session_id, student_id, at.value_or(core::utcnow()));
  }
  void exception(int64_t session_id, int64_t student_id, const std::string& status, const std::string& note = "") {
    exec("INSERT INTO attendance_overrides (session_id, student_id, status, note, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
         session_id, student_id, status, note, core::utcnow());
  }
  std::string uid_of(int64_t session_id) {
    return scalar<std::string>("SELECT uid FROM class_sessions WHERE id = ?", session_id);
  }

 private:
  core::Database& db_;
  int sessions_ = 0;
  int events_ = 0;
};

}  // namespace kiv::test
