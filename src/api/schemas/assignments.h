#pragma once
// The body and the answer shapes of the teaching assignments router.
#include <string>

#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"
#include "models/timetable.h"
#include "services/assignments.h"

namespace kiv::api {

// The bounds hold for the names as sent; the service trims them afterwards.
struct AssignmentIn {
  std::string stage_name;
  std::string subject_name;
  std::string instructor_name;
  static const schema::Schema<AssignmentIn>& schema();
};

// {"id", "stage_name", "subject_name", "instructor_name", "linked"}; linked
// when the row points at an account.
nlohmann::ordered_json assignment_out(const models::TeachingAssignment& a);

// The session-start screen's choices: {"matched": true, "pairs": [{"stage_name",
// "subject_name"}…], "stages", "subjects"}, or {"matched": false, "pairs": [],
// "subjects": [], "stages": []}.
nlohmann::ordered_json start_options_out(const services::StartOptions& o);

}  // namespace kiv::api
