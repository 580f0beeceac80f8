/*
 * Carries outbox events between installations as signed JSON files, and receipts back the other
 * way. export_pending writes the events, verify_envelope checks such a file and hands its body to
 * import_body, and build_receipt lists uids that apply_receipt then marks as delivered in the
 * outbox. Both sides need the same key, because the signature is recomputed over the timestamp and
 * the canonical form of the body. Exporting alone does not mark an event as synced; a receipt
 * does.
 */
#include "services/transfer.h"

#include <algorithm>
#include <ctime>

#include "core/canonical_json.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/signing.h"
#include "core/tenancy.h"
#include "services/sync_ingest.h"

namespace kiv::services::transfer {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ?1 lets synced rows in. ?2 keeps rows of one fingerprint plus those with none, and an empty ?2
// lifts that filter. With ?4 set, rows with fewer attempts come first; id settles ties, so pages
// cut by ?3 and ?5 have a definite order.
constexpr const char* kPending =
    "SELECT event_uid, event_type, payload_json FROM outbox "
    "WHERE (?1 OR synced_at IS NULL) AND (?2 = '' OR college_fp = '' OR college_fp = ?2) "
    "ORDER BY CASE WHEN ?4 THEN attempts ELSE 0 END, id LIMIT ?3 OFFSET ?5";
// Leaves synced_at alone, so a noted event is still pending for the next export.
constexpr const char* kNoteExport = "UPDATE outbox SET last_error = ? WHERE event_uid = ?";
// The NULL test keeps the first delivery time when a receipt is applied twice.
constexpr const char* kDelivered = "UPDATE outbox SET synced_at = ? WHERE event_uid = ? AND synced_at IS NULL";
constexpr std::size_t kReasonChars = 200;

// Bytes that are not UTF-8 are replaced instead of making dump throw. The indentation has no
// effect on the signature, which is taken over the canonical form.
std::string dump_file(const ordered_json& file) { return file.dump(1, ' ', false, json::error_handler_t::replace); }

// A missing key, a value of another type and a non-object all read as empty, so callers test for
// emptiness alone.
std::string text_or_empty(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first n code points of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence: an Arabic letter led by 0xD8 moves i by 2
    // but count by 1. A sequence cut off at the end can push i past the text, hence the min below.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

// The comparison takes no less time when the texts differ early.
bool signature_matches(std::string_view key, const json& body, const std::string& stamp, const std::string& signature) {
  return core::constant_time_equal(sign_file(key, stamp, core::canonical(body)), signature);
}

std::string utc_date_today() { return core::to_iso(core::utcnow()).substr(0, 10); }

}  // namespace

// Method and path are fixed constants here, filling the places a request would use in the shared
// signer. The stamp must be passed exactly as the file holds it, since it is signed as text.
std::string sign_file(std::string_view key, std::string_view stamp, std::string_view canonical_body) {
  return core::signing::sign(key, FILE_SIGN_METHOD, FILE_SIGN_PATH, stamp, "", canonical_body, "");
}

std::string export_pending(core::UnitOfWork& uow, const core::Settings& settings, std::size_t limit,
                           bool include_synced, bool refused_last, std::size_t offset) {
  const std::string key = settings.sync_secret();
  const std::string fp = core::tenancy::fingerprint(key);
  json events = json::array();
  for (const auto& r : uow.query(kPending, include_synced ? 1 : 0, fp, static_cast<int64_t>(limit), refused_last ? 1 : 0,
                              static_cast<int64_t>(offset))) {
    json payload = json::parse(r.get<std::string>(2), nullptr, /*allow_exceptions=*/false);
    // An unreadable payload becomes an empty object, so the event still travels under its uid and
    // the export goes on.
    if (payload.is_discarded()) payload = json::object();
    events.push_back({{"event_uid", r.get<std::string>(0)}, {"event_type", r.get<std::string>(1)}, {"payload", std::move(payload)}});
  }
  const std::string instance = settings.instance_id();
  // The instance id is repeated inside the body because that is the part signed, and import_body
  // takes the sender from there.
  json body = {{"instance_id", instance}, {"events", std::move(events)}};
  const std::string stamp = std::to_string(core::signing::unix_now());
  ordered_json file;
  file["format"] = FORMAT_VERSION;
  file["app"] = "KIV";
  file["instance_id"] = instance;
  file["created_at"] = core::to_iso(core::utcnow());
  // The count and the signature must be taken before body is moved into the file below.
  file["count"] = body["events"].size();
  file["timestamp"] = stamp;
  file["signature"] = sign_file(key, stamp, core::canonical(body));
  file["body"] = std::move(body);
  return dump_file(file);
}

std::size_t event_count(std::string_view file_bytes) {
  json j = json::parse(file_bytes, nullptr, false);
  if (!j.is_object() || !j.contains("body") || !j["body"].is_object()) return 0;
  // If "events" is missing, this access adds a null to the local copy, which is no array and so
  // counts as 0.
  const auto& events = j["body"]["events"];
  return events.is_array() ? events.size() : 0;
}

// Reads the uids back from the finished file, so the note reaches just the events it contains. An
// unreadable file notes nothing and returns 0.
int mark_exported(core::UnitOfWork& uow, std::string_view file_bytes) {
  json j = json::parse(file_bytes, nullptr, false);
  if (!j.is_object() || !j.contains("body") || !j["body"].is_object() || !j["body"]["events"].is_array()) return 0;
  const std::string note = "صُدّر إلى ملف " + utc_date_today();
  int noted = 0;
  for (const auto& e : j["body"]["events"]) {
    const std::string uid = text_or_empty(e, "event_uid");
    if (!uid.empty()) noted += uow.exec(kNoteExport, note, uid);
  }
  return noted;
}

// Checks run from the general to the specific, so the message fits the problem: a file of another
// format version is reported as older or newer before any key is asked for. The events are looked
// at once the signature holds.
json verify_envelope(std::string_view bytes, std::string_view key) {
  json j = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) throw TransferError(std::string(MSG_NOT_TRANSFER));
  if (text_or_empty(j, "app") != "KIV") throw TransferError(std::string(MSG_NOT_KIV));
  const json format = j.contains("format") ? j["format"] : json();
  if (!format.is_number_integer() || format.get<int64_t>() != FORMAT_VERSION) {
    if (format.is_number_integer())
      throw TransferError(std::string(format.get<int64_t>() < FORMAT_VERSION ? MSG_OLDER : MSG_NEWER));
    // A string is shown without its JSON quotes; an absent format shows as null.
    const std::string shown = format.is_string() ? format.get<std::string>() : format.dump();
    throw TransferError("صيغة ملف غير مدعومة (" + shown + ")");
  }
  if (key.empty()) throw TransferError(std::string(MSG_NO_KEY_HERE));
  const std::string stamp = text_or_empty(j, "timestamp");
  if (!j.contains("body") || !j["body"].is_object() || stamp.empty()) throw TransferError(std::string(MSG_INCOMPLETE));
  const json& body = j["body"];
  if (!signature_matches(key, body, stamp, text_or_empty(j, "signature")))
    throw TransferError(std::string(MSG_BAD_SIGNATURE));
  if (!body.contains("events") || !body["events"].is_array()) throw TransferError(std::string(MSG_NO_EVENTS));
  return body;
}

