#pragma once
// The room's one path to its central server over signed HTTP: the push of the
// outbox, the worker that runs it every interval or soon after the change
// bell, the pulls that copy central records onto the laptop, the connection
// test, and the signed request functions the cached accounts use.
//
//   SyncClient client(settings, db, bell);     // the App owns one
//   client.start_worker();                    // room mode: first cycle after 5 s
//   auto r = client.push_and_remember();      // the manual push
//
// Every call checks the address against the transport rule and needs the sync
// key first; no call follows a redirect; an answer is acted on only when its
// signature, bound to the request's nonce, verifies.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "models/sync.h"
#include "services/institution.h"

namespace kiv::core {
class ChangeBell;
class Database;
class UnitOfWork;
}  // namespace kiv::core

namespace kiv::models {
struct User;
}

namespace kiv::services {

inline constexpr int BATCH_SIZE = 200;
inline constexpr std::chrono::seconds PUSH_TIMEOUT{30};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{15};
inline constexpr std::chrono::seconds PROBE_TIMEOUT{8};
inline constexpr std::chrono::seconds CREDENTIAL_CHECK_TIMEOUT{10};
inline constexpr std::chrono::seconds CREDENTIAL_CHANGE_TIMEOUT{20};
inline constexpr std::chrono::seconds STARTUP_DELAY{5};

inline constexpr std::string_view INGEST_PATH = "/api/sync/ingest";
inline constexpr std::string_view INSTITUTION_PATH = "/api/sync/institution";
inline constexpr std::string_view STUDENTS_PATH = "/api/sync/registry/students?stage=";
inline constexpr std::string_view STAGES_PATH = "/api/sync/registry/stages";
inline constexpr std::string_view TIMETABLE_PATH = "/api/sync/registry/timetable";
inline constexpr std::string_view ASSIGNMENTS_PATH = "/api/sync/registry/assignments";

inline constexpr std::string_view MSG_ROOM_ONLY = "المزامنة تعمل في وضع القاعة فقط";
inline constexpr std::string_view MSG_NO_CENTRAL = "لم يُضبط عنوان المركز";
inline constexpr std::string_view MSG_NO_KEY = "لم يُضبط مفتاح المزامنة";
inline constexpr std::string_view MSG_NOTHING_NEW = "لا جديد";
inline constexpr std::string_view MSG_OFFLINE = "لا اتصال بالمركز";
inline constexpr std::string_view MSG_BAD_SIGNATURE =
    "المركز رفض التوقيع — تحقّق من مفتاح المزامنة ومن ساعة الجهاز";
inline constexpr std::string_view MSG_FORBIDDEN = "المركز رفض الطلب — تحقّق من مفتاح المزامنة";
inline constexpr std::string_view MSG_NOT_ACCEPTED = "لم يُقبل";
inline constexpr std::string_view MSG_NOT_UNDERSTOOD = "ردّ المركز غير مفهوم";

// ---------------------------------------------------------------- the wire

// One request to the central server: method, the path exactly as requested
// (query included, it is signed so), the body bytes and the time allowed.
struct CentralRequest {
  std::string method;
  std::string path;
  std::string body;
  std::chrono::milliseconds timeout{REQUEST_TIMEOUT};
};

// An answer whose signature verified against the request, whatever its status.
struct CentralReply {
  int status = 0;
  std::string body;
};

// The call could not be made as configured: no key, or an address the
// transport rule refuses. The message is the reason, in Arabic.
class CentralConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No answer that can be believed: refused connection, unknown host, time-out,
// a redirect, an answer cut short or too large, or one whose signature does
// not verify.
class CentralUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A verified answer with an error status, from the request functions.
class CentralHttpError : public std::runtime_error {
 public:
  CentralHttpError(int status, std::string server_text, std::string body);
  int status() const noexcept { return status_; }
  // The `detail` of the JSON error body, cut to 300 characters, or "".
  const std::string& server_text() const noexcept { return server_text_; }
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  std::string server_text_;
  std::string body_;
};

// The central server's answer did not carry its signature for this request
// (a forgery, a replayed answer, a proxy's page, an older server): nothing in
// it is believed.
class CentralAnswerRefused : public CentralUnreachable {
 public:
  using CentralUnreachable::CentralUnreachable;
};

// Sends one signed request to the central address of `pairing` and returns
// the verified answer. Throws CentralConfigError or CentralUnreachable (and
// CentralAnswerRefused). One unverified status is passed on, without its
// body: a 401, which is what a central server with another key answers, and
// which changes nothing on the room but the reason it shows.
using CentralTransport = std::function<CentralReply(const core::PairingValues& pairing,
                                                    const std::string& instance_id, const CentralRequest& request)>;

// The transport over the network: the address checked by the transport rule,
// the request signed, redirects refused, the answer's size capped while it is
// read and its signature verified against the request's nonce.
CentralReply signed_call(const core::PairingValues& pairing, const std::string& instance_id,
                         const CentralRequest& request);

// The `detail` of a JSON error body, cut to 300 characters, or "".
std::string server_message(std::string_view body);
// The text's first `n` characters (code points), never cutting one in half.
std::string cut_chars(std::string_view text, std::size_t n);

// ---------------------------------------------------------------- results

struct PushResult {
  bool ok = false;
  std::string reason;
  int pushed = 0;
  std::optional<int64_t> pending;
  std::optional<bool> retryable;
  std::optional<bool> offline;
  std::optional<std::string> error;
  nlohmann::ordered_json to_json() const;
};

struct LastResult {
  std::string reason;
  std::optional<bool> ok;
  std::optional<std::string> at;  // ISO time of the last recorded attempt
};

struct SyncStatus {
  std::string mode;
  int64_t total_events = 0;
  std::string instance_id;
  std::string central_url;
  bool configured = false;
  bool via_relay = false;
  int64_t pending = 0;
  int64_t stuck = 0;
  std::optional<std::string> last_synced_at;
  LastResult last;
  nlohmann::ordered_json to_json() const;
};

struct RosterPull {
  bool ok = false;
  std::string detail;
  int inserted = 0;
  int updated = 0;
};
struct RosterApplied {
  int inserted = 0;
  int updated = 0;
};
struct CountPull {
  bool ok = false;
  std::string detail;
  int count = 0;
};
// One step of the connection test, as the settings screen lists it.
struct ProbeCheck {
  std::string name;
  bool ok = false;
  std::string message;
};
struct ProbeResult {
  bool ok = false;
  std::string reason;
  std::optional<std::string> college_name;
  std::optional<int> code;
  // The address, the key, then the central server's answer (which proves key,
  // clock and approval together); a step after a failed one is not tried.
  std::vector<ProbeCheck> checks;
  nlohmann::ordered_json to_json() const;
};

// One incoming roster row as the central registry sends it.
struct RosterRow {
  std::string student_no;
  std::string full_name;
  std::string department;
  std::string stage_name;
};
std::vector<RosterRow> roster_rows(const nlohmann::json& students);

// Adds and updates, never deletes or deactivates: a room may hold attendance
// of a student the central server has since removed. Unknown stages named by
// a row are created. Neither commits nor audits.
RosterApplied apply_roster(core::UnitOfWork& uow, const std::vector<RosterRow>& rows);

// The outbox events a push offers: undelivered, fewer than MAX_ATTEMPTS
// counted failures, queued under no college or under the current key's, oldest first.
std::vector<models::OutboxEvent> collect_pending(core::UnitOfWork& uow, std::string_view college_fp,
                                                 int limit = BATCH_SIZE);

// ---------------------------------------------------------------- the client

class SyncClient {
 public:
  // The refresh period of the cached accounts is fixed here, from the
  // interval the settings hold now (the environment's, before sync.json).
  SyncClient(core::Settings& settings, core::Database& db, core::ChangeBell& bell,
             CentralTransport transport = signed_call);
  ~SyncClient();
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  // One direct delivery of the oldest pending events; never throws for a
  // refusal or an outage, only for an answer that is not the ingest's JSON.
  PushResult push_once();
  // The manual push: push_once, remembered (a relay carrier when one is set
  // and the room is paired with a box).
  PushResult push_and_remember();
  SyncStatus status();
  LastResult last_result() const;
  // Records a result in the last-result memory and returns it.
  PushResult remember(PushResult result);

