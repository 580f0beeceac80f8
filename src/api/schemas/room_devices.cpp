/*
 * Checks a decision about a room device and writes a device record as one JSON row.
 */
#include "api/schemas/room_devices.h"

#include "core/clock.h"

namespace kiv::api {

const schema::Schema<RoomDeviceDecision>& RoomDeviceDecision::schema() {
  using R = RoomDeviceDecision;
  // The pattern has to match the whole text, so "approved2" is refused even without anchors.
  static const auto s = schema::fields<R>(schema::text("status", &R::status).pattern("approved|blocked|pending"),
                                          schema::text("label", &R::label).max(2000).nullable(),
                                          schema::text("note", &R::note).max(4000).nullable());
  return s;
}

nlohmann::ordered_json room_device_out(const models::RoomDevice& d) {
  // Keys are picked one by one, so a new member of the model stays out of the answer until it is
  // added here.
  nlohmann::ordered_json o;
  o["clock_skew_seconds"] = d.clock_skew_seconds;
  o["instance_id"] = d.instance_id;
  o["label"] = d.label;
  o["status"] = d.status;
  o["first_seen_at"] = core::to_iso(d.first_seen_at);
  o["last_seen_at"] = core::to_iso(d.last_seen_at);
  o["last_seen_ip"] = d.last_seen_ip;
  o["events_accepted"] = d.events_accepted;
  // Null while no decision time is set; both branches are ordered_json so that the conditional has
  // one type.
  o["decided_at"] = d.decided_at ? nlohmann::ordered_json(core::to_iso(*d.decided_at)) : nlohmann::ordered_json();
  o["decided_by"] = d.decided_by;
  o["note"] = d.note;
  return o;
}

}  // namespace kiv::api
