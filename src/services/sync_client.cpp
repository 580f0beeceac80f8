/*
 * Moves data between a room's local database and a central server over HTTP. Outbox events go up
 * in batches, and the answer decides which rows are marked synced and which gain an attempt;
 * roster, timetable and assignments come down into a unit of work that the caller commits. Direct
 * requests pass through call(), which checks address and key before the transport runs, while
 * relay hooks can take the place of the push and of the roster and timetable pulls. A background
 * thread repeats the push, waits between cycles and periodically refreshes accounts. The hooks,
 * the last result and the thread handle each have their own mutex, as the thread and outside
 * callers share this object.
 */
#include "services/sync_client.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "core/clock.h"
#include "core/db.h"
#include "core/endpoint.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/syncsignal.h"
#include "core/tenancy.h"
#include "models/timetable.h"
#include "models/user.h"
#include "services/assignments.h"
#include "services/outbox.h"
#include "services/student_no.h"
#include "services/timetable.h"

namespace kiv::services {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An event with an empty college_fp may go out under any key, while one with another college's
// fingerprint waits for its own. A row whose attempts have reached ?1 is no longer picked, though
// it stays in the table unsynced.
constexpr std::string_view kPendingBatch =
    "SELECT id, event_uid, event_type, payload_json, created_at, synced_at, college_fp, attempts, last_error "
    "FROM outbox WHERE synced_at IS NULL AND attempts < ?1 AND (college_fp = '' OR college_fp = ?2) "
    "ORDER BY id LIMIT ?3";
constexpr std::string_view kMarkSynced = "UPDATE outbox SET synced_at = ?1 WHERE id = ?2 AND synced_at IS NULL";
// Brings the row one step closer to the attempts ceiling of kPendingBatch. Use it only when the
// server's answer speaks against the event.
constexpr std::string_view kCountFailure =
    "UPDATE outbox SET attempts = attempts + 1, last_error = ?1 WHERE id = ?2 AND synced_at IS NULL";
// Records the error but leaves attempts alone, so the row stays eligible however often this
// happens.
constexpr std::string_view kNoteFailure = "UPDATE outbox SET last_error = ?1 WHERE id = ?2 AND synced_at IS NULL";
constexpr std::string_view kCountUndelivered = "SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL";

// A comparison yields 0 or 1, so SUM counts the matching rows. SUM over an empty table is NULL,
// hence COALESCE; MAX(synced_at) stays NULL until something has been delivered. The third count is
// a subset of the second.
constexpr std::string_view kStatusCounts =
    "SELECT COUNT(*), "
    "COALESCE(SUM(synced_at IS NULL), 0), "
    "COALESCE(SUM(synced_at IS NULL AND attempts >= ?1), 0), "
    "MAX(synced_at) FROM outbox";

constexpr std::string_view kStageIds = "SELECT id, name FROM stages";
constexpr std::string_view kInsertStage = "INSERT INTO stages (name, display_order, is_active) VALUES (?1, 0, 1)";
constexpr std::string_view kStudentIds = "SELECT id, student_no FROM students";
constexpr std::string_view kMaxImportOrder = "SELECT COALESCE(MAX(import_order), 0) FROM students";
constexpr std::string_view kInsertStudent =
    "INSERT INTO students (student_no, full_name, department, stage_id, import_order, is_active, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6)";
// Empty incoming values keep the local ones; no stage named keeps the student's stage.
constexpr std::string_view kUpdateStudent =
    "UPDATE students SET full_name = CASE WHEN ?1 <> '' THEN ?1 ELSE full_name END, "
    "department = CASE WHEN ?2 <> '' THEN ?2 ELSE department END, "
    "stage_id = CASE WHEN ?3 IS NOT NULL THEN ?3 ELSE stage_id END, "
    "is_active = 1, updated_at = ?4 WHERE id = ?5";

constexpr std::string_view kClearTimetable = "DELETE FROM timetable WHERE 1";
constexpr std::string_view kDeleteAssignment = "DELETE FROM teaching_assignments WHERE id = ?1";
constexpr std::string_view kOwnAssignment =
    "UPDATE teaching_assignments SET instructor_id = ?1, instructor_username = ?2 WHERE id = ?3";

// Statuses that say nothing against the events themselves. After a 401 or 503 the batch keeps its
// attempts and is sent again; after a 400 or 404 each event of the batch gains an attempt.
bool retryable_status(int status) {
  return status == 401 || status == 403 || status == 408 || status == 429 || status >= 500;
}

// The bytes as UTF-8 text with every byte that does not start or continue a
// well-formed sequence dropped.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length: 0xD8 is 110xxxxx, so 2. A stray continuation byte
    // (0x80 to 0xBF) or anything from 0xF8 up gives 0 and is dropped.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is checked against the input first, so the reads at i + k and i + 1 below stay
    // inside it.
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 0x2;
    if (ok && len > 1) {
      // Overlong forms and surrogates are not text either.
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      // 0xC0 and 0xC1 could only spell code points below 0x80, which take one byte.
      if (len == 2 && c < 0xC2) ok = false;
      // E0 followed by less than A0 would spell a code point below U+0800, which fits in two
      // bytes.
      if (len == 3 && c == 0xE0 && c1 < 0xA0) ok = false;
      // ED A0 is where U+D800 begins, the first surrogate.
      if (len == 3 && c == 0xED && c1 >= 0xA0) ok = false;
      // F0 below 90 would spell less than U+10000, and F4 from 90 on would pass U+10FFFF, the last
      // code point.
      if (len == 4 && (c > 0xF4 || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))) ok = false;
    }
    if (!ok) {
      // Only one byte is skipped, so a broken sequence does not swallow good text after it: E2 41
      // loses E2 and keeps the letter A.
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// Works byte by byte, so a space becomes %20 and the two-byte letter D8 B9 becomes %D8%B9. The
// loop variable must be unsigned: with a signed char, c >> 4 would be a negative index into kHex
// for non-ASCII bytes.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A missing key, a null, a non-string and a blank string all come back as empty, so callers need
// just one test for "not given".
std::string text_of(const json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return core::trim_ascii(it->get_ref<const std::string&>());
}

// A weekday that reads as a whole number from 0 to 6: a JSON integer, or text of digits.
std::optional<int> weekday_value(const json& v) {
  std::optional<int64_t> n;
  if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_string()) {
    const std::string t = core::trim_ascii(v.get_ref<const std::string&>());
    // Fewer than four digits keeps stoll from overflowing. "03" reads as 3, "7" fails the range
    // test below, and "-1" fails the digit test.
    if (!t.empty() && t.size() < 4 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      n = std::stoll(t);
  }
  if (!n || *n < 0 || *n > 6) return std::nullopt;
  return static_cast<int>(*n);
}

PushResult refusal(std::string reason) {
  PushResult r;
  r.reason = std::move(reason);
  return r;
}

ProbeResult probe_failed(std::string reason, std::optional<int> code = std::nullopt) {
  ProbeResult r;
  r.reason = std::move(reason);
  r.code = code;
  return r;
}

std::string failure_text(int status, const std::string& server_text) {
  return server_text.empty() ? "المركز ردّ " + std::to_string(status) : server_text;
}

// Asks the central server for a pull: the answer, or (with nothing in
// `detail` to spare) the failure as the pull reports it.
template <class Ask>
std::optional<json> ask_for_pull(Ask&& ask, std::string& detail) {
  // Turns these three failures into text for the user. Other exceptions pass through to whoever
  // called the pull.
  try {
    return ask();
  } catch (const CentralHttpError& e) {
    detail = failure_text(e.status(), e.server_text());
  } catch (const CentralConfigError& e) {
    detail = std::string("تعذّر الوصول: ") + e.what();
  } catch (const CentralUnreachable& e) {
    detail = std::string("تعذّر الوصول: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- helpers

CentralHttpError::CentralHttpError(int status, std::string server_text, std::string body)
    : std::runtime_error("HTTP " + std::to_string(status)),
      status_(status),
      server_text_(std::move(server_text)),
      body_(std::move(body)) {}

// Keeps the first n code points, not bytes. Bytes of the form 10xxxxxx continue a character, so
// the cut falls only before a starting byte: D8 B9 D8 A8 with n = 1 gives D8 B9, never half a
// letter.
std::string cut_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
    ++i;
  }
  return std::string(text.substr(0, i));
}

std::string server_message(std::string_view body) {
  // With exceptions off, a parse failure gives a discarded value, which is not an object, so an
  // HTML error page simply yields an empty message.
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("detail");
  if (it == j.end()) return {};
  if (it->is_string()) return cut_chars(it->get_ref<const std::string&>(), 300);
  if (it->is_null()) return {};
  // A structured detail, such as a list of validation errors, is shown as its JSON text.
  return cut_chars(it->dump(-1, ' ', false, json::error_handler_t::replace), 300);
}

// The optional fields appear only when set, so a reader can tell "not known" from 0 or false.
ordered_json PushResult::to_json() const {
  ordered_json j = ordered_json::object();
  j["ok"] = ok;
  j["reason"] = reason;
  j["pushed"] = pushed;
  if (pending) j["pending"] = *pending;
  if (retryable) j["retryable"] = *retryable;
  if (offline) j["offline"] = *offline;
  if (error) j["error"] = *error;
  return j;
}

// Unlike PushResult, every key is present here, and a time or outcome not yet known is written as
// null.
ordered_json SyncStatus::to_json() const {
  ordered_json j = ordered_json::object();
  j["mode"] = mode;
  j["total_events"] = total_events;
  j["instance_id"] = instance_id;
  j["central_url"] = central_url;
  j["configured"] = configured;
  j["via_relay"] = via_relay;
  j["pending"] = pending;
  j["stuck"] = stuck;
  j["last_synced_at"] = last_synced_at ? ordered_json(*last_synced_at) : ordered_json(nullptr);
  j["last_attempt_at"] = last.at ? ordered_json(*last.at) : ordered_json(nullptr);
  j["last_ok"] = last.ok ? ordered_json(*last.ok) : ordered_json(nullptr);
  j["last_reason"] = last.reason;
  return j;
}

ordered_json ProbeResult::to_json() const {
  ordered_json j = ordered_json::object();
  j["ok"] = ok;
  j["reason"] = reason;
  if (college_name) j["college_name"] = *college_name;
  if (code) j["code"] = *code;
  ordered_json list = ordered_json::array();
  for (const auto& c : checks) list.push_back({{"name", c.name}, {"ok", c.ok}, {"message", c.message}});
  j["checks"] = std::move(list);
  return j;
}

// An element that is not an object still yields a row, made of four empty strings. Anything but an
// array yields no rows.
std::vector<RosterRow> roster_rows(const json& students) {
  std::vector<RosterRow> rows;
  if (!students.is_array()) return rows;
  rows.reserve(students.size());
  for (const auto& s : students)
    rows.push_back({text_of(s, "student_no"), text_of(s, "full_name"), text_of(s, "department"),
                    text_of(s, "stage_name")});
  return rows;
}

RosterApplied apply_roster(core::UnitOfWork& uow, const std::vector<RosterRow>& rows) {
  // Name-to-id and number-to-id maps are loaded once, so no row needs a lookup query. Both must
  // grow with each insert below, or a stage or student repeated in the roster would be inserted
  // twice.
  std::map<std::string, int64_t, std::less<>> stages, students;
  for (const auto& r : uow.query(kStageIds)) stages.emplace(r.get<std::string>(1), r.get<int64_t>(0));
  for (const auto& r : uow.query(kStudentIds)) students.emplace(r.get<std::string>(1), r.get<int64_t>(0));
  // With a highest import_order of 40, new students get 41, 42 and so on. Updates use up no
  // number, so a student keeps the place first given.
  int64_t next_order = uow.scalar<int64_t>(kMaxImportOrder) + 1;

  RosterApplied out;
  const core::Instant now = core::utcnow();
  auto insert = uow.prepare(kInsertStudent);
  auto update = uow.prepare(kUpdateStudent);
  for (const auto& row : rows) {
    // The central server's numbers are in normal form already; a number is
    // still passed through it, as every number that enters this laptop is.
    const std::string number = normalize_student_no(row.student_no);
    if (number.empty()) continue;
    const std::string stage_name = core::trim_ascii(row.stage_name);
    // Stays unset when no stage is named. It is then bound as NULL, which kUpdateStudent takes as
    // "keep the current stage" and an insert stores as no stage.
    std::optional<int64_t> stage_id;
    if (!stage_name.empty()) {
      auto it = stages.find(stage_name);
      if (it == stages.end()) {
        uow.exec(kInsertStage, stage_name);
        it = stages.emplace(stage_name, uow.last_insert_id()).first;
      }
      stage_id = it->second;
    }
    auto known = students.find(number);
    if (known == students.end()) {
      insert.bind_all(number, core::trim_ascii(row.full_name), core::trim_ascii(row.department), stage_id,
                      next_order++, now);
      insert.exec();
      // A number that comes twice in one roster inserts the first time and updates the second, so
      // it counts once in each total.
      students.emplace(number, uow.last_insert_id());
      ++out.inserted;
    } else {
      update.bind_all(core::trim_ascii(row.full_name), core::trim_ascii(row.department), stage_id, now,
                      known->second);
      update.exec();
      ++out.updated;
    }
  }
  return out;
}

std::vector<models::OutboxEvent> collect_pending(core::UnitOfWork& uow, std::string_view college_fp, int limit) {
  std::vector<models::OutboxEvent> out;
  for (const auto& r : uow.query(kPendingBatch, MAX_ATTEMPTS, college_fp, limit))
    out.push_back(models::OutboxEvent::from_row(r));
  return out;
}

// ---------------------------------------------------------------- the client

SyncClient::SyncClient(core::Settings& settings, core::Database& db, core::ChangeBell& bell,
                       CentralTransport transport)
    : settings_(settings), db_(db), bell_(bell), transport_(std::move(transport)) {
  // Turns 300 seconds into a number of cycles: an interval of 60 gives 5, and an interval of 600
  // gives 0, raised to 1 so that run_cycle never takes a remainder by zero. An interval of 0 or
  // less counts as 1.
  const int interval = settings_.sync_interval_seconds();
  refresh_period_ = std::max(1, 300 / std::max(interval, 1));
}

// The thread works through this object, so it has to be joined before the members are destroyed.
SyncClient::~SyncClient() { stop_worker(); }

CentralReply SyncClient::call(const CentralRequest& request) {
  // One copy serves both the checks and the transport, so the address that was checked is the
  // address used even if the settings change meanwhile.
  const core::PairingValues pairing = settings_.pairing();
  // The address first, then the key; the push, the pulls and the accounts
  // all pass here, so no call leaves for an address the rule refuses.
  if (auto verdict = core::endpoint::transport_ok(pairing.central_url); !verdict.allowed)
    throw CentralConfigError(verdict.reason);
  if (pairing.sync_secret.empty()) throw CentralConfigError(std::string(MSG_NO_KEY));
  return transport_(pairing, settings_.instance_id(), request);
}

// Any status outside 2xx becomes CentralHttpError. A 2xx body that is not JSON becomes
// CentralUnreachable, so callers treat it like no answer at all; a 204 with an empty body ends
// there too.
json SyncClient::answer_json(const CentralReply& reply) {
  if (reply.status < 200 || reply.status >= 300)
    throw CentralHttpError(reply.status, server_message(reply.body), reply.body);
  json j = json::parse(reply.body, nullptr, false);
  if (j.is_discarded()) throw CentralUnreachable(std::string(MSG_NOT_UNDERSTOOD));
  return j;
}

json SyncClient::fetch_json(std::string_view path, std::chrono::milliseconds timeout) {
  return answer_json(call({"GET", std::string(path), "", timeout}));
}

json SyncClient::post_json(std::string_view path, const json& payload, std::chrono::milliseconds timeout) {
  // nlohmann's json keeps object keys sorted; non-ASCII stays UTF-8.
  return answer_json(call({"POST", std::string(path), payload.dump(), timeout}));
}

// Sends at most one batch and settles its rows by the answer. The refusals and the failed sends
// return before anything is written, so the outbox is unchanged on those paths.
PushResult SyncClient::push_once() {
  PushResult res;
  if (!settings_.is_room()) return refusal(std::string(MSG_ROOM_ONLY));
  const core::PairingValues pairing = settings_.pairing();
  if (core::trim_ascii(pairing.central_url).empty()) return refusal(std::string(MSG_NO_CENTRAL));
  if (pairing.sync_secret.empty()) return refusal(std::string(MSG_NO_KEY));

  auto uow = db_.unit();
  const auto batch = collect_pending(uow, core::tenancy::fingerprint(pairing.sync_secret), BATCH_SIZE);
  // Empty means that nothing may be sent with this key now. Events at the attempts ceiling or with
  // another fingerprint are not part of the 0 reported here.
  if (batch.empty()) {
    res.ok = true;
    res.reason = MSG_NOTHING_NEW;
    res.pending = 0;
    return res;
  }

  ordered_json body = ordered_json::object();
  body["instance_id"] = settings_.instance_id();
  ordered_json events = ordered_json::array();
  for (const auto& e : batch) {
    ordered_json payload = ordered_json::parse(e.payload_json, nullptr, false);
    // A stored payload that does not parse, or is not an object, goes out as {} so that one bad
    // row does not hold back the rest of the batch.
    if (!payload.is_object()) payload = ordered_json::object();
    events.push_back({{"event_uid", e.event_uid}, {"event_type", e.event_type}, {"payload", std::move(payload)}});
  }
  body["events"] = std::move(events);

  CentralReply reply;
  try {
    // By default dump throws on invalid UTF-8. With replace, the bad bytes become a replacement
    // character and the batch still leaves.
    reply = call({"POST", std::string(INGEST_PATH), body.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                  PUSH_TIMEOUT});
  } catch (const CentralConfigError& e) {
    // The address is refused by the transport rule: nothing leaves, nothing changes.
    res.reason = e.what();
    // This is the size of the batch, not of the whole outbox; only a completed push below counts
    // the entire table.
    res.pending = static_cast<int64_t>(batch.size());
    return res;
  } catch (const CentralAnswerRefused& e) {
    // Nothing of it is believed: the outbox stays as it was.
    res.reason = e.what();
    res.pending = static_cast<int64_t>(batch.size());
    res.error = e.what();
    return res;
  } catch (const CentralUnreachable& e) {
    // No row is touched, so a room can stay offline for long without its events using up their
    // attempts.
    res.reason = MSG_OFFLINE;
    res.pending = static_cast<int64_t>(batch.size());
    res.offline = true;
    res.error = e.what();
    return res;
  }

  const core::Instant now = core::utcnow();
  // Only 200 leads to the per-event answer. Any other status, even 202, applies one outcome to the
  // whole batch.
  if (reply.status != 200) {
    // The body may be in any encoding, so it is reduced to valid text before the cut, and the
    // result can be stored and parsed.
    const std::string detail = cut_chars(valid_utf8(reply.body), 200);
    const bool retry = retryable_status(reply.status);
    const std::string last_error = cut_chars("HTTP " + std::to_string(reply.status) + ": " + detail, 400);
    // One choice for the batch: a 503 only notes the error, a 400 also adds an attempt to each
    // event.
    auto st = uow.prepare(retry ? kNoteFailure : kCountFailure);
    for (const auto& e : batch) {
      st.bind_all(last_error, e.id);
      st.exec();
    }
    uow.commit();
    res.pushed = 0;
    res.retryable = retry;
    if (reply.status == 401) {
      res.reason = MSG_BAD_SIGNATURE;
    } else if (reply.status == 403) {
      const json j = json::parse(detail, nullptr, false);
      std::string text;
      if (j.is_object() && j.contains("detail"))
        text = j["detail"].is_string() ? cut_chars(j["detail"].get_ref<const std::string&>(), 300)
                                       : cut_chars(j["detail"].dump(), 300);
      res.reason = text.empty() ? std::string(MSG_FORBIDDEN) : text;
    } else {
      res.reason = "المركز ردّ " + std::to_string(reply.status);
    }
    // pending stays unset here, and ok is not raised, so run_cycle does not send again at once.
    return res;
  }

  const json answer = json::parse(reply.body);  // not JSON: an unexpected fault, raised
  // Events are matched by event_uid, not by position, so the order of the answer does not matter.
  // An answer without a usable "accepted" list accepts nothing, and every event of the batch then
  // counts a failure.
  std::unordered_set<std::string> accepted;
  if (auto it = answer.find("accepted"); it != answer.end() && it->is_array())
    for (const auto& u : *it)
      if (u.is_string()) accepted.insert(u.get<std::string>());
  const json* errors = nullptr;
  if (auto it = answer.find("errors"); it != answer.end() && it->is_object()) errors = &*it;

  auto synced = uow.prepare(kMarkSynced);
  auto failed = uow.prepare(kCountFailure);
  for (const auto& e : batch) {
    if (accepted.contains(e.event_uid)) {
      synced.bind_all(now, e.id);
      res.pushed += synced.exec();
      continue;
    }
    // The default reason for an event that is neither accepted nor explained. A non-empty text
    // under its uid in "errors" replaces it.
    std::string why(MSG_NOT_ACCEPTED);
    if (errors) {
      if (auto it = errors->find(e.event_uid); it != errors->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        why = cut_chars(it->get<std::string>(), 400);
    }
    failed.bind_all(why, e.id);
    failed.exec();
  }
  uow.commit();
  res.ok = true;
  res.reason = "";
  // Counted after the commit over the whole outbox, including events at the attempts ceiling and
  // those of other colleges. It can therefore stay above 0 when nothing more can be sent.
  res.pending = uow.scalar<int64_t>(kCountUndelivered);
  return res;
}

PushResult SyncClient::remember(PushResult result) {
  // All three fields change under one lock, so a reader never sees the reason of one attempt with
  // the time of another.
  std::lock_guard lock(last_mutex_);
  last_.reason = result.reason;
  last_.ok = result.ok;
  last_.at = core::to_iso(core::utcnow());
  return result;
}

LastResult SyncClient::last_result() const {
  std::lock_guard lock(last_mutex_);
  return last_;
}

bool SyncClient::relay_configured(const core::PairingValues& p) const {
  return !core::trim_ascii(p.relay_url).empty() && !core::trim_ascii(p.relay_token).empty();
}

PushResult SyncClient::push_and_remember() {
  RelayCarrier relay;
  {
    std::lock_guard lock(hooks_mutex_);
    // The hook is copied under the lock and called outside it, so a slow relay does not block the
    // setters, and a hook that calls one cannot deadlock.
    relay = relay_;
  }
  // The relay goes first even when a central address is set; without a hook, or with its address
  // or token blank, the push is direct.
  if (relay && relay_configured(settings_.pairing())) return remember(relay());
  return remember(push_once());
}

SyncStatus SyncClient::status() {
  SyncStatus s;
  const core::PairingValues p = settings_.pairing();
  s.mode = std::string(core::to_string(settings_.mode));
  s.instance_id = settings_.instance_id();
  s.central_url = p.central_url;
  s.via_relay = relay_configured(p);
  // Needs the key and at least one way out, so a key with a relay and no central address still
  // counts as configured. Nothing is contacted to find out.
  s.configured = !p.sync_secret.empty() && (!core::trim_ascii(p.central_url).empty() || s.via_relay);
  auto uow = db_.unit(core::Access::read_only);
  auto r = uow.query_one(kStatusCounts, MAX_ATTEMPTS);
  if (r) {
    s.total_events = r->get<int64_t>(0);
    s.pending = r->get<int64_t>(1);
    s.stuck = r->get<int64_t>(2);
    if (auto at = r->get<std::optional<core::Instant>>(3)) s.last_synced_at = core::to_iso(*at);
  }
  s.last = last_result();
  return s;
}

ProbeResult SyncClient::probe() {
  if (!settings_.is_room()) return probe_failed("الاختبار يعمل في وضع القاعة فقط");
  const core::PairingValues p = settings_.pairing();
  const auto address = core::endpoint::transport_ok(p.central_url);
  const bool key_set = !p.sync_secret.empty();
  // The request is made only when address and key both pass; otherwise the result names the
  // address problem before the missing key.
  ProbeResult r = address.allowed && key_set ? ask_institution()
                                             : probe_failed(address.allowed ? std::string(MSG_NO_KEY) : address.reason);
  // The checks build up in order and stop at the first failure: a refused address lists one, a
  // missing key two, and a request that was made lists three.
  r.checks.push_back({"عنوان المركز", address.allowed,
                      address.allowed ? core::endpoint::normalize(p.central_url) : address.reason});
  if (!address.allowed) return r;
  r.checks.push_back({"مفتاح المزامنة", key_set, key_set ? "مضبوط" : std::string(MSG_NO_KEY)});
  if (!key_set) return r;
  r.checks.push_back({"ردّ المركز (المفتاح والساعة واعتماد الجهاز)", r.ok,
                      r.ok ? "أجاب المركز: " + r.college_name.value_or("—") : r.reason});
  return r;
}

ProbeResult SyncClient::ask_institution() {
  try {
    const json j = fetch_json(INSTITUTION_PATH, PROBE_TIMEOUT);
    std::string college = text_of(j, "college_name");
    ProbeResult r;
    r.ok = true;
    // A successful answer without a college name still passes the probe, with a dash in its place.
    r.college_name = college.empty() ? std::string("—") : college;
    return r;
  } catch (const CentralHttpError& e) {
    if (e.status() == 401) return probe_failed("المفتاح غير مطابق", 401);
    if (e.status() == 403)
      return probe_failed(e.server_text().empty() ? std::string("الجهاز غير معتمَد في المركز بعد") : e.server_text(),
                          403);
    return probe_failed("المركز ردّ " + std::to_string(e.status()), e.status());
  } catch (const CentralConfigError& e) {
    return probe_failed(e.what());
  } catch (const CentralUnreachable& e) {
    return probe_failed(std::string("تعذّر الوصول إلى المركز: ") + e.what());
  } catch (const std::exception& e) {
    core::log("kiv.sync")->error("عطل في اختبار الاتصال بالمركز: {}", e.what());
    return probe_failed(std::string("خطأ غير متوقّع: ") + e.what());
  }
}

std::optional<CountPull> SyncClient::pull_via_relay(std::string_view what) {
  const core::PairingValues p = settings_.pairing();
  // An empty result means "ask the central server directly"; any other result, even a failed one,
  // is final for the caller. Here a central address wins over the relay, the reverse of
  // push_and_remember.
  if (!core::trim_ascii(p.central_url).empty() || !relay_configured(p)) return std::nullopt;
  RelayCollect collect;
  {
    std::lock_guard lock(hooks_mutex_);
    collect = relay_collect_;
  }
  if (!collect) return std::nullopt;
  const RelayCollected c = collect();
  if (!c.ok) return CountPull{false, "تعذّر فتحُ الصندوق: " + (c.reason.empty() ? std::string("سببٌ غير معروف") : c.reason)};
  // A snapshot applied counts as something arrived, though it marks no event delivered.
  if (c.applied > 0 || c.snapshot_applied)
    return CountPull{true, "فُتح الصندوق — طُبّق " + std::to_string(c.applied) + " من المركز. حدّث الصفحة لترى " +
                               std::string(what) + "."};
  return CountPull{true,
                   "الصندوقُ فارغٌ الآن. المركزُ يُودع اللقطةَ عند كلّ تغيير، والقاعةُ تفتح صندوقَها كلّ دقيقة — "
                   "فأضِف من المركز وانتظر قليلاً."};
}

RosterPull SyncClient::pull_roster(core::UnitOfWork& uow, std::string_view stage) {
  if (auto via = pull_via_relay("الطلبة")) return {via->ok, via->detail};
  std::string failed;
  const auto fetched = ask_for_pull([&] { return fetch_json(std::string(STUDENTS_PATH) + percent_encode(stage)); }, failed);
  if (!fetched) return {false, failed};
  const json& answer = *fetched;
  // An answer without "students" counts as an empty roster and succeeds with zero changes. The
  // roster is merged, so local students absent from it are left alone.
  const json students = answer.is_object() && answer.contains("students") ? answer.at("students") : json::array();
  const RosterApplied applied = apply_roster(uow, roster_rows(students));
  std::string detail = "من المركز: جديد " + std::to_string(applied.inserted) + " · محدَّث " +
                       std::to_string(applied.updated);
  if (!stage.empty()) detail += " | مرحلة " + std::string(stage);
  return {true, detail, applied.inserted, applied.updated};
}

CountPull SyncClient::pull_timetable(core::UnitOfWork& uow) {
  if (auto via = pull_via_relay("الجدول")) return *via;
  std::string failed;
  const auto fetched = ask_for_pull([&] { return fetch_json(TIMETABLE_PATH); }, failed);
  if (!fetched) return {false, failed};
  const json& answer = *fetched;
  // The table is about to be replaced, so an answer of the wrong shape must stop here, before the
  // delete.
  if (!answer.is_object() || !answer.contains("entries") || !answer.at("entries").is_array())
    return {false, std::string(MSG_NOT_UNDERSTOOD)};
  const json& entries = answer.at("entries");

  std::vector<models::TimetableEntry> kept;
  // Parallel sections of one stage share a slot: the section code keeps them apart.
  std::set<std::tuple<int, std::string, std::string, std::string>> seen;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto wd = e.contains("weekday") ? weekday_value(e.at("weekday")) : std::nullopt;
    models::TimetableEntry t;
    t.start_time = text_of(e, "start_time");
    t.end_time = text_of(e, "end_time");
    t.subject_name = text_of(e, "subject_name");
    t.stage_name = text_of(e, "stage_name");
    // Times compare as text, which follows the clock only when hours have two digits: "08:30"
    // comes before "10:00", but "9:00" does not, and such a row is dropped.
    if (!wd || !(t.start_time < t.end_time) || t.subject_name.empty() || t.stage_name.empty()) continue;
    t.weekday = *wd;
    t.study_group = text_of(e, "study_group");
    // The first row for a slot wins. Subject and end time are not in the key, so a second subject
    // for the same day, start, stage and group is dropped.
    if (!seen.emplace(*wd, t.start_time, t.stage_name, t.study_group).second) continue;
    t.instructor_username = text_of(e, "instructor_username");
    t.instructor_name = text_of(e, "instructor_name");
    t.room = text_of(e, "room");
    t.is_active = true;
    kept.push_back(std::move(t));
  }
  // Rows that all fail the checks leave the local timetable in place, whereas a truly empty list
  // goes on and clears it.
  if (!entries.empty() && kept.empty()) return {false, "كل صفوف الجدول في المركز غير صالحة"};

  uow.exec(kClearTimetable);
  for (auto& t : kept) insert_entry(uow, std::move(t));
  // Moving the entries out empties the elements but not the vector, so its size is still the
  // number inserted.
  const int n = static_cast<int>(kept.size());
  return {true, "وصلت " + std::to_string(n) + " محاضرة من المركز", n};
}

CountPull SyncClient::pull_assignments(core::UnitOfWork& uow, const models::User& user) {
  std::string failed;
  const auto fetched =
      ask_for_pull([&] { return post_json(ASSIGNMENTS_PATH, json{{"username", user.username}}); }, failed);
  if (!fetched) return {false, failed};
  const json& answer = *fetched;
  if (!answer.is_object() || !answer.contains("assignments") || !answer.at("assignments").is_array())
    return {false, std::string(MSG_NOT_UNDERSTOOD)};
  // Returns before the delete, so an account unknown to the server keeps its local assignments. A
  // missing "known" counts as known.
  if (answer.contains("known") && answer.at("known").is_boolean() && !answer.at("known").get<bool>())
    return {false, "المركز لا يعرف هذا الحساب"};

  for (const auto& row : for_user(uow, user)) uow.exec(kDeleteAssignment, row.id);

  const std::string fallback_name = user.display_name.empty() ? user.username : user.display_name;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  int kept = 0;
  for (const auto& a : answer.at("assignments")) {
    models::TeachingAssignment row;
    row.stage_name = text_of(a, "stage_name");
    row.subject_name = text_of(a, "subject_name");
    row.instructor_name = text_of(a, "instructor_name");
    if (row.instructor_name.empty()) row.instructor_name = fallback_name;
    if (row.stage_name.empty() || row.subject_name.empty()) continue;
    // Compared after the fallback name is filled in, so a row without an instructor and one that
    // names this user by that same name count as one.
    if (!seen.emplace(row.stage_name, row.subject_name, row.instructor_name).second) continue;
    row.is_active = true;
    const auto stored = insert_assignment(uow, std::move(row));
    // The incoming row carries no owner, so the link to this user is written by id once the insert
    // has returned the stored row.
    uow.exec(kOwnAssignment, user.id, user.username, stored.id);
    ++kept;
  }
  return {true, "وصل " + std::to_string(kept) + " تكليفاً من المركز", kept};
}

// Tells three outcomes apart for the caller: a body with status 200 for any 2xx answer, a status
// with the server's text for an HTTP error, or only error when no usable answer came.
RegistryAnswer SyncClient::read_institution() {
  RegistryAnswer a;
  try {
    a.body = fetch_json(INSTITUTION_PATH);
    a.status = 200;
  } catch (const CentralHttpError& e) {
    a.status = e.status();
    a.server_text = e.server_text();
  } catch (const CentralConfigError& e) {
    a.error = e.what();
  } catch (const CentralUnreachable& e) {
    a.error = e.what();
  }
  return a;
}

// Unlike the pulls, this lets the exceptions of fetch_json reach the caller.
json SyncClient::remote_stages() { return fetch_json(STAGES_PATH); }

// ---------------------------------------------------------------- the worker

void SyncClient::set_account_refresh(AccountRefresh fn) {
  // The worker copies this hook once per cycle, so a new one takes effect at the next copy and a
  // call already running keeps the old one.
  std::lock_guard lock(hooks_mutex_);
  refresh_ = std::move(fn);
}

void SyncClient::set_relay_carrier(RelayCarrier fn) {
  std::lock_guard lock(hooks_mutex_);
  relay_ = std::move(fn);
}

void SyncClient::set_relay_collect(RelayCollect fn) {
  std::lock_guard lock(hooks_mutex_);
  relay_collect_ = std::move(fn);
}

int64_t SyncClient::cycles() const { return cycles_.load(); }

void SyncClient::run_cycle(std::stop_token stop) {
  // The first cycle is 1, so with a period of 5 the accounts refresh at cycles 5, 10 and so on,
  // not at startup.
  const int64_t n = ++cycles_;
  try {
    // A room that was offline for weeks catches up in one cycle: as long as a
    // push delivers something and more is waiting, the next batch goes at
    // once instead of an interval later. A push that delivers nothing ends it,
    // so stuck or refused events never make a loop.
    for (;;) {
      const PushResult r = push_and_remember();
      if (!r.ok || r.pushed == 0 || r.pending.value_or(0) == 0 || stop.stop_requested()) break;
    }
  } catch (const std::exception& e) {
    core::log("kiv.sync")->error("عطل في دورة المزامنة: {}", e.what());
    // Stored so that status() shows the fault. The catch also keeps the thread alive, since an
    // exception leaving its function would end the process.
    remember(refusal(cut_chars(std::string("عطل غير متوقّع: ") + e.what(), 200)));
  }

  AccountRefresh refresh;
  {
    std::lock_guard lock(hooks_mutex_);
    refresh = refresh_;
  }
  // Stands outside the push's try block, so accounts still refresh in a cycle whose push failed.
  if (refresh && n % refresh_period_ == 0) {
    try {
      auto uow = db_.unit();
      // The hook says through its return value whether what it wrote is to be kept; false ends the
      // unit without a commit.
      if (refresh(uow)) uow.commit();
    } catch (const std::exception& e) {
      core::log("kiv.sync")->error("تعذّر تحديث الحسابات المخزّنة: {}", e.what());
    }
  }
}

void SyncClient::worker_loop(std::stop_token stop) {
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so the wait ends by timeout or by a stop request, and the next
    // test tells the two apart. A plain sleep would hold up shutdown for the whole delay.
    if (cv.wait_for(lock, stop, startup_delay_, [] { return false; })) return;
    if (stop.stop_requested()) return;
  }
  while (!stop.stop_requested()) {
    run_cycle(stop);
    if (!bell_.wait_for_cycle(stop, static_cast<double>(settings_.sync_interval_seconds()), "room")) break;
  }
}

void SyncClient::start_worker() {
  std::lock_guard lock(worker_mutex_);
  // A second call does nothing. The flag is not cleared by stop_worker, so a stopped client does
  // not start again.
  if (worker_started_ || !settings_.is_room()) return;
  worker_started_ = true;
  worker_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "kiv-sync");
    worker_loop(stop);
  });
}

void SyncClient::stop_worker() {
  std::lock_guard lock(worker_mutex_);
  if (worker_.joinable()) {
    // The stop request must come before the join, or the join would wait on a loop that has no
    // reason to end. A push in progress is waited for. Afterwards the thread is no longer
    // joinable, so the destructor can call this again; the worker itself, or a hook it runs, must
    // not, as it would join itself.
    worker_.request_stop();
    worker_.join();
  }
}

}  // namespace kiv::services
