/*
 * Exchanges parcels between rooms and the central server through a web box that both sides call. A
 * room cycle deposits pending outbox events, announces its central accounts and collects what
 * waits for it; a central drain lists parcels, sends enrolments, the snapshot and account states
 * downward, then imports events and answers with receipts. An event stays pending in the room
 * until a receipt names it, so a lost parcel is sent again. Both sides commit what a parcel
 * changed before they acknowledge it, so handling must bear repetition. A worker thread repeats
 * the drain on the central server.
 */
#include "services/relay_client.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>

#include <pthread.h>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/endpoint.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/runtime_config.h"
#include "core/sealing.h"
#include "core/signing.h"
#include "core/syncsignal.h"
#include "core/tenancy.h"
#include "core/webcall.h"
#include "services/accounts_cache.h"
#include "services/outbox.h"
#include "services/room_devices.h"
#include "services/snapshot.h"
#include "services/transfer.h"

namespace kiv::services {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Labels of the two derived marks; each differs from every other label of the system.
constexpr std::string_view KEY_MARK_LABEL = "kmrk|";
constexpr std::string_view ENROLL_ID_LABEL = "enroll|";
// The labels are hashed into marks and parcel ids. Changing one changes the ids, and the box would
// then take repeated parcels for new ones.
static_assert(KEY_MARK_LABEL.size() == 5 && ENROLL_ID_LABEL.size() == 7);

// An event is pending while synced_at is NULL; a receipt sets it, a deposit does not.
constexpr const char* kCountUndelivered = "SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL";
// The NULL test keeps the first delivery time and makes a receipt that is read twice count nothing
// the second time.
constexpr const char* kMarkDelivered = "UPDATE outbox SET synced_at = ? WHERE event_uid = ? AND synced_at IS NULL";
// A refusal named in a receipt: the event goes behind the others at the next deposit.
constexpr const char* kMarkRefused =
    "UPDATE outbox SET attempts = attempts + 1, last_error = ? WHERE event_uid = ? AND synced_at IS NULL";
constexpr const char* kCentralUsernames = "SELECT username FROM users WHERE origin_central = 1 ORDER BY username";
constexpr const char* kKeyedDevices = "SELECT instance_id, secret FROM room_devices WHERE secret != '' ORDER BY id";
constexpr const char* kStoreKnown = "UPDATE room_devices SET known_accounts = ? WHERE instance_id = ?";
// The third column is 1 while the device has not yet been heard from under its own key; drain_once
// uses it to decide whether to set enrolled_at.
constexpr const char* kDeviceForParcel =
    "SELECT secret, clock_skew_seconds, enrolled_at IS NULL FROM room_devices WHERE instance_id = ?";
constexpr const char* kStoreSkew = "UPDATE room_devices SET clock_skew_seconds = ? WHERE instance_id = ?";
constexpr const char* kSetEnrolled =
    "UPDATE room_devices SET enrolled_at = ? WHERE instance_id = ? AND enrolled_at IS NULL";
// A device stays in this list, and is offered its keys at each drain, until drain_once opens a
// parcel with its own key.
constexpr const char* kToEnroll =
    "SELECT instance_id, secret FROM room_devices WHERE status = 'approved' AND secret != '' AND enrolled_at IS NULL "
    "ORDER BY id";
// Two drains at once must settle on one token: only an empty token is set.
constexpr const char* kClaimToken =
    "UPDATE room_devices SET relay_token = ? WHERE instance_id = ? AND relay_token = ''";
constexpr const char* kTokenOf = "SELECT relay_token FROM room_devices WHERE instance_id = ?";
// The known_accounts list is filled by drain_once from a room's announcement; a device that has
// announced nothing gets no account states.
constexpr const char* kAnnouncing =
    "SELECT instance_id, secret, known_accounts FROM room_devices "
    "WHERE status = 'approved' AND secret != '' AND known_accounts != '' ORDER BY id";
constexpr const char* kAccountState = "SELECT username, is_active FROM users WHERE username = ?";

// Seconds by which a measured skew must differ from the stored one to be written. With 100 stored,
// 150 is ignored and 170 is written, so small jitter causes no update.
constexpr int64_t SKEW_STORE_STEP = 60;
// Seconds. The warning sits inside the branch that stores a new skew, so a steady large skew is
// not logged again with each parcel.
constexpr int64_t SKEW_WARN = 3600;

auto logger() { return core::log("kiv.relay"); }

// A missing key, a value of another type and a document that is no object all give an empty
// string, so callers need to test for emptiness alone.
std::string text_of(const json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An issue time in milliseconds, from a field that must be a whole number.
std::optional<int64_t> issued_of(const json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find("issued_at");
  // A fraction or a numeric string counts as no issue time; the callers then use 0, the oldest
  // possible.
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(core::utcnow().time_since_epoch()).count();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Invalid UTF-8 is replaced instead of making dump throw, so one bad name cannot stop a whole
// parcel.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Both values must be more than blanks. Callers take one copy of the pairing and test that copy,
// so the test and the later use see the same values.
bool paired(const core::PairingValues& p) {
  return !core::trim_ascii(p.relay_url).empty() && !core::trim_ascii(p.relay_token).empty();
}

// Exactly n lower-case hex digits; upper-case letters are refused.
bool is_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The applied-snapshot memory of a room: fingerprint, issue time and the
// college it belongs to, so that another college's memory counts as none.
struct SnapshotMark {
  std::string fingerprint;
  int64_t issued = 0;
  std::string college;

  // Reads what text() writes: "ab12|1700|c9" gives fingerprint ab12, issue time 1700 and college
  // c9. Text without a bar is taken as a bare fingerprint with issue time 0 and no college.
  static SnapshotMark parse(const std::string& text) {
    SnapshotMark m;
    const auto a = text.find('|');
    if (a == std::string::npos) {
      m.fingerprint = text;
      return m;
    }
    m.fingerprint = text.substr(0, a);
    const auto b = text.find('|', a + 1);
    // The middle field, up to the second bar or to the end of the text when there is none.
    const std::string issued = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    try {
      m.issued = issued.empty() ? 0 : std::stoll(issued);
    } catch (const std::exception&) {
      // A field that is no number, or too large for one, counts as 0, so it cannot hold back a
      // later snapshot.
      m.issued = 0;
    }
    if (b != std::string::npos) m.college = text.substr(b + 1);
    return m;
  }
  std::string text() const { return fingerprint + "|" + std::to_string(issued) + "|" + college; }
};

// An opened parcel.
struct Opened {
  std::string payload;
  std::string opener;  // the device whose key opened it (central), or "device" on a room; "" for the college key
};

// Tries the keys in the given order and names the first one that opens the envelope. A SealError
// just leads to the next key, and empty keys are skipped. Callers put the college key last under
// an empty name, so a result with a name means a device key opened it.
std::optional<Opened> open_with(std::string_view envelope, const std::vector<std::pair<std::string, std::string>>& keys) {
  for (const auto& [who, key] : keys) {
    if (key.empty()) continue;
    try {
      return Opened{core::sealing::unseal(envelope, key), who};
    } catch (const core::sealing::SealError&) {
    }
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string box_base(std::string_view relay_url) {
  // The paths passed to call() begin with /relay themselves, so an address that already ends in it
  // must lose it. "box/relay/" becomes "box/relay", then "box"; the second removal of slashes
  // handles "box//relay".
  std::string s = core::trim_ascii(relay_url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  constexpr std::string_view suffix = "/relay";
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
    s.erase(s.size() - suffix.size());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Turns text from the box or from an opened parcel into a JSON object or throws BoxError. Blank
// text gives an empty object, so an answer without a body is accepted.
json parse_untrusted(std::string_view text) {
  if (core::trim_ascii(text).empty()) return json::object();
  struct TooDeep {};
  json j;
  try {
    j = json::parse(
        text,
        [](int depth, json::parse_event_t, json&) {
          // Thrown out of the callback to stop the parser at once, before deeper nesting is built.
          // The no-exceptions flag covers the parser's own errors, not this one, hence the catch
          // below.
          if (depth > MAX_JSON_DEPTH) throw TooDeep{};
          return true;
        },
        /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    throw BoxError(std::string(MSG_BOX_ANSWER));
  }
  // Malformed text arrives here as a discarded value, which is not an object, so this test covers
  // syntax errors as well as arrays and bare values.
  if (!j.is_object()) throw BoxError(std::string(MSG_BOX_ANSWER));
  return j;
}

// Eight hex digits of a labelled hash: enough to notice a change of key in a stored mark or an id
// without writing the key there.
std::string key_mark(std::string_view key) {
  return core::sha256_hex(std::string(KEY_MARK_LABEL) + std::string(key)).substr(0, 8);
}

// The same events under the same key give the same id in whatever order they come, which lets the
// box recognise a repeated batch. A new key gives a new id, so events are taken again after a
// device receives its own key.
std::string upward_parcel_id(std::string_view key, std::vector<std::string> uids) {
  std::sort(uids.begin(), uids.end());
  return core::sha256_hex(key_mark(key) + "|" + join(uids, "|")).substr(0, 32);
}

ordered_json DepositResult::to_json() const {
  ordered_json j;
  j["ok"] = ok;
  j["reason"] = reason;
  j["sent"] = sent;
  // Left out when unset, so a reader can tell "not counted" from zero pending events; fresh is
  // treated the same way.
  if (pending) j["pending"] = *pending;
  if (!parcel_id.empty()) j["parcel_id"] = parcel_id;
  if (fresh) j["fresh"] = *fresh;
  return j;
}
ordered_json CollectResult::to_json() const {
  return {{"ok", ok}, {"reason", reason}, {"applied", applied}, {"parcels", parcels}};
}
ordered_json AnnounceResult::to_json() const { return {{"ok", ok}, {"reason", reason}, {"sent", sent}}; }
ordered_json DrainResult::to_json() const {
  return {{"ok", ok},           {"reason", reason},     {"applied", applied}, {"enrolled", enrolled},
          {"published", published}, {"accounts", accounts}, {"parcels", parcels}};
}
ordered_json PublishResult::to_json() const {
  return {{"ok", ok}, {"reason", reason}, {"published", published}, {"students", students}, {"subjects", subjects}};
}

// ---------------------------------------------------------------- the box calls

RelayClient::RelayClient(core::Settings& settings, core::RuntimeConfig& runtime, core::Database& db,
                         core::ChangeBell& bell)
    : settings_(settings), runtime_(runtime), db_(db), bell_(bell) {}

// The worker runs on this object's members, so it is joined before they are destroyed.
RelayClient::~RelayClient() { stop_worker(); }

bool RelayClient::configured() const { return paired(settings_.pairing()); }

// The single way to the box. It reads the pairing afresh at each call, so a new address or token
// applies from the next request, and it turns refused transport, redirects, network errors and
// error statuses into BoxError for callers to report.
json RelayClient::call(std::string_view method, std::string_view path, const json* body, std::size_t max_answer) {
  const core::PairingValues p = settings_.pairing();
  if (!paired(p)) throw BoxError(std::string(MSG_BOX_NOT_PAIRED));
  const std::string base = box_base(p.relay_url);
  const auto verdict = core::endpoint::transport_ok(base);
  // Checked before the request is built, so the bearer token is not sent over a transport that the
  // endpoint rules refuse.
  if (!verdict.allowed) throw BoxError(verdict.reason);
  core::WebRequest req;
  req.method = std::string(method);
  req.url = core::endpoint::normalize(base) + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + core::trim_ascii(p.relay_token)}};
  if (body) req.body = dump(*body);
  req.timeout = BOX_TIMEOUT;
  req.max_answer_bytes = max_answer;
  core::WebAnswer a;
  try {
    a = core::webcall(req);
  } catch (const core::RedirectRefused& e) {
    throw BoxError(e.what());
  } catch (const core::WebcallError& e) {
    throw BoxError(std::string(MSG_BOX_UNREACHABLE) + e.what());
  }
  if (a.status >= 400) {
    std::string detail;
    try {
      // The box's own explanation is preferred. If the error body cannot be read, the exception is
      // swallowed and the message below falls back to the status number.
      detail = text_of(parse_untrusted(a.body), "detail");
    } catch (const BoxError&) {
    }
    // This text ends up in results and logs, so a long one is shortened.
    if (detail.size() > 600) detail = room_devices::cut(detail, 200);
    throw BoxError(detail.empty() ? "الصندوق ردّ " + std::to_string(a.status) : detail);
  }
  return parse_untrusted(a.body);
}

json RelayClient::box_status() {
  json j = call("GET", "/relay/status", nullptr);
  const std::string role = text_of(j, "role");
  // An answer without a known role is treated as not coming from a box.
  if (role != "room" && role != "center") throw BoxError(std::string(MSG_BOX_ANSWER));
  return json{{"role", role}};
}

// True only when the box answers with a boolean stored: true. A missing field, another type or an
// explicit false gives false, which is not an error; transport failures throw. The recipient and
// channel are left out of the body when empty.
bool RelayClient::deposit(const std::string& sealed, const std::string& parcel_id, std::string_view recipient,
                          std::string_view channel, std::string* echoed_id) {
  json body = {{"body_b64", core::base64_encode(sealed)}, {"parcel_id", parcel_id}};
  if (!recipient.empty()) body["recipient"] = recipient;
  if (!channel.empty()) body["channel"] = channel;
  const json a = call("POST", "/relay/parcels", &body);
  if (echoed_id) {
    const std::string echo = text_of(a, "parcel_id");
    *echoed_id = echo.empty() ? parcel_id : echo;
  }
  auto it = a.find("stored");
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

std::vector<BoxParcel> RelayClient::list_parcels(std::string_view recipient) {
  // With a recipient this gives "/relay/parcels?recipient=ID&limit=N"; without one the limit
  // follows the question mark directly.
  std::string path = "/relay/parcels?";
  if (!recipient.empty()) path += "recipient=" + std::string(recipient) + "&";
  path += "limit=" + std::to_string(MAX_PARCELS_PER_CYCLE);
  const json a = call("GET", path, nullptr, MAX_LISTING_ANSWER);
  std::vector<BoxParcel> out;
  auto it = a.find("parcels");
  if (it == a.end() || !it->is_array()) throw BoxError(std::string(MSG_BOX_ANSWER));
  for (const auto& p : *it) {
    // The limit is enforced here too, whatever number of parcels the box returns.
    if (out.size() >= static_cast<std::size_t>(MAX_PARCELS_PER_CYCLE)) break;
    BoxParcel parcel{text_of(p, "parcel_id"), text_of(p, "body_b64")};
    // Such a parcel is skipped without being acknowledged, and the rest of the listing is still
    // used.
    if (parcel.parcel_id.empty() || parcel.parcel_id.size() > 128 || parcel.body_b64.empty()) {
      logger()->warn("الصندوق أعاد طردًا بلا معرّف أو بلا محتوى — تُرك");
      continue;
    }
    out.push_back(std::move(parcel));
  }
  return out;
}

void RelayClient::acknowledge(const std::vector<std::string>& ids, std::string_view recipient) {
  // Nothing to acknowledge means no request at all, so callers may pass an empty list.
  if (ids.empty()) return;
  json body = {{"parcel_ids", ids}};
  if (!recipient.empty()) body["recipient"] = recipient;
  call("POST", "/relay/parcels/ack", &body);
}

// ---------------------------------------------------------------- room

DepositResult RelayClient::deposit_once() {
  DepositResult r;
  // The comma form sets the reason and returns the result in one statement; the same pattern
  // serves the other early exits.
  if (!settings_.is_room()) return r.reason = MSG_DEPOSIT_ROOM_ONLY, r;
  const core::PairingValues p = settings_.pairing();
  if (!paired(p)) return r.reason = MSG_NOT_PAIRED, r;
  if (p.sync_secret.empty()) return r.reason = MSG_BOX_SYNC_KEY, r;

  // Consecutive batches of the pending events, as many as the central server
  // takes in one drain: a room back from a month offline is carried in a few
  // drains instead of one batch a drain. While no receipt arrives, the same
  // batches come out again with the same ids, and the box stores nothing new.
  struct Batch {
    std::string file;
    std::vector<std::string> uids;
  };
  std::vector<Batch> batches;
  {
    // Batches are built and marked in one unit that is committed before the first request, so no
    // unit of work stays open while the network is slow.
    auto uow = db_.unit();
    const int64_t pending = uow.scalar<int64_t>(kCountUndelivered);
    r.pending = pending;
    if (pending == 0) {
      r.ok = true;
      r.reason = MSG_BOX_NOTHING_NEW;
      return r;
    }
    std::size_t offset = 0;
    while (batches.size() < static_cast<std::size_t>(MAX_PARCELS_PER_CYCLE)) {
      std::size_t n = BATCH_EVENTS;
      Batch b;
      for (;;) {
        // A file that is too large is exported again with half the events: 200, then 100, then 50.
        // The loop ends when it fits or when one event remains, which goes out whatever its size.
        b.file = transfer::export_pending(uow, settings_, n, /*include_synced=*/false, /*refused_last=*/true, offset);
        if (b.file.size() <= MAX_DEPOSIT_BYTES || n <= 1) break;
        n = std::max<std::size_t>(1, n / 2);
      }
      const json j = json::parse(b.file);
      for (const auto& e : j["body"]["events"]) b.uids.push_back(e["event_uid"].get<std::string>());
      // An envelope without events (everything pending belongs to another
      // college) still goes once: the central server answers it with an
      // empty receipt.
      if (b.uids.empty() && !batches.empty()) break;
      // The exported events are still pending, so the next batch has to skip them by offset. It
      // advances by what really went into the file, not by the number asked for.
      offset += b.uids.size();
      transfer::mark_exported(uow, b.file);
      // Fewer events than asked for means the pending ones ran out: 37 out of 100 ends the loop.
      // An exact 100 costs one more export, which comes back empty and stops above.
      const bool last = b.uids.size() < n;
      batches.push_back(std::move(b));
      if (last) break;
    }
    uow.commit();
  }
  // The device's own key once it has one; until enrolment the college key stands in.
  const std::string key = p.device_secret.empty() ? p.sync_secret : p.device_secret;
  try {
    bool any_stored = false;
    for (const auto& b : batches) {
      std::string echoed;
      // The deposit stands on the left of the || so that it runs for each batch; the other way
      // round, the first stored batch would skip the remaining ones.
      any_stored = deposit(core::sealing::seal(b.file, key), upward_parcel_id(key, b.uids), {}, {}, &echoed) || any_stored;
      if (r.parcel_id.empty()) r.parcel_id = echoed;
      r.sent += static_cast<int>(b.uids.size());
    }
    r.ok = true;
    r.fresh = any_stored;
  } catch (const BoxError& e) {
    r.reason = e.what();
    // A failure midway reports nothing as sent. Batches that did arrive do no harm: their events
    // are still pending and go again.
    r.sent = 0;
  }
  return r;
}

AnnounceResult RelayClient::announce_accounts() {
  AnnounceResult r;
  const core::PairingValues p = settings_.pairing();
  if (!settings_.is_room() || !paired(p)) return r.reason = MSG_ANNOUNCE_PAIRED, r;
  // The central server accepts an announcement only when the device's own key opened it, so
  // without that key there is no use in sending one.
  if (p.device_secret.empty()) return r.reason = MSG_NO_DEVICE_KEY, r;
  std::vector<std::string> names;
  {
    auto uow = db_.unit(core::Access::read_only);
    for (const auto& row : uow.query(kCentralUsernames)) names.push_back(row.get<std::string>(0));
  }
  if (names.empty()) {
    r.ok = true;
    r.reason = MSG_NO_CENTRAL_ACCOUNTS;
    return r;
  }
  // Sorted so that the mark depends on the names and not on their order.
  std::sort(names.begin(), names.end());
  const std::string instance = settings_.instance_id();
  // The local date is part of the mark, so an unchanged list goes out again on the next day and is
  // skipped for the rest of the same day.
  const std::string list_mark =
      core::sha256_hex(join(names, "|") + "|" + core::local_date_text(core::utcnow())).substr(0, 16);
  // The box forgets an id once the central server has acknowledged the
  // parcel: without this memory an unchanged list would go again at every
  // cycle, and be stored and settled again at every drain.
  const std::string announced = list_mark + "|" + key_mark(p.device_secret);
  if (runtime_.get_announced_mark() == announced) {
    r.ok = true;
    r.reason = MSG_BOX_NOTHING_NEW;
    return r;
  }
  // Cut after the mark was computed, so a change among the names beyond the limit still triggers a
  // new announcement.
  if (names.size() > MAX_ANNOUNCED) names.resize(MAX_ANNOUNCED);
  const json ask = {{"kind", ACCOUNTS_ASK_KIND}, {"instance_id", instance}, {"usernames", names}};
  try {
    deposit(core::sealing::seal(dump(ask), p.device_secret), "ask-" + instance.substr(0, 8) + "-" + list_mark);
    // Saved after the deposit has returned; a BoxError skips this line and the next cycle tries
    // again.
    runtime_.save_announced_mark(announced);
    r.ok = true;
    r.sent = static_cast<int>(names.size());
  } catch (const BoxError& e) {
    r.reason = e.what();
  }
  return r;
}

CollectResult RelayClient::collect_once() {
  CollectResult r;
  const core::PairingValues p = settings_.pairing();
  if (!settings_.is_room() || !paired(p)) return r.reason = MSG_NOT_PAIRED, r;
  const std::string instance = settings_.instance_id();
  std::vector<BoxParcel> parcels;
  try {
    parcels = list_parcels(instance);
  } catch (const BoxError& e) {
    return r.reason = e.what(), r;
  }
  if (parcels.empty()) {
    r.ok = true;
    r.reason = MSG_BOX_NOTHING_NEW;
    return r;
  }

  const std::string college = core::tenancy::fingerprint(p.sync_secret);
  // The memory of what was applied is kept outside the database and compared below, so that an old
  // snapshot cannot replace a newer one.
  SnapshotMark applied_snapshot = SnapshotMark::parse(runtime_.get_applied_snapshot());
  // Another college's memory is none: its fingerprints say nothing here.
  if (applied_snapshot.college != college) applied_snapshot = SnapshotMark{};
  std::optional<SnapshotMark> new_snapshot;
  int64_t accounts_issued = 0;
  try {
    // The leading zero lets an empty mark read as 0, while "1700" becomes "01700" and still reads
    // as 1700.
    accounts_issued = std::stoll("0" + runtime_.get_accounts_mark());
  } catch (const std::exception&) {
  }
  std::optional<int64_t> new_accounts_issued;
  // Held aside until the commit. The parcels of this cycle are still opened with the keys that
  // were in force when it began.
  std::optional<std::string> new_device_secret, new_token;

  std::vector<std::pair<std::string, std::string>> keys;
  // The device key comes first, and its name "device" is what by_device tests below.
  if (!p.device_secret.empty()) keys.emplace_back("device", p.device_secret);
  keys.emplace_back("", p.sync_secret);

  std::vector<std::string> done;
  // One unit for the whole cycle: receipts, account states and snapshot are committed together,
  // before anything is acknowledged.
  auto uow = db_.unit();
  const std::string now = core::to_db_text(core::utcnow());
  for (const auto& parcel : parcels) {
    const auto bytes = core::base64_decode(parcel.body_b64);
    // Left means not added to done: the parcel is not acknowledged and may be listed again.
    if (!bytes || !core::sealing::is_sealed(*bytes)) {
      logger()->warn("طرد في الصندوق ليس ظرفًا مختومًا: {} — تُرك", parcel.parcel_id);
      continue;
    }
    const auto opened = open_with(*bytes, keys);
    if (!opened) {
      logger()->warn("تعذّر فتح الطرد {} بمفاتيح هذه القاعة — تُرك", parcel.parcel_id);
      continue;
    }
    const bool by_device = opened->opener == "device";
    json doc;
    try {
      doc = parse_untrusted(opened->payload);
    } catch (const BoxError&) {
      logger()->warn("طرد مفتوح لا يُقرأ: {} — أُسقط", parcel.parcel_id);
      // The envelope opened but its content is no usable object, and reading it again would give
      // the same, so it is acknowledged to clear it from the box.
      done.push_back(parcel.parcel_id);
      continue;
    }
    const std::string kind = text_of(doc, "kind");
    if (kind == room_devices::ENROLL_KIND) {
      if (text_of(doc, "instance_id") != instance) {
        logger()->warn("طرد تسجيل لجهاز آخر: {} — تُرك", parcel.parcel_id);
        continue;
      }
      const std::string secret = text_of(doc, "device_secret");
      const std::string token = text_of(doc, "relay_token");
      // An enrolment may lack a key, but a key that is present must be 64 hex digits. A malformed
      // one discards the token with it, and the parcel is acknowledged either way.
      if (!secret.empty() && !is_hex(secret, 64)) {
        logger()->warn("طرد تسجيل بمفتاح غير صالح: {} — أُسقط", parcel.parcel_id);
      } else {
        if (!secret.empty()) new_device_secret = secret;
        if (!token.empty() && is_hex(token, 48)) new_token = token;
      }
      done.push_back(parcel.parcel_id);
    } else if (kind == ACCOUNTS_KIND) {
      // Account states count only under this device's own key and with its own id; the college key
      // is shared and does not prove whom the state was meant for.
      if (!by_device || text_of(doc, "instance_id") != instance) {
        logger()->warn("حالة حسابات لم تُختم بمفتاح هذا الجهاز أو لجهاز آخر: {} — تُركت", parcel.parcel_id);
        continue;
      }
      const int64_t issued = issued_of(doc).value_or(0);
      // The newest of the remembered issue time and those applied earlier in this loop, so the
      // order of the listing does not matter.
      const int64_t newest = std::max(accounts_issued, new_accounts_issued.value_or(0));
      // With 2000 as the newest, 1999 is dropped and 2000 is applied again. The dropped one is
      // acknowledged as well, since it cannot become current later.
      if (issued < newest) {
        logger()->info("حالة حسابات أقدم من المطبَّقة: {} — أُسقطت", parcel.parcel_id);
      } else {
        auto sp = uow.savepoint("relay_accounts");
        apply_status_parcel(uow, doc.contains("accounts") ? doc["accounts"] : json::array());
        sp.release();
        new_accounts_issued = issued;
      }
      done.push_back(parcel.parcel_id);
    } else if (kind == SNAPSHOT_KIND) {
      const int64_t issued = issued_of(doc).value_or(0);
      // publish_snapshot takes its fingerprint before it adds issued_at. Without removing it here
      // the same content would look new at each issue.
      doc.erase("issued_at");
      const std::string fp = snapshot_fingerprint(doc);
      // A snapshot applied earlier in this cycle replaces the remembered one, so later parcels are
      // measured against it.
      const SnapshotMark& current = new_snapshot ? *new_snapshot : applied_snapshot;
      // Already applied. Snapshots are deposited without a recipient, and this branch acknowledges
      // none of them, so they stay listed and are recognised by fingerprint instead.
      if (fp == current.fingerprint) continue;
      if (issued < current.issued) {
        logger()->info("لقطة أقدم من المطبَّقة على هذه القاعة: {} — تُركت", parcel.parcel_id);
        continue;
      }
      // Its own savepoint: a snapshot that fails takes back only itself, not
      // the receipts of the same cycle.
      auto sp = uow.savepoint("relay_snapshot");
      try {
        apply_snapshot(uow, doc);
        sp.release();
        // Set after the savepoint is released, so a snapshot that failed is not remembered and
        // will be tried again.
        new_snapshot = SnapshotMark{fp, issued, college};
      } catch (const std::exception& e) {
        sp.rollback();
        logger()->error("تعذّر تطبيق اللقطة {}: {} — تبقى في الصندوق", parcel.parcel_id, e.what());
      }
    } else if (kind == RECEIPT_KIND) {
      // The shape of each field and entry is checked before use. The applied count grows by the
      // rows that really changed, so a repeated receipt adds nothing.
      if (doc.contains("applied") && doc["applied"].is_array())
        for (const auto& uid : doc["applied"])
          if (uid.is_string()) r.applied += uow.exec(kMarkDelivered, now, uid.get<std::string>());
      if (doc.contains("refused") && doc["refused"].is_object())
        for (const auto& [uid, reason] : doc["refused"].items())
          if (reason.is_string()) uow.exec(kMarkRefused, room_devices::cut(reason.get<std::string>(), 200), uid);
      // Acknowledged even if it named no pending event; a receipt has no further use once read.
      done.push_back(parcel.parcel_id);
    } else {
      logger()->info("طرد من نوع لا تعرفه هذه القاعة: {} — تُرك", parcel.parcel_id);
    }
  }
  uow.commit();
  // Remembered only once what they describe is committed.
  if (new_snapshot) {
    runtime_.save_applied_snapshot(new_snapshot->text());
    r.snapshot_applied = true;
  }
  // Written after the commit as well: a mark saved earlier would make the room skip account states
  // that were rolled back.
  if (new_accounts_issued) runtime_.save_accounts_mark(std::to_string(*new_accounts_issued));
  if (new_device_secret) runtime_.save_device_secret(*new_device_secret);
  // The address stays as it was; an enrolment replaces the token alone.
  if (new_token) runtime_.save_relay(p.relay_url, *new_token);

  try {
    // A failed acknowledgement does not fail the collection, because the work is committed. The
    // parcels are listed again, and the NULL guards and issue times absorb the repetition.
    acknowledge(done, instance);
    r.parcels = static_cast<int>(done.size());
  } catch (const BoxError& e) {
    logger()->warn("تعذّر إعلام الصندوق بما استُلم: {}", e.what());
  }
  r.ok = true;
  return r;
}

RelayClient::RoomCycle RelayClient::run_room_cycle() {
  RoomCycle c;
  // The three steps run whatever the outcome of the one before, since each reports box failures in
  // its result. Collecting last lets this cycle pick up parcels that came in while it was
  // depositing.
  c.deposit = deposit_once();
  c.announce = announce_accounts();
  // Lacking a device key is the normal state before enrolment, so it is not logged.
  if (!c.announce.ok && c.announce.reason != MSG_NO_DEVICE_KEY) logger()->warn("إعلان الحسابات: {}", c.announce.reason);
  c.collect = collect_once();
  // The announcement does not count towards success; the first failure of deposit or collect
  // supplies the remembered reason.
  const bool ok = c.deposit.ok && c.collect.ok;
  remember(ok, !c.deposit.ok ? c.deposit.reason : !c.collect.ok ? c.collect.reason : c.deposit.reason);
  return c;
}

PushResult RelayClient::room_cycle() {
  const RoomCycle c = run_room_cycle();
  PushResult r;
  r.ok = c.deposit.ok && c.collect.ok;
  // On success the reason is empty when receipts confirmed something; otherwise it is the
  // deposit's own, such as nothing new.
  r.reason = !c.deposit.ok ? c.deposit.reason
             : !c.collect.ok ? c.collect.reason
             : c.collect.applied > 0 ? std::string() : c.deposit.reason;
  // Counts events confirmed by receipts in this cycle, not events just deposited, whose receipts
  // come in a later cycle or during this one at the earliest.
  r.pushed = c.collect.applied;
  auto uow = db_.unit(core::Access::read_only);
  // Counted again after collecting, so the receipts just applied are already subtracted.
  r.pending = uow.scalar<int64_t>(kCountUndelivered);
  return r;
}

void RelayClient::remember(bool ok, const std::string& reason) {
  // The lock covers the replacement of the three fields, and last_run returns a copy taken under
  // the same lock.
  std::lock_guard lock(last_mutex_);
  last_ = LastRun{core::to_iso(core::utcnow()), ok, reason};
}

std::optional<RelayClient::LastRun> RelayClient::last_run() const {
  std::lock_guard lock(last_mutex_);
  return last_;
}

// ---------------------------------------------------------------- central

int RelayClient::worker_period(int sync_interval_seconds) { return std::max(30, std::min(sync_interval_seconds, 600)); }

DrainResult RelayClient::drain_once() {
  DrainResult r;
  if (settings_.is_room()) return r.reason = MSG_DRAIN_CENTER_ONLY, r;
  const core::PairingValues p = settings_.pairing();
  if (!paired(p)) return r.reason = MSG_NOT_PAIRED, r;
  if (p.sync_secret.empty()) return r.reason = MSG_BOX_SYNC_KEY, r;
  std::vector<BoxParcel> parcels;
  try {
    // Listing comes before the downward work, so an unreachable box ends the drain before anything
    // is built or deposited.
    parcels = list_parcels({});
  } catch (const BoxError& e) {
    remember(false, e.what());
    return r.reason = e.what(), r;
  }
  // Devices approved a moment ago get their keys before their next deposit.
  serve_downward(r);

  std::vector<std::pair<std::string, std::string>> keys;
  {
    auto uow = db_.unit(core::Access::read_only);
    for (const auto& row : uow.query(kKeyedDevices)) keys.emplace_back(row.get<std::string>(0), row.get<std::string>(1));
  }
  // Last and nameless, so a parcel is credited to a device whenever that device's key opens it.
  keys.emplace_back("", p.sync_secret);

  struct Receipt {
    // Event ids to report as done; refused maps an event id to the reason, which the room stores
    // in last_error.
    std::vector<std::string> applied;
    json refused = json::object();
  };
  std::map<std::string, Receipt> receipts;
  std::vector<std::pair<std::string, std::string>> settled;  // parcel id, sender ("" acknowledges at once)

  for (const auto& parcel : parcels) {
    const auto bytes = core::base64_decode(parcel.body_b64);
    if (!bytes) {
      logger()->warn("طرد لا يُفكّ ترميزه: {} — تُرك", parcel.parcel_id);
      continue;
    }
    Opened opened{*bytes, ""};
    bool sealed_by_college = false;
    if (core::sealing::is_sealed(*bytes)) {
      const auto o = open_with(*bytes, keys);
      if (!o) {
        logger()->warn("تعذّر فتح الطرد {} بأيّ مفتاح — تُرك", parcel.parcel_id);
        continue;
      }
      opened = *o;
      // An empty opener on a sealed parcel means the shared key opened it; the check against the
      // device's own key below relies on this.
      sealed_by_college = opened.opener.empty();
    }
    json doc;
    try {
      doc = parse_untrusted(opened.payload);
    } catch (const BoxError&) {
      logger()->warn("طرد لا يُقرأ: {} — تُرك", parcel.parcel_id);
      continue;
    }
    try {
      // An announcement must come under a device key and carry that same device's id, so one room
      // cannot replace another's list.
      if (!opened.opener.empty() && text_of(doc, "kind") == ACCOUNTS_ASK_KIND &&
          text_of(doc, "instance_id") == opened.opener) {
        // A set removes duplicates and gives a fixed order. Blank and overlong names are skipped,
        // and collecting stops at the limit.
        std::set<std::string> names;
        if (doc.contains("usernames") && doc["usernames"].is_array())
          for (const auto& n : doc["usernames"]) {
            if (!n.is_string()) continue;
            const std::string name = core::trim_ascii(n.get<std::string>());
            if (!name.empty() && name.size() <= 200) names.insert(name);
            if (names.size() >= MAX_ANNOUNCED) break;
          }
        auto uow = db_.unit();
        // Replaces the whole former list; publish_account_status reads it at a later point, from
        // the next drain on, because the downward work of this one is already done.
        uow.exec(kStoreKnown, dump(json(std::vector<std::string>(names.begin(), names.end()))), opened.opener);
        uow.commit();
        // No receipt goes out for an announcement, so the empty sender lets it be acknowledged
        // directly.
        settled.emplace_back(parcel.parcel_id, "");
        continue;
      }
      json body;
      try {
        // Checked with the college secret whatever key sealed the parcel: the outer seal and the
        // transfer envelope are two separate tests.
        body = transfer::verify_envelope(opened.payload, p.sync_secret);
      } catch (const transfer::TransferError& e) {
        logger()->warn("طرد {} ليس ظرف نقل سليمًا: {} — تُرك", parcel.parcel_id, e.what());
        continue;
      }
      const std::string sender = room_devices::normalize(text_of(body, "instance_id"));
      // The key that opened the parcel decides who sent it; a different id inside the envelope
      // leaves the parcel unapplied.
      if (!opened.opener.empty() && sender != opened.opener) {
        logger()->warn("طرد {} خُتم بمفتاح جهاز {} ويدّعي أنه من {} — تُرك", parcel.parcel_id, opened.opener, sender);
        continue;
      }
      const json outer = json::parse(opened.payload, nullptr, false);
      auto uow = db_.unit();
      if (const auto dev = uow.query_one(kDeviceForParcel, sender)) {
        if (sealed_by_college && !dev->get<std::string>(0).empty()) {
          // Once a device holds its own key the college key no longer speaks
          // for it; the room deposits its pending events again under its key,
          // so the parcel is taken out of the way instead of blocking the box.
          logger()->warn("طرد {} من {} خُتم بمفتاح الكلية والجهاز له مفتاحه — أُسقط", parcel.parcel_id, sender);
          settled.emplace_back(parcel.parcel_id, "");
          continue;
        }
        if (const auto created = core::from_db_text(text_of(outer, "created_at"))) {
          // Positive when created_at lies in the past: written at 10:00:00 and read at 10:05:00
          // gives 300. Time spent waiting in the box is part of the value.
          const int64_t skew =
              std::chrono::duration_cast<std::chrono::seconds>(core::utcnow() - *created).count();
          if (std::llabs(skew - dev->get<int64_t>(1)) > SKEW_STORE_STEP) {
            uow.exec(kStoreSkew, skew, sender);
            if (std::llabs(skew) > SKEW_WARN) logger()->warn("ساعة الجهاز {} تبتعد {} ثانية عن المركز", sender, skew);
          }
        }
        // A parcel opened with the device's own key proves that its enrolment arrived, so
        // enroll_pending stops offering it.
        if (!opened.opener.empty() && dev->get<int64_t>(2)) uow.exec(kSetEnrolled, core::utcnow(), sender);
      }
      try {
        room_devices::guard(uow, sender);
      } catch (const room_devices::DeviceNotAllowed& e) {
        // Commits although the parcel is refused, to keep what this unit has recorded about the
        // device so far. The parcel itself is not settled.
        uow.commit();
        logger()->warn("طرد {} من جهاز غير مسموح ({}): {} — تُرك", parcel.parcel_id, sender, e.what());
        continue;
      }
      // Events are judged one by one: a refused event lands in errors while the others are still
      // applied, and both outcomes go into the receipt.
      const transfer::ImportResult imported = transfer::import_body(uow, body);
      for (const auto& [uid, reason] : imported.errors.items())
        logger()->info("حدث {} من {} لم يُطبَّق: {}", uid, sender, reason.get<std::string>());
      uow.commit();
      r.applied += imported.applied;
      // Several parcels from one sender share a single receipt. It is filled after the commit, so
      // it does not confirm events that were rolled back.
      Receipt& receipt = receipts[sender];
      receipt.applied.insert(receipt.applied.end(), imported.settled.begin(), imported.settled.end());
      for (const auto& [uid, reason] : imported.errors.items()) receipt.refused[uid] = reason;
      // The sender's name ties the acknowledgement to its receipt, which is deposited after the
      // loop.
      settled.emplace_back(parcel.parcel_id, sender);
    } catch (const std::exception& e) {
      // The unit of this parcel ends uncommitted and the loop goes on, so one bad parcel does not
      // hold up the rest.
      logger()->error("تعذّر تطبيق الطرد {}: {} — يبقى في الصندوق", parcel.parcel_id, e.what());
    }
  }

  std::set<std::string> answered;
  for (auto& [sender, receipt] : receipts) {
    // Without a sender there is nobody to address; such parcels carry an empty sender in settled
    // and are acknowledged directly.
    if (sender.empty()) continue;
    std::sort(receipt.applied.begin(), receipt.applied.end());
    const json doc = {{"kind", RECEIPT_KIND}, {"applied", receipt.applied}, {"refused", receipt.refused},
                      {"issued_at", now_ms()}};
    try {
      // The college key is used because a room tries it whether or not it has its own key. The
      // random id keeps the box from taking a receipt for a repetition of an earlier one.
      deposit(core::sealing::seal(dump(doc), p.sync_secret), core::random_hex(16), sender);
      answered.insert(sender);
    } catch (const std::exception& e) {
      logger()->warn("تعذّر إيداع إيصال {}: {}", sender, e.what());
    }
  }
  // Parcels are released only when their receipt reached the box. If room A was answered and the
  // deposit for B failed, A's ids are acknowledged while B's parcels come back at the next drain
  // and are answered then.
  std::vector<std::string> ack;
  for (const auto& [id, sender] : settled)
    if (sender.empty() || answered.count(sender)) ack.push_back(id);
  try {
    acknowledge(ack, {});
    r.parcels = static_cast<int>(ack.size());
  } catch (const BoxError& e) {
    logger()->warn("تعذّر إعلام الصندوق بما طُبّق: {}", e.what());
  }
  r.ok = true;
  if (parcels.empty() && r.enrolled == 0 && !r.published) r.reason = MSG_BOX_NOTHING_NEW;
  remember(true, r.reason);
  return r;
}

// Runs three independent steps, each with its own catch, so a failure in one is logged and neither
// stops the others nor the reading of parcels that follows.
void RelayClient::serve_downward(DrainResult& out) {
  bool forced = false;
  {
    std::lock_guard lock(memory_mutex_);
    // Counts drains and forces a snapshot at each multiple: if REPUBLISH_EVERY were 10, at the
    // 10th and 20th drain. The lock also serves drains that run at the same time.
    forced = ++drain_cycles_ % REPUBLISH_EVERY == 0;
  }
  try {
    out.enrolled = enroll_pending();
  } catch (const std::exception& e) {
    logger()->error("تعذّر تسجيل الأجهزة المعتمدة في الصندوق: {}", e.what());
  }
  try {
    const PublishResult pub = publish_snapshot(forced);
    out.published = pub.published;
    if (!pub.ok) logger()->warn("لم تُنشر اللقطة: {}", pub.reason);
  } catch (const std::exception& e) {
    logger()->error("تعذّر نشر اللقطة: {}", e.what());
  }
  try {
    out.accounts = publish_account_status();
  } catch (const std::exception& e) {
    logger()->error("تعذّر إيداع حالة الحسابات: {}", e.what());
  }
}

int RelayClient::enroll_pending() {
  const core::PairingValues p = settings_.pairing();
  if (!paired(p) || p.sync_secret.empty()) return 0;
  std::vector<std::pair<std::string, std::string>> devices;
  {
    auto uow = db_.unit(core::Access::read_only);
    for (const auto& row : uow.query(kToEnroll)) devices.emplace_back(row.get<std::string>(0), row.get<std::string>(1));
  }
  int deposited = 0;
  for (const auto& [instance, secret] : devices) {
    std::string token;
    {
      auto uow = db_.unit();
      // The claim changes nothing when a token exists, so the value is read back instead of using
      // the random one. It is committed before the box hears of it, and a retry offers the same
      // token.
      uow.exec(kClaimToken, core::random_hex(24), instance);
      token = uow.scalar<std::string>(kTokenOf, instance);
      uow.commit();
    }
    try {
      const json reg = {{"instance_id", instance}, {"token", token}};
      // The box must know the token before the room receives it. If registration fails, the device
      // is skipped and stays in the list for the next drain.
      call("POST", "/relay/devices", &reg);
    } catch (const BoxError& e) {
      logger()->warn("تعذّر تسجيل رمز الجهاز {} في الصندوق: {}", instance, e.what());
      continue;
    }
    const json doc = {{"kind", room_devices::ENROLL_KIND}, {"device_secret", secret}, {"relay_token", token},
                      {"instance_id", instance}};
    // The id depends on device, key and token, so repeating the offer at each drain keeps one id
    // until one of them changes.
    const std::string id =
        core::sha256_hex(std::string(ENROLL_ID_LABEL) + instance + "|" + secret + "|" + token).substr(0, 32);
    try {
      // Sealed with the college key, the one key the room already holds before enrolment.
      deposit(core::sealing::seal(dump(doc), p.sync_secret), id, instance, "enroll:" + instance);
      ++deposited;
    } catch (const BoxError& e) {
      logger()->warn("تعذّر إيداع طرد تسجيل الجهاز {}: {}", instance, e.what());
    }
  }
  return deposited;
}

PublishResult RelayClient::publish_snapshot(bool force) {
  PublishResult r;
  const core::PairingValues p = settings_.pairing();
  if (!paired(p)) return r.reason = MSG_NOT_PAIRED, r;
  if (p.sync_secret.empty()) return r.reason = MSG_BOX_SYNC_KEY, r;
  json doc;
  {
    auto uow = db_.unit(core::Access::read_only);
    doc = build_snapshot(uow);
  }
  // Taken before issued_at is added, so it describes the content alone and stays equal while
  // nothing changes.
  const std::string fp = snapshot_fingerprint(doc);
  // The memory belongs to one college key: a switch forgets it.
  const std::string college = core::tenancy::fingerprint(p.sync_secret);
  {
    std::lock_guard lock(memory_mutex_);
    // Skips content already published under this college key. The memory is held in this object,
    // so a new process publishes once again.
    if (!force && published_fp_ == fp && published_college_ == college) {
      r.ok = true;
      r.reason = MSG_NO_CHANGE;
      return r;
    }
  }
  json payload = doc;
  payload["issued_at"] = now_ms();
  try {
    // The random suffix gives a forced republication of the same content a new id. If the box does
    // not store it, the memory stays as it was and the next drain tries again.
    if (!deposit(core::sealing::seal(dump(payload), p.sync_secret), "snap-" + fp + "-" + core::random_hex(4), {},
                 SNAPSHOT_CHANNEL))
      return r.reason = MSG_SNAPSHOT_NOT_TAKEN, r;
  } catch (const BoxError& e) {
    return r.reason = e.what(), r;
  }
  {
    std::lock_guard lock(memory_mutex_);
    // Set after the deposit succeeded; the lock is not held during the request.
    published_fp_ = fp;
    published_college_ = college;
  }
  r.ok = true;
  r.published = true;
  r.students = doc.contains("students") ? static_cast<int>(doc["students"].size()) : 0;
  r.subjects = doc.contains("subjects") ? static_cast<int>(doc["subjects"].size()) : 0;
  return r;
}

int RelayClient::publish_account_status() {
  const core::PairingValues p = settings_.pairing();
  if (!paired(p)) return 0;
  struct Device {
    std::string instance, secret;
    json accounts = json::array();
  };
  std::vector<Device> devices;
  {
    auto uow = db_.unit(core::Access::read_only);
    for (const auto& row : uow.query(kAnnouncing)) {
      Device d{row.get<std::string>(0), row.get<std::string>(1)};
      const json names = json::parse(row.get<std::string>(2), nullptr, false);
      // Unreadable text parses to a discarded value without throwing, so this test skips it
      // together with an empty list.
      if (!names.is_array() || names.empty()) continue;
      std::size_t seen = 0;
      for (const auto& n : names) {
        // Counts entries looked at, including those skipped, so a long list cannot cause more
        // lookups than the limit.
        if (++seen > MAX_ANNOUNCED) break;
        if (!n.is_string()) continue;
        // A name without an account here is left out of the answer, which therefore says nothing
        // about it.
        if (const auto u = uow.query_one(kAccountState, n.get<std::string>()))
          d.accounts.push_back({{"username", u->get<std::string>(0)}, {"is_active", u->get<int64_t>(1) != 0}});
      }
      devices.push_back(std::move(d));
    }
  }
  int deposited = 0;
  for (const auto& d : devices) {
    json doc = {{"kind", ACCOUNTS_KIND}, {"instance_id", d.instance}, {"accounts", d.accounts}};
    // The id follows the state, not the issue time: an unchanged state is stored once.
    const std::string id = "acct-" + d.instance.substr(0, 8) + "-" + core::sha256_hex(dump(doc)).substr(0, 12);
    // Added after the id was computed, for the room to order states by; inside the hash it would
    // change the id at each drain.
    doc["issued_at"] = now_ms();
    try {
      // Sealed with the device's key because collect_once refuses account states opened with the
      // college key.
      deposit(core::sealing::seal(dump(doc), d.secret), id, d.instance, "acct:" + d.instance.substr(0, 16));
      ++deposited;
    } catch (const std::exception& e) {
      logger()->warn("تعذّر إيداع حالة حسابات الجهاز {}: {}", d.instance, e.what());
    }
  }
  return deposited;
}

// ---------------------------------------------------------------- the worker

void RelayClient::worker_loop(std::stop_token stop) {
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so the wait ends by timeout or stop and does not return here; the
    // next line tells the two apart.
    if (cv.wait_for(lock, stop, startup_delay_, [] { return false; })) return;
    if (stop.stop_requested()) return;
  }
  // Read once when the loop begins, in seconds: a setting of 10 becomes 30 and 900 becomes 600.
  const int period = worker_period(settings_.sync_interval_seconds());
  while (!stop.stop_requested()) {
    // Tested in each cycle, so a pairing entered while the worker runs takes effect without a
    // restart.
    if (configured()) {
      try {
        const DrainResult d = drain_once();
        if (!d.ok) logger()->warn("سحب الصندوق: {}", d.reason);
      } catch (const std::exception& e) {
        // An exception costs one cycle, not the thread.
        logger()->error("عطل في دورة الصندوق: {}", e.what());
      }
    }
    // Ends early when the bell calls for a cycle; false ends the loop.
    if (!bell_.wait_for_cycle(stop, static_cast<double>(period), "center")) break;
  }
}

void RelayClient::start_worker() {
  std::lock_guard lock(worker_mutex_);
  // The flag is not cleared by stop_worker, so the worker starts at most once in the life of this
  // object. A room gets none.
  if (worker_started_ || settings_.is_room()) return;
  worker_started_ = true;
  worker_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "kiv-relay");
    worker_loop(stop);
  });
}

void RelayClient::stop_worker() {
  std::lock_guard lock(worker_mutex_);
  if (worker_.joinable()) {
    // The stop is noticed between drains, so the join waits for a running one. Holding
    // worker_mutex_ meanwhile is possible because the loop does not take it.
    worker_.request_stop();
    worker_.join();
  }
}

}  // namespace kiv::services
