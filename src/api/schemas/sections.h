/*
 * Pairs each section request struct with a static schema() that says how its JSON body is checked
 * and filled in, and declares the function that writes a section back as JSON. The structs are
 * plain data without checks of their own, so the limits hold only for values read through the
 * schema.
 */
#pragma once
// The bodies and answers of the sections router.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"
#include "services/sections.h"

namespace kiv::api {

struct SectionCreateRequest {
  std::string stage_name;
  std::string code;
  std::string title;
  static const schema::Schema<SectionCreateRequest>& schema();
};

struct SectionBulkRequest {
  std::string stage_name;
  std::string names;
  int count = 0;
  std::string prefix;
  // Matches the fallback in the schema; change both together.
  int start_at = 1;
  static const schema::Schema<SectionBulkRequest>& schema();
};

struct SectionAssignRequest {
  std::string stage_name;
  std::string code;
  std::vector<std::string> student_nos;
  std::string from_date;
  static const schema::Schema<SectionAssignRequest>& schema();
};

struct SectionDistributeRequest {
  std::string stage_name;
  std::string mode;
  std::string from_date;
  bool only_unassigned = true;
  static const schema::Schema<SectionDistributeRequest>& schema();
};

nlohmann::ordered_json section_out(const services::SectionOut& s);

}  // namespace kiv::api
