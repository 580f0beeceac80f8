/*
 * Builds the records of a lecture session, and of what is tied to it or to a student's device,
 * from database rows. Each from_row is a plain copy by column name: it derives nothing and does
 * not compare one column with another. The type given to get follows the member's declaration, so
 * making a column nullable means changing both to std::optional. The records refer to each other
 * only by id, and nothing here loads the related rows.
 */
#include "models/session.h"

namespace kiv::models {

ClassSession ClassSession::from_row(const core::Row& r) {
  ClassSession m;
  m.id = r.get<int64_t>("id");
  m.uid = r.get<std::string>("uid");
  m.origin_instance = r.get<std::string>("origin_instance");
  // The subject, stage and instructor ids are optional while the names beside them are plain
  // strings, so a session can still show a name when the id is absent.
  m.subject_id = r.get<std::optional<int64_t>>("subject_id");
  m.subject_name = r.get<std::string>("subject_name");
  m.stage_id = r.get<std::optional<int64_t>>("stage_id");
  m.stage_name = r.get<std::string>("stage_name");
  m.instructor_id = r.get<std::optional<int64_t>>("instructor_id");
  m.instructor_name = r.get<std::string>("instructor_name");
  m.instructor_username = r.get<std::string>("instructor_username");
  m.study_group = r.get<std::string>("study_group");
  m.group_declared = r.get<bool>("group_declared");
  m.merged_groups = r.get<std::string>("merged_groups");
  // The date is kept as text and read separately from started_at; the two are not checked against
  // each other.
  m.session_date = r.get<std::string>("session_date");
  m.started_at = r.get<core::Instant>("started_at");
  // Empty when no end is recorded. is_active is a column of its own and is not worked out from
  // this one.
  m.ended_at = r.get<std::optional<core::Instant>>("ended_at");
  m.is_active = r.get<bool>("is_active");
  m.join_token = r.get<std::string>("join_token");
  m.qr_nonce = r.get<std::string>("qr_nonce");
  m.qr_prev_nonce = r.get<std::string>("qr_prev_nonce");
  m.checkin_closes_at = r.get<std::optional<core::Instant>>("checkin_closes_at");
  m.qr_rotated_at = r.get<std::optional<core::Instant>>("qr_rotated_at");
  // The rv_ counts are optional so that "no value" stays distinct from zero. Only rv_concentration
  // is read as text.
  m.rv_devices_minted = r.get<std::optional<int64_t>>("rv_devices_minted");
  m.rv_devices_expected = r.get<std::optional<int64_t>>("rv_devices_expected");
  m.rv_burst = r.get<std::optional<int64_t>>("rv_burst");
  m.rv_distinct_ips = r.get<std::optional<int64_t>>("rv_distinct_ips");
  m.rv_top_count = r.get<std::optional<int64_t>>("rv_top_count");
  m.rv_concentration = r.get<std::string>("rv_concentration");
  m.rv_unusual = r.get<std::optional<int64_t>>("rv_unusual");
  m.rv_outside = r.get<std::optional<int64_t>>("rv_outside");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

Attendance Attendance::from_row(const core::Row& r) {
  Attendance m;
  m.id = r.get<int64_t>("id");
  m.event_uid = r.get<std::string>("event_uid");
  m.session_id = r.get<int64_t>("session_id");
  // Required here, while StudentPresence and SessionDevice allow a row without a student.
  m.student_id = r.get<int64_t>("student_id");
  m.checked_in_at = r.get<core::Instant>("checked_in_at");
  m.device_fingerprint = r.get<std::string>("device_fingerprint");
  m.source_ip = r.get<std::string>("source_ip");
  return m;
}

AttendanceOverride AttendanceOverride::from_row(const core::Row& r) {
  AttendanceOverride m;
  m.id = r.get<int64_t>("id");
  m.session_id = r.get<int64_t>("session_id");
  m.student_id = r.get<int64_t>("student_id");
  // Kept as raw text, so an unknown status passes through; parse_override_status is what turns it
  // into an OverrideStatus or nullopt.
  m.status = r.get<std::string>("status");
  m.note = r.get<std::string>("note");
  m.set_by_id = r.get<std::optional<int64_t>>("set_by_id");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

DeviceBinding DeviceBinding::from_row(const core::Row& r) {
  DeviceBinding m;
  m.id = r.get<int64_t>("id");
  m.student_id = r.get<int64_t>("student_id");
  m.fingerprint = r.get<std::string>("fingerprint");
  m.first_seen_at = r.get<core::Instant>("first_seen_at");
  // Expiry and revocation are read independently: either, both or neither may be set, and whether
  // the binding still holds is not decided here.
  m.expires_at = r.get<std::optional<core::Instant>>("expires_at");
  m.revoked_at = r.get<std::optional<core::Instant>>("revoked_at");
  return m;
}

StudentPresence StudentPresence::from_row(const core::Row& r) {
  StudentPresence m;
  m.id = r.get<int64_t>("id");
  m.session_id = r.get<int64_t>("session_id");
  // A presence row may name no student; its session and fingerprint are still read as plain
  // values.
  m.student_id = r.get<std::optional<int64_t>>("student_id");
  m.fingerprint = r.get<std::string>("fingerprint");
  m.last_seen = r.get<core::Instant>("last_seen");
  return m;
}

SessionDevice SessionDevice::from_row(const core::Row& r) {
  SessionDevice m;
  m.id = r.get<int64_t>("id");
  m.session_id = r.get<int64_t>("session_id");
  m.device_id = r.get<std::string>("device_id");
  // Empty when the device has no student, which a plain int64_t could not tell apart from an id.
  m.student_id = r.get<std::optional<int64_t>>("student_id");
  m.minted_at = r.get<core::Instant>("minted_at");
  m.mint_ip = r.get<std::string>("mint_ip");
  m.over_budget = r.get<bool>("over_budget");
  return m;
}

}  // namespace kiv::models
