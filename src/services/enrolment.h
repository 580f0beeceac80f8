#pragma once
// The counting rule: who is expected in a lecture, and which lectures count
// for a student in a subject. Every roster, report and sheet asks here rather
// than deciding for itself, so the figures cannot disagree between screens.
//
// A lecture counts for a student when it is shared, or when its section (or a
// section merged into it while it ran) is the student's section on its date.
// A merge recorded after the lecture ended only credits that section's members
// who were actually there. Where the data is missing the rule over-counts
// visibly (unassigned students, undeclared groups, empty sections) rather than
// under-counting in silence.
//
// Stateless: every function works inside the caller's unit of work and none
// writes to the database.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/roster.h"

namespace kiv::core {
class Row;
class UnitOfWork;
}  // namespace kiv::core

namespace kiv::models {
struct ClassSession;
}

namespace kiv::services::enrolment {

inline constexpr std::string_view SHARED = "";
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view UNASSIGNED = "unassigned";
inline constexpr std::string_view UNDECLARED = "undeclared";

inline constexpr std::size_t CODE_MAX = 24;
inline constexpr std::size_t MERGE_AT_MAX = 32;
inline constexpr std::size_t MERGE_BY_MAX = 64;

inline constexpr std::string_view LABEL_UNDECLARED = "شعبة غير مصرَّح بها";
inline constexpr std::string_view LABEL_SHARED = "مشترَكة";
inline constexpr std::string_view NOTICE_UNDECLARED =
    "شعبة غير مصرَّح بها — جهازٌ على إصدارٍ أقدم؛ الغيابُ محسوبٌ على المرحلة كاملة";

// One section merged into a lecture. `live`: merged while the lecture ran.
struct MergeItem {
  std::string code;
  bool live = false;
  std::string at;
  std::string by;
  bool operator==(const MergeItem&) const = default;
};

// Reads a session's merged_groups text. A damaged list reads as no merges,
// with one warning naming the session, so that a report never fails on it.
std::vector<MergeItem> merges_of(std::string_view merged_groups, std::string_view session_uid);
std::vector<MergeItem> merges_of(const models::ClassSession& session);

// What counting needs of one lecture. The merge list is read once here, not
// once per student that a report reckons.
struct Lecture {
  int64_t id = 0;
  std::string uid;
  std::string stage_name;
  std::string session_date;
  std::string study_group;
  bool group_declared = false;
  std::vector<MergeItem> merges;

  static Lecture of(const models::ClassSession& session);
  // From a row that selected LECTURE_COLUMNS (optionally with a table prefix).
  static Lecture from_row(const core::Row& row);
};
inline constexpr std::string_view LECTURE_COLUMNS =
    "id, uid, stage_name, session_date, study_group, group_declared, merged_groups";

// The lecture's section codes: none for a shared lecture; otherwise its own
// group, then the sections merged while it ran, each once.
std::vector<std::string> audience_codes(const Lecture& lecture);
std::vector<std::string> audience_codes(const models::ClassSession& session);

// The stage's active sections, by display_order, then id.
std::vector<models::StageSection> sections_of(core::UnitOfWork& uow, std::string_view stage_name);

// A membership slice of one student. Both ends are inclusive; an empty end is
// open. Dates compare as text, which orders YYYY-MM-DD correctly.
struct Window {
  std::string code;
  std::string from;
  std::string to;
  // An empty date is admitted by every window of the code.
  bool admits(std::string_view group, std::string_view date) const;
  bool operator==(const Window&) const = default;
};
using Windows = std::vector<Window>;
using WindowsMap = std::unordered_map<int64_t, Windows>;  // student id → windows

// One student's windows in the stage (active memberships only).
Windows windows_for(core::UnitOfWork& uow, int64_t student_id, std::string_view stage_name);
// Every student's windows in the stage, in one query.
WindowsMap windows_map(core::UnitOfWork& uow, std::string_view stage_name);

struct Audience {
  std::vector<models::Student> members;     // in the lecture's sections on its date
  std::vector<models::Student> unassigned;  // no membership at all in the stage (narrowed only)
  std::vector<std::string> codes;
  std::string label;
  bool narrowed = false;
  std::string reason;  // "stage", "undeclared", "shared", "no_members" or "narrow"
  std::string notice;

