#pragma once
// The relay box carrier: rooms with no network path to the central server
// deposit sealed parcels in a mail box on the internet that both sides reach
// with outgoing HTTPS, and collect what the central server left for them. The
// box is only a postman: every parcel is sealed with a key that never passes
// through it, and nothing it answers is believed beyond its shape.
//
//   RelayClient relay(settings, runtime, db, bell);   // the App owns one
//   relay.deposit_once(); relay.announce_accounts(); relay.collect_once();  // a room's cycle
//   relay.start_worker();                                                    // central: "kiv-relay"
//
// A room never marks an event delivered because the box took it: only a
// receipt of the central server naming the event does.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "services/sync_client.h"

namespace kiv::core {
class ChangeBell;
class Database;
class RuntimeConfig;
}  // namespace kiv::core

namespace kiv::services {

inline constexpr int MAX_PARCELS_PER_CYCLE = 25;
inline constexpr int BATCH_EVENTS = 400;
inline constexpr std::size_t MAX_DEPOSIT_BYTES = 6291456;
inline constexpr int REPUBLISH_EVERY = 60;
inline constexpr std::size_t MAX_ANNOUNCED = 200;
inline constexpr std::string_view SNAPSHOT_CHANNEL = "snapshot";
inline constexpr std::chrono::seconds BOX_TIMEOUT{30};
// Answers are read with a cap: a listing of 25 parcels within the box's byte
// budget, a few KiB for everything else.
inline constexpr std::size_t MAX_LISTING_ANSWER = 96 * 1024 * 1024;
inline constexpr std::size_t MAX_SMALL_ANSWER = 64 * 1024;
// Nesting deeper than this in a box answer or a parcel is refused while parsing.
inline constexpr int MAX_JSON_DEPTH = 64;

inline constexpr std::string_view ACCOUNTS_ASK_KIND = "kiv-accounts-ask-v1";
inline constexpr std::string_view ACCOUNTS_KIND = "kiv-accounts-v1";
inline constexpr std::string_view RECEIPT_KIND = "kiv-receipt-v1";

inline constexpr std::string_view MSG_BOX_NOT_PAIRED = "لم يُضبط الصندوق على هذا الجهاز";
inline constexpr std::string_view MSG_NOT_PAIRED = "لم يُضبط الصندوق";
inline constexpr std::string_view MSG_BOX_UNREACHABLE = "تعذّر الوصول إلى الصندوق: ";
inline constexpr std::string_view MSG_BOX_ANSWER = "ردّ الصندوق غير مفهوم";
inline constexpr std::string_view MSG_DEPOSIT_ROOM_ONLY = "الإيداع من القاعة وحدها";
inline constexpr std::string_view MSG_DRAIN_CENTER_ONLY = "السحب في المركز وحده";
inline constexpr std::string_view MSG_ANNOUNCE_PAIRED = "الإعلان من قاعةٍ مقترنة";
inline constexpr std::string_view MSG_NO_DEVICE_KEY = "لا مفتاح لهذا الجهاز بعد";
inline constexpr std::string_view MSG_NO_CENTRAL_ACCOUNTS = "لا حسابات من المركز";
inline constexpr std::string_view MSG_NO_CHANGE = "لا تغيير";
inline constexpr std::string_view MSG_SNAPSHOT_NOT_TAKEN = "لم يقبل الصندوق اللقطة";
inline constexpr std::string_view MSG_BOX_SYNC_KEY = "لم يُضبط مفتاح المزامنة";
inline constexpr std::string_view MSG_BOX_NOTHING_NEW = "لا جديد";

// A failed box call; what() is the Arabic text shown as the reason.
class BoxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The box address as called: trimmed, trailing slashes and one trailing
// "/relay" removed.
std::string box_base(std::string_view relay_url);
// The answer as a JSON object (an empty answer is an empty object); throws
// BoxError for anything else, nesting deeper than MAX_JSON_DEPTH included.
nlohmann::json parse_untrusted(std::string_view text);
// The first 8 hex of SHA-256 over the key-mark label and the key: it changes
// the upward parcel id when the room's key changes, without telling the key.
std::string key_mark(std::string_view key);
// The upward parcel id: first 32 hex of SHA-256 of the key mark, "|" and the
// sorted uids joined by "|".
std::string upward_parcel_id(std::string_view key, std::vector<std::string> uids);

struct BoxParcel {
  std::string parcel_id;
  std::string body_b64;
};

struct DepositResult {
  bool ok = false;
  std::string reason;
  int sent = 0;
  std::optional<int64_t> pending;
  std::string parcel_id;
  std::optional<bool> fresh;
  nlohmann::ordered_json to_json() const;
};
struct CollectResult {
  bool ok = false;
  std::string reason;
  int applied = 0;   // events marked delivered by receipts
  int parcels = 0;   // acknowledged
  bool snapshot_applied = false;
  nlohmann::ordered_json to_json() const;
};
struct AnnounceResult {
  bool ok = false;
  std::string reason;
  int sent = 0;
  nlohmann::ordered_json to_json() const;
};
struct DrainResult {
  bool ok = false;
  std::string reason;
  int applied = 0;
  int enrolled = 0;
  bool published = false;
  int accounts = 0;
  int parcels = 0;
  nlohmann::ordered_json to_json() const;
};
struct PublishResult {
  bool ok = false;
  std::string reason;
  bool published = false;
  int students = 0;
  int subjects = 0;
  nlohmann::ordered_json to_json() const;
};

class RelayClient {
 public:
  RelayClient(core::Settings& settings, core::RuntimeConfig& runtime, core::Database& db, core::ChangeBell& bell);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Both the address and the token are set.
  bool configured() const;
  // GET /relay/status: {"role": "room" | "center"}; BoxError otherwise.
  nlohmann::json box_status();

