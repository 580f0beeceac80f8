#include "services/sync_ingest.h"

#include <map>

#include "core/clock.h"
#include "core/csv.h"
#include "core/db.h"
#include "core/logging.h"
#include "models/record.h"
#include "models/session.h"
#include "services/audit.h"
#include "services/names_normalize.h"
#include "services/outbox.h"
#include "services/room_devices.h"

namespace kiv::services::sync_ingest {

namespace {

using nlohmann::json;
using models::ClassSession;

constexpr std::string_view kLedgerHas = "SELECT 1 FROM synced_events WHERE event_uid = ?1";
constexpr std::string_view kLedgerAdd =
    "INSERT INTO synced_events (event_uid, event_type, origin_instance, applied_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kTombstoneHas =
    "SELECT 1 FROM sync_tombstones WHERE kind = ?1 AND uid = ?2 AND origin_instance = ?3";
constexpr std::string_view kTombstoneAdd =
    "INSERT INTO sync_tombstones (kind, uid, origin_instance, event_uid, applied_at) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT DO NOTHING";
constexpr std::string_view kStageByName = "SELECT id FROM stages WHERE name = ?1";
constexpr std::string_view kStageAdd = "INSERT INTO stages (name) VALUES (?1)";
constexpr std::string_view kStudentByNo = "SELECT id FROM students WHERE student_no = ?1";
constexpr std::string_view kNextImportOrder = "SELECT COALESCE(MAX(import_order), 0) + 1 FROM students";
constexpr std::string_view kStudentAdd =
    "INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, is_active, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, '', 1, ?6, ?6)";
constexpr std::string_view kSessionAdd =
    "INSERT INTO class_sessions (uid, origin_instance, subject_name, stage_id, stage_name, instructor_id, "
    "instructor_name, instructor_username, study_group, group_declared, session_date, started_at, is_active, "
    "join_token, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, ?13, ?14, ?14)";
constexpr std::string_view kSessionFill =
    "UPDATE class_sessions SET subject_name = ?1, stage_id = ?2, stage_name = ?3, session_date = ?4, "
    "instructor_name = ?5, instructor_username = ?6, instructor_id = ?7, study_group = ?8, group_declared = ?9, "
    "started_at = ?10, is_active = ?11, updated_at = ?12 WHERE id = ?13";
constexpr std::string_view kStudentsGetStage =
    "UPDATE students SET stage_id = ?1, updated_at = ?2 WHERE stage_id IS NULL AND id IN "
    "(SELECT student_id FROM attendance WHERE session_id = ?3)";
constexpr std::string_view kSessionEnd =
    "UPDATE class_sessions SET is_active = 0, ended_at = ?1, rv_devices_minted = COALESCE(?2, rv_devices_minted), "
    "rv_devices_expected = COALESCE(?3, rv_devices_expected), rv_burst = COALESCE(?4, rv_burst), "
    "rv_distinct_ips = COALESCE(?5, rv_distinct_ips), rv_top_count = COALESCE(?6, rv_top_count), "
    "rv_unusual = COALESCE(?7, rv_unusual), rv_outside = COALESCE(?8, rv_outside), "
    "rv_concentration = COALESCE(?9, rv_concentration), merged_groups = COALESCE(?10, merged_groups), "
    "updated_at = ?11 WHERE id = ?12";
constexpr std::string_view kAttendanceByUid = "SELECT session_id, student_id FROM attendance WHERE event_uid = ?1";
constexpr std::string_view kAttendanceOfPair = "SELECT 1 FROM attendance WHERE session_id = ?1 AND student_id = ?2";
constexpr std::string_view kAttendanceAdd =
    "INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at, device_fingerprint) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kAttendanceRemoveNamed = "DELETE FROM attendance WHERE event_uid = ?1 AND session_id = ?2";
constexpr std::string_view kAttendanceRemovePair = "DELETE FROM attendance WHERE session_id = ?1 AND student_id = ?2";
constexpr std::string_view kOverrideUpsert =
    "INSERT INTO attendance_overrides (session_id, student_id, status, note, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT (session_id, student_id) DO UPDATE SET status = excluded.status, "
    "note = excluded.note, updated_at = excluded.updated_at";
constexpr std::string_view kOverrideRemove =
    "DELETE FROM attendance_overrides WHERE session_id = ?1 AND student_id = ?2";
constexpr std::string_view kSessionAttendanceCount = "SELECT COUNT(*) FROM attendance WHERE session_id = ?1";
constexpr std::string_view kSessionAttendanceRemove = "DELETE FROM attendance WHERE session_id = ?1";
constexpr std::string_view kSessionOverridesRemove = "DELETE FROM attendance_overrides WHERE session_id = ?1";
constexpr std::string_view kSessionRemove = "DELETE FROM class_sessions WHERE id = ?1";
constexpr std::string_view kUserByUsername = "SELECT id FROM users WHERE username = ?1";
constexpr std::string_view kActiveAccounts = "SELECT id, display_name, username FROM users WHERE is_active = 1";
constexpr std::string_view kUnlinkedSessions =
    "SELECT id, instructor_name FROM class_sessions WHERE instructor_id IS NULL AND instructor_name <> ''";
constexpr std::string_view kLinkInstructor = "UPDATE class_sessions SET instructor_id = ?1 WHERE id = ?2";

constexpr std::string_view KIND_SESSION = "session";
constexpr std::string_view KIND_ATTENDANCE = "attendance";
constexpr std::string_view MSG_BAD_OVERRIDE_STATUS = "حالة استثناء غير معروفة";

auto logger() { return core::log("kiv.ingest"); }

const std::string& session_select() {
  static const std::string sql = models::select_from<ClassSession>() + " WHERE uid = ?1";
  return sql;
}

// A payload value as text: strings trimmed, integers written out, anything else empty.
std::string text_of(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return std::string(core::trim_space(it->get_ref<const std::string&>()));
  if (it->is_number_integer()) return it->dump();
  return {};
}

// Like text_of, but untrimmed: names and notes travel as the room stored them.
std::string raw_text_of(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::optional<int64_t> int_of(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

bool digits(std::string_view s) {
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return !s.empty();
}

// ISO 8601 with any ±HH:MM offset, "Z", or none (read as UTC); nullopt when unreadable.
std::optional<core::Instant> time_of(const json& obj, std::string_view key) {
  std::string s = text_of(obj, key);
  if (s.size() > 6) {
    const std::size_t at = s.size() - 6;
    const char sign = s[at];
    std::string_view hh = std::string_view(s).substr(at + 1, 2), mm = std::string_view(s).substr(at + 4, 2);
    if ((sign == '+' || sign == '-') && s[at + 3] == ':' && digits(hh) && digits(mm) && s.find('T') != std::string::npos) {
      auto local = core::from_db_text(s.substr(0, at));
      if (!local) return std::nullopt;
      std::chrono::minutes offset(std::stoi(std::string(hh)) * 60 + std::stoi(std::string(mm)));
      return sign == '+' ? *local - offset : *local + offset;
    }
  }
  return core::from_db_text(s);
}

struct Context {
  core::UnitOfWork& uow;
  std::string sender;  // normal form; "" when none
  std::string event_uid;
  std::string event_type;
  const json& payload;
  core::Instant now;
};

std::optional<int64_t> resolve_stage(core::UnitOfWork& uow, std::string_view name) {
  std::string n(core::trim_space(name));
  if (n.empty()) return std::nullopt;
  if (auto r = uow.query_one(kStageByName, n)) return r->get<int64_t>(0);
  uow.exec(kStageAdd, n);
  return uow.last_insert_id();
}

// Each active account under the tolerant key of its display name (its
// username when it has none).
std::multimap<std::string, int64_t> accounts_by_name_key(core::UnitOfWork& uow) {
  std::multimap<std::string, int64_t> out;
  for (const auto& r : uow.query(kActiveAccounts)) {
    std::string shown = r.get<std::string>(1);
    if (shown.empty()) shown = r.get<std::string>(2);
    std::string key = normalize_name(shown);
    if (!key.empty()) out.emplace(std::move(key), r.get<int64_t>(0));
  }
  return out;
}

// The one account whose key is the name's; none when several share it (logged).
std::optional<int64_t> by_name(const std::multimap<std::string, int64_t>& accounts, std::string_view name) {
  const std::string key = normalize_name(name);
  if (key.empty()) return std::nullopt;
  auto [lo, hi] = accounts.equal_range(key);
  if (lo == hi) return std::nullopt;
  if (std::next(lo) != hi) {
    logger()->warn("اسم تدريسي ملتبس في المركز ({}) — لم تُنسب الجلسة", std::string(name));
    return std::nullopt;
  }
  return lo->second;
}

// Certain by username (issued centrally, never changed); else by the tolerant
// name key, only when exactly one active account carries it.
std::optional<int64_t> resolve_instructor(core::UnitOfWork& uow, std::string_view name, std::string_view username) {
  if (!username.empty())
    if (auto r = uow.query_one(kUserByUsername, username)) return r->get<int64_t>(0);
  if (core::trim_space(name).empty()) return std::nullopt;
  return by_name(accounts_by_name_key(uow), name);
}

std::optional<ClassSession> find_session(core::UnitOfWork& uow, std::string_view uid) {
  auto r = uow.query_one(session_select(), uid);
  if (!r) return std::nullopt;
  return ClassSession::from_row(*r);
}

bool has_tombstone(core::UnitOfWork& uow, std::string_view kind, std::string_view uid, std::string_view owner) {
  return uow.query_one(kTombstoneHas, kind, uid, owner).has_value();
}

void add_tombstone(Context& c, std::string_view kind, std::string_view uid, std::string_view owner) {
  c.uow.exec(kTombstoneAdd, kind, uid, owner, c.event_uid, c.now);
}

// The sending room in normal form: the verified sender, else the payload's own claim.
std::string origin_of(const Context& c) {
  return c.sender.empty() ? room_devices::normalize(text_of(c.payload, "origin_instance")) : c.sender;
}

ClassSession create_session(Context& c, const std::string& uid) {
  const json& p = c.payload;
  const std::string stage = text_of(p, "stage");
  const std::string instructor_name = raw_text_of(p, "instructor_name");
  const std::string instructor_username = text_of(p, "instructor_username");
  const auto stage_id = resolve_stage(c.uow, stage);
  const auto instructor_id = resolve_instructor(c.uow, instructor_name, instructor_username);
  const core::Instant started = time_of(p, "started_at").value_or(c.now);
  const std::string join_token = uid.size() > 10 ? uid.substr(uid.size() - 10) : uid;
  c.uow.exec(kSessionAdd, uid, origin_of(c), raw_text_of(p, "subject"), stage_id, stage,
             instructor_id, instructor_name, instructor_username, raw_text_of(p, "group"),
             flag_of(p, "group_declared"), text_of(p, "session_date"), started, join_token, c.now);
  return find_session(c.uow, uid).value();
}

// Missing fields of a session taken from its start event; nothing set is replaced.
void fill_from_start(Context& c, ClassSession& s) {
  const json& p = c.payload;
  // A session that an earlier check-in created has no subject yet: its start
  // time was the moment of application, the start event knows the real one.
  const bool placeholder = s.subject_name.empty();
  if (s.subject_name.empty()) s.subject_name = raw_text_of(p, "subject");
  if (s.stage_name.empty()) {
    s.stage_name = text_of(p, "stage");
    s.stage_id = resolve_stage(c.uow, s.stage_name);
  }
  if (s.session_date.empty()) s.session_date = text_of(p, "session_date");
  if (s.instructor_name.empty()) s.instructor_name = raw_text_of(p, "instructor_name");
  if (s.instructor_username.empty()) s.instructor_username = text_of(p, "instructor_username");
  // The section is part of the lecture's identity: a session created before
  // its start event arrived had none declared yet.
  if (!s.group_declared && flag_of(p, "group_declared")) {
    s.study_group = raw_text_of(p, "group");
    s.group_declared = true;
  }
  if (placeholder)
    if (auto t = time_of(p, "started_at")) s.started_at = *t;
  if (!s.instructor_id) s.instructor_id = resolve_instructor(c.uow, s.instructor_name, s.instructor_username);
  // An ended session stays ended: the room resumes a lecture only while it
  // runs, so a start event reaching the centre after the end was sent before it.
  if (!s.ended_at) s.is_active = true;
  c.uow.exec(kSessionFill, s.subject_name, s.stage_id, s.stage_name, s.session_date, s.instructor_name,
             s.instructor_username, s.instructor_id, s.study_group, s.group_declared, s.started_at, s.is_active,
             c.now, s.id);
  if (s.stage_id) c.uow.exec(kStudentsGetStage, *s.stage_id, c.now, s.id);
}

std::optional<std::string> merged_groups_of(const json& p) {
  auto it = p.find("merged_groups");
  if (it == p.end() || it->is_null()) return std::nullopt;
  if (it->is_array()) return it->dump(-1, ' ', false, json::error_handler_t::replace);
  if (it->is_string()) {
    auto doc = json::parse(it->get<std::string>(), nullptr, false);
    if (!doc.is_discarded() && doc.is_array()) return it->get<std::string>();
  }
  return std::nullopt;
}

void end_session(Context& c, const ClassSession& s) {
  const json& p = c.payload;
  std::optional<std::string> concentration;
  if (std::string v = raw_text_of(p, "mint_concentration"); !v.empty()) concentration = room_devices::cut(v, 16);
  c.uow.exec(kSessionEnd, time_of(p, "ended_at").value_or(c.now), int_of(p, "devices_minted"),
             int_of(p, "devices_expected"), int_of(p, "mint_burst"), int_of(p, "mint_distinct_ips"),
             int_of(p, "mint_top_count"), int_of(p, "unusual_count"), int_of(p, "outside_count"), concentration,
             merged_groups_of(p), c.now, s.id);
}

std::optional<int64_t> find_student(core::UnitOfWork& uow, std::string_view student_no) {
  if (auto r = uow.query_one(kStudentByNo, student_no)) return r->get<int64_t>(0);
  return std::nullopt;
}

// The student of the event, created as a placeholder in the session's stage
// when the central roster does not have the number.
int64_t student_or_placeholder(Context& c, const std::string& student_no, const ClassSession& s) {
  if (auto id = find_student(c.uow, student_no)) return *id;
  std::string name = raw_text_of(c.payload, "full_name");
  if (core::trim_space(name).empty()) name = "طالب " + student_no;
  const int64_t order = c.uow.scalar<int64_t>(kNextImportOrder);
  c.uow.exec(kStudentAdd, student_no, name, raw_text_of(c.payload, "department"), s.stage_id, order, c.now);
  logger()->warn("طالب غير مسجّل في المركز أُنشئ من حدث قاعة: {}", student_no);
  return c.uow.last_insert_id();
}

Applied record_attendance(Context& c, const ClassSession& s) {
  const std::string student_no = text_of(c.payload, "student_no");
  if (student_no.empty()) return {false, std::string(MSG_NO_STUDENT_NO)};
  std::string uid = text_of(c.payload, "event_uid");
  if (uid.empty()) uid = c.event_uid;
  if (has_tombstone(c.uow, KIND_ATTENDANCE, uid, s.origin_instance)) return {true, {}};  // removed since
  const int64_t student = student_or_placeholder(c, student_no, s);
  if (auto same = c.uow.query_one(kAttendanceByUid, uid)) {
    if (same->get<int64_t>(0) == s.id && same->get<int64_t>(1) == student)
      return {true, std::string(MSG_ALREADY_RECORDED)};
    return {false, std::string(MSG_UID_CLASH)};
  }
  // Present under another check-in: a removal of that one is still on its way
  // (events of one room arrive in order, but a refused one comes again later).
  if (c.uow.query_one(kAttendanceOfPair, s.id, student)) return {false, std::string(MSG_OTHER_CHECKIN)};
  c.uow.exec(kAttendanceAdd, uid, s.id, student, time_of(c.payload, "checked_in_at").value_or(c.now),
             raw_text_of(c.payload, "device_fingerprint"));
  return {true, {}};
}

void remove_attendance(Context& c, const ClassSession& s) {
  const std::string uid = text_of(c.payload, "event_uid");
  if (!uid.empty()) {
    // Only the check-in the room removed; it stays removed if it arrives later.
    add_tombstone(c, KIND_ATTENDANCE, uid, s.origin_instance);
    c.uow.exec(kAttendanceRemoveNamed, uid, s.id);
    return;
  }
  if (auto student = find_student(c.uow, text_of(c.payload, "student_no")))
    c.uow.exec(kAttendanceRemovePair, s.id, *student);
}

Applied set_override(Context& c, const ClassSession& s) {
  const std::string student_no = text_of(c.payload, "student_no");
  if (student_no.empty()) return {false, std::string(MSG_NO_STUDENT_NO)};
  std::string status = text_of(c.payload, "status");
  if (status.empty()) status = "excused";
  if (!models::parse_override_status(status)) return {false, std::string(MSG_BAD_OVERRIDE_STATUS)};
  const int64_t student = student_or_placeholder(c, student_no, s);
  c.uow.exec(kOverrideUpsert, s.id, student, status, raw_text_of(c.payload, "note"), c.now);
  return {true, {}};
}

Applied delete_session(Context& c, const ClassSession& s) {
  if (c.sender.empty() || room_devices::normalize(s.origin_instance) != c.sender)
    return {false, std::string(MSG_NOT_THIS_ROOM)};
  const int64_t n = c.uow.scalar<int64_t>(kSessionAttendanceCount, s.id);
  c.uow.exec(kSessionAttendanceRemove, s.id);
  c.uow.exec(kSessionOverridesRemove, s.id);
  audit(c.uow, c.sender.empty() ? "قاعة" : c.sender, "sync", "session_delete_synced",
        s.uid + " | " + s.subject_name + " — " + s.stage_name + " | " + s.session_date + " | حُذف معها " +
            std::to_string(n) + " تسجيل حضور");
  add_tombstone(c, KIND_SESSION, s.uid, room_devices::normalize(s.origin_instance));
  c.uow.exec(kSessionRemove, s.id);
  return {true, {}};
}

void add_ledger_row(Context& c) {
  c.uow.exec(kLedgerAdd, c.event_uid, c.event_type, origin_of(c), c.now);
}

}  // namespace

std::string unknown_type_message(std::string_view type) { return "نوع حدث غير معروف: " + std::string(type); }

Applied apply_event(core::UnitOfWork& uow, const json& event, std::string_view sender) {
  static const json empty = json::object();
  if (!event.is_object()) return {false, std::string(MSG_INCOMPLETE)};
  const std::string uid = text_of(event, "event_uid");
  const std::string type_name = text_of(event, "event_type");
  auto pit = event.find("payload");
  const bool payload_absent = pit == event.end() || pit->is_null();
  if (uid.empty() || type_name.empty() || (!payload_absent && !pit->is_object()))
    return {false, std::string(MSG_INCOMPLETE)};
  const json& payload = payload_absent ? empty : *pit;

  if (uow.query_one(kLedgerHas, uid)) return {true, std::string(MSG_ALREADY_APPLIED)};
  auto type = parse_event_type(type_name);
  if (!type) return {false, unknown_type_message(type_name)};

  Context c{uow, room_devices::normalize(sender), uid, type_name, payload, core::utcnow()};
  const std::string session_uid = text_of(payload, "session_uid");
  std::optional<ClassSession> session;
  if (session_uid.empty()) {
    if (*type != EventType::SESSION_ENDED) return {false, std::string(MSG_NO_SESSION_UID)};
  } else {
    session = find_session(uow, session_uid);
    if (!session) {
      // Deleted by its room: nothing of it comes back, whatever arrives late.
      if (*type == EventType::SESSION_DELETED || has_tombstone(uow, KIND_SESSION, session_uid, origin_of(c))) {
        if (*type == EventType::SESSION_DELETED) add_tombstone(c, KIND_SESSION, session_uid, origin_of(c));
        add_ledger_row(c);
        return {true, {}};
      }
      session = create_session(c, session_uid);
    }
  }
  if (session && !c.sender.empty() && !session->origin_instance.empty() &&
      room_devices::normalize(session->origin_instance) != c.sender)
    return {false, std::string(MSG_NOT_THIS_ROOM)};

  switch (*type) {
    case EventType::SESSION_STARTED:
      fill_from_start(c, *session);
      break;
    case EventType::SESSION_ENDED:
      if (session) end_session(c, *session);
      break;
    case EventType::ATTENDANCE_RECORDED: {
      Applied a = record_attendance(c, *session);
      if (!a.newly_recorded()) return a;
      break;
    }
    case EventType::ATTENDANCE_REMOVED:
      remove_attendance(c, *session);
      break;
    case EventType::OVERRIDE_SET: {
      Applied a = set_override(c, *session);
      if (!a.applied) return a;
      break;
    }
    case EventType::OVERRIDE_CLEARED:
      if (auto student = find_student(uow, text_of(payload, "student_no")))
        uow.exec(kOverrideRemove, session->id, *student);
      break;
    case EventType::SESSION_DELETED: {
      Applied a = delete_session(c, *session);
      if (!a.applied) return a;
      break;
    }
  }
  add_ledger_row(c);
  return {true, {}};
}

std::optional<json> read_body(std::string_view bytes) {
  auto doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

const json& batch_events(const json& body) {
  auto it = body.find("events");
  if (it == body.end() || !it->is_array()) throw BatchRefused(400, MSG_NO_EVENTS);
  if (it->size() > MAX_INGEST_EVENTS) throw BatchRefused(413, MSG_TOO_MANY_EVENTS);
  return *it;
}

BatchResult apply_batch(core::UnitOfWork& uow, const json& events, std::string_view sender) {
  BatchResult out;
  for (const auto& el : events) {
    if (!el.is_object()) continue;
    const std::string uid = text_of(el, "event_uid");
    auto sp = uow.savepoint("ingest_event");
    try {
      Applied a = apply_event(uow, el, sender);
      if (a.applied) {
        sp.release();
        out.accepted.push_back(uid);
        out.settled.emplace_back(uid, a.reason);
        if (a.newly_recorded()) ++out.newly_recorded;
      } else {
        sp.rollback();
        out.errors[uid] = a.reason;
      }
    } catch (const core::DbError& e) {
      // A broken constraint is this event's conflict with the records; any
      // other database failure (a full disk, a lost lock) is the batch's.
      if (!e.is_constraint()) throw;
      sp.rollback();
      logger()->warn("تعذّر تطبيق الحدث {}: {}", uid, e.what());
      out.errors[uid] = MSG_CONFLICT;
    } catch (const std::exception& e) {
      sp.rollback();
      logger()->error("تعذّر تطبيق الحدث {}: {}", uid, e.what());
      out.errors[uid] = MSG_APPLY_FAILED;
    }
  }
  return out;
}

int backfill_instructor_ids(core::UnitOfWork& uow) {
  const auto accounts = accounts_by_name_key(uow);
  int linked = 0;
  for (const auto& r : uow.query(kUnlinkedSessions)) {
    if (auto id = by_name(accounts, r.get<std::string>(1))) {
      uow.exec(kLinkInstructor, *id, r.get<int64_t>(0));
      ++linked;
    }
  }
  if (linked > 0) logger()->info("رُبطت {} جلسة مستلمة بحسابات التدريسيين", linked);
  return linked;
}

}  // namespace kiv::services::sync_ingest
