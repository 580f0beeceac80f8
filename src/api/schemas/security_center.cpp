/*
 * Sets the limits for two request bodies: a free-text reason that may be left out, and an archive
 * order made of an age in days and a confirm text, whose wording is not compared here.
 */
#include "api/schemas/security_center.h"

namespace kiv::api {

const schema::Schema<UnbindRequest>& UnbindRequest::schema() {
  using R = UnbindRequest;
  static const auto s = schema::fields<R>(schema::text("reason", &R::reason).max(300).fallback(""));
  return s;
}

const schema::Schema<AuditArchiveRequest>& AuditArchiveRequest::schema() {
  using R = AuditArchiveRequest;
  // The last 180 days are never archived.
  static const auto s = schema::fields<R>(schema::integer("older_than_days", &R::older_than_days).range(180, 3650),
                                          schema::text("confirm", &R::confirm));
  return s;
}

}  // namespace kiv::api
