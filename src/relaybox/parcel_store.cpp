/*
 * Stores parcels until they are collected, and decides who may deposit, read or remove them.
 * Recipient and channel together form the address: both empty is the centre's mailbox, a recipient
 * means that room, and a channel without a recipient is a broadcast to all rooms. Listing leaves
 * parcels in place and raises their delivery count; acknowledging deletes them. Broadcasts cannot
 * be acknowledged and stay until a newer parcel on their channel replaces them. prepare must run
 * before the other calls, which rely on its tables.
 */
#include "relaybox/parcel_store.h"

#include "core/clock.h"
#include "core/crypto.h"
#include "core/db.h"

namespace kiv::relaybox {

namespace {

// Safe to run on each start, but IF NOT EXISTS also means that a column changed here does not
// reach a database that already has the table.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS parcels ("
    " id INTEGER PRIMARY KEY,"
    " parcel_id TEXT NOT NULL UNIQUE,"
    " recipient TEXT NOT NULL DEFAULT '',"
    " channel TEXT NOT NULL DEFAULT '',"
    " body_b64 TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " deliveries INTEGER NOT NULL DEFAULT 0,"
    " deposited_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS ix_parcels_mailbox ON parcels (recipient, channel, deliveries, id)",
    // Device tokens are kept as their digest: a copy of this file gives nobody a token.
    "CREATE TABLE IF NOT EXISTS devices ("
    " instance_id TEXT PRIMARY KEY,"
    " token_sha256 TEXT NOT NULL UNIQUE,"
    " registered_at TEXT NOT NULL)",
};

constexpr const char* kHeld = "SELECT 1 FROM parcels WHERE parcel_id = ?";
// A channel holds only its latest parcel for each recipient. The last condition spares parcels
// without a channel, which queue up instead.
constexpr const char* kReplace = "DELETE FROM parcels WHERE recipient = ? AND channel = ? AND channel <> ''";
// SUM over no rows is NULL, hence the COALESCE to 0 for an empty mailbox.
constexpr const char* kMailboxUse =
    "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM parcels WHERE recipient = ? AND channel = ?";
constexpr const char* kInsert =
    "INSERT INTO parcels (parcel_id, recipient, channel, body_b64, size, deposited_at) VALUES (?, ?, ?, ?, ?, ?)";
// Least delivered first, so parcels nobody acknowledges do not block later ones. With parcels 1, 2
// and 3 and a limit of 2, the first listing gives 1 and 2, the next 3 and 1.
constexpr const char* kListRoom =
    "SELECT id, parcel_id, body_b64 FROM parcels WHERE recipient = ?1 OR (recipient = '' AND channel <> '') "
    "ORDER BY deliveries, id LIMIT ?2";
constexpr const char* kListCenter =
    "SELECT id, parcel_id, body_b64 FROM parcels WHERE recipient = '' AND channel = '' ORDER BY deliveries, id LIMIT ?1";
constexpr const char* kDelivered = "UPDATE parcels SET deliveries = deliveries + 1 WHERE id = ?";
// The last condition keeps broadcasts out of reach: one room's acknowledgement must not remove
// them for the others.
constexpr const char* kAckRoom = "DELETE FROM parcels WHERE parcel_id = ? AND recipient = ? AND recipient <> ''";
constexpr const char* kAckCenter = "DELETE FROM parcels WHERE parcel_id = ? AND recipient = '' AND channel = ''";
constexpr const char* kDeviceByToken = "SELECT instance_id FROM devices WHERE token_sha256 = ?";
constexpr const char* kUpsertDevice =
    "INSERT INTO devices (instance_id, token_sha256, registered_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (instance_id) DO UPDATE SET token_sha256 = excluded.token_sha256, registered_at = excluded.registered_at";
// Looks for a different instance, so a device may register again with the token it already has.
constexpr const char* kTokenOwner = "SELECT instance_id FROM devices WHERE token_sha256 = ? AND instance_id <> ?";

bool same_token(const std::string& a, const std::string& b) {
  // Digests first: equal lengths, so the comparison's time tells nothing of either token.
  return !b.empty() && core::constant_time_equal(core::sha256(a), core::sha256(b));
}

}  // namespace

ParcelStore::ParcelStore(core::Database& db, StoreLimits limits) : db_(db), limits_(limits) {}

void ParcelStore::prepare() {
  db_.transact([](core::UnitOfWork& u) {
    for (const char* ddl : kSchema) u.exec(ddl);
  });
}

std::optional<Caller> ParcelStore::identify(const std::string& token, const std::string& center_token,
                                            const std::string& room_token) {
  if (token.empty()) return std::nullopt;
  // Both comparisons run before either result is used, so a match with the centre's token does not
  // skip the second one.
  const bool center = same_token(token, center_token);
  const bool room = same_token(token, room_token);
  if (center) return Caller{Caller::Role::center, {}};
  if (room) return Caller{Caller::Role::room, {}};
  auto u = db_.unit(core::Access::read_only);
  if (auto row = u.query_one(kDeviceByToken, core::sha256_hex(token)))
    return Caller{Caller::Role::room, row->get<std::string>(0)};
  return std::nullopt;
}

