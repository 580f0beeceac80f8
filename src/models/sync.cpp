/*
 * Fills the three synchronisation records from database rows, field by field and by column name.
 * Each from_row begins with a default-constructed record and then overwrites all of its fields, so
 * the in-class defaults, such as the status "pending", survive only in records built without a
 * row. A new column therefore needs its member, its entry in the header's columns array and its
 * line here.
 */
#include "models/sync.h"

namespace kiv::models {

OutboxEvent OutboxEvent::from_row(const core::Row& r) {
  OutboxEvent m;
  m.id = r.get<int64_t>("id");
  m.event_uid = r.get<std::string>("event_uid");
  m.event_type = r.get<std::string>("event_type");
  m.payload_json = r.get<std::string>("payload_json");
  m.created_at = r.get<core::Instant>("created_at");
  // This is the one field of the record that can hold no value; test it before use.
  m.synced_at = r.get<std::optional<core::Instant>>("synced_at");
  m.college_fp = r.get<std::string>("college_fp");
  m.attempts = r.get<int64_t>("attempts");
  m.last_error = r.get<std::string>("last_error");
  return m;
}

SyncedEvent SyncedEvent::from_row(const core::Row& r) {
  SyncedEvent m;
  m.id = r.get<int64_t>("id");
  m.event_uid = r.get<std::string>("event_uid");
  m.event_type = r.get<std::string>("event_type");
  m.origin_instance = r.get<std::string>("origin_instance");
  m.applied_at = r.get<core::Instant>("applied_at");
  return m;
}

RoomDevice RoomDevice::from_row(const core::Row& r) {
  RoomDevice m;
  m.id = r.get<int64_t>("id");
  m.instance_id = r.get<std::string>("instance_id");
  m.clock_skew_seconds = r.get<int64_t>("clock_skew_seconds");
  m.known_accounts = r.get<std::string>("known_accounts");
  m.relay_token = r.get<std::string>("relay_token");
  m.label = r.get<std::string>("label");
  m.status = r.get<std::string>("status");
  m.first_seen_at = r.get<core::Instant>("first_seen_at");
  m.last_seen_at = r.get<core::Instant>("last_seen_at");
  m.last_seen_ip = r.get<std::string>("last_seen_ip");
  m.events_accepted = r.get<int64_t>("events_accepted");
  // Besides enrolled_at, the only field here that may be empty; the strings around it have no
  // separate state for a missing value.
  m.decided_at = r.get<std::optional<core::Instant>>("decided_at");
  m.decided_by = r.get<std::string>("decided_by");
  m.note = r.get<std::string>("note");
  m.secret = r.get<std::string>("secret");
  m.enrolled_at = r.get<std::optional<core::Instant>>("enrolled_at");
  return m;
}

}  // namespace kiv::models
