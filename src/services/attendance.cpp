#include "services/attendance.h"

#include <chrono>

#include "core/clock.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/tickets.h"
#include "models/roster.h"
#include "models/session.h"
#include "models/user.h"
#include "services/outbox.h"
#include "services/student_no.h"

namespace kiv::services {

namespace {

using models::ClassSession;
using models::Student;

constexpr std::string_view MSG_MISSING = "بيانات ناقصة";
constexpr std::string_view MSG_NO_SESSION = "لا توجد جلسة مفتوحة بهذا الرمز";
constexpr std::string_view MSG_UNKNOWN_STUDENT = "الرقم الجامعي غير مسجّل";
constexpr std::string_view MSG_WRONG_STAGE = "هذه الجلسة لمرحلة أخرى";
constexpr std::string_view MSG_RETRY = "تعذّر إكمال التسجيل، أعد المحاولة";
constexpr std::string_view MSG_UNKNOWN_STATUS = "حالة غير معروفة";
constexpr std::string_view MSG_OVERRIDE_FAILED = "تعذّر حفظ الاستثناء — راجع سجلّ الخادم";

constexpr std::string_view ACTIVE_BY_TOKEN =
    "is_active = 1 AND join_token = ? ORDER BY id LIMIT 1";
constexpr std::string_view ACTIVE_STUDENT_BY_NO = " WHERE is_active = 1 AND student_no = ? LIMIT 1";
constexpr std::string_view DEVICE_OWNER =
    "SELECT student_id FROM session_devices WHERE session_id = ? AND device_id = ?";
constexpr std::string_view ACTIVE_BINDINGS =
    "SELECT COUNT(*) FROM device_bindings WHERE student_id = ?1 AND revoked_at IS NULL "
    "AND (expires_at IS NULL OR expires_at > ?2)";
// A new binding, or this device's lapsed or revoked one renewed: one statement under the lock.
constexpr std::string_view BIND_DEVICE =
    "INSERT INTO device_bindings (student_id, fingerprint, first_seen_at, expires_at, revoked_at) "
    "VALUES (?1, ?2, ?3, ?4, NULL) "
    "ON CONFLICT (student_id, fingerprint) DO UPDATE SET expires_at = excluded.expires_at, revoked_at = NULL";
constexpr std::string_view INSERT_ATTENDANCE =
    "INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at, device_fingerprint, source_ip) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view EXISTING_ATTENDANCE =
    "SELECT device_fingerprint FROM attendance WHERE session_id = ? AND student_id = ?";
// Only the first check-in opens the window; later ones never move it.
constexpr std::string_view OPEN_WINDOW =
    "UPDATE class_sessions SET checkin_closes_at = ?1, updated_at = ?2 WHERE id = ?3 AND checkin_closes_at IS NULL";
// The device claim: wins only while the row is unclaimed or already this student's.
constexpr std::string_view CLAIM_DEVICE =
    "UPDATE session_devices SET student_id = ?1 WHERE session_id = ?2 AND device_id = ?3 "
    "AND (student_id IS NULL OR student_id = ?1)";
constexpr std::string_view ATTENDANCE_OF =
    "SELECT id, event_uid FROM attendance WHERE session_id = ? AND student_id = ?";
constexpr std::string_view DELETE_ATTENDANCE = "DELETE FROM attendance WHERE id = ?";
constexpr std::string_view OVERRIDE_OF = "SELECT id FROM attendance_overrides WHERE session_id = ? AND student_id = ?";
constexpr std::string_view DELETE_OVERRIDE = "DELETE FROM attendance_overrides WHERE id = ?";
constexpr std::string_view UPSERT_OVERRIDE =
    "INSERT INTO attendance_overrides (session_id, student_id, status, note, set_by_id, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
    "ON CONFLICT (session_id, student_id) DO UPDATE SET status = excluded.status, note = excluded.note, "
    "set_by_id = excluded.set_by_id, updated_at = excluded.updated_at";

}  // namespace

CheckinResult check_in(core::UnitOfWork& uow, const core::Settings& settings, std::string_view join_token,
                       std::string_view ticket, std::string_view student_no, std::string_view client_ip) {
  const std::string number = normalize_student_no(student_no);
  if (number.empty()) throw AttendanceError(MSG_MISSING, "invalid");

  auto srow = uow.query_one(models::select_from<ClassSession>() + " WHERE " + std::string(ACTIVE_BY_TOKEN), join_token);
  if (!srow) throw AttendanceError(MSG_NO_SESSION, "no_session");
  const auto session = ClassSession::from_row(*srow);

  std::string device;
  try {
    device = core::tickets::read(settings.secret_key, ticket, session.uid);
  } catch (const core::tickets::TicketError& e) {
    throw AttendanceError(std::string(e.what()) + std::string(TICKET_RESCAN_SUFFIX), "nonce_expired");
  }

  if (session.checkin_closes_at && core::utcnow() > *session.checkin_closes_at)
    throw AttendanceError(MSG_WINDOW_CLOSED, "window_closed");

  auto strow = uow.query_one(models::select_from<Student>() + std::string(ACTIVE_STUDENT_BY_NO), number);
  if (!strow) throw AttendanceError(MSG_UNKNOWN_STUDENT, "unknown_student");
  const auto student = Student::from_row(*strow);

  if (session.stage_id && student.stage_id && *session.stage_id != *student.stage_id)
    throw AttendanceError(MSG_WRONG_STAGE, "wrong_stage");

  if (auto owner = uow.query_one(DEVICE_OWNER, session.id, device)) {
    auto claimed = owner->get<std::optional<int64_t>>(0);
    if (claimed && *claimed != student.id) throw AttendanceError(MSG_DEVICE_TAKEN, "device_taken");
  }

  // Everything that needs no lock is made before the write lock is taken:
  // the hall's check-ins queue for that lock one behind the other.
  const auto now = core::utcnow();
  models::Attendance row;
  row.event_uid = new_event_uid(settings);
  row.session_id = session.id;
  row.student_id = student.id;
  row.checked_in_at = now;
  row.device_fingerprint = device;
  row.source_ip = std::string(client_ip);
  const auto event = prepare_event(settings, EventType::ATTENDANCE_RECORDED,
                                   attendance_recorded_payload(session.uid, row, student));

  // From here on everything this attempt writes can be taken back as one,
  // whether it fails or turns out to be a repeat. The savepoint also takes the
  // write lock, so the binding is read as it stands for this transaction.
  auto sp = uow.savepoint("check_in");

  bool binding_created = false;
  if (uow.scalar<int64_t>(ACTIVE_BINDINGS, student.id, now) == 0) {
    const auto expires = now + std::chrono::days(BINDING_TTL_DAYS);
    try {
      uow.exec(BIND_DEVICE, student.id, device, now, expires);
    } catch (const core::DbError& e) {
      if (!e.is_constraint()) throw;
      sp.rollback();
      throw AttendanceError(MSG_RETRY, "retry");
    }
    binding_created = true;
  }

  try {
    uow.exec(INSERT_ATTENDANCE, row.event_uid, row.session_id, row.student_id, row.checked_in_at,
             row.device_fingerprint, row.source_ip);
  } catch (const core::DbError& e) {
    if (!e.is_unique()) throw;
    sp.rollback();
    auto existing = uow.query_one(EXISTING_ATTENDANCE, session.id, student.id);
    if (!existing) throw;  // not the once-per-lecture rule: never report it as a repeat
    CheckinResult repeat;
    repeat.student_no = student.student_no;
    repeat.already_recorded = true;
    // A second phone learns nothing about whose number it typed.
    if (existing->get<std::string>(0) == device) repeat.full_name = student.full_name;
    return repeat;
  }

  // Once set the closing time is only ever moved, never cleared: a window
  // already open when the session was read needs no statement here.
  if (!session.checkin_closes_at)
    uow.exec(OPEN_WINDOW, now + std::chrono::minutes(settings.checkin_window_minutes), now, session.id);

  if (uow.exec(CLAIM_DEVICE, student.id, session.id, device) == 0) {
    sp.rollback();
    throw AttendanceError(MSG_DEVICE_TAKEN, "device_taken");
  }

  queue(uow, event);
  sp.release();

  CheckinResult out;
  out.student_no = student.student_no;
  out.full_name = student.full_name;
  out.binding_created = binding_created;
  return out;
}

bool remove_attendance(core::UnitOfWork& uow, const core::Settings& settings, const ClassSession& session,
                       const Student& student, const models::User& acting) {
  auto r = uow.query_one(ATTENDANCE_OF, session.id, student.id);
  if (!r) return false;
  const auto id = r->get<int64_t>(0);
  const auto event_uid = r->get<std::string>(1);
  // Read and delete race with another remover: only the one whose delete
  // took the row queues the removal.
  if (uow.exec(DELETE_ATTENDANCE, id) == 0) return false;
  emit(uow, settings, EventType::ATTENDANCE_REMOVED,
       attendance_removed_payload(session.uid, student.student_no, event_uid, acting.username));
  return true;
}

void set_override(core::UnitOfWork& uow, const core::Settings& settings, const ClassSession& session,
                  const Student& student, const std::optional<std::string>& status, std::string_view note,
                  const models::User& acting) {
  if (!status || status->empty()) {
    auto r = uow.query_one(OVERRIDE_OF, session.id, student.id);
    if (!r) return;
    if (uow.exec(DELETE_OVERRIDE, r->get<int64_t>(0)) == 0) return;
    emit(uow, settings, EventType::OVERRIDE_CLEARED, override_cleared_payload(session.uid, student.student_no));
    return;
  }
  const auto parsed = models::parse_override_status(*status);
  if (!parsed) throw AttendanceError(MSG_UNKNOWN_STATUS, "invalid");

  auto sp = uow.savepoint("set_override");
  try {
    uow.exec(UPSERT_OVERRIDE, session.id, student.id, models::to_string(*parsed), note, acting.id, core::utcnow());
  } catch (const core::DbError& e) {
    if (!e.is_constraint()) throw;
    sp.rollback();
    throw AttendanceError(MSG_OVERRIDE_FAILED, "override_failed");
  }
  emit(uow, settings, EventType::OVERRIDE_SET,
       override_set_payload(session.uid, student.student_no, *parsed, note, acting.username));
  sp.release();
}

}  // namespace kiv::services
