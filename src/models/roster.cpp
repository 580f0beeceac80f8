/*
 * Builds the five roster records from database rows. Each from_row starts with a default record,
 * fills it column by column and returns it by value, sharing nothing with the others. The names
 * must match the type's columns array in the header, because select_from asks for those columns
 * alone: a new column needs the member, the array entry and a line here.
 */
#include "models/roster.h"

namespace kiv::models {

Stage Stage::from_row(const core::Row& r) {
  Stage m;
  m.id = r.get<int64_t>("id");
  m.name = r.get<std::string>("name");
  m.display_order = r.get<int64_t>("display_order");
  m.is_active = r.get<bool>("is_active");
  return m;
}

Subject Subject::from_row(const core::Row& r) {
  Subject m;
  m.id = r.get<int64_t>("id");
  m.name = r.get<std::string>("name");
  // Optional because a subject may have no stage; test it before using the id.
  m.stage_id = r.get<std::optional<int64_t>>("stage_id");
  m.is_active = r.get<bool>("is_active");
  return m;
}

StageSection StageSection::from_row(const core::Row& r) {
  StageSection m;
  m.id = r.get<int64_t>("id");
  m.stage_id = r.get<std::optional<int64_t>>("stage_id");
  // The stage's name is read beside its optional id, so a section can still name its stage when
  // stage_id is empty.
  m.stage_name = r.get<std::string>("stage_name");
  m.code = r.get<std::string>("code");
  m.title = r.get<std::string>("title");
  m.display_order = r.get<int64_t>("display_order");
  m.is_active = r.get<bool>("is_active");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

SectionMember SectionMember::from_row(const core::Row& r) {
  SectionMember m;
  m.id = r.get<int64_t>("id");
  m.stage_name = r.get<std::string>("stage_name");
  m.code = r.get<std::string>("code");
  m.student_id = r.get<int64_t>("student_id");
  m.student_no = r.get<std::string>("student_no");
  // Both dates stay text, unlike the Instant columns below; no parsing or check of their order
  // happens here.
  m.from_date = r.get<std::string>("from_date");
  m.to_date = r.get<std::string>("to_date");
  m.is_active = r.get<bool>("is_active");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

Student Student::from_row(const core::Row& r) {
  Student m;
  m.id = r.get<int64_t>("id");
  m.student_no = r.get<std::string>("student_no");
  m.full_name = r.get<std::string>("full_name");
  m.department = r.get<std::string>("department");
  m.stage_id = r.get<std::optional<int64_t>>("stage_id");
  m.import_order = r.get<int64_t>("import_order");
  m.enrolled_from = r.get<std::string>("enrolled_from");
  m.is_active = r.get<bool>("is_active");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

}  // namespace kiv::models
