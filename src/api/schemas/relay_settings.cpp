/*
 * Limits the relay settings body: an absent relay_url reads as "" while null is refused, and
 * relay_token accepts both.
 */
#include "api/schemas/relay_settings.h"

namespace kiv::api {

const schema::Schema<RelayConfigRequest>& RelayConfigRequest::schema() {
  using R = RelayConfigRequest;
  static const auto s = schema::fields<R>(schema::text("relay_url", &R::relay_url).max(300).fallback(""),
                                          schema::text("relay_token", &R::relay_token).max(200).nullable());
  return s;
}

}  // namespace kiv::api