  ProbeResult probe();
  RosterPull pull_roster(core::UnitOfWork& uow, std::string_view stage = {});
  CountPull pull_timetable(core::UnitOfWork& uow);
  CountPull pull_assignments(core::UnitOfWork& uow, const models::User& user);
  // The institution registry read, as the institution pull takes it.
  RegistryAnswer read_institution();
  // The central server's stages answer, unchanged; throws as fetch_json does.
  nlohmann::json remote_stages();

  // Signed GET of central address + path (query included) and signed POST of
  // the payload as JSON with sorted keys. They return the parsed answer and
  // throw CentralConfigError, CentralUnreachable or CentralHttpError.
  nlohmann::json fetch_json(std::string_view path, std::chrono::milliseconds timeout = REQUEST_TIMEOUT);
  nlohmann::json post_json(std::string_view path, const nlohmann::json& payload,
                           std::chrono::milliseconds timeout = REQUEST_TIMEOUT);

  // The worker: "kiv-sync", first cycle after the start-up delay, then every
  // sync_interval_seconds or about 3 s after the bell. Room mode only; a second
  // call does nothing, and a stopped worker is not started again.
  void start_worker();
  void stop_worker();
  // Cycles run so far.
  int64_t cycles() const;

  // Refreshes the cached accounts in the worker's own unit of work; returns
  // true when something changed (the worker then commits).
  using AccountRefresh = std::function<bool(core::UnitOfWork&)>;
  void set_account_refresh(AccountRefresh fn);
  // Once every this many cycles.
  int refresh_period() const { return refresh_period_; }

