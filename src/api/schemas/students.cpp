/*
 * Checks the student request bodies and converts in both directions between the API and the
 * student services. A request struct is filled through its schema(), then to_new() or to_edit()
 * hands its values on as the service's own type. The three output functions build JSON from
 * service results, in the key order in which they assign.
 */
#include "api/schemas/students.h"

#include <limits>

namespace kiv::api {

namespace {
constexpr const char* kDate = R"(\d{4}-\d{2}-\d{2})";
// The ? after the group lets the whole date be absent, so "" fits as well as 2024-09-01, while a
// partial 2024-09 does not. The update request uses it so that the date can be sent as empty text.
constexpr const char* kDateOrEmpty = R"((\d{4}-\d{2}-\d{2})?)";
}  // namespace

const schema::Schema<StudentCreateRequest>& StudentCreateRequest::schema() {
  using R = StudentCreateRequest;
  static const auto s = schema::fields<R>(schema::text("enrolled_from", &R::enrolled_from).pattern(kDate).optional(),
                                          schema::text("student_no", &R::student_no).len(1, 60),
                                          schema::text("full_name", &R::full_name).trimmed().len(1, 250),
                                          schema::text("department", &R::department).max(200).fallback(""),
                                          schema::text("stage_name", &R::stage_name).max(120).fallback(""));
  return s;
}

services::NewStudent StudentCreateRequest::to_new() const {
  // The values are passed by position and are all strings, so two swapped ones would still
  // compile. A missing enrolled_from becomes empty text.
  return {student_no, full_name, department, stage_name, enrolled_from.value_or("")};
}

const schema::Schema<StudentUpdateRequest>& StudentUpdateRequest::schema() {
  using R = StudentUpdateRequest;
  // No field has a fallback, since a default here would look like a value the caller sent and
  // could overwrite a stored one.
  static const auto s = schema::fields<R>(schema::text("student_no", &R::student_no).max(60),
                                          schema::text("enrolled_from", &R::enrolled_from).pattern(kDateOrEmpty),
                                          schema::text("full_name", &R::full_name).max(250),
                                          schema::text("department", &R::department).max(200),
                                          schema::text("stage_name", &R::stage_name).max(120));
  return s;
}

services::StudentEdit StudentUpdateRequest::to_edit() const {
  // Passed by position with five values of one type, so the order must follow StudentEdit. Fields
  // that are nullopt go on as nullopt.
  return {student_no, enrolled_from, full_name, department, stage_name};
}

const schema::Schema<BulkStageRequest>& BulkStageRequest::schema() {
  using R = BulkStageRequest;
  // The second limit is the largest size_t, which in practice switches it off and leaves 5000 as
  // the one that counts.
  static const auto s = schema::fields<R>(schema::text_list("student_nos", &R::student_nos)
                                              .items(5000, std::numeric_limits<std::size_t>::max())
                                              .fallback({}),
                                          schema::text("from_stage", &R::from_stage).max(120).fallback(""),
                                          schema::text("to_stage", &R::to_stage).len(1, 120));
  return s;
}

const schema::Schema<ClearRequest>& ClearRequest::schema() {
  using R = ClearRequest;
  static const auto s =
      schema::fields<R>(schema::text("confirm", &R::confirm), schema::text("stage", &R::stage).max(120).fallback(""));
  return s;
}

nlohmann::ordered_json student_out(const services::StudentOut& s) {
  nlohmann::ordered_json j;
  j["enrolled_from"] = s.enrolled_from;
  j["student_no"] = s.student_no;
  j["full_name"] = s.full_name;
  j["department"] = s.department;
  j["stage_name"] = s.stage_name;
  return j;
}

nlohmann::ordered_json removal_out(const services::Removal& r) {
  nlohmann::ordered_json j;
  j["removed"] = r.removed;
  j["deactivated"] = r.deactivated;
  j["detail"] = r.detail;
  return j;
}

nlohmann::ordered_json import_out(const services::roster_import::ImportResult& r) {
  nlohmann::ordered_json j;
  j["inserted"] = r.inserted;
  j["updated"] = r.updated;
  j["skipped"] = r.skipped;
  j["deactivated"] = r.deactivated;
  j["errors"] = r.errors;
  // Starting from object() makes an import with no recognised columns answer {} rather than null.
  nlohmann::ordered_json columns = nlohmann::ordered_json::object();
  for (const auto& [field, header] : r.columns_found) columns[field] = header;
  j["columns_found"] = columns;
  j["unchanged"] = r.unchanged;
  j["rejected"] = r.rejected;
  nlohmann::ordered_json missing = nlohmann::ordered_json::array();
  // Each pair becomes a small object: row 7 with field full_name gives {"row": 7, "field":
  // "full_name"}. The array() above keeps an empty list as [] instead of null.
  for (const auto& [row, field] : r.missing) missing.push_back({{"row", row}, {"field", field}});
  j["missing"] = std::move(missing);
  return j;
}

}  // namespace kiv::api
