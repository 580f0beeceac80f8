#pragma once
// Check-in and what an instructor corrects afterwards. A check-in is refused,
// or recorded once per student and once per device, with the device bound to
// the student and its `attendance.recorded` event queued in the same unit of
// work. No lock in here decides anything: two phones typing one number, or one
// phone typing two numbers, are settled by the unique rules on (session,
// student) and (session, device) and by the conditional claim of the device row.
//
// Every operation works inside the caller's unit of work and never commits;
// a refusal (AttendanceError) leaves nothing of the attempt written.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv::core {
class Settings;
class UnitOfWork;
}  // namespace kiv::core

namespace kiv::models {
struct ClassSession;
struct Student;
struct User;
}  // namespace kiv::models

namespace kiv::services {

// The failure of the attendance service: a sentence shown to the student or
// instructor as it is, and a short machine word for the caller to branch on.
class AttendanceError : public std::runtime_error {
 public:
  explicit AttendanceError(std::string_view message, std::string_view code = "invalid")
      : std::runtime_error(std::string(message)), code_(code.empty() ? "invalid" : code) {}
  const char* message() const noexcept { return what(); }
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

inline constexpr int BINDING_TTL_DAYS = 30;

// Texts used in more than one place.
inline constexpr std::string_view MSG_DEVICE_TAKEN = "هذا الجهاز سجّل طالباً آخر في هذه المحاضرة";
inline constexpr std::string_view MSG_WINDOW_CLOSED = "انتهت مدّة التسجيل في هذه المحاضرة — راجع التدريسي.";
inline constexpr std::string_view TICKET_RESCAN_SUFFIX = " — امسح الرمز المعروض على الشاشة من جديد.";

struct CheckinResult {
  std::string student_no;
  std::string full_name;  // empty on a repeat from another phone: it learns nothing about the number
  bool already_recorded = false;
  bool binding_created = false;
};

// The student's check-in from a phone: the join token of the link, the ticket
// the student page handed out, the typed number, and the client's address as
// seen on the connection. The checks run in a fixed order (missing number, no
// session, ticket, closed window, unknown student, other stage, device taken
// by another student); the first refusal throws. A student already checked in
// is a success with `already_recorded`, and nothing of this attempt is kept.
CheckinResult check_in(core::UnitOfWork& uow, const core::Settings& settings, std::string_view join_token,
                       std::string_view ticket, std::string_view student_no, std::string_view client_ip = {});

// Deletes the student's check-in of the session and queues its removal; false
// when there was none. The device claim and the binding stay, so the same phone
// can check the same student in again, and no other student.
bool remove_attendance(core::UnitOfWork& uow, const core::Settings& settings, const models::ClassSession& session,
                       const models::Student& student, const models::User& acting);

// Sets (creates or changes) the student's exception in the session, or clears
// it when the status is empty or missing; clearing one that does not exist is
// silent. An unknown status throws "invalid"; a write the database refuses
// throws "override_failed".
void set_override(core::UnitOfWork& uow, const core::Settings& settings, const models::ClassSession& session,
                  const models::Student& student, const std::optional<std::string>& status, std::string_view note,
                  const models::User& acting);

}  // namespace kiv::services
