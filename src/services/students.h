#pragma once
// The roster kept by the registrar: students with their unique numbers, the
// stages they sit in, and the end-of-year moves between stages. Every number
// that comes in passes through normalize_student_no, so a number typed on an
// Arabic keyboard is stored as a phone will later send it. A student with any
// attendance history is deactivated, never deleted: deleting would change the
// ratios of lectures that were already reported.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/user.h"
#include "services/institution.h"

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

// A refusal with the status the endpoint answers and its Arabic message.
class StudentError : public std::runtime_error {
 public:
  StudentError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

inline constexpr std::string_view MSG_NUMBER_REQUIRED = "الرقم الجامعي مطلوب";
inline constexpr std::string_view MSG_NUMBER_TAKEN = "الرقم الجامعي مسجّل مسبقاً";
inline constexpr std::string_view MSG_STAGE_NOT_DEFINED = "المرحلة غير معرّفة في الإعدادات";
inline constexpr std::string_view MSG_UNKNOWN_STUDENT = "طالب غير معروف";
inline constexpr std::string_view MSG_TARGET_STAGE_UNKNOWN = "المرحلة الهدف غير معرّفة في الإعدادات";
inline constexpr std::string_view MSG_SOURCE_STAGE_UNKNOWN = "المرحلة المصدر غير معرّفة";
inline constexpr std::string_view MSG_MOVE_WITHOUT_SCOPE = "حدّد طلبة أو مرحلة مصدر — النقل بلا نطاق مرفوض";
inline constexpr std::string_view MSG_ALREADY_INACTIVE = "الطالب معطَّل مسبقاً";
inline constexpr std::string_view MSG_DEACTIVATED_KEPT = "له سجل حضور — عُطّل ولم يُحذف حفاظاً على التقارير";
inline constexpr std::string_view MSG_DELETED = "حُذف نهائياً — لا سجل حضور له";
inline constexpr std::string_view MSG_IDENTITY_FIRST = "أكمل هوية المؤسسة أولاً — التأكيد يعتمد على اسم الكلية";
inline constexpr std::string_view MSG_CONFIRM_MISMATCH = "نصّ التأكيد لا يطابق اسم الكلية";
inline constexpr std::string_view MSG_STAGE_UNKNOWN = "المرحلة غير معرّفة";

// A student as the answers show it.
struct StudentOut {
  int64_t id = 0;
  std::string enrolled_from;  // "" when none
  std::string student_no;
  std::string full_name;
  std::string department;
  std::string stage_name;  // "" when none
  bool is_active = true;
};

// The active students (or, with `inactive`, the deactivated ones) by
// import_order, then id; with a stage name, only those of that stage. An
// instructor sees only the stages of their active teaching assignments: none,
// or a stage outside them, gives an empty list.
std::vector<StudentOut> list_students(core::UnitOfWork& uow, const models::User& viewer, std::string_view stage,
                                      bool inactive = false);

// The student of exactly this number, active or not.
std::optional<StudentOut> find_student(core::UnitOfWork& uow, std::string_view student_no);

// True when the student has an attendance record or an attendance exception.
bool has_attendance_history(core::UnitOfWork& uow, int64_t student_id);

// One more than the highest import_order (1 in an empty table).
int64_t next_import_order(core::UnitOfWork& uow);

struct NewStudent {
  std::string student_no;
  std::string full_name;
  std::string department;
  std::string stage_name;  // "" for none
  std::string enrolled_from;
};
// Adds a student (audited student_create). 400 for an empty number or an
// unknown stage, 409 when the number exists, active or not.
StudentOut add_student(core::UnitOfWork& uow, const NewStudent& in, const Actor& actor);

struct StageCount {
  std::string name;  // "" for the active students without a stage
  int64_t students = 0;
};
// The active stages by display_order, then id, with their active students;
// then one row with an empty name when some active students have no stage.
std::vector<StageCount> stages_with_counts(core::UnitOfWork& uow);

struct BulkMove {
  int moved = 0;
  std::string to_stage;
};
// Moves the scope into the target stage: the active students with the given
// numbers, else the active students of from_stage; a request with neither is
// refused, so a slip can never move the whole college. Audited.
BulkMove bulk_stage(core::UnitOfWork& uow, const std::vector<std::string>& student_nos, std::string_view from_stage,
                    std::string_view to_stage, const Actor& actor);

// Each field left out is left alone.
struct StudentEdit {
  std::optional<std::string> student_no;
  std::optional<std::string> enrolled_from;
  std::optional<std::string> full_name;
  std::optional<std::string> department;
  std::optional<std::string> stage_name;
};
// Edits in place: the record id, which all attendance hangs on, stays, even
// when the number itself is corrected. Audited student_edit when a noted
// field changed.
StudentOut edit_student(core::UnitOfWork& uow, std::string_view student_no, const StudentEdit& edit,
                        const Actor& actor);

struct Removal {
  int removed = 0;
  int deactivated = 0;
  std::string detail;
};
// Deletes a student without history; one with history is deactivated instead.
Removal delete_student(core::UnitOfWork& uow, std::string_view student_no, const Actor& actor);

// The start of a new year: every student (or those of one stage) deleted, or
// deactivated when they have history. Guarded by typing the college's name.
Removal clear_students(core::UnitOfWork& uow, std::string_view confirm, std::string_view stage, const Actor& actor);

}  // namespace kiv::services
