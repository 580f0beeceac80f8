#pragma once
// The relay box's mail, kept in SQLite so it survives a restart: parcels
// deposited by rooms for the central server, parcels the central server
// deposits for one room or for all of them (a channel without recipient),
// and the device tokens the central server registered. The box never opens a
// parcel: it stores the sealed text it was given.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::core {
class Database;
}

namespace kiv::relaybox {

// Who is calling, from the bearer token.
struct Caller {
  enum class Role { center, room } role = Role::room;
  std::string instance;  // a registered device's instance id; empty for the shared room token
  bool is_center() const { return role == Role::center; }
};

// A refusal with its HTTP status and the Arabic detail of the answer.
class BoxError : public std::runtime_error {
 public:
  BoxError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

struct Parcel {
  std::string parcel_id;
  std::string body_b64;
  std::string recipient;  // empty: for the central server, or for every room with a channel
  std::string channel;
};

struct Listed {
  std::string parcel_id;
  std::string body_b64;
};

struct StoreLimits {
  int max_parcels_per_mailbox = 5000;
  std::int64_t max_mailbox_bytes = 1024LL * 1024 * 1024;
  std::size_t list_byte_budget = 24 * 1024 * 1024;  // one listing's bodies; the first parcel always goes
};

inline constexpr int MAX_LIST_LIMIT = 100;
inline constexpr int DEFAULT_LIST_LIMIT = 25;
inline constexpr std::size_t MAX_ACK_IDS = 500;

class ParcelStore {
 public:
  ParcelStore(core::Database& db, StoreLimits limits = {});

  // Creates the tables when missing.
  void prepare();

  // The caller of a bearer token: the two configured tokens compared in
  // constant time, then the registered devices; nullopt for anything else.
  std::optional<Caller> identify(const std::string& token, const std::string& center_token,
                                 const std::string& room_token);

  // True when newly stored; false when a parcel with this id is still held
  // (an acknowledged parcel is forgotten, so its id may come again). A parcel
  // on a channel replaces the earlier one of the same recipient and channel.
  // Rooms deposit only for the central server (no recipient, no channel).
  bool deposit(const Caller& caller, const Parcel& parcel);

  // A room: the parcels for `recipient` and every room's channel parcels; the
  // central server: the rooms' parcels. Least-delivered first, at most
  // `limit` and within the byte budget; each listed parcel counts one more
  // delivery, so one that nobody can handle never blocks the others.
  std::vector<Listed> list(const Caller& caller, const std::string& recipient, int limit);

  // Deletes the named parcels of the caller's own mailbox (a room: those
  // addressed to `recipient`; the central server: the rooms' parcels) and
  // returns how many went. Channel parcels for every room are never
  // acknowledged away by one room.
  int ack(const Caller& caller, const std::vector<std::string>& parcel_ids, const std::string& recipient);

  // The central server makes `token` the room token of that device.
  void register_device(const Caller& caller, const std::string& instance_id, const std::string& token,
                       const std::string& center_token, const std::string& room_token);

 private:
  // A room's token speaks for one mailbox once the device is registered;
  // the shared token of a room not yet enrolled has no identity to check.
  void check_mailbox(const Caller& caller, const std::string& recipient) const;

  core::Database& db_;
  StoreLimits limits_;
};

// The refusals' details.
inline constexpr const char* MSG_BAD_TOKEN = "رمز الصندوق غير صالح";
inline constexpr const char* MSG_CENTER_ONLY = "هذه العملية للمركز وحده";
inline constexpr const char* MSG_ROOM_ADDRESSED = "لا تودع القاعة إلا طروداً إلى المركز";
inline constexpr const char* MSG_OTHER_MAILBOX = "هذا الصندوق لجهازٍ آخر";
inline constexpr const char* MSG_MAILBOX_FULL = "صندوق البريد ممتلئ — لم يُحفظ الطرد";
inline constexpr const char* MSG_TOKEN_TAKEN = "هذا الرمز محجوز";

}  // namespace kiv::relaybox
