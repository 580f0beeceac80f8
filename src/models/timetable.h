#pragma once
// The weekly timetable, the teaching assignments and the alert policy.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.h"

namespace kiv::models {

struct AlertPolicy {
  static constexpr std::string_view table = "alert_policy";
  static constexpr std::array<std::string_view, 6> columns{"id", "warning1_pct", "warning2_pct", "final_pct", "created_at", "updated_at"};

  int64_t id = 1;
  double warning1_pct = 15.0;
  double warning2_pct = 25.0;
  double final_pct = 35.0;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static AlertPolicy from_row(const core::Row& r);
};

struct TimetableEntry {
  static constexpr std::string_view table = "timetable";
  static constexpr std::array<std::string_view, 16> columns{"id", "weekday", "start_time", "end_time", "subject_id", "subject_name", "stage_id", "stage_name", "instructor_id", "instructor_name", "instructor_username", "study_group", "room", "is_active", "created_at", "updated_at"};

  int64_t id = 0;
  int64_t weekday = 0;
  std::string start_time;
  std::string end_time;
  std::optional<int64_t> subject_id;
  std::string subject_name;
  std::optional<int64_t> stage_id;
  std::string stage_name;
  std::optional<int64_t> instructor_id;
  std::string instructor_name;
  std::string instructor_username;
  std::string study_group;
  std::string room;
  bool is_active = true;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static TimetableEntry from_row(const core::Row& r);
};

struct TeachingAssignment {
  static constexpr std::string_view table = "teaching_assignments";
  static constexpr std::array<std::string_view, 11> columns{"id", "instructor_id", "instructor_name", "instructor_username", "subject_id", "subject_name", "stage_id", "stage_name", "is_active", "created_at", "updated_at"};

  int64_t id = 0;
  std::optional<int64_t> instructor_id;
  std::string instructor_name;
  std::string instructor_username;
  std::optional<int64_t> subject_id;
  std::string subject_name;
  std::optional<int64_t> stage_id;
  std::string stage_name;
  bool is_active = true;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static TeachingAssignment from_row(const core::Row& r);
};

}  // namespace kiv::models
