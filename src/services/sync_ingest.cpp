#include "services/sync_ingest.h"

#include <sqlite3.h>

#include <boost/json.hpp>

#include <map>
#include <set>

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
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT DO NOTHING";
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

// One JSON value of either parser: the ingest endpoint reads its batches
// with Boost.JSON (ten times faster on a batch of 2,000 events), the other
// carriers hand nlohmann values in.
class Value {
 public:
  Value() = default;
  explicit Value(const json* v) : n_(v) {}
  explicit Value(const boost::json::value* v) : b_(v) {}

  bool present() const { return n_ || b_; }
  bool is_object() const { return n_ ? n_->is_object() : b_ && b_->is_object(); }
  bool is_array() const { return n_ ? n_->is_array() : b_ && b_->is_array(); }
  bool is_null() const { return n_ ? n_->is_null() : b_ && b_->is_null(); }
  bool is_string() const { return n_ ? n_->is_string() : b_ && b_->is_string(); }
  bool is_bool() const { return n_ ? n_->is_boolean() : b_ && b_->is_bool(); }
  bool is_integer() const { return n_ ? n_->is_number_integer() : b_ && (b_->is_int64() || b_->is_uint64()); }
  bool is_double() const { return n_ ? n_->is_number_float() : b_ && b_->is_double(); }

