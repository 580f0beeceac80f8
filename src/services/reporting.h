#pragma once
// The absence engine: one row per (student, subject) with the lectures that
// counted, attended, excused and missed, the absence percentage and the
// warning level it reaches. Every sheet, export, alert list and dashboard
// figure is built from this one computation, so no two outputs disagree.
//
// Which lectures count for a student, and how, is the counting rule of
// services/enrolment; this engine only selects the lectures, reads the roster
// and the marks once, and asks the rule for every (student, subject).
//
// The list of students comes from the roster, not from the attendance table:
// a student who never came is listed with 100 %. An official leave leaves the
// student's own denominator; leaving early and a manual mark count as
// attended.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/enrolment.h"

namespace kiv::core {
class UnitOfWork;
}
namespace kiv::models {
struct ClassSession;
struct User;
}  // namespace kiv::models

namespace kiv::services::reporting {

// The selection of one report. Empty texts restrict nothing; names and the
// department compare by exact text, dates as text.
struct Filters {
  std::string stage;       // sessions of this stage name, and only its students
  std::string subject;     // sessions of this subject name
  std::string instructor;  // sessions under this instructor name
  std::string date_from;   // session_date >= it
  std::string date_to;     // session_date <= it
  std::string department;  // students of this department
  std::optional<int64_t> instructor_id;  // sessions of this account
  // No student at all: the scope of a department head whose department is not
  // set. Sessions are still selected and counted.
  bool no_students = false;
};

// The caller's role scope over the user's filters: a department head sees
// their department (nothing when it is not set), an instructor their own
// sessions, admin and registrar everything.
Filters scoped(Filters filters, const models::User& user);

struct Policy {
  double warning1_pct = 15.0;
  double warning2_pct = 25.0;
  double final_pct = 35.0;
  bool operator==(const Policy&) const = default;
};

inline constexpr std::string_view LEVEL_FINAL = "final";
inline constexpr std::string_view LEVEL_WARNING2 = "warning2";
inline constexpr std::string_view LEVEL_WARNING1 = "warning1";
inline constexpr std::string_view LABEL_FINAL = "إنذار نهائي";
inline constexpr std::string_view LABEL_WARNING2 = "إنذار ثانوي";
inline constexpr std::string_view LABEL_WARNING1 = "إنذار أولي";
inline constexpr std::string_view LABEL_NONE = "لا يوجد";

struct Level {
  std::string_view level;  // empty below warning1
  std::string_view label;
};
// The first level, from the top, whose threshold the percentage reaches.
Level level_of(double pct, const Policy& policy);
// The label of a level name; empty for an unknown one.
std::string_view label_of(std::string_view level);

struct StudentRow {
  std::string student_no;
  std::string full_name;
  std::string department;
  std::string stage;  // the student's stage name, empty when none
  std::string subject;
  int64_t sessions_total = 0;  // counted lectures after excuses
  int64_t stage_sessions = 0;  // sessions_total + excused_count
  int64_t present_count = 0;
  int64_t excused_count = 0;
  int64_t absent_count = 0;
  double absence_pct = 0.0;
  std::string_view alert_level;  // one of the LEVEL_ constants, or empty
  std::string_view alert_label;
  // Incomplete figures (a split stage's student not yet placed, or an
  // undeclared lecture): for the engine's callers only, never output. An
  // official order leaves such rows out.
  bool blocking = false;
  int64_t student_id = 0;  // for callers that join the rows back to the roster
};

struct AbsenceReport {
  std::vector<StudentRow> rows;
  Policy policy;
  int64_t sessions_considered = 0;  // sessions that matched the filters
};

// What the engine counts for one selection, read once: the selected lectures
// of each (stage, subject) prepared for the counting rule, the roster
// students of the stages that held any, each student's marks as flag bytes
// and their stage's membership windows. Every figure over (student, subject)
// walks this with `visit`, so the selection, the roster, the marks and the
// windows are read in one way only.
class Gathered {
 public:
  struct Student {
    int64_t id = 0;
    std::string student_no, full_name, department, enrolled_from, stage;
  };
  struct Subject {
    std::string name;
    enrolment::SubjectLectures lectures;
    std::size_t offset;  // of its first lecture among all the selected ones
  };
  // One (student, subject) as the counting rule wants it.
  struct Visit {
    std::size_t position;  // the student's position in roster()
    const Student& student;
    const Subject& subject;
    const enrolment::Windows& windows;  // the student's windows in the stage
    const uint8_t* marks;               // one flag byte per lecture of the subject
  };

  // Read-only, inside the caller's unit of work: one query for the sessions,
  // one for the roster, two for the marks, one for windows per stage.
  static Gathered read(core::UnitOfWork& uow, const Filters& filters);