void ParcelStore::check_mailbox(const Caller& caller, const std::string& recipient) const {
  // Only a caller with its own device token is tied to a mailbox; the shared room token carries no
  // instance to compare.
  if (!caller.instance.empty() && caller.instance != recipient) throw BoxError(403, MSG_OTHER_MAILBOX);
}

bool ParcelStore::deposit(const Caller& caller, const Parcel& p) {
  // Rooms can write only to the centre's mailbox, so a recipient or a channel from them is
  // refused.
  if (!caller.is_center() && (!p.recipient.empty() || !p.channel.empty())) throw BoxError(403, MSG_ROOM_ADDRESSED);
  return db_.transact([&](core::UnitOfWork& u) {
    // The check and the insert under one write lock: two equal deposits at
    // once store one parcel.
    u.begin_write();
    // Tested before the replacement below, so resending a channel's current parcel leaves it and
    // its delivery count untouched.
    if (u.query_one(kHeld, p.parcel_id)) return false;
    // Deleted before the mailbox is measured, so the outgoing parcel does not count against its
    // successor.
    if (!p.channel.empty()) u.exec(kReplace, p.recipient, p.channel);
    auto use = u.query_one(kMailboxUse, p.recipient, p.channel);
    const auto count = use ? use->get<int64_t>(0) : 0;
    const auto bytes = use ? use->get<int64_t>(1) : 0;
    const auto size = static_cast<int64_t>(p.body_b64.size());
    // Sizes are base64 lengths, not decoded ones. At a limit of 5000, the 5000th parcel is
    // accepted and the next refused; a byte total exactly at its limit still fits.
    if (count >= limits_.max_parcels_per_mailbox || bytes + size > limits_.max_mailbox_bytes)
      throw BoxError(507, MSG_MAILBOX_FULL);
    u.exec(kInsert, p.parcel_id, p.recipient, p.channel, p.body_b64, size, core::to_db_text(core::utcnow()));
    return true;
  });
}

std::vector<Listed> ParcelStore::list(const Caller& caller, const std::string& recipient, int limit) {
  if (!caller.is_center()) check_mailbox(caller, recipient);
  return db_.transact([&](core::UnitOfWork& u) {
    auto rows = caller.is_center() ? u.query(kListCenter, limit) : u.query(kListRoom, recipient, limit);
    std::vector<Listed> out;
    std::size_t bytes = 0;
    for (const auto& r : rows) {
      auto body = r.get<std::string>(2);
      // The first parcel goes out whatever its size, or one above the budget could never be
      // delivered. With a budget of 10 and bodies of 12 and 3, only the 12 is sent. Those left out
      // keep their lower count and come earlier next time.
      if (!out.empty() && bytes + body.size() > limits_.list_byte_budget) break;
      bytes += body.size();
      u.exec(kDelivered, r.get<int64_t>(0));
      out.push_back({r.get<std::string>(1), std::move(body)});
    }
    return out;
  });
}

int ParcelStore::ack(const Caller& caller, const std::vector<std::string>& parcel_ids, const std::string& recipient) {
  if (!caller.is_center()) {
    if (recipient.empty()) throw BoxError(400, "حدّد صندوق القاعة (recipient)");
    check_mailbox(caller, recipient);
  }
  return db_.transact([&](core::UnitOfWork& u) {
    int removed = 0;
    // An id that is already gone matches no row, so an acknowledgement can be repeated.
    for (const auto& id : parcel_ids)
      removed += caller.is_center() ? u.exec(kAckCenter, id) : u.exec(kAckRoom, id, recipient);
    return removed;
  });
}

void ParcelStore::register_device(const Caller& caller, const std::string& instance_id, const std::string& token,
                                  const std::string& center_token, const std::string& room_token) {
  if (!caller.is_center()) throw BoxError(403, MSG_CENTER_ONLY);
  // identify tries the shared tokens before the devices table, so a device holding one of them
  // would never be recognised as itself.
  if (same_token(token, center_token) || same_token(token, room_token)) throw BoxError(400, MSG_TOKEN_TAKEN);
  const std::string digest = core::sha256_hex(token);
  db_.transact([&](core::UnitOfWork& u) {
    // Taken before the ownership check, so two instances registering one token at once cannot both
    // find it free.
    u.begin_write();
    if (u.query_one(kTokenOwner, digest, instance_id)) throw BoxError(409, MSG_TOKEN_TAKEN);
    // Overwrites the instance's earlier digest, so its previous token stops working at once.
    u.exec(kUpsertDevice, instance_id, digest, core::to_db_text(core::utcnow()));
  });
}

}  // namespace kiv::relaybox
