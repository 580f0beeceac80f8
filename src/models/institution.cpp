/*
 * Copies database rows into the three installation records, one from_row per type with no state
 * shared between them. Each name read here must also stand in that type's columns array, from
 * which select_list builds the SELECT.
 */
#include "models/institution.h"

namespace kiv::models {

Institution Institution::from_row(const core::Row& r) {
  Institution m;
  // Replaces the member's default id of 1 with whatever the row holds.
  m.id = r.get<int64_t>("id");
  m.university_name = r.get<std::string>("university_name");
  m.college_name = r.get<std::string>("college_name");
  m.university_logo = r.get<std::string>("university_logo");
  m.college_logo = r.get<std::string>("college_logo");
  m.vendor_name = r.get<std::string>("vendor_name");
  // Read as optional, unlike the other two times, so the record can exist without a sync time.
  m.synced_at = r.get<std::optional<core::Instant>>("synced_at");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

LocalState LocalState::from_row(const core::Row& r) {
  LocalState m;
  m.key = r.get<std::string>("key");
  m.value = r.get<std::string>("value");
  return m;
}

NameChange NameChange::from_row(const core::Row& r) {
  NameChange m;
  m.id = r.get<int64_t>("id");
  m.kind = r.get<std::string>("kind");
  m.old_name = r.get<std::string>("old_name");
  m.new_name = r.get<std::string>("new_name");
  m.created_at = r.get<core::Instant>("created_at");
  m.updated_at = r.get<core::Instant>("updated_at");
  return m;
}

}  // namespace kiv::models
