// The sync settings router under /api/sync: the room's connection to its
// central server (address, key, interval), its status and manual push, the
// connection test, the offline queue, the pulls of central records, and on
// the central server the list of rooms that have delivered.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/sync_settings.h"
#include "core/clock.h"
#include "core/endpoint.h"
#include "core/files.h"
#include "core/runtime_config.h"
#include "core/settings.h"
#include "core/signing.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/audit.h"
#include "services/outbox.h"
#include "services/sync_client.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;

// The pulls answer with this text through require_room_for_pull, while remote_stages has its own
// wording below because it only reads a list and stores nothing here.
constexpr std::string_view MSG_PULL_ROOM_ONLY = "السحب يعمل في وضع القاعة فقط";
constexpr std::string_view MSG_ROOM_ONLY = "يعمل في وضع القاعة فقط";
constexpr std::string_view UNKNOWN_SOURCE = "(غير معروف)";
// Limit in minutes, turned into seconds where sources() compares it: 120 minutes is 7200 seconds.
constexpr int64_t STALE_MINUTES = 120;
// The queue screen reads up to 200 waiting events for its counts and lists only the first 100 of
// them, so 130 waiting events show as 130 pending beside 100 rows.
constexpr int QUEUE_LOOK = 200;
constexpr int QUEUE_ROWS = 100;

// One row per delivering instance, the latest delivery first. sources() reads the columns by
// position, so the order here and the indexes there change together.
constexpr std::string_view kSources =
    "SELECT origin_instance, COUNT(*), MAX(applied_at) FROM synced_events GROUP BY origin_instance "
    "ORDER BY MAX(applied_at) DESC";
// Ordering by id puts the earliest queued event first, and offline_queue relies on that when it
// takes oldest_at from the first row.
constexpr std::string_view kQueue =
    "SELECT event_uid, event_type, created_at, attempts, last_error FROM outbox WHERE synced_at IS NULL "
    "ORDER BY id LIMIT ?1";
// Events below the attempt limit keep their count and last error. The caller binds MAX_ATTEMPTS,
// the same bound by which offline_queue marks a row as stuck, so what is requeued is what that
// screen calls stuck.
constexpr std::string_view kRequeue =
    "UPDATE outbox SET attempts = 0, last_error = '' WHERE synced_at IS NULL AND attempts >= ?1";

services::SyncClient& client(Ctx& c) { return c.app.sync_client(); }

// Writes through the request's own connection under the caller's name and role, so a handler that
// uses it must sit behind a guard that requires a signed-in user.
void audit_as_user(Ctx& c, std::string_view action, std::string_view detail) {
  const auto& u = current_user(c);
  services::audit(c.db(), u.username, u.role, action, detail);
}

// Shared by reading and saving, so a save answers in the same shape, with the state read again
// after the write. The mode is added from the settings.
ordered_json config_answer(Ctx& c) {
  ordered_json j = c.app.runtime_config().sync_state().to_json();
  j["mode"] = core::to_string(c.app.settings().mode);
  return j;
}

http::Response get_config(Ctx& c) { return http::json(200, config_answer(c)); }

// The key and the address are both checked before save_sync runs, so a refusal of either leaves
// the stored connection as it was.
http::Response put_config(Ctx& c) {
  auto in = parse_body<SyncConfigRequest>(c.req);
  // The key is optional: a request without one passes no key on, and only a key that was sent is
  // put through the check.
  if (in.sync_secret) {
    if (auto refusal = core::signing::key_refusal(*in.sync_secret); !refusal.empty())
      throw http::ApiError(400, refusal);
  }
  // The check, the save and the audit line below use the normalized address, so what was approved
  // is exactly what is stored.
  const std::string address = core::endpoint::normalize(in.central_url);
  // An empty address is accepted and skips the transport check, which has nothing to judge then.
  if (!address.empty()) {
    if (auto verdict = core::endpoint::transport_ok(address); !verdict.allowed)
      throw http::ApiError(400, verdict.reason);
  }
  // Before the request's own first write: a change of college deletes the
  // former college's records in a transaction of its own.
  c.app.runtime_config().save_sync(address, in.sync_secret, in.sync_interval_seconds);
  // The audit line says whether a key was sent, never the key itself, and shows an empty address
  // as a dash.
  audit_as_user(c, "sync_config_update",
                "المركز: " + (address.empty() ? std::string("—") : address) +
                    " | المفتاح: " + (in.sync_secret ? "غُيّر" : "كما هو") + " | كل " +
                    std::to_string(in.sync_interval_seconds) + "ث");
  return http::json(200, config_answer(c));
}

