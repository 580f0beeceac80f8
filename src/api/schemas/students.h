/*
 * Declares the student request structs, their schemas and the functions that shape the answers. A
 * handler reads a body through schema() and passes the result of to_new() or to_edit() to the
 * student services, so those services do not depend on the request types.
 */
#pragma once
// The bodies and answers of the students router.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/schemas/schema.h"
#include "services/roster_import.h"
#include "services/students.h"

namespace kiv::api {

struct StudentCreateRequest {
  // nullopt when no date was given; to_new() turns it into empty text.
  std::optional<std::string> enrolled_from;
  std::string student_no;
  std::string full_name;
  std::string department;
  std::string stage_name;
  static const schema::Schema<StudentCreateRequest>& schema();
  services::NewStudent to_new() const;
};

struct StudentUpdateRequest {
  // In this struct nullopt and empty text are different: the first means no value was given, the
  // second is a value that to_edit() passes on.
  std::optional<std::string> student_no;
  std::optional<std::string> enrolled_from;
  std::optional<std::string> full_name;
  std::optional<std::string> department;
  std::optional<std::string> stage_name;
  static const schema::Schema<StudentUpdateRequest>& schema();
  services::StudentEdit to_edit() const;
};

struct BulkStageRequest {
  std::vector<std::string> student_nos;
  std::string from_stage;
  std::string to_stage;
  static const schema::Schema<BulkStageRequest>& schema();
};

struct ClearRequest {
  std::string confirm;
  std::string stage;
  static const schema::Schema<ClearRequest>& schema();
};

// StudentOut: enrolled_from, student_no, full_name, department, stage_name.
nlohmann::ordered_json student_out(const services::StudentOut& s);
nlohmann::ordered_json removal_out(const services::Removal& r);
nlohmann::ordered_json import_out(const services::roster_import::ImportResult& r);

}  // namespace kiv::api
