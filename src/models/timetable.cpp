/*
 * Fills the alert policy, timetable entries and teaching assignments from database rows by column
 * name. Values are taken as stored: times stay text, and neither the weekday nor the percentages
 * are range-checked at this point. Each field is overwritten, so the header defaults apply only to
 * records built without a row.
 */
#include "models/timetable.h"

namespace kiv::models {

AlertPolicy AlertPolicy::from_row(const core::Row& r) {
  AlertPolicy m;
  m.id = r.get<int64_t>("id");
  // These three replace the defaults of 15, 25 and 35, which a policy made without a row keeps
  // along with id 1.
  m.warning1_pct = r.get<double>("warning1_pct");
  m.warning2_pct = r.get<double>("warning2_pct");
  m.final_pct = r.get<double>("final_pct");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

TimetableEntry TimetableEntry::from_row(const core::Row& r) {
  TimetableEntry m;
  m.id = r.get<int64_t>("id");
  m.weekday = r.get<int64_t>("weekday");
  m.start_time = r.get<std::string>("start_time");
  m.end_time = r.get<std::string>("end_time");
  // The subject, stage and instructor ids are optional while their names are plain strings, so an
  // entry can carry a name without an id to look up.
  m.subject_id = r.get<std::optional<int64_t>>("subject_id");
  m.subject_name = r.get<std::string>("subject_name");
  m.stage_id = r.get<std::optional<int64_t>>("stage_id");
  m.stage_name = r.get<std::string>("stage_name");
  m.instructor_id = r.get<std::optional<int64_t>>("instructor_id");
  m.instructor_name = r.get<std::string>("instructor_name");
  m.instructor_username = r.get<std::string>("instructor_username");
  m.study_group = r.get<std::string>("study_group");
  m.room = r.get<std::string>("room");
  m.is_active = r.get<bool>("is_active");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

TeachingAssignment TeachingAssignment::from_row(const core::Row& r) {
  TeachingAssignment m;
  m.id = r.get<int64_t>("id");
  // As in TimetableEntry, test the three ids before using them to reach another record.
  m.instructor_id = r.get<std::optional<int64_t>>("instructor_id");
  m.instructor_name = r.get<std::string>("instructor_name");
  m.instructor_username = r.get<std::string>("instructor_username");
  m.subject_id = r.get<std::optional<int64_t>>("subject_id");
  m.subject_name = r.get<std::string>("subject_name");
  m.stage_id = r.get<std::optional<int64_t>>("stage_id");
  m.stage_name = r.get<std::string>("stage_name");
  m.is_active = r.get<bool>("is_active");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

}  // namespace kiv::models