  // Delivery through the relay box for a room paired with one (set by the
  // relay client; until then the direct push carries every cycle).
  using RelayCarrier = std::function<PushResult()>;
  void set_relay_carrier(RelayCarrier fn);
  // One collect of the room's parcels, for the roster and timetable pulls of
  // a room with no central address but a relay box.
  struct RelayCollected {
    bool ok = false;
    std::string reason;
    int applied = 0;
    bool snapshot_applied = false;
  };
  using RelayCollect = std::function<RelayCollected()>;
  void set_relay_collect(RelayCollect fn);

  // Tests shorten the worker's start-up delay.
  void set_startup_delay(std::chrono::milliseconds d) { startup_delay_ = d; }

 private:
  CentralReply call(const CentralRequest& request);
  ProbeResult ask_institution();
  nlohmann::json answer_json(const CentralReply& reply);
  void run_cycle(std::stop_token stop);
  void worker_loop(std::stop_token stop);
  bool relay_configured(const core::PairingValues& p) const;
  // The pull answered through the box, when it applies; `what` names what
  // the page shows afterwards.
  std::optional<CountPull> pull_via_relay(std::string_view what);

  core::Settings& settings_;
  core::Database& db_;
  core::ChangeBell& bell_;
  CentralTransport transport_;
  int refresh_period_ = 5;
  std::chrono::milliseconds startup_delay_{STARTUP_DELAY};

  mutable std::mutex last_mutex_;
  LastResult last_;

  mutable std::mutex hooks_mutex_;
  AccountRefresh refresh_;
  RelayCarrier relay_;
  RelayCollect relay_collect_;

  std::mutex worker_mutex_;
  bool worker_started_ = false;
  std::jthread worker_;
  std::atomic<int64_t> cycles_{0};
};

}  // namespace kiv::services
