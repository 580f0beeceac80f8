// The ingest endpoint of the central server: one signed batch of a room's
// outbox events, applied exactly once. A machine endpoint: no account, the
// sync key's signature, a fresh nonce and an approved device instead.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/machine.h"
#include "api/routes/routes.h"
#include "core/db.h"
#include "core/logging.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/room_devices.h"
#include "services/sync_ingest.h"

namespace kiv::api {

namespace {

namespace ingest = services::sync_ingest;

http::ApiError batch_not_saved(const std::exception& e) {
  core::log("kiv.ingest")->error("تعذّر حفظ دفعة أحداث: {}", e.what());
  return http::ApiError(503, std::string(ingest::MSG_BATCH_NOT_SAVED));
}

http::Response ingest_batch(Ctx& c, machine::Call& call) {
  if (c.app.settings().is_room()) throw http::ApiError(400, std::string(machine::MSG_CENTRAL_ONLY));
  machine::verify_signature(c, call);
  auto batch = ingest::Batch::read(c.req.body);
  if (!batch) throw http::ApiError(400, std::string(ingest::MSG_BAD_PAYLOAD));
  machine::guard_device(c, call);

  ingest::BatchResult result;
  try {
    result = ingest::apply_batch(c.db(), *batch, call.instance);
    // The device is credited with the events this batch newly recorded, in
    // the batch's own transaction: never with another room's events committed
    // meanwhile, and never for a batch that was not kept.
    services::room_devices::credit(c.db(), call.instance, result.newly_recorded);
    c.db().commit();
  } catch (const ingest::BatchRefused& e) {
    throw http::ApiError(e.status, e.what());
  } catch (const core::DbError& e) {
    // Nothing of the batch is kept, and nothing is reported as accepted or
    // refused event by event: the room sends it again as it is.
    c.db().rollback();
    throw batch_not_saved(e);
  }

  nlohmann::ordered_json out;
  out["accepted"] = result.accepted;
  out["errors"] = std::move(result.errors);
  out["count"] = result.accepted.size();
  return http::json(200, out);
}

}  // namespace

void mount_sync(http::Router& r, App& app) {
  auto g = r.group("/api/sync");
  machine::route(g.post("/ingest", machine::handler(ingest_batch))
                     .writes()
                     .body_schema({{"type", "object"},
                                   {"properties", {{"events", {{"type", "array"}, {"items", {{"type", "object"}}}}}}},
                                   {"required", {"events"}},
                                   {"description", "signed with the X-KIV headers over the exact bytes"}})
                     .summary("استلام دفعة أحداث من قاعة"),
                 app, ingest::MAX_INGEST_BYTES);
}

}  // namespace kiv::api
