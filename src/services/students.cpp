/*
 * Reads and changes the roster, with the SQL kept in constants whose column order the row readers
 * depend on. Student answers, for a list or for one person, come from one joined select, and
 * adding and editing finish by reading the student again through it. A change checks its input
 * first and throws StudentError before anything is written; its audit line goes through the same
 * unit of work. Adding and editing take the write lock before they look at a number, so what they
 * checked still holds when they write. Removal divides students by attendance history: those with
 * any are switched off, the others deleted.
 */
#include "services/students.h"

#include <set>

#include "core/clock.h"
#include "core/csv.h"
#include "core/db.h"
#include "services/assignments.h"
#include "services/audit.h"
#include "services/student_no.h"

namespace kiv::services {

namespace {

// The columns are read by position in student_from, so a new one belongs at the end; stage_id,
// column 7, is read only by edit_student. The LEFT JOIN keeps students without a stage, and
// COALESCE gives them an empty stage name instead of null. Callers append their own WHERE
// directly, which is why the text ends in a blank.
constexpr const char* kStudentOut =
    "SELECT st.id, st.enrolled_from, st.student_no, st.full_name, st.department, COALESCE(sg.name, ''), "
    "st.is_active, st.stage_id FROM students st LEFT JOIN stages sg ON sg.id = st.stage_id ";
constexpr const char* kOrder = " ORDER BY st.import_order, st.id";
constexpr const char* kFindStage = "SELECT id, name FROM stages WHERE name = ?";
constexpr const char* kNextImportOrder = "SELECT COALESCE(MAX(import_order), 0) + 1 FROM students";
constexpr const char* kNumberExists = "SELECT id, full_name FROM students WHERE student_no = ?";
constexpr const char* kInsertStudent =
    "INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, is_active, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7)";
constexpr const char* kHasHistory =
    "SELECT EXISTS (SELECT 1 FROM attendance WHERE student_id = ?1) "
    "OR EXISTS (SELECT 1 FROM attendance_overrides WHERE student_id = ?1)";
// Counting in a subquery rather than by a join keeps a stage with no active students in the list,
// with 0.
constexpr const char* kStageCounts =
    "SELECT sg.name, (SELECT COUNT(*) FROM students st WHERE st.stage_id = sg.id AND st.is_active = 1) "
    "FROM stages sg WHERE sg.is_active = 1 ORDER BY sg.display_order, sg.id";
constexpr const char* kWithoutStage = "SELECT COUNT(*) FROM students WHERE stage_id IS NULL AND is_active = 1";
constexpr const char* kActiveByNumber = "SELECT id, stage_id FROM students WHERE student_no = ? AND is_active = 1";
constexpr const char* kActiveOfStage = "SELECT id, stage_id FROM students WHERE stage_id = ? AND is_active = 1";
constexpr const char* kSetStage = "UPDATE students SET stage_id = ?, updated_at = ? WHERE id = ?";
constexpr const char* kUpdateStudent =
    "UPDATE students SET student_no = ?, full_name = ?, department = ?, enrolled_from = ?, stage_id = ?, "
    "updated_at = ? WHERE id = ?";
// Memberships carry a copy of the number, which the registry sends to the
// rooms: it must follow a corrected number or the rooms would drop the
// membership as belonging to an unknown student.
constexpr const char* kMembershipNumber =
    "UPDATE section_members SET student_no = ?, updated_at = ? WHERE student_id = ?";
constexpr const char* kDeactivate = "UPDATE students SET is_active = 0, updated_at = ? WHERE id = ?";
constexpr const char* kDelete = "DELETE FROM students WHERE id = ?";
// A null ?1 stands for the whole roster, else the stage of that id.
constexpr const char* kClearDeactivate =
    "UPDATE students SET is_active = 0, updated_at = ?2 WHERE (?1 IS NULL OR stage_id = ?1) AND is_active = 1 "
    "AND (EXISTS (SELECT 1 FROM attendance a WHERE a.student_id = students.id) "
    "OR EXISTS (SELECT 1 FROM attendance_overrides o WHERE o.student_id = students.id))";
// Unlike the deactivation above, this has no test of is_active, so students already switched off
// are deleted too when they have no history.
constexpr const char* kClearDelete =
    "DELETE FROM students WHERE (?1 IS NULL OR stage_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM attendance a WHERE a.student_id = students.id) "
    "AND NOT EXISTS (SELECT 1 FROM attendance_overrides o WHERE o.student_id = students.id)";

// Being noreturn, it lets callers use an optional right after the check, and lets an else branch
// end in a refusal without a value.
[[noreturn]] void refuse(int status, std::string_view message) { throw StudentError(status, std::string(message)); }

StudentOut student_from(const core::Row& r) {
  StudentOut s;
  s.id = r.get<int64_t>(0);
  s.enrolled_from = r.get<std::string>(1);
  s.student_no = r.get<std::string>(2);
  s.full_name = r.get<std::string>(3);
  s.department = r.get<std::string>(4);
  s.stage_name = r.get<std::string>(5);
  s.is_active = r.get<bool>(6);
  return s;
}

struct StageRef {
  int64_t id;
  std::string name;
};

std::optional<StageRef> stage_named(core::UnitOfWork& uow, std::string_view name) {
  auto row = uow.query_one(kFindStage, name);
  if (!row) return std::nullopt;
  return StageRef{row->get<int64_t>(0), row->get<std::string>(1)};
}

std::string trimmed(std::string_view s) { return std::string(core::trim_space(s)); }

void audit_as(core::UnitOfWork& uow, const Actor& actor, std::string_view action, std::string_view detail) {
  audit(uow, actor.username, actor.role, action, detail);
}

}  // namespace

// The viewer's role decides the scope before any student is read. An instructor asking for a stage
// outside their own gets the same empty list as for a stage without students, not an error.
std::vector<StudentOut> list_students(core::UnitOfWork& uow, const models::User& viewer, std::string_view stage,
                                      bool inactive) {
  // No value means unrestricted, which is different from an empty set, where the viewer may see
  // nothing.
  std::optional<std::set<std::string>> allowed;
  if (viewer.role == "instructor") {
    allowed.emplace();
    for (const auto& a : for_user(uow, viewer)) allowed->insert(a.stage_name);
    if (allowed->empty()) return {};
    if (!stage.empty() && !allowed->count(std::string(stage))) return {};
  }
  const std::string where = inactive ? "WHERE st.is_active = 0" : "WHERE st.is_active = 1";
  core::Rows rows = stage.empty() ? uow.query(std::string(kStudentOut) + where + kOrder)
                                  : uow.query(std::string(kStudentOut) + where + " AND sg.name = ?" + kOrder, stage);
  std::vector<StudentOut> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    StudentOut s = student_from(r);
    // Needed when no stage was asked for, since the query then returns every stage. With
    // assignments in stages A and B, a student of C is dropped here, and so is one without a
    // stage, whose name is "".
    if (allowed && !allowed->count(s.stage_name)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<StudentOut> find_student(core::UnitOfWork& uow, std::string_view student_no) {
  auto row = uow.query_one(std::string(kStudentOut) + "WHERE st.student_no = ?", student_no);
  if (!row) return std::nullopt;
  return student_from(*row);
}

bool has_attendance_history(core::UnitOfWork& uow, int64_t student_id) {
  return uow.scalar<bool>(kHasHistory, student_id);
}

int64_t next_import_order(core::UnitOfWork& uow) { return uow.scalar<int64_t>(kNextImportOrder); }

StudentOut add_student(core::UnitOfWork& uow, const NewStudent& in, const Actor& actor) {
  const std::string number = normalize_student_no(in.student_no);
  if (number.empty()) refuse(400, MSG_NUMBER_REQUIRED);
  // The check and the insert share one write lock, so two equal requests at
  // once give one student and one 409 rather than a constraint failure.
  uow.begin_write();
  // The lookup ignores is_active, so the number of a deactivated student stays taken.
  if (uow.query_one(kNumberExists, number)) refuse(409, MSG_NUMBER_TAKEN);
  std::optional<int64_t> stage_id;
  if (!in.stage_name.empty()) {
    auto stage = stage_named(uow, in.stage_name);
    if (!stage) refuse(400, MSG_STAGE_NOT_DEFINED);
    stage_id = stage->id;
  }
  // An empty stage_id is stored as null, meaning no stage. The import order is read under the lock
  // taken above, so two additions at once cannot get the same place in the list.
  uow.exec(kInsertStudent, number, trimmed(in.full_name), trimmed(in.department), stage_id, next_import_order(uow),
           in.enrolled_from, core::utcnow());
  audit_as(uow, actor, "student_create", number);
  // The row was just inserted under this number in the same transaction, so the lookup finds it
  // and the dereference holds.
  return *find_student(uow, number);
}

std::vector<StageCount> stages_with_counts(core::UnitOfWork& uow) {
  std::vector<StageCount> out;
  for (const auto& r : uow.query(kStageCounts)) out.push_back({r.get<std::string>(0), r.get<int64_t>(1)});
  // This row appears only when its count is above zero; an empty name cannot be mistaken for a
  // stage, as callers here treat "" as no stage.
  if (const auto none = uow.scalar<int64_t>(kWithoutStage); none > 0) out.push_back({"", none});
  return out;
}

// Works in two passes: collect the candidates with their present stage, then update those that are
// elsewhere. The target is checked first, and when both numbers and a source stage are given the
// numbers win and the source is not looked at.
BulkMove bulk_stage(core::UnitOfWork& uow, const std::vector<std::string>& student_nos, std::string_view from_stage,
                    std::string_view to_stage, const Actor& actor) {
  auto target = stage_named(uow, to_stage);
  if (!target) refuse(400, MSG_TARGET_STAGE_UNKNOWN);

  struct Candidate {
    int64_t id;
    std::optional<int64_t> stage_id;
  };
  std::vector<Candidate> scope;
  std::string scope_text;
  if (!student_nos.empty()) {
    std::set<std::string> seen;
    for (const auto& no : student_nos) {
      // A number listed twice would otherwise be a candidate twice with the same old stage_id, and
      // so be updated and counted twice.
      if (!seen.insert(no).second) continue;
      if (auto r = uow.query_one(kActiveByNumber, no))
        scope.push_back({r->get<int64_t>(0), r->get<std::optional<int64_t>>(1)});
    }
    // This is the count of numbers asked for, not of students found: A, A and an unknown X give 3
    // here, while the moved count at the end of the audit line is at most 1.
    scope_text = std::to_string(student_nos.size()) + " طالباً محدَّداً";
  } else if (!from_stage.empty()) {
    auto source = stage_named(uow, from_stage);
    if (!source) refuse(400, MSG_SOURCE_STAGE_UNKNOWN);
    for (const auto& r : uow.query(kActiveOfStage, source->id))
      scope.push_back({r.get<int64_t>(0), r.get<std::optional<int64_t>>(1)});
    scope_text = "من «" + std::string(from_stage) + "»";
  } else {
    refuse(400, MSG_MOVE_WITHOUT_SCOPE);
  }

  BulkMove result{0, target->name};
  const auto now = core::utcnow();
  auto set_stage = uow.prepare(kSetStage);
  for (const auto& c : scope) {
    // Students already in the target keep their updated_at and are not counted. An empty stage_id
    // is unequal to any id, so students without a stage are moved.
    if (c.stage_id == target->id) continue;
    set_stage.bind_all(target->id, now, c.id).exec();
    ++result.moved;
  }
  audit_as(uow, actor, "students_bulk_stage",
           scope_text + " → «" + std::string(to_stage) + "» | نُقل " + std::to_string(result.moved));
  return result;
}

// Works on two copies: before holds the stored record, after takes the requested changes, and the
// difference between them decides whether anything is written. Notes are gathered along the way
// for the audit line. All refusals come before the update, so a bad stage name does not leave a
// corrected number behind.
StudentOut edit_student(core::UnitOfWork& uow, std::string_view student_no, const StudentEdit& edit,
                        const Actor& actor) {
  uow.begin_write();
  auto row = uow.query_one(std::string(kStudentOut) + "WHERE st.student_no = ?", student_no);
  if (!row) refuse(404, MSG_UNKNOWN_STUDENT);
  const StudentOut before = student_from(*row);
  const std::optional<int64_t> stage_before = row->get<std::optional<int64_t>>(7);

  StudentOut after = before;
  std::optional<int64_t> stage_after = stage_before;
  std::vector<std::string> notes;

  if (edit.student_no) {
    const std::string number = normalize_student_no(*edit.student_no);
    if (number.empty()) refuse(400, MSG_NUMBER_REQUIRED);
    // Sending the student's own number back is no change; without this test the lookup below would
    // find the same record and refuse it as taken.
    if (number != before.student_no) {
      if (auto other = uow.query_one(kNumberExists, number))
        throw StudentError(409, "الرقم " + number + " مسجَّلٌ لطالبٍ آخر (" + other->get<std::string>(1) + ").");
      notes.push_back("الرقم: " + before.student_no + " ← " + number);
      after.student_no = number;
    }
  }
  if (edit.full_name) {
    const std::string name = trimmed(*edit.full_name);
    // A name that is blank after trimming counts as left out, so an edit cannot erase a name.
    if (!name.empty()) {
      if (name != before.full_name) notes.push_back("الاسم: " + before.full_name + " ← " + name);
      after.full_name = name;
    }
  }
  // Here an empty value does count and clears the department. The change adds no note, so on its
  // own it updates the record without an audit line.
  if (edit.department) after.department = trimmed(*edit.department);
  // An empty text is a real value here: it removes the starting day, and the note then says
  // attendance counts from the beginning.
  if (edit.enrolled_from && *edit.enrolled_from != before.enrolled_from) {
    notes.push_back(edit.enrolled_from->empty() ? std::string("يوم المداومة ← من البداية")
                                                : "يوم المداومة ← " + *edit.enrolled_from);
    after.enrolled_from = *edit.enrolled_from;
  }
  // An empty stage name leaves the stage as it is, so this route can change a stage but not take
  // it away.
  if (edit.stage_name && !edit.stage_name->empty()) {
    auto stage = stage_named(uow, *edit.stage_name);
    if (!stage) refuse(400, MSG_STAGE_NOT_DEFINED);
    if (stage_before != stage->id) notes.push_back("المرحلة ← " + stage->name);
    stage_after = stage->id;
  }

  // Compares the final values rather than which fields were sent, so saving a form unchanged
  // leaves updated_at alone.
  const bool changed = after.student_no != before.student_no || after.full_name != before.full_name ||
                       after.department != before.department || after.enrolled_from != before.enrolled_from ||
                       stage_after != stage_before;
  if (changed) {
    const auto now = core::utcnow();
    uow.exec(kUpdateStudent, after.student_no, after.full_name, after.department, after.enrolled_from, stage_after, now,
             before.id);
    if (after.student_no != before.student_no) uow.exec(kMembershipNumber, after.student_no, now, before.id);
  }
  if (!notes.empty()) {
    // The line opens with the number the student had before the edit, so a correction from 120 to
    // 121 is filed under 120 and names both in its note.
    std::string detail = std::string(student_no) + " | ";
    for (std::size_t i = 0; i < notes.size(); ++i) detail += (i ? " · " : "") + notes[i];
    audit_as(uow, actor, "student_edit", detail);
  }
  // Looked up by the new number, because after a correction the old one no longer finds this
  // record.
  return *find_student(uow, after.student_no);
}

Removal delete_student(core::UnitOfWork& uow, std::string_view student_no, const Actor& actor) {
  auto s = find_student(uow, student_no);
  if (!s) refuse(404, MSG_UNKNOWN_STUDENT);
  // History is tested before the active flag: an inactive student with history is answered with
  // zero counts and no write, while an inactive one without history goes on to be deleted.
  if (has_attendance_history(uow, s->id)) {
    if (!s->is_active) return {0, 0, std::string(MSG_ALREADY_INACTIVE)};
    uow.exec(kDeactivate, core::utcnow(), s->id);
    audit_as(uow, actor, "student_deactivate", s->student_no + " — له سجل حضور فعُطّل بدل الحذف");
    return {0, 1, std::string(MSG_DEACTIVATED_KEPT)};
  }
  audit_as(uow, actor, "student_delete", s->student_no + " — " + s->full_name);
  uow.exec(kDelete, s->id);
  return {1, 0, std::string(MSG_DELETED)};
}

Removal clear_students(core::UnitOfWork& uow, std::string_view confirm, std::string_view stage, const Actor& actor) {
  const auto identity = load_institution(uow);
  const std::string college = trimmed(identity.college_name);
  // Without this refusal an empty confirmation would equal an empty college name and the clearing
  // would go ahead.
  if (college.empty()) refuse(400, MSG_IDENTITY_FIRST);
  if (trimmed(confirm) != college) refuse(400, MSG_CONFIRM_MISMATCH);

  std::string scope_text = "كل المراحل";
  // Left empty, it is bound as null and both statements take the whole roster. An unknown stage
  // name must therefore be refused and never passed on as empty.
  std::optional<int64_t> stage_id;
  if (!stage.empty()) {
    auto s = stage_named(uow, stage);
    if (!s) refuse(400, MSG_STAGE_UNKNOWN);
    stage_id = s->id;
    scope_text = "مرحلة «" + std::string(stage) + "»";
  }
  // The two statements cover separate groups, with and without history, so no student is counted
  // twice. With two active students who have history, three who have none, and one inactive
  // without history, this gives 2 deactivated and 4 removed; inactive students with history are in
  // neither count.
  const int deactivated = uow.exec(kClearDeactivate, stage_id, core::utcnow());
  const int removed = uow.exec(kClearDelete, stage_id);
  const std::string counts = "حُذف " + std::to_string(removed);
  audit_as(uow, actor, "students_clear", scope_text + " | " + counts + " | عُطّل " + std::to_string(deactivated));
  return {removed, deactivated, scope_text + ": " + counts + " وعُطّل " + std::to_string(deactivated)};
}

}  // namespace kiv::services
