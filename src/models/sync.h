#pragma once
// Synchronisation records: the room's outbox, the central ledger of applied events and the central list of room installations.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.h"

namespace kiv::models {

struct OutboxEvent {
  static constexpr std::string_view table = "outbox";
  static constexpr std::array<std::string_view, 9> columns{"id", "event_uid", "event_type", "payload_json", "created_at", "synced_at", "college_fp", "attempts", "last_error"};

  int64_t id = 0;
  std::string event_uid;
  std::string event_type;
  std::string payload_json;
  core::Instant created_at;
  std::optional<core::Instant> synced_at;
  std::string college_fp;
  int64_t attempts = 0;
  std::string last_error;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static OutboxEvent from_row(const core::Row& r);
};

struct SyncedEvent {
  static constexpr std::string_view table = "synced_events";
  static constexpr std::array<std::string_view, 5> columns{"id", "event_uid", "event_type", "origin_instance", "applied_at"};

  int64_t id = 0;
  std::string event_uid;
  std::string event_type;
  std::string origin_instance;
  core::Instant applied_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static SyncedEvent from_row(const core::Row& r);
};

struct RoomDevice {
  static constexpr std::string_view table = "room_devices";
  static constexpr std::array<std::string_view, 16> columns{"id", "instance_id", "clock_skew_seconds", "known_accounts", "relay_token", "label", "status", "first_seen_at", "last_seen_at", "last_seen_ip", "events_accepted", "decided_at", "decided_by", "note", "secret", "enrolled_at"};

  int64_t id = 0;
  std::string instance_id;
  int64_t clock_skew_seconds = 0;
  std::string known_accounts;
  std::string relay_token;
  std::string label;
  std::string status = "pending";
  core::Instant first_seen_at;
  core::Instant last_seen_at;
  std::string last_seen_ip;
  int64_t events_accepted = 0;
  std::optional<core::Instant> decided_at;
  std::string decided_by;
  std::string note;
  std::string secret;
  std::optional<core::Instant> enrolled_at;

  // From a row that selected the columns by name (any order, extra columns ignored).
  static RoomDevice from_row(const core::Row& r);
};

}  // namespace kiv::models