  int64_t sessions_considered() const { return sessions_considered_; }
  // Active students in roster order (import_order, then id), narrowed by the
  // filters, only those whose stage held a selected lecture.
  const std::vector<Student>& roster() const { return roster_; }
  // Stage name → its subjects in code-point order of their names.
  const std::map<std::string, std::vector<Subject>>& stages() const { return stages_; }

  // How many slices visit runs; a large roster is cut in several, counted
  // on threads of their own.
  std::size_t slices() const;
  // Calls fn(slice, visit) for every roster student and every subject of
  // their stage. Slice k covers a contiguous part of the roster that comes
  // before slice k+1's, in roster order; slices run at the same time, so fn
  // writes only to what belongs to its slice. An exception from fn is
  // rethrown here once all slices have stopped.
  void visit(const std::function<void(std::size_t slice, const Visit&)>& fn) const;

 private:
  int64_t sessions_considered_ = 0;
  std::vector<Student> roster_;
  std::map<std::string, std::vector<Subject>> stages_;
  std::map<std::string, enrolment::WindowsMap> windows_;  // by stage
  std::size_t lecture_count_ = 0;
  // The marks, bucketed by student: student i's are marks_[first_[i]] up to
  // marks_[first_[i + 1]] (lecture position, flag).
  std::vector<uint32_t> first_;
  std::vector<std::pair<uint32_t, uint8_t>> marks_;
};

// Read-only; runs inside the caller's unit of work. Rows are sorted by
// absence_pct descending, then full_name, then subject (code-point order),
// ties keeping the roster order.
AbsenceReport absence_report(core::UnitOfWork& uow, const Filters& filters = {});

// One row per student: the row with the highest absence_pct (the first met on
// equal percentages), sorted by absence_pct descending then full_name, ties
// keeping their order. Whether a student is at risk is decided by a single
// subject: an average would hide it.
std::vector<StudentRow> worst_per_student(const std::vector<StudentRow>& rows);

// The stored policy, or the defaults (not stored) when the row is missing.
Policy load_policy(core::UnitOfWork& uow);
// The stored policy, creating the default row first when it is missing.
// Two callers at once create it once: the insert yields to an existing row.
Policy ensure_policy(core::UnitOfWork& uow);
// The checks a new policy must pass: each threshold a finite number, warning1
// and warning2 from 1 to 99, final from 1 to 100, and strictly increasing.
inline constexpr std::string_view MSG_POLICY_ORDER = "يجب أن يكون: إنذار أول < إنذار ثانٍ < الإنذار النهائي";
bool policy_in_order(const Policy& p);
// Stores the policy (creating the row when missing) and writes the
// alert_policy_update audit row "old1/old2/old3 → new1/new2/new3". The caller
// has checked it; the table's own constraint is the second guard.
Policy store_policy(core::UnitOfWork& uow, const Policy& policy, std::string_view actor, std::string_view actor_role);

// Rows whose level is exactly `level`; empty keeps all, an unknown level none.
std::vector<StudentRow> with_level(std::vector<StudentRow> rows, std::string_view level);

// Distinct student numbers among the rows.
std::size_t distinct_students(const std::vector<StudentRow>& rows);

// The daily absence order's content: who missed which lecture on the day,
// by the counting rule for that day (the lecture's audience and membership
// windows on its date; students not yet enrolled left out; a restarted
// lecture is one lecture by its day key, so a student present in either
// record is not absent and nobody is listed twice for it). Any exception
// (excused, left early, manual) means not absent.
struct DailyAbsent {
  std::string student_no, full_name, stage, subject, instructor;
};
struct DailyLecture {
  std::string subject, stage;
};
struct DailyAbsence {
  std::vector<DailyAbsent> rows;        // by stage, then full name
  std::vector<DailyLecture> lectures;   // the day's lectures, once each, in the order held
};
DailyAbsence daily_absence(core::UnitOfWork& uow, std::string_view day, std::string_view stage);

// One lecture's list for its CSV: every student of its audience (members,
// then the students not yet placed in a section), present or not.
inline constexpr std::string_view STATE_PRESENT = "حاضر";
inline constexpr std::string_view STATE_EXCUSED = "إجازة رسمية";
inline constexpr std::string_view STATE_LEFT_EARLY = "خرج مبكر";
inline constexpr std::string_view STATE_MANUAL = "حاضر يدوياً";
inline constexpr std::string_view STATE_ABSENT = "غائب";
struct SessionLine {
  std::string student_no, full_name;
  std::string_view state;
  std::string checked_in;  // local HH:MM, empty when not checked in
  std::string note;        // the exception's note
};
std::vector<SessionLine> session_lines(core::UnitOfWork& uow, const models::ClassSession& session);

}  // namespace kiv::services::reporting