http::Response status(Ctx& c) { return http::json(200, client(c).status().to_json()); }

http::Response push(Ctx& c) { return http::json(200, client(c).push_and_remember().to_json()); }

http::Response test_connection(Ctx& c) { return http::json(200, client(c).probe().to_json()); }

// A room answers with its mode and an empty list; the query runs only outside room mode.
http::Response sources(Ctx& c) {
  ordered_json out = ordered_json::object();
  out["mode"] = core::to_string(c.app.settings().mode);
  ordered_json list = ordered_json::array();
  if (!c.app.settings().is_room()) {
    const core::Instant now = core::utcnow();
    for (const auto& r : c.db().query(kSources)) {
      ordered_json s = ordered_json::object();
      const std::string instance = r.get<std::string>(0);
      s["instance"] = instance.empty() ? std::string(UNKNOWN_SOURCE) : instance;
      s["events"] = r.get<int64_t>(1);
      // MAX(applied_at) is read as optional, and a missing time gives null for both time fields
      // and is not counted as stale.
      const auto last = r.get<std::optional<core::Instant>>(2);
      if (last) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
        // A delivery time ahead of this clock counts as zero minutes. Otherwise the division
        // rounds down: 7199 seconds is 119 minutes.
        const int64_t minutes = seconds < 0 ? 0 : seconds / 60;
        s["last_applied_at"] = core::to_iso(*last);
        s["minutes_since"] = minutes;
        // Compared in seconds, not in the rounded minutes: 7230 seconds shows as 120 minutes and
        // is stale, while exactly 7200 is not.
        s["stale"] = seconds > STALE_MINUTES * 60;
      } else {
        s["last_applied_at"] = nullptr;
        s["minutes_since"] = nullptr;
        s["stale"] = false;
      }
      list.push_back(std::move(s));
    }
  }
  out["sources"] = std::move(list);
  return http::json(200, out);
}

http::Response offline_queue(Ctx& c) {
  const auto rows = c.db().query(kQueue, QUEUE_LOOK);
  ordered_json out = ordered_json::object();
  int64_t stuck = 0;
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto attempts = r.get<int64_t>(3);
    const bool is_stuck = attempts >= services::MAX_ATTEMPTS;
    if (is_stuck) ++stuck;
    // Rows past the first 100 are skipped only after the stuck count above, so stuck covers the
    // events that were read, not just those listed.
    if (i >= static_cast<std::size_t>(QUEUE_ROWS)) continue;
    ordered_json row = ordered_json::object();
    row["event_uid"] = r.get<std::string>(0);
    row["event_type"] = r.get<std::string>(1);
    row["created_at"] = core::to_iso(r.get<core::Instant>(2));
    row["attempts"] = attempts;
    row["last_error"] = services::cut_chars(r.get<std::string>(4), 200);
    row["stuck"] = is_stuck;
    list.push_back(std::move(row));
  }
  // Counts the rows read, so the figure goes no higher than QUEUE_LOOK.
  out["pending"] = static_cast<int64_t>(rows.size());
  out["stuck"] = stuck;
  out["oldest_at"] = rows.empty() ? ordered_json(nullptr) : ordered_json(core::to_iso(rows[0].get<core::Instant>(2)));
  out["rows"] = std::move(list);
  return http::json(200, out);
}

