/*
 * Turns a change in a room into one outbox row. A payload builder lays out the keys, prepare_event
 * adds the origin and fixes uid, text, time and college fingerprint, and queue inserts the result;
 * emit runs the last two together. The room check is made once, in prepare_event, and travels on
 * as the ready flag, so queue needs no settings. The builders touch no database and depend only on
 * their arguments.
 */
#include "services/outbox.h"

#include <stdexcept>

#include "core/crypto.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/tenancy.h"
#include "models/roster.h"
#include "models/session.h"

namespace kiv::services {

namespace {

using nlohmann::ordered_json;

// A new event starts unsent (synced_at NULL), with no attempts and no error. The literals sit
// between the parameters, so ?5 belongs to college_fp although it is not the fifth column from the
// end of the list.
constexpr std::string_view INSERT_EVENT =
    "INSERT INTO outbox (event_uid, event_type, payload_json, created_at, synced_at, college_fp, attempts, "
    "last_error) VALUES (?1, ?2, ?3, ?4, NULL, ?5, 0, '')";

// An unknown value keeps its key with a JSON null, which a receiver can tell from a key that was
// not sent.
ordered_json text_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json int_or_null(const std::optional<int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

std::string_view to_string(EventType type) {
  switch (type) {
    case EventType::SESSION_STARTED: return "session.started";
    case EventType::SESSION_ENDED: return "session.ended";
    case EventType::SESSION_DELETED: return "session.deleted";
    case EventType::ATTENDANCE_RECORDED: return "attendance.recorded";
    case EventType::ATTENDANCE_REMOVED: return "attendance.removed";
    case EventType::OVERRIDE_SET: return "override.set";
    case EventType::OVERRIDE_CLEARED: return "override.cleared";
  }
  // Reached only by a value outside the enum. The switch has no default label, so compilers that
  // check enum switches can report a type missing here.
  return {};
}

std::optional<EventType> parse_event_type(std::string_view name) {
  // Searches the names to_string gives, so there is no second list of spellings; a new type must
  // also be added to ALL_EVENT_TYPES or its name is not recognised.
  for (EventType t : ALL_EVENT_TYPES)
    if (to_string(t) == name) return t;
  return std::nullopt;
}

std::string new_event_uid(const core::Settings& settings) { return settings.instance_id() + ":" + core::uuid4_hex(); }

PendingEvent prepare_event(const core::Settings& settings, EventType type, const ordered_json& payload) {
  PendingEvent ev;
  // Comes before the payload check, so outside a room even a payload that is not an object returns
  // quietly with ready false.
  if (!settings.is_room()) return ev;
  if (!payload.is_object()) throw std::invalid_argument("an outbox payload is a JSON object");
  const std::string instance = settings.instance_id();
  ev.ready = true;
  // The same form as new_event_uid, but made from the id already read, so the uid's prefix and
  // origin_instance are the same string.
  ev.event_uid = instance + ":" + core::uuid4_hex();
  ev.type = type;
  // The key in force now: a laptop later moved to another college must never
  // deliver this college's events there.
  ev.college_fp = core::tenancy::fingerprint(settings.sync_secret());
  // Works on a copy because the caller's payload is const. A new origin_instance key lands at the
  // end, after the builder's keys.
  ordered_json body = payload;
  body["origin_instance"] = instance;
  ev.payload_json = body.dump(-1, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
  ev.created_at = core::utcnow();
  return ev;
}

std::optional<std::string> queue(core::UnitOfWork& uow, const PendingEvent& event) {
  if (!event.ready) return std::nullopt;
  uow.exec(INSERT_EVENT, event.event_uid, to_string(event.type), event.payload_json, event.created_at,
           event.college_fp);
  return event.event_uid;
}

std::optional<std::string> emit(core::UnitOfWork& uow, const core::Settings& settings, EventType type,
                                const ordered_json& payload) {
  // If preparing throws, nothing has been inserted yet, and the exception reaches the caller with
  // its transaction still undecided.
  return queue(uow, prepare_event(settings, type, payload));
}

namespace {

// The stored merge list (a JSON array) as it travels; nothing when empty or unreadable.
void add_merges(ordered_json& p, std::string_view merged_groups) {
  if (merged_groups.empty()) return;
  // The false argument makes a parse error come back as a discarded value instead of an exception.
  // A stored ["A","B"] is sent as it is, while [] or broken text adds no key.
  auto list = ordered_json::parse(merged_groups, nullptr, false);
  if (!list.is_discarded() && list.is_array() && !list.empty()) p["merged_groups"] = std::move(list);
}

}  // namespace

ordered_json session_started_payload(const models::ClassSession& s, bool resumed) {
  // Starts as an object, the kind prepare_event insists on. ordered_json keeps insertion order, so
  // the order of the assignments is the order of the keys in the text.
  ordered_json p = ordered_json::object();
  p["session_uid"] = s.uid;
  p["subject"] = s.subject_name;
  p["stage"] = s.stage_name;
  p["instructor_name"] = s.instructor_name;
  p["instructor_username"] = s.instructor_username;
  p["group"] = s.study_group;
  // Every session started here declares its group (or the whole stage) on purpose.
  p["group_declared"] = true;
  p["session_date"] = s.session_date;
  p["started_at"] = core::to_iso(s.started_at);
  if (resumed) p["resumed"] = true;
  return p;
}

ordered_json session_ended_payload(std::string_view session_uid, core::Instant ended_at,
                                   const std::optional<std::string>& ended_by,
                                   const std::optional<ReviewDigest>& digest, std::string_view merged_groups) {
  ordered_json p = ordered_json::object();
  p["session_uid"] = session_uid;
  p["ended_at"] = core::to_iso(ended_at);
  p["ended_by"] = text_or_null(ended_by);
  // Without a digest its eight keys are all absent; with one, a figure it lacks is sent as null
  // and the two counts are always numbers.
  if (digest) {
    p["devices_minted"] = int_or_null(digest->devices_minted);
    p["devices_expected"] = int_or_null(digest->devices_expected);
    p["mint_burst"] = int_or_null(digest->mint_burst);
    p["mint_distinct_ips"] = int_or_null(digest->mint_distinct_ips);
    p["mint_top_count"] = int_or_null(digest->mint_top_count);
    p["mint_concentration"] = text_or_null(digest->mint_concentration);
    p["unusual_count"] = digest->unusual_count;
    p["outside_count"] = digest->outside_count;
  }
  add_merges(p, merged_groups);
  return p;
}

ordered_json session_auto_closed_payload(std::string_view session_uid, core::Instant ended_at,
                                         std::string_view merged_groups) {
  ordered_json p = ordered_json::object();
  p["session_uid"] = session_uid;
  p["ended_at"] = core::to_iso(ended_at);
  // Tells this ending from one made through session_ended_payload, which sends ended_by and never
  // this key.
  p["auto_closed"] = true;
  add_merges(p, merged_groups);
  return p;
}

ordered_json session_deleted_payload(std::string_view session_uid) {
  ordered_json p = ordered_json::object();
  p["session_uid"] = session_uid;
  return p;
}

ordered_json attendance_recorded_payload(std::string_view session_uid, const models::Attendance& row,
                                         const models::Student& student) {
  ordered_json p = ordered_json::object();
  // The check-in's own identity: the central server keeps its copy under it.
  p["event_uid"] = row.event_uid;
  p["session_uid"] = session_uid;
  p["student_no"] = student.student_no;
  p["full_name"] = student.full_name;
  p["department"] = student.department;
  p["device_fingerprint"] = row.device_fingerprint;
  p["checked_in_at"] = core::to_iso(row.checked_in_at);
  return p;
}

ordered_json attendance_removed_payload(std::string_view session_uid, std::string_view student_no,
                                        std::string_view attendance_uid, std::string_view removed_by) {
  ordered_json p = ordered_json::object();
  p["session_uid"] = session_uid;
  p["student_no"] = student_no;
  // The same value attendance_recorded sent under this key, so both events name the same check-in.
  // The removal event's own uid is a different one, kept in the outbox row.
  p["event_uid"] = attendance_uid;
  p["removed_by"] = removed_by;
  return p;
}

ordered_json override_set_payload(std::string_view session_uid, std::string_view student_no,
                                  models::OverrideStatus status, std::string_view note, std::string_view set_by) {
  ordered_json p = ordered_json::object();
  p["session_uid"] = session_uid;
  p["student_no"] = student_no;
  // Sent as the models' text form, not as the enum's number, so reordering the enum does not
  // change the payload.
  p["status"] = models::to_string(status);
  p["note"] = note;
  p["set_by"] = set_by;
  return p;
}

ordered_json override_cleared_payload(std::string_view session_uid, std::string_view student_no) {
  ordered_json p = ordered_json::object();
  p["session_uid"] = session_uid;
  p["student_no"] = student_no;
  return p;
}

}  // namespace kiv::services