  // ---- room
  DepositResult deposit_once();
  CollectResult collect_once();
  AnnounceResult announce_accounts();
  // One cycle of the room worker through the box: deposit, announce, collect.
  // `pushed` is what receipts marked delivered (what the box took is no
  // delivery), so a worker catching up goes on only while receipts come.
  PushResult room_cycle();
  struct RoomCycle {
    DepositResult deposit;
    AnnounceResult announce;
    CollectResult collect;
  };
  RoomCycle run_room_cycle();

  // ---- central
  DrainResult drain_once();
  PublishResult publish_snapshot(bool force);
  int enroll_pending();
  int publish_account_status();

  // "kiv-relay" on the central server: waits the start-up delay, then drains
  // every max(30, min(interval, 600)) s or after the change bell. A second
  // call does nothing; nothing on a room.
  void start_worker();
  void stop_worker();
  void set_startup_delay(std::chrono::milliseconds d) { startup_delay_ = d; }
  // The worker period for a sync interval.
  static int worker_period(int sync_interval_seconds);

  // The last cycle run on this side (worker, push or the run endpoint).
  struct LastRun {
    std::string at;  // ISO time
    bool ok = false;
    std::string reason;
  };
  std::optional<LastRun> last_run() const;

  // The box calls, for the settings screen and tests.
  nlohmann::json call(std::string_view method, std::string_view path, const nlohmann::json* body,
                      std::size_t max_answer = MAX_SMALL_ANSWER);
  bool deposit(const std::string& sealed, const std::string& parcel_id, std::string_view recipient = {},
               std::string_view channel = {}, std::string* echoed_id = nullptr);
  std::vector<BoxParcel> list_parcels(std::string_view recipient);
  void acknowledge(const std::vector<std::string>& ids, std::string_view recipient);

 private:
  void serve_downward(DrainResult& out);
  void remember(bool ok, const std::string& reason);
  mutable std::mutex last_mutex_;
  std::optional<LastRun> last_;
  void worker_loop(std::stop_token stop);

  core::Settings& settings_;
  core::RuntimeConfig& runtime_;
  core::Database& db_;
  core::ChangeBell& bell_;

  // The central server's memory: the last snapshot published (and under which
  // college key), and the drain cycles counted for the forced republish.
  std::mutex memory_mutex_;
  std::string published_fp_;
  std::string published_college_;
  int64_t drain_cycles_ = 0;

  std::mutex worker_mutex_;
  bool worker_started_ = false;
  std::jthread worker_;
  std::chrono::milliseconds startup_delay_{5000};
};

}  // namespace kiv::services
