#pragma once
// The room's outbox: every change the central server must learn about is queued
// here as one event, in the same transaction as the change, so the change and
// its event are committed or lost together. The event types and the exact
// payload of each live in this one place; the code that makes a change builds
// its payload with the builder below and calls emit in its own unit of work:
//
//   uow.exec(INSERT_ATTENDANCE, …);
//   services::emit(uow, settings, services::EventType::ATTENDANCE_RECORDED,
//                  services::attendance_recorded_payload(session.uid, row, student));
//
// Payload keys only ever grow: a central server of an older release ignores a
// key it does not know but refuses a type it does not know, so new facts about
// an existing kind of change travel as new keys of an existing type.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "models/record.h"

namespace kiv::core {
class Settings;
class UnitOfWork;
}  // namespace kiv::core

namespace kiv::models {
struct Attendance;
struct ClassSession;
struct Student;
}  // namespace kiv::models

namespace kiv::services {

enum class EventType {
  SESSION_STARTED,
  SESSION_ENDED,
  SESSION_DELETED,
  ATTENDANCE_RECORDED,
  ATTENDANCE_REMOVED,
  OVERRIDE_SET,
  OVERRIDE_CLEARED,
};
inline constexpr std::array<EventType, 7> ALL_EVENT_TYPES{
    EventType::SESSION_STARTED,    EventType::SESSION_ENDED,      EventType::SESSION_DELETED,
    EventType::ATTENDANCE_RECORDED, EventType::ATTENDANCE_REMOVED, EventType::OVERRIDE_SET,
    EventType::OVERRIDE_CLEARED,
};
// "session.started", "session.ended", … exactly as the events travel.
std::string_view to_string(EventType type);
// Exact names only; anything else is a type this release does not know.
std::optional<EventType> parse_event_type(std::string_view name);

// Failed direct pushes after which an event is stuck until an operator re-queues it.
inline constexpr int MAX_ATTEMPTS = 20;

// This installation's instance id, ":", and 32 lowercase hex digits of a fresh
// random UUID (65 characters). Events, check-ins and sessions are named so.
std::string new_event_uid(const core::Settings& settings);

// Queues one event in the caller's unit of work (the caller's commit stores it
// with the change, its rollback drops both) and returns its uid. The payload
// gets `origin_instance` set to this installation's id, replacing a key of that
// name in place. A central server never queues events: there it writes nothing
// and returns nullopt. Callers may ignore the result.
std::optional<std::string> emit(core::UnitOfWork& uow, const core::Settings& settings, EventType type,
                                const nlohmann::ordered_json& payload);

// emit in two steps, for a caller that holds the write lock in between: the
// event is built (uid, payload text, time, college fingerprint) before the
// transaction, so that the lock is held only for the insert. `ready` is false
// on a central server, and queue() then writes nothing.
struct PendingEvent {
  bool ready = false;
  std::string event_uid;
  EventType type = EventType::ATTENDANCE_RECORDED;
  std::string payload_json;
  core::Instant created_at{};
  std::string college_fp;
};
PendingEvent prepare_event(const core::Settings& settings, EventType type, const nlohmann::ordered_json& payload);
std::optional<std::string> queue(core::UnitOfWork& uow, const PendingEvent& event);

// ---- Payload builders, one per catalogue entry. Keys in the order they travel.

// "session.started": a new session once its row is written (its start time is
// known), or the same lecture resumed by its instructor (`resumed` true, a key
// present on that path only).
nlohmann::ordered_json session_started_payload(const models::ClassSession& session, bool resumed = false);

// The lecture review reduced to what travels on "session.ended".
struct ReviewDigest {
  std::optional<int64_t> devices_minted;
  std::optional<int64_t> devices_expected;
  std::optional<int64_t> mint_burst;
  std::optional<int64_t> mint_distinct_ips;
  std::optional<int64_t> mint_top_count;
  std::optional<std::string> mint_concentration;
  int64_t unusual_count = 0;
  int64_t outside_count = 0;
};

// "session.ended" when a session is ended by hand or by a new lecture of the
// same instructor. `ended_by` null when no user is known; without a digest
// (its computation failed) only the first three keys travel. The sections
// merged into the lecture (the session's stored merged_groups) travel last as
// `merged_groups` when there are any; a central server that does not know the
// key ignores it.
nlohmann::ordered_json session_ended_payload(std::string_view session_uid, core::Instant ended_at,
                                             const std::optional<std::string>& ended_by,
                                             const std::optional<ReviewDigest>& digest,
                                             std::string_view merged_groups = {});

// "session.ended" for a session closed at start-up after running too long:
// `ended_at` is its last check-in, else its start, else now (the caller's choice).
nlohmann::ordered_json session_auto_closed_payload(std::string_view session_uid, core::Instant ended_at,
                                                   std::string_view merged_groups = {});

// "session.deleted", just before an ended session and its check-ins are deleted.
nlohmann::ordered_json session_deleted_payload(std::string_view session_uid);

// "attendance.recorded", the last step of a new check-in: `row` is the written
// attendance row (its own event_uid, device and time), `student` the student
// checked in (number in normal form, name and department so the central
// server can create a student it does not know yet).
nlohmann::ordered_json attendance_recorded_payload(std::string_view session_uid, const models::Attendance& row,
                                                   const models::Student& student);

// "attendance.removed": a present student's check-in deleted; `attendance_uid`
// is the deleted row's event_uid, `removed_by` the acting user's username.
nlohmann::ordered_json attendance_removed_payload(std::string_view session_uid, std::string_view student_no,
                                                  std::string_view attendance_uid, std::string_view removed_by);

// "override.set": an exception written or changed; `set_by` the acting user's username.
nlohmann::ordered_json override_set_payload(std::string_view session_uid, std::string_view student_no,
                                            models::OverrideStatus status, std::string_view note,
                                            std::string_view set_by);

// "override.cleared": an existing exception deleted.
nlohmann::ordered_json override_cleared_payload(std::string_view session_uid, std::string_view student_no);

}  // namespace kiv::services