  std::string_view str() const {
    if (n_) return n_->get_ref<const std::string&>();
    const auto& s = b_->get_string();
    return {s.data(), s.size()};
  }
  bool boolean() const { return n_ ? n_->get<bool>() : b_->get_bool(); }
  // Integers beyond int64 are not integers here.
  std::optional<int64_t> integer() const {
    if (n_) {
      if (n_->is_number_unsigned() && n_->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return n_->get<int64_t>();
    }
    if (b_->is_int64()) return b_->get_int64();
    if (b_->get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(b_->get_uint64());
  }
  double real() const { return n_ ? n_->get<double>() : b_->get_double(); }
  // Compact JSON text, UTF-8 as is.
  std::string dump() const {
    if (n_) return n_->dump(-1, ' ', false, json::error_handler_t::replace);
    return boost::json::serialize(*b_);
  }

  // The member of an object, or an absent value.
  Value operator[](std::string_view key) const {
    if (n_) {
      if (!n_->is_object()) return {};
      auto it = n_->find(key);
      return it == n_->end() ? Value() : Value(&*it);
    }
    if (!b_ || !b_->is_object()) return {};
    const auto* v = b_->get_object().if_contains(boost::json::string_view(key.data(), key.size()));
    return v ? Value(v) : Value();
  }

  // The elements of an array.
  std::vector<Value> elements() const {
    std::vector<Value> out;
    if (n_ && n_->is_array()) {
      out.reserve(n_->size());
      for (const auto& e : *n_) out.emplace_back(&e);
    } else if (b_ && b_->is_array()) {
      out.reserve(b_->get_array().size());
      for (const auto& e : b_->get_array()) out.emplace_back(&e);
    }
    return out;
  }

 private:
  const json* n_ = nullptr;
  const boost::json::value* b_ = nullptr;
};

// A payload value as text: strings trimmed, integers written out, anything else empty.
std::string text_of(Value obj, std::string_view key) {
  Value v = obj[key];
  if (v.is_string()) return std::string(core::trim_space(v.str()));
  if (v.is_integer())
    if (auto i = v.integer()) return std::to_string(*i);
  return {};
}

// Like text_of, but untrimmed: names and notes travel as the room stored them.
std::string raw_text_of(Value obj, std::string_view key) {
  Value v = obj[key];
  return v.is_string() ? std::string(v.str()) : std::string();
}

bool flag_of(Value obj, std::string_view key) {
  Value v = obj[key];
  return v.is_bool() && v.boolean();
}

std::optional<int64_t> int_of(Value obj, std::string_view key) {
  Value v = obj[key];
  if (v.is_integer()) return v.integer();
  if (v.is_double()) {
    double d = v.real();
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

bool digits(std::string_view s) {
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return !s.empty();
}

// ISO 8601 with any ±HH:MM offset, "Z", or none (read as UTC); nullopt when unreadable.
std::optional<core::Instant> time_of(Value obj, std::string_view key) {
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

// What one batch has learnt so far, so that its thousands of check-ins do not
// look up the same session and the same students again and again. Only valid
// inside the batch's transaction: every write below keeps it current.
struct BatchMemory {
  std::map<std::string, ClassSession, std::less<>> sessions;  // by uid
  std::map<std::string, int64_t, std::less<>> students;       // by number
  // The import order the next placeholder student takes: read once, then
  // counted on. Reading the roster's maximum again for every placeholder
  // scans the whole students table each time, which under the write gate made
  // a batch of unknown students take seconds on a college-sized roster.
  std::optional<int64_t> next_import_order;
  // Owners known to have no check-in tombstone: the common case, one lookup.
  std::map<std::string, bool, std::less<>> no_removals;
  // The batch's uids already in the ledger, read at once; kept up to date.
  bool ledger_loaded = false;
  std::set<std::string, std::less<>> in_ledger;
  // The batch is applied at one moment, by one sender.
  core::Instant now = core::utcnow();
  std::optional<std::string> sender;  // normal form, once
  // The two statements of every check-in, prepared once for the batch.
  std::optional<core::Stmt> add_attendance, add_ledger;

  void forget() {
    sessions.clear();
    students.clear();
    next_import_order.reset();
    no_removals.clear();
    ledger_loaded = false;
    in_ledger.clear();
  }
};

core::Stmt& statement(std::optional<core::Stmt>& slot, core::UnitOfWork& uow, std::string_view sql) {
  if (!slot) slot.emplace(uow.prepare(sql));
  return *slot;
}

struct Context {
  core::UnitOfWork& uow;
  BatchMemory& memory;
  std::string_view sender;  // normal form; "" when none
  std::string_view event_uid;
  std::string_view event_type;
  Value payload;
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

// The batch's copy, valid until the next change of the session.
const ClassSession* find_session(Context& c, const std::string& uid) {
  auto it = c.memory.sessions.find(uid);
  if (it == c.memory.sessions.end()) {
    auto s = find_session(c.uow, uid);
    if (!s) return nullptr;
    it = c.memory.sessions.emplace(uid, std::move(*s)).first;
  }
  return &it->second;
}

bool has_tombstone(core::UnitOfWork& uow, std::string_view kind, std::string_view uid, std::string_view owner) {
  return uow.query_one(kTombstoneHas, kind, uid, owner).has_value();
}

void add_tombstone(Context& c, std::string_view kind, std::string_view uid, std::string_view owner) {
  c.uow.exec(kTombstoneAdd, kind, uid, owner, c.event_uid, c.now);
  if (kind == KIND_ATTENDANCE) c.memory.no_removals[std::string(owner)] = false;
}

constexpr std::string_view kAnyRemoval =
    "SELECT EXISTS (SELECT 1 FROM sync_tombstones WHERE kind = 'attendance' AND origin_instance = ?1)";

bool checkin_removed(Context& c, std::string_view uid, const std::string& owner) {
  auto it = c.memory.no_removals.find(owner);
  if (it == c.memory.no_removals.end())
    it = c.memory.no_removals.emplace(owner, c.uow.scalar<int64_t>(kAnyRemoval, owner) == 0).first;
  return !it->second && has_tombstone(c.uow, KIND_ATTENDANCE, uid, owner);
}

// The sending room in normal form: the verified sender, else the payload's own claim.
std::string origin_of(const Context& c) {
  return c.sender.empty() ? room_devices::normalize(text_of(c.payload, "origin_instance")) : std::string(c.sender);
}

const ClassSession* create_session(Context& c, const std::string& uid) {
  const Value p = c.payload;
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
  return &c.memory.sessions.insert_or_assign(uid, find_session(c.uow, uid).value()).first->second;
}

// Missing fields of a session taken from its start event; nothing set is replaced.
void fill_from_start(Context& c, ClassSession s) {
  const Value p = c.payload;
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
  c.memory.sessions.insert_or_assign(s.uid, s);
}

std::optional<std::string> merged_groups_of(Value p) {
  Value v = p["merged_groups"];
  if (v.is_array()) return v.dump();
  if (v.is_string()) {
    auto doc = json::parse(v.str(), nullptr, false);
    if (!doc.is_discarded() && doc.is_array()) return std::string(v.str());
  }
  return std::nullopt;
}

void end_session(Context& c, const ClassSession& s) {
  const Value p = c.payload;
  std::optional<std::string> concentration;
  if (std::string v = raw_text_of(p, "mint_concentration"); !v.empty()) concentration = room_devices::cut(v, 16);
  c.uow.exec(kSessionEnd, time_of(p, "ended_at").value_or(c.now), int_of(p, "devices_minted"),
             int_of(p, "devices_expected"), int_of(p, "mint_burst"), int_of(p, "mint_distinct_ips"),
             int_of(p, "mint_top_count"), int_of(p, "unusual_count"), int_of(p, "outside_count"), concentration,
             merged_groups_of(p), c.now, s.id);
  const std::string uid = s.uid;
  c.memory.sessions.erase(uid);  // read again when needed
}

std::optional<int64_t> find_student(Context& c, const std::string& student_no) {
  if (auto it = c.memory.students.find(student_no); it != c.memory.students.end()) return it->second;
  auto r = c.uow.query_one(kStudentByNo, student_no);
  if (!r) return std::nullopt;
  c.memory.students.emplace(student_no, r->get<int64_t>(0));
  return r->get<int64_t>(0);
}

// The student of the event, created as a placeholder in the session's stage
// when the central roster does not have the number.
int64_t student_or_placeholder(Context& c, const std::string& student_no, const ClassSession& s) {
  if (auto id = find_student(c, student_no)) return *id;
  std::string name = raw_text_of(c.payload, "full_name");
  if (core::trim_space(name).empty()) name = "طالب " + student_no;
  auto& next = c.memory.next_import_order;
  if (!next) next = c.uow.scalar<int64_t>(kNextImportOrder);
  const int64_t order = (*next)++;
  c.uow.exec(kStudentAdd, student_no, name, raw_text_of(c.payload, "department"), s.stage_id, order, c.now);
  logger()->warn("طالب غير مسجّل في المركز أُنشئ من حدث قاعة: {}", student_no);
  const int64_t id = c.uow.last_insert_id();
  c.memory.students.emplace(student_no, id);
  return id;
}

Applied record_attendance(Context& c, const ClassSession& s) {
  const std::string student_no = text_of(c.payload, "student_no");
  if (student_no.empty()) return {false, std::string(MSG_NO_STUDENT_NO)};
  std::string uid = text_of(c.payload, "event_uid");
  if (uid.empty()) uid = c.event_uid;
  if (checkin_removed(c, uid, s.origin_instance)) return {true, {}};  // removed since
  const int64_t student = student_or_placeholder(c, student_no, s);
  if (statement(c.memory.add_attendance, c.uow, kAttendanceAdd)
          .bind_all(uid, s.id, student, time_of(c.payload, "checked_in_at").value_or(c.now),
                    raw_text_of(c.payload, "device_fingerprint"))
          .exec() > 0)
    return {true, {}};
  // Refused by a uniqueness rule: the same fact, or another one.
  if (auto same = c.uow.query_one(kAttendanceByUid, uid)) {
    if (same->get<int64_t>(0) == s.id && same->get<int64_t>(1) == student)
      return {true, std::string(MSG_ALREADY_RECORDED)};
    return {false, std::string(MSG_UID_CLASH)};
  }
  // Present under another check-in: a removal of that one is still on its way
  // (events of one room arrive in order, but a refused one comes again later).
  if (c.uow.query_one(kAttendanceOfPair, s.id, student)) return {false, std::string(MSG_OTHER_CHECKIN)};
  return {false, std::string(MSG_CONFLICT)};
}

void remove_attendance(Context& c, const ClassSession& s) {
  const std::string uid = text_of(c.payload, "event_uid");
  if (!uid.empty()) {
    // Only the check-in the room removed; it stays removed if it arrives later.
    add_tombstone(c, KIND_ATTENDANCE, uid, s.origin_instance);
    c.uow.exec(kAttendanceRemoveNamed, uid, s.id);
    return;
  }
  if (auto student = find_student(c, text_of(c.payload, "student_no"))) c.uow.exec(kAttendanceRemovePair, s.id, *student);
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
  audit(c.uow, c.sender.empty() ? std::string_view("قاعة") : c.sender, "sync", "session_delete_synced",
        s.uid + " | " + s.subject_name + " — " + s.stage_name + " | " + s.session_date + " | حُذف معها " +
            std::to_string(n) + " تسجيل حضور");
  add_tombstone(c, KIND_SESSION, s.uid, room_devices::normalize(s.origin_instance));
  c.uow.exec(kSessionRemove, s.id);
  const std::string uid = s.uid;
  c.memory.sessions.erase(uid);
  return {true, {}};
}

void add_ledger_row(Context& c) {
  statement(c.memory.add_ledger, c.uow, kLedgerAdd).bind_all(c.event_uid, c.event_type, origin_of(c), c.now).exec();
  if (c.memory.ledger_loaded) c.memory.in_ledger.emplace(c.event_uid);
}

constexpr std::string_view kLedgerOfBatch =
    "SELECT event_uid FROM synced_events WHERE event_uid IN (SELECT value FROM json_each(?1))";

// One query for the whole batch instead of one an event.
void load_ledger(core::UnitOfWork& uow, BatchMemory& memory, const std::vector<Value>& events) {
  json uids = json::array();
  for (const auto& e : events)
    if (e.is_object())
      if (std::string uid = text_of(e, "event_uid"); !uid.empty()) uids.push_back(std::move(uid));
  for (const auto& r : uow.query(kLedgerOfBatch, uids.dump(-1, ' ', false, json::error_handler_t::replace)))
    memory.in_ledger.insert(r.get<std::string>(0));
  memory.ledger_loaded = true;
}

bool in_ledger(core::UnitOfWork& uow, const BatchMemory& memory, const std::string& uid) {
  if (memory.ledger_loaded) return memory.in_ledger.contains(uid);
  return uow.query_one(kLedgerHas, uid).has_value();
}

}  // namespace

std::string unknown_type_message(std::string_view type) { return "نوع حدث غير معروف: " + std::string(type); }

namespace {

Applied apply_one(core::UnitOfWork& uow, BatchMemory& memory, Value event, std::string_view sender) {
  if (!event.is_object()) return {false, std::string(MSG_INCOMPLETE)};
  const std::string uid = text_of(event, "event_uid");
  const std::string type_name = text_of(event, "event_type");
  // An absent payload reads as an empty object: every member of it is absent.
  Value payload = event["payload"];
  if (uid.empty() || type_name.empty() || (payload.present() && !payload.is_null() && !payload.is_object()))
    return {false, std::string(MSG_INCOMPLETE)};

  if (in_ledger(uow, memory, uid)) return {true, std::string(MSG_ALREADY_APPLIED)};
  auto type = parse_event_type(type_name);
  if (!type) return {false, unknown_type_message(type_name)};

  if (!memory.sender) memory.sender = room_devices::normalize(sender);
  Context c{uow, memory, *memory.sender, uid, type_name, payload, memory.now};
  const std::string session_uid = text_of(payload, "session_uid");
  const ClassSession* session = nullptr;
  if (session_uid.empty()) {
    if (*type != EventType::SESSION_ENDED) return {false, std::string(MSG_NO_SESSION_UID)};
  } else {
    session = find_session(c, session_uid);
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
      if (auto student = find_student(c, text_of(payload, "student_no")))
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

// A refusal that comes after a write of the same event: the batch cannot go
// on without the event's own savepoint.
struct NeedsSavepoints {};

// Applies the batch. Careful: each event in its own savepoint, a refused or
// failing one rolled back alone. Quick: no savepoint per event (the page
// copies each one costs are most of an event's time), which gives the same
// result as long as no event has to be undone; the first that would
// raises NeedsSavepoints or its own error, and the caller starts over
// carefully.
BatchResult apply_all(core::UnitOfWork& uow, const std::vector<Value>& events, std::string_view sender, bool careful) {
  BatchResult out;
  BatchMemory memory;
  if (!careful) load_ledger(uow, memory, events);
  for (const auto& el : events) {
    if (!el.is_object()) continue;
    const std::string uid = text_of(el, "event_uid");
    if (!careful) {
      const auto before = sqlite3_total_changes64(uow.raw_handle());
      Applied a = apply_one(uow, memory, el, sender);
      if (a.applied) {
        out.accepted.push_back(uid);
        out.settled.emplace_back(uid, a.reason);
        if (a.newly_recorded()) ++out.newly_recorded;
      } else {
        if (sqlite3_total_changes64(uow.raw_handle()) != before) throw NeedsSavepoints{};
        out.errors[uid] = a.reason;
      }
      continue;
    }
    auto sp = uow.savepoint("ingest_event");
    auto undo = [&] {
      sp.rollback();
      memory.forget();  // it may hold what was just undone
    };
    try {
      Applied a = apply_one(uow, memory, el, sender);
      if (a.applied) {
        sp.release();
        out.accepted.push_back(uid);
        out.settled.emplace_back(uid, a.reason);
        if (a.newly_recorded()) ++out.newly_recorded;
      } else {
        undo();
        out.errors[uid] = a.reason;
      }
    } catch (const core::DbError& e) {
      // A broken constraint is this event's conflict with the records; any
      // other database failure (a full disk, a lost lock) is the batch's.
      if (!e.is_constraint()) throw;
      undo();
      logger()->warn("تعذّر تطبيق الحدث {}: {}", uid, e.what());
      out.errors[uid] = MSG_CONFLICT;
    } catch (const std::exception& e) {
      undo();
      logger()->error("تعذّر تطبيق الحدث {}: {}", uid, e.what());
      out.errors[uid] = MSG_APPLY_FAILED;
    }
  }
  return out;
}

// Quickly when it can, carefully when it must (apply_all).
BatchResult apply_values(core::UnitOfWork& uow, const std::vector<Value>& events, std::string_view sender) {
  {
    auto whole = uow.savepoint("ingest_batch");
    try {
      BatchResult quick = apply_all(uow, events, sender, false);
      whole.release();
      return quick;
    } catch (const NeedsSavepoints&) {
    } catch (const core::DbError& e) {
      if (!e.is_constraint()) throw;
    } catch (const std::exception&) {
    }
    whole.rollback();
  }
  return apply_all(uow, events, sender, true);
}

}  // namespace

Applied apply_event(core::UnitOfWork& uow, const json& event, std::string_view sender) {
  BatchMemory memory;
  return apply_one(uow, memory, Value(&event), sender);
}

BatchResult apply_batch(core::UnitOfWork& uow, const json& events, std::string_view sender) {
  return apply_values(uow, Value(&events).elements(), sender);
}

struct Batch::Doc {
  boost::json::monotonic_resource memory;
  boost::json::value value;
};

Batch::Batch(std::unique_ptr<Doc> doc) : doc_(std::move(doc)) {}
Batch::Batch(Batch&&) noexcept = default;
Batch& Batch::operator=(Batch&&) noexcept = default;
Batch::~Batch() = default;

std::optional<Batch> Batch::read(std::string_view bytes) {
  auto doc = std::make_unique<Doc>();
  boost::json::error_code ec;
  doc->value = boost::json::parse(boost::json::string_view(bytes.data(), bytes.size()), ec, &doc->memory);
  if (ec || !doc->value.is_object()) return std::nullopt;
  return Batch(std::move(doc));
}

std::size_t Batch::check_events() const {
  const auto* events = doc_->value.get_object().if_contains("events");
  if (!events || !events->is_array()) throw BatchRefused(400, MSG_NO_EVENTS);
  if (events->get_array().size() > MAX_INGEST_EVENTS) throw BatchRefused(413, MSG_TOO_MANY_EVENTS);
  return events->get_array().size();
}

BatchResult apply_batch(core::UnitOfWork& uow, const Batch& batch, std::string_view sender) {
  batch.check_events();
  return apply_values(uow, Value(&batch.doc_->value)["events"].elements(), sender);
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
