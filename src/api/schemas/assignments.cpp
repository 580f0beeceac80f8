/*
 * Describes the accepted body of a teaching assignment and turns assignments and start options
 * into JSON. Ordered JSON keeps the keys as they are inserted, so the order of the statements is
 * part of the answer.
 */
#include "api/schemas/assignments.h"

namespace kiv::api {

// The static local is built on the first call and shared afterwards, so the returned reference
// stays valid.
const schema::Schema<AssignmentIn>& AssignmentIn::schema() {
  static const auto s = schema::fields<AssignmentIn>(
      schema::text("stage_name", &AssignmentIn::stage_name).len(1, 120),
      schema::text("subject_name", &AssignmentIn::subject_name).len(1, 200),
      schema::text("instructor_name", &AssignmentIn::instructor_name).len(1, 200));
  return s;
}

nlohmann::ordered_json assignment_out(const models::TeachingAssignment& a) {
  nlohmann::ordered_json j;
  j["id"] = a.id;
  j["stage_name"] = a.stage_name;
  j["subject_name"] = a.subject_name;
  j["instructor_name"] = a.instructor_name;
  // Tells only whether an account is attached; its id is left out.
  j["linked"] = a.instructor_id.has_value();
  return j;
}

nlohmann::ordered_json start_options_out(const services::StartOptions& o) {
  nlohmann::ordered_json j;
  j["matched"] = o.matched;
  // Starting from an array makes an empty list come out as [] and not null.
  auto pairs = nlohmann::ordered_json::array();
  for (const auto& [stage, subject] : o.pairs)
    pairs.push_back(nlohmann::ordered_json{{"stage_name", stage}, {"subject_name", subject}});
  j["pairs"] = std::move(pairs);
  // The two answers list the names in different orders, and callers that
  // compare answers byte for byte see the difference.
  if (o.matched) {
    j["stages"] = o.stages;
    j["subjects"] = o.subjects;
  } else {
    j["subjects"] = o.subjects;
    j["stages"] = o.stages;
  }
  return j;
}

}  // namespace kiv::api