  std::vector<models::Student> rows() const;  // members, then unassigned
  std::size_t count() const;
  std::set<int64_t> ids() const;
};

// Who is expected in the lecture. Pass the stage's windows when they are at
// hand (a roster refreshed every few seconds, a report over many lectures).
Audience audience(core::UnitOfWork& uow, const Lecture& lecture, const WindowsMap* windows = nullptr);
Audience audience(core::UnitOfWork& uow, const models::ClassSession& session, const WindowsMap* windows = nullptr);

// Students with a check-in or an exception in a narrowed lecture they are not
// expected in. Asked on every request, so a merge during the lecture corrects
// it at once.
std::set<int64_t> off_group_ids(core::UnitOfWork& uow, const Lecture& lecture, const Audience& audience);

using DayKey = std::pair<std::string, std::string>;  // (session date, study group)

struct Reckoning {
  std::vector<int64_t> session_ids;  // the lectures that count, in the order given
  std::set<DayKey> day_keys;
  std::string status;  // OK, UNASSIGNED or UNDECLARED
  std::string groups;  // the student's codes in the stage, sorted, joined by " · "
  // Incomplete figures: never onto an official order.
  bool blocking() const { return status != OK; }
};

// Which of the subject's lectures in the stage count for the student. `rows`
// are those lectures, passed in so that a report issues no query per student;
// `attended` holds the lecture ids with a check-in or a "left_early"/"manual"
// exception. Without `windows` the student's windows are read here.
Reckoning reckon(core::UnitOfWork& uow, int64_t student_id, std::string_view stage_name,
                 const std::vector<Lecture>& rows, const std::set<int64_t>& attended,
                 const Windows* windows = nullptr);

struct Tally {
  int64_t total = 0;
  int64_t present = 0;
  int64_t excused = 0;
  int64_t absent = 0;
  double pct = 0.0;  // absence, one decimal (half to even on the binary value)
  bool operator==(const Tally&) const = default;
};

// Counts by day key, so two records of one group on one day count once and
// present never exceeds total. An excused lecture leaves both sides; days
// before enrolled_from (when given) are left out entirely.
Tally tally(const Reckoning& reckoning, const std::map<int64_t, DayKey>& day_of, const std::set<int64_t>& attended,
            const std::set<int64_t>& excused, std::string_view enrolled_from = {});

// The day key of each lecture, as tally wants it.
std::map<int64_t, DayKey> day_of(const std::vector<Lecture>& rows);

// Counting a whole college at once: the lectures of one (stage, subject) are
// prepared once, and each student's marks come as one flag byte per prepared
// lecture, so reckoning thousands of students builds no set and copies no
// text per student. The rule is the one reckon and tally apply; they share
// its code.
inline constexpr uint8_t MARK_ATTENDED = 1;  // a check-in, or a "left_early" or "manual" exception
inline constexpr uint8_t MARK_EXCUSED = 2;   // an "excused" exception

// What one day key holds for a student, from the lectures that count.
struct DayMarks {
  bool counted = false;   // a day of the student's reckoning
  bool excused = false;   // an excused lecture that counts falls on it
  bool attended = false;  // an attended lecture that counts falls on it
};

class SubjectLectures {
 public:
  explicit SubjectLectures(std::vector<Lecture> rows);
  const std::vector<Lecture>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }

 private:
  friend struct Count count(const SubjectLectures&, const Windows&, const uint8_t*, std::string_view);
  friend struct Run current_run(const SubjectLectures&, const Windows&, const uint8_t*, std::string_view);
  // The student's status, and into `days` (one per day key) what each day
  // holds for them: the part of the rule that count and current_run share.
  std::string_view mark_days(const Windows& windows, const uint8_t* marks, std::vector<DayMarks>& days) const;
  std::vector<Lecture> rows_;
  std::vector<uint32_t> day_;     // per row: its index in days_
  std::vector<DayKey> days_;      // the distinct day keys
  std::vector<uint32_t> recent_;  // indices of days_, the latest date first
  bool split_ = false;         // some lecture has a section
  bool undeclared_ = false;    // some shared lecture is not group_declared
};

struct Count {
  Tally tally;
  std::string_view status;  // OK, UNASSIGNED or UNDECLARED
  bool blocking() const { return status != OK; }
};

// reckon + tally for one student: `marks` holds one flag byte per row of
// `lectures`, in their order.
Count count(const SubjectLectures& lectures, const Windows& windows, const uint8_t* marks,
            std::string_view enrolled_from = {});

// The student's current run of missed lectures in the subject: the day keys
// that count for them, from the latest back, while each was missed without
// an exception. An attended day (a check-in, "left_early" or "manual") or an
// excused one ends it; days that do not count for the student are passed
// over; days before enrolled_from end the walk. A date holding several day
// keys is taken whole: any attended or excused key on it ends the run there.
// The dates point into `lectures`.
struct Run {
  int64_t length = 0;            // missed day keys in the run
  std::string_view since;        // the date the run began; empty without a run
  std::string_view last_lecture; // the latest date that counts for the student; empty when none
};
Run current_run(const SubjectLectures& lectures, const Windows& windows, const uint8_t* marks,
                std::string_view enrolled_from = {});

}  // namespace kiv::services::enrolment