http::Response retry_queue(Ctx& c) {
  // The number of changed rows feeds both the audit line and the answer; with nothing stuck it is
  // 0 and the request still succeeds.
  const int n = c.db().exec(kRequeue, services::MAX_ATTEMPTS);
  audit_as_user(c, "outbox_retry", "أُعيد " + std::to_string(n) + " حدثاً إلى الطابور");
  ordered_json out = ordered_json::object();
  out["requeued"] = n;
  return http::json(200, out);
}

void require_room_for_pull(Ctx& c) {
  if (!c.app.settings().is_room()) throw http::ApiError(400, std::string(MSG_PULL_ROOM_ONLY));
}

http::Response pull_roster(Ctx& c) {
  require_room_for_pull(c);
  const auto r = client(c).pull_roster(c.db());
  // Audited whatever the outcome. A pull that reports failure still answers 200, with ok false and
  // the reason in detail, so callers must read ok and not the status alone.
  audit_as_user(c, "roster_pull", r.detail);
  ordered_json out = ordered_json::object();
  out["ok"] = r.ok;
  out["detail"] = r.detail;
  out["inserted"] = r.inserted;
  out["updated"] = r.updated;
  return http::json(200, out);
}

// Common answer of the timetable and assignment pulls; the roster pull builds its own because it
// reports inserted and updated separately.
ordered_json count_answer(const services::CountPull& r) {
  ordered_json out = ordered_json::object();
  out["ok"] = r.ok;
  out["detail"] = r.detail;
  out["count"] = r.count;
  return out;
}

http::Response pull_timetable(Ctx& c) {
  require_room_for_pull(c);
  const auto r = client(c).pull_timetable(c.db());
  audit_as_user(c, "timetable_pull", r.detail);
  return http::json(200, count_answer(r));
}

http::Response pull_assignments(Ctx& c) {
  require_room_for_pull(c);
  // Unlike the other pulls, this one also hands the signed-in user to the client, so the call
  // depends on who makes it.
  const auto r = client(c).pull_assignments(c.db(), current_user(c));
  audit_as_user(c, "assignments_pull", r.detail);
  return http::json(200, count_answer(r));
}

http::Response remote_stages(Ctx& c) {
  if (!c.app.settings().is_room()) throw http::ApiError(400, std::string(MSG_ROOM_ONLY));
  return http::json(200, client(c).remote_stages());
}

}  // namespace

// Status and the timetable and assignment pulls are open to a signed-in account; the other routes
// ask for the registrar guard. Room mode is checked inside the handlers, so the routes exist in
// both modes.
void mount_sync_settings(http::Router& r, App&) {
  auto g = r.group("/api/sync");
  g.get("/status", current_user_guard, handler(status)).summary("حالة المزامنة");
  g.post("/push", require_registrar, handler(push)).summary("رفع الأحداث الآن");
  g.get("/config", require_registrar, handler(get_config)).summary("إعدادات الاتصال بالمركز");
  g.put("/config", require_registrar, handler(put_config))
      .writes()
      .body_schema(body_doc<SyncConfigRequest>())
      .summary("حفظ إعدادات الاتصال بالمركز");
  g.post("/config/test", require_registrar, handler(test_connection)).summary("اختبار الاتصال بالمركز");
  g.get("/sources", require_registrar, handler(sources)).summary("القاعات التي رفعت");
  g.get("/offline-queue", require_registrar, handler(offline_queue)).summary("طابور الأحداث غير المرفوعة");
  g.post("/offline-queue/retry", require_registrar, handler(retry_queue))
      .writes()
      .summary("إعادة الأحداث العالقة إلى الطابور");
  g.post("/roster/pull", require_registrar, handler(pull_roster)).writes().summary("سحب الطلبة من المركز");
  g.post("/timetable/pull", current_user_guard, handler(pull_timetable)).writes().summary("سحب الجدول من المركز");
  g.post("/assignments/pull", current_user_guard, handler(pull_assignments))
      .writes()
      .summary("سحب تكليفاتي من المركز");
  g.get("/roster/stages", require_registrar, handler(remote_stages)).summary("مراحل المركز");
}

}  // namespace kiv::api
