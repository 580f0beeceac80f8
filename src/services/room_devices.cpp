/*
 * Keeps one record per room device and decides from its status whether a call may go on. guard
 * checks the shape of an identity and hands it to touch, which finds or creates the record and
 * stamps the sighting; guard then reads the status. decide changes that status, and adopt_known
 * inserts records that start out approved. State lives in the room_devices table and is reached
 * through the caller's unit of work. Nothing here commits, so a sighting, credit or decision lasts
 * only if the caller commits it.
 */
#include "services/room_devices.h"

#include <algorithm>
#include <set>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/files.h"
#include "core/logging.h"
#include "models/record.h"

namespace kiv::services::room_devices {

namespace {

// The affected-row count tells touch who created the record: 1 for the request that inserted it, 0
// for one that found it already there.
constexpr std::string_view kInsertPending =
    "INSERT INTO room_devices (instance_id, status, first_seen_at, last_seen_at) VALUES (?1, 'pending', ?2, ?2) "
    "ON CONFLICT (instance_id) DO NOTHING";
constexpr std::string_view kSeen = "UPDATE room_devices SET last_seen_at = ?1 WHERE id = ?2";
constexpr std::string_view kSeenAt = "UPDATE room_devices SET last_seen_at = ?1, last_seen_ip = ?2 WHERE id = ?3";
constexpr std::string_view kCredit =
    "UPDATE room_devices SET events_accepted = events_accepted + ?1 WHERE instance_id = ?2";
constexpr std::string_view kStoreDecision =
    "UPDATE room_devices SET status = ?1, secret = ?2, enrolled_at = ?3, relay_token = ?4, decided_at = ?5, "
    "decided_by = ?6, label = ?7, note = ?8 WHERE id = ?9";
constexpr std::string_view kLedgerSenders =
    "SELECT DISTINCT origin_instance FROM synced_events WHERE origin_instance <> ''";
constexpr std::string_view kLedgerHistory =
    "SELECT MIN(applied_at), COUNT(*) FROM synced_events WHERE origin_instance LIKE ?1 ESCAPE '\\'";
constexpr std::string_view kInsertAdopted =
    "INSERT INTO room_devices (instance_id, status, label, first_seen_at, last_seen_at, events_accepted, "
    "decided_at, decided_by, note) VALUES (?1, 'approved', '', ?2, ?2, ?3, ?4, ?5, ?6)";

std::string by_identity() { return models::select_from<models::RoomDevice>() + " WHERE instance_id = ?1"; }

// Escapes the LIKE wildcards before adding the closing one: "room_1" becomes "room\_1%". Left
// bare, the underscore would match any character, so "roomA1" would be counted as well. The
// backslash must stay the character named in the ESCAPE clause of kLedgerHistory.
std::string like_prefix(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

}  // namespace

// Steps from lead byte to lead byte and counts code points, so n limits characters and not bytes:
// an Arabic letter starting with 0xD8 takes two bytes and counts once. A byte that is no valid
// lead counts as one character, and the min keeps a sequence cut short at the end of s from
// running past it.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string normalize(std::string_view identity) { return cut(core::trim_ascii(identity), MAX_ID); }

std::optional<models::RoomDevice> find(core::UnitOfWork& uow, std::string_view identity) {
  auto row = uow.query_one(by_identity(), identity);
  if (!row) return std::nullopt;
  return models::RoomDevice::from_row(*row);
}

std::optional<models::RoomDevice> touch(core::UnitOfWork& uow, std::string_view identity, std::string_view address) {
  const std::string id = normalize(identity);
  if (id.empty()) return std::nullopt;
  const core::Instant now = core::utcnow();
  auto device = find(uow, id);
  if (!device) {
    // A concurrent first sighting of the same room inserts nothing here and
    // the other request's record is read back.
    if (uow.exec(kInsertPending, id, now) > 0)
      core::log("kiv.devices")->warn("جهاز قاعة جديد ينتظر الاعتماد: {}", id);
    device = find(uow, id);
    if (!device) return std::nullopt;
  }
  // The copy in memory gets the same values as the row, so the caller sees this sighting without a
  // second read.
  device->last_seen_at = now;
  // A sighting without an address leaves the stored last_seen_ip alone instead of blanking it.
  if (!address.empty()) {
    device->last_seen_ip = cut(address, MAX_IP);
    uow.exec(kSeenAt, now, device->last_seen_ip, device->id);
  } else {
    uow.exec(kSeen, now, device->id);
  }
  return device;
}

models::RoomDevice guard(core::UnitOfWork& uow, std::string_view identity, std::string_view address) {
  const std::string trimmed = core::trim_ascii(identity);
  // cut shortens only what exceeds MAX_ID characters, so a change in size means the identity is
  // too long. Forty Arabic letters (80 bytes) pass, 41 are refused. This has to run before touch,
  // which would cut the identity and could match it to another device's record.
  if (trimmed.empty() || cut(trimmed, MAX_ID).size() != trimmed.size())
    throw DeviceNotAllowed("unidentified", NO_IDENTITY_MESSAGE);
  auto device = touch(uow, trimmed, address);
  if (!device) throw DeviceNotAllowed("unidentified", NO_IDENTITY_MESSAGE);
  // touch has already written the sighting by now, so refused devices also get a new last_seen_at.
  if (device->status == "approved") return *device;
  if (device->status == "blocked") throw DeviceNotAllowed("blocked", BLOCKED_MESSAGE);
  // Every status other than the two above ends here, so an unexpected value is refused and not let
  // through.
  throw DeviceNotAllowed("pending", PENDING_MESSAGE);
}

// An unknown identity matches no row, so the update changes nothing and no record is created.
void credit(core::UnitOfWork& uow, std::string_view identity, int64_t count) {
  if (count <= 0) return;
  const std::string id = normalize(identity);
  if (id.empty()) return;
  uow.exec(kCredit, count, id);
}

void mint_secret(models::RoomDevice& device) {
  // Approving a device again must not replace a key it may already be using.
  if (!device.secret.empty()) return;
  device.secret = core::random_hex(32);
  device.enrolled_at.reset();
  device.relay_token.clear();
}

models::RoomDevice decide(core::UnitOfWork& uow, std::string_view identity, std::string_view status,
                          std::string_view actor, const std::optional<std::string>& label,
                          const std::optional<std::string>& note) {
  // The lookup comes first, so an unknown device is reported as not found even when the status is
  // wrong too.
  auto device = find(uow, identity);
  if (!device) throw DecisionError(true, MSG_NO_SUCH_DEVICE);
  auto parsed = models::parse_room_device_status(status);
  if (!parsed) throw DecisionError(false, MSG_UNKNOWN_STATUS);
  // Stores the spelling to_string gives and not the caller's text, because guard and the ordering
  // in list compare this column as plain text.
  device->status = std::string(models::to_string(*parsed));
  if (*parsed == models::RoomDeviceStatus::approved) mint_secret(*device);
  // With the key gone, a later approval goes through mint_secret again and gets a new one; a
  // change back to pending keeps the key.
  if (*parsed == models::RoomDeviceStatus::blocked) device->secret.clear();
  device->decided_at = core::utcnow();
  device->decided_by = cut(actor, MAX_DECIDED_BY);
  if (label) device->label = cut(core::trim_ascii(*label), MAX_LABEL);
  if (note) device->note = core::trim_ascii(*note);
  uow.exec(kStoreDecision, device->status, device->secret, device->enrolled_at, device->relay_token,
           device->decided_at, device->decided_by, device->label, device->note, device->id);
  return *device;
}

// Running it again inserts nothing for senders adopted earlier, since their records are then among
// the known ones.
int adopt_known(core::UnitOfWork& uow) {
  std::set<std::string> senders;
  for (const auto& r : uow.query(kLedgerSenders)) {
    // Different ledger spellings can normalize to one identity, such as one with a trailing blank
    // and one without; the set folds them into a single insert.
    std::string id = normalize(r.get<std::string>(0));
    if (!id.empty()) senders.insert(id);
  }
  // kInsertAdopted has no conflict clause, so identities on record must be filtered out here. It
  // also keeps a pending or blocked device from being approved by this pass.
  std::set<std::string> known;
  for (const auto& r : uow.query("SELECT instance_id FROM room_devices")) known.insert(normalize(r.get<std::string>(0)));

  int inserted = 0;
  const core::Instant now = core::utcnow();
  for (const auto& id : senders) {  // std::set: sorted order
    if (known.contains(id)) continue;
    auto h = uow.query_one(kLedgerHistory, like_prefix(id));
    core::Instant first = now;
    int64_t count = 0;
    if (h) {
      // MIN over no matching rows is NULL, so the optional stays empty and first keeps the current
      // time.
      if (auto t = h->get<std::optional<core::Instant>>(0)) first = *t;
      count = h->get<int64_t>(1);
    }
    uow.exec(kInsertAdopted, id, first, count, now, ADOPTED_BY, ADOPTED_NOTE);
    ++inserted;
  }
  if (inserted > 0) core::log("kiv.devices")->info("اعتُمد {} جهاز قاعة كان يرفع قبل وجود القائمة", inserted);
  return inserted;
}

std::vector<models::RoomDevice> list(core::UnitOfWork& uow) {
  // The id settles ties between equal last_seen_at values, which keeps the order stable from call
  // to call.
  static const std::string sql = models::select_from<models::RoomDevice>() +
                                 " ORDER BY CASE status WHEN 'pending' THEN 0 WHEN 'blocked' THEN 1 ELSE 2 END, "
                                 "last_seen_at DESC, id DESC";
  std::vector<models::RoomDevice> out;
  for (const auto& r : uow.query(sql)) out.push_back(models::RoomDevice::from_row(r));
  return out;
}

}  // namespace kiv::services::room_devices
