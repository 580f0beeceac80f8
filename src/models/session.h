#pragma once
// A lecture's session and everything recorded during it: check-ins, exceptions, device identities, presence, lasting device bindings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.h"

namespace kiv::models {

struct ClassSession {
  static constexpr std::string_view table = "class_sessions";
  static constexpr std::array<std::string_view, 32> columns{"id", "uid", "origin_instance", "subject_id", "subject_name", "stage_id", "stage_name", "instructor_id", "instructor_name", "instructor_username", "study_group", "group_declared", "merged_groups", "session_date", "started_at", "ended_at", "is_active", "join_token", "qr_nonce", "qr_prev_nonce", "checkin_closes_at", "qr_rotated_at", "rv_devices_minted", "rv_devices_expected", "rv_burst", "rv_distinct_ips", "rv_top_count", "rv_concentration", "rv_unusual", "rv_outside", "created_at", "updated_at"};

  int64_t id = 0;
  std::string uid;
  std::string origin_instance;
  std::optional<int64_t> subject_id;
  std::string subject_name;
  std::optional<int64_t> stage_id;
  std::string stage_name;
  std::optional<int64_t> instructor_id;
  std::string instructor_name;
  std::string instructor_username;
  std::string study_group;
  bool group_declared = false;
  std::string merged_groups;
  std::string session_date;
  core::Instant started_at;
  std::optional<core::Instant> ended_at;
  bool is_active = true;
  std::string join_token;
  std::string qr_nonce;
  std::string qr_prev_nonce;
  std::optional<core::Instant> checkin_closes_at;
  std::optional<core::Instant> qr_rotated_at;
  std::optional<int64_t> rv_devices_minted;
  std::optional<int64_t> rv_devices_expected;
  std::optional<int64_t> rv_burst;
  std::optional<int64_t> rv_distinct_ips;
  std::optional<int64_t> rv_top_count;
  std::string rv_concentration;
  std::optional<int64_t> rv_unusual;
  std::optional<int64_t> rv_outside;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static ClassSession from_row(const core::Row& r);
};

struct Attendance {
  static constexpr std::string_view table = "attendance";
  static constexpr std::array<std::string_view, 7> columns{"id", "event_uid", "session_id", "student_id", "checked_in_at", "device_fingerprint", "source_ip"};

  int64_t id = 0;
  std::string event_uid;
  int64_t session_id = 0;
  int64_t student_id = 0;
  core::Instant checked_in_at;
  std::string device_fingerprint;
  std::string source_ip;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static Attendance from_row(const core::Row& r);
};

struct AttendanceOverride {
  static constexpr std::string_view table = "attendance_overrides";
  static constexpr std::array<std::string_view, 8> columns{"id", "session_id", "student_id", "status", "note", "set_by_id", "created_at", "updated_at"};

  int64_t id = 0;
  int64_t session_id = 0;
  int64_t student_id = 0;
  std::string status;
  std::string note;
  std::optional<int64_t> set_by_id;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static AttendanceOverride from_row(const core::Row& r);
};

struct DeviceBinding {
  static constexpr std::string_view table = "device_bindings";
  static constexpr std::array<std::string_view, 6> columns{"id", "student_id", "fingerprint", "first_seen_at", "expires_at", "revoked_at"};

  int64_t id = 0;
  int64_t student_id = 0;
  std::string fingerprint;
  core::Instant first_seen_at;
  std::optional<core::Instant> expires_at;
  std::optional<core::Instant> revoked_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static DeviceBinding from_row(const core::Row& r);
};

struct StudentPresence {
  static constexpr std::string_view table = "student_presence";
  static constexpr std::array<std::string_view, 5> columns{"id", "session_id", "student_id", "fingerprint", "last_seen"};

  int64_t id = 0;
  int64_t session_id = 0;
  std::optional<int64_t> student_id;
  std::string fingerprint;
  core::Instant last_seen;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static StudentPresence from_row(const core::Row& r);
};

struct SessionDevice {
  static constexpr std::string_view table = "session_devices";
  static constexpr std::array<std::string_view, 7> columns{"id", "session_id", "device_id", "student_id", "minted_at", "mint_ip", "over_budget"};

  int64_t id = 0;
  int64_t session_id = 0;
  std::string device_id;
  std::optional<int64_t> student_id;
  core::Instant minted_at;
  std::string mint_ip;
  bool over_budget = false;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static SessionDevice from_row(const core::Row& r);
};

}  // namespace kiv::models
