#pragma once
// The bodies of the instructor's session router.
#include <optional>
#include <string>
#include <vector>

#include "api/schemas/schema.h"

namespace kiv::api {

struct SessionStart {
  std::string subject_name;
  std::string stage_name;
  std::optional<std::string> session_date;
  std::string study_group;
  static const schema::Schema<SessionStart>& schema();
};

struct OverrideRequest {
  std::string student_no;
  std::optional<std::string> status;
  std::string note;
  static const schema::Schema<OverrideRequest>& schema();
};

// The complete list of merged sections; an empty list undoes the merge.
struct MergeIn {
  std::vector<std::string> codes;
  static const schema::Schema<MergeIn>& schema();
};

struct WindowIn {
  int minutes = 0;
  static const schema::Schema<WindowIn>& schema();
};

struct RebindIn {
  std::string student_no;
  static const schema::Schema<RebindIn>& schema();
};

}  // namespace kiv::api