std::string suggested_filename(std::string_view instance_id) {
  const std::time_t now = std::chrono::system_clock::to_time_t(core::utcnow());
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp takes 13 characters, eight digits, a dash and four digits, and the closing zero
  // makes 14.
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
  return "kiv-" + std::string(instance_id.substr(0, 8)) + "-" + stamp + ".kivx";
}

std::string receipt_filename(std::string_view sender) { return "kiv-receipt-" + std::string(sender.substr(0, 8)) + ".kivr"; }

std::string build_receipt(std::string_view key, std::vector<std::string> uids) {
  // Sorting makes the body independent of the order in which the uids came. Repeated uids stay and
  // are counted.
  std::sort(uids.begin(), uids.end());
  json body = {{"kind", RECEIPT_FORMAT}, {"applied", uids}};
  const std::string stamp = std::to_string(core::signing::unix_now());
  ordered_json receipt;
  receipt["format"] = RECEIPT_FORMAT;
  receipt["app"] = "KIV";
  receipt["created_at"] = core::to_iso(core::utcnow());
  receipt["count"] = uids.size();
  receipt["timestamp"] = stamp;
  receipt["signature"] = sign_file(key, stamp, core::canonical(body));
  receipt["body"] = std::move(body);
  return dump_file(receipt);
}

int apply_receipt(core::UnitOfWork& uow, std::string_view key, std::string_view bytes) {
  json j = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw TransferError(std::string(MSG_UNREADABLE_RECEIPT));
  // An events file stops here: its format is a number, which text_or_empty reads as empty.
  if (text_or_empty(j, "format") != RECEIPT_FORMAT) throw TransferError(std::string(MSG_NOT_RECEIPT));
  const json body = j.contains("body") ? j["body"] : json::object();
  if (key.empty() || !signature_matches(key, body, text_or_empty(j, "timestamp"), text_or_empty(j, "signature")))
    throw TransferError(std::string(MSG_BAD_RECEIPT_SIGNATURE));
  if (!body.is_object() || !body.contains("applied") || !body["applied"].is_array()) return 0;
  const std::string now = core::to_db_text(core::utcnow());
  int cleared = 0;
  // Entries that are not strings are passed over, and a uid that is unknown or already delivered
  // changes no row.
  for (const auto& uid : body["applied"])
    if (uid.is_string()) cleared += uow.exec(kDelivered, now, uid.get<std::string>());
  return cleared;
}

// Expects a body that passed verify_envelope, since "events" is read without a check.
ImportResult import_body(core::UnitOfWork& uow, const json& body) {
  ImportResult out;
  out.sender = text_or_empty(body, "instance_id");
  const json& events = body["events"];
  out.total = events.size();
  auto batch = sync_ingest::apply_batch(uow, events, out.sender);
  // Duplicates are settled as well, so the sender can stop offering them. Of five events with
  // three new, one known and one failed, applied is 3, duplicates 1, settled holds 4 and errors 1.
  for (auto& [uid, reason] : batch.settled) {
    if (reason == sync_ingest::MSG_ALREADY_APPLIED || reason == sync_ingest::MSG_ALREADY_RECORDED)
      ++out.duplicates;
    else
      ++out.applied;
    out.settled.push_back(uid);
  }
  // Cut by code points, not bytes, so a long Arabic reason does not end in half a letter.
  for (auto& [uid, reason] : batch.errors.items()) out.errors[uid] = first_chars(reason.get<std::string>(), kReasonChars);
  return out;
}

}  // namespace kiv::services::transfer
