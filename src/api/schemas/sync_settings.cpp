/*
 * Checks the sync settings body: a secret that is given must be 16 to 200 long, and the interval
 * stays within 10 to 3600 seconds, 60 when left out.
 */
#include "api/schemas/sync_settings.h"

namespace kiv::api {

const schema::Schema<SyncConfigRequest>& SyncConfigRequest::schema() {
  using R = SyncConfigRequest;
  static const auto s = schema::fields<R>(
      schema::text("central_url", &R::central_url).max(300).fallback(""),
      schema::text("sync_secret", &R::sync_secret).len(16, 200).nullable(),
      schema::integer("sync_interval_seconds", &R::sync_interval_seconds).range(10, 3600).fallback(60));
  return s;
}

}  // namespace kiv::api
