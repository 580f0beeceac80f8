/*
 * Extends the report tests' college with rows whose times, uids, devices and addresses the test
 * chooses. A lecture is described by chaining setters on a LectureRow, and nothing reaches the
 * database until session() writes it and returns its id. Times are given as UTC text in database
 * form and parsed before each insert. Writes go through the inherited exec(), so rows made here
 * and by the base class can be mixed in one database.
 */
#pragma once
// Rows of a college written straight into a database, as the rooms' events
// would have left them: stages, students, lectures, check-ins, exceptions,
// device bindings, audit rows and the sync ledger. For the tests of the
// reporting screens, which only read them.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/db.h"
#include "support/college_db.h"

namespace kiv::test {

// The defaults describe an ended lecture with a declared shared group. stage_id and instructor_id
// are stored beside the names and not checked against them.
struct LectureRow {
  std::string subject = "برمجة";
  std::string stage = "الأولى";
  std::optional<int64_t> stage_id;
  std::string instructor_name;
  std::optional<int64_t> instructor_id;
  std::string date = "2026-03-10";
  std::string started = "2026-03-10 05:30:00";  // UTC, database form
  std::optional<std::string> ended = "2026-03-10 07:00:00";  // nullopt: still open
  std::string study_group;
  bool group_declared = true;
  std::string origin;
  std::string uid;  // empty: "row:<n>"

  // Set in a chain: lecture("s1").of("فيزياء").by("د. علي", id).on("2026-03-11", "2026-03-11 06:00:00").open()
  LectureRow& of(std::string s, std::string st = "الأولى", std::optional<int64_t> st_id = std::nullopt) {
    // Every field is assigned, so leaving out the later arguments puts the stage back to its
    // default and clears stage_id. Call in_stage() after of(), not before.
    subject = std::move(s), stage = std::move(st), stage_id = st_id;
    return *this;
  }
  LectureRow& in_stage(int64_t id) { stage_id = id; return *this; }
  LectureRow& by(std::string name, std::optional<int64_t> id = std::nullopt) {
    // Leaving out the id clears one set earlier in the chain.
    instructor_name = std::move(name), instructor_id = id;
    return *this;
  }
  LectureRow& on(std::string d, std::string start, std::optional<std::string> end = std::nullopt) {
    // Without an end the lecture becomes open, even though a fresh row starts out ended:
    // on("2026-03-11", "2026-03-11 06:00:00") alone leaves ended empty.
    date = std::move(d), started = std::move(start), ended = std::move(end);
    return *this;
  }
  LectureRow& open() { ended.reset(); return *this; }
  LectureRow& group(std::string g, bool declared = true) {
    study_group = std::move(g), group_declared = declared;
    return *this;
  }
  LectureRow& from(std::string o) { origin = std::move(o); return *this; }
};

inline LectureRow lecture(std::string uid = {}) {
  LectureRow l;
  l.uid = std::move(uid);
  return l;
}

// The report tests' college (stages, students, sections, lectures) with the
// rest of what the security and dashboard screens read: lectures with their
// times and uids, check-ins with their device and address, audit rows,
// device bindings and the sync ledger.
class CollegeRows : public CollegeData {
 public:
  // The overloads below would hide the base class's checkin() and exception(), hence the using
  // lines. A check-in with no time, or with an Instant, goes to the base version; one with a text
  // time comes here.
  explicit CollegeRows(core::Database& db) : CollegeData(db) {}
  using CollegeData::checkin;
  using CollegeData::exception;

  int64_t session(const LectureRow& l) {
    // The serial advances only for rows without a uid of their own. Its "row:" prefix keeps these
    // apart from the "test:" uids that the inherited lecture() makes.
    const std::string uid = l.uid.empty() ? "row:" + std::to_string(++serial_) : l.uid;
    const auto started = core::from_db_text(l.started).value();
    std::optional<core::Instant> ended;
    if (l.ended) ended = core::from_db_text(*l.ended).value();
    exec("INSERT INTO class_sessions (uid, origin_instance, subject_name, stage_id, stage_name, instructor_id, "
        "instructor_name, study_group, group_declared, session_date, started_at, ended_at, is_active, join_token, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?1, ?11, ?11)",
        uid, l.origin, l.subject, l.stage_id, l.stage, l.instructor_id, l.instructor_name, l.study_group,
        l.group_declared ? 1 : 0, l.date, started, ended, ended ? 0 : 1);
    return scalar<int64_t>("SELECT id FROM class_sessions WHERE uid = ?", uid);
  }

  void checkin(int64_t session_id, int64_t student_id, const std::string& at, const std::string& fingerprint = "",
               const std::string& ip = "") {
    // The uid is built from the row count before the insert plus both ids: with 3 rows present,
    // session 7 and student 12 give "ev:3:7:12". The extra parts keep it distinct from the base
    // class's "ev:4" form.
    exec("INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at, device_fingerprint, source_ip) "
        "VALUES ('ev:' || (SELECT COUNT(*) FROM attendance) || ':' || ?1 || ':' || ?2, ?1, ?2, ?3, ?4, ?5)",
        session_id, student_id, core::from_db_text(at).value(), fingerprint, ip);
  }

  void exception(int64_t session_id, int64_t student_id, const std::string& status, const std::string& note,
                 const std::string& at) {
    const auto t = core::from_db_text(at).value();
    exec("INSERT INTO attendance_overrides (session_id, student_id, status, note, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        session_id, student_id, status, note, t);
  }

  void audit(const std::string& at, const std::string& actor, const std::string& role, const std::string& action,
             const std::string& detail = "") {
    exec("INSERT INTO audit_log (at, actor, actor_role, action, detail) VALUES (?1, ?2, ?3, ?4, ?5)",
        core::from_db_text(at).value(), actor, role, action, detail);
  }

  int64_t binding(int64_t student_id, const std::string& fingerprint, const std::string& first_seen,
                  std::optional<std::string> expires = std::nullopt, std::optional<std::string> revoked = std::nullopt) {
    // Keeps a missing time as NULL instead of parsing it, so a binding with neither expiry nor
    // revocation stores NULL in both columns.
    const auto instant = [](const std::optional<std::string>& t) -> std::optional<core::Instant> {
      if (!t) return std::nullopt;
      return core::from_db_text(*t).value();
    };
    exec("INSERT INTO device_bindings (student_id, fingerprint, first_seen_at, expires_at, revoked_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        student_id, fingerprint, core::from_db_text(first_seen).value(), instant(expires), instant(revoked));
    // The id is read back as the highest in the table, which is the new row as long as no other
    // writer adds a binding between the insert and this read.
    return scalar<int64_t>("SELECT MAX(id) FROM device_bindings");
  }

  void synced(const std::string& origin, const std::string& applied_at) {
    // Numbers come from the row count, so the first event is "se:0" and the next "se:1"; deleting
    // rows between calls could repeat one.
    exec("INSERT INTO synced_events (event_uid, event_type, origin_instance, applied_at) "
        "VALUES ('se:' || (SELECT COUNT(*) FROM synced_events), 'attendance.recorded', ?1, ?2)",
        origin, core::from_db_text(applied_at).value());
  }

 private:
  int serial_ = 0;
};

}  // namespace kiv::test
