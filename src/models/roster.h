#pragma once
// The roster: stages, subjects, students and the sections a stage is divided into.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.h"

namespace kiv::models {

struct Stage {
  static constexpr std::string_view table = "stages";
  static constexpr std::array<std::string_view, 4> columns{"id", "name", "display_order", "is_active"};

  int64_t id = 0;
  std::string name;
  int64_t display_order = 0;
  bool is_active = true;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static Stage from_row(const core::Row& r);
};

struct Subject {
  static constexpr std::string_view table = "subjects";
  static constexpr std::array<std::string_view, 4> columns{"id", "name", "stage_id", "is_active"};

  int64_t id = 0;
  std::string name;
  std::optional<int64_t> stage_id;
  bool is_active = true;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static Subject from_row(const core::Row& r);
};

struct StageSection {
  static constexpr std::string_view table = "stage_sections";
  static constexpr std::array<std::string_view, 9> columns{"id", "stage_id", "stage_name", "code", "title", "display_order", "is_active", "created_at", "updated_at"};

  int64_t id = 0;
  std::optional<int64_t> stage_id;
  std::string stage_name;
  std::string code;
  std::string title;
  int64_t display_order = 0;
  bool is_active = true;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static StageSection from_row(const core::Row& r);
};

struct SectionMember {
  static constexpr std::string_view table = "section_members";
  static constexpr std::array<std::string_view, 10> columns{"id", "stage_name", "code", "student_id", "student_no", "from_date", "to_date", "is_active", "created_at", "updated_at"};

  int64_t id = 0;
  std::string stage_name;
  std::string code;
  int64_t student_id = 0;
  std::string student_no;
  std::string from_date;
  std::string to_date;
  bool is_active = true;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static SectionMember from_row(const core::Row& r);
};

struct Student {
  static constexpr std::string_view table = "students";
  static constexpr std::array<std::string_view, 10> columns{"id", "student_no", "full_name", "department", "stage_id", "import_order", "enrolled_from", "is_active", "created_at", "updated_at"};

  int64_t id = 0;
  std::string student_no;
  std::string full_name;
  std::string department;
  std::optional<int64_t> stage_id;
  int64_t import_order = 0;
  std::string enrolled_from;
  bool is_active = true;
  core::Instant created_at;
  core::Instant updated_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static Student from_row(const core::Row& r);
};

}  // namespace kiv::models
