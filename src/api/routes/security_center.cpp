// The security center of the central server: bound devices, flagged
// lectures, shared devices, the audit center with its export and archive,
// and the database backups.
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/reports.h"
#include "api/schemas/security_center.h"
#include "core/settings.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/audit.h"
#include "services/backups.h"
#include "services/security_center.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;
namespace sec = services::security;

// Turns a SecurityError into an HTTP error with the same status and text and lets other exceptions
// through. It accepts lambdas with or without a result, which archiving and unbinding need
// respectively.
template <class F>
decltype(auto) refusing(F&& fn) {
  try {
    return fn();
  } catch (const sec::SecurityError& e) {
    throw http::ApiError(e.status(), e.what());
  }
}

// Names who is acting, for the service calls that unbind or archive and for the audit entry of a
// manual backup.
services::Actor actor_of(Ctx& c) {
  const auto& u = current_user(c);
  return {u.username, u.role};
}

// The one place that derives the backup folder from the data directory: a data_dir of "data" gives
// "data/backups". Listing, creating and archiving all go through it, so they agree on the folder.
services::BackupConfig backups_of(Ctx& c) {
  const auto& s = c.app.settings();
  return {s.db_path(), s.data_dir / "backups"};
}

// Works for any range whose elements offer to_json(). It starts from an explicit array so that an
// empty result is sent as an empty list and not as null.
template <class Rows>
ordered_json list_of(const Rows& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

// Accepts a segment only if from_chars consumed all of it: "7" gives 7, "7x" and an empty segment
// fail, and so does a value beyond int64_t.
int64_t binding_id(const http::Request& req) {
  const std::string text = req.path_params.get("binding_id").value_or("");
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw http::ValidationError(
        {{{std::string("path"), std::string("binding_id")}, "يجب أن تكون القيمة عدداً صحيحاً", "int_parsing"}});
  return id;
}

// Revoked bindings are left out unless include_revoked is given, because the flag defaults to
// false.
http::Response devices(Ctx& c) {
  const auto rows =
      sec::list_devices(c.db(), text_param(c.req, "student_no"), query_flag(c.req, "include_revoked", false));
  return http::json(200, list_of(rows));
}

// The id is checked before the body, so a request with both wrong is told about the id. The
// service receives the reason and the actor together, and success answers 204.
http::Response unbind(Ctx& c) {
  const int64_t id = binding_id(c.req);
  const auto in = parse_body<UnbindRequest>(c.req);
  refusing([&] { sec::unbind_device(c.db(), id, in.reason, actor_of(c)); });
  http::Response done;
  done.status = 204;
  return done;
}

// The two dates are read by the same helper under the same names as in duplicates, so both reports
// take their period in one form.
http::Response anomalies(Ctx& c) {
  return http::json(200, list_of(sec::session_anomalies(c.db(), date_param(c.req, "date_from"),
                                                        date_param(c.req, "date_to"))));
}

http::Response duplicates(Ctx& c) {
  return http::json(200,
                    list_of(sec::duplicates(c.db(), date_param(c.req, "date_from"), date_param(c.req, "date_to"))));
}

// Uses the same parameter name as the export but with its own numbers, 30 and 365 against 365 and
// 3650, so a change to one does not affect the other.
http::Response audit_center(Ctx& c) {
  const int days = static_cast<int>(limit_param(c.req, "days", 30, 365));
  return http::json(200, sec::audit_center(c.db(), days));
}

// The whole CSV is built in memory as the response body. The Content-Disposition header makes a
// browser save it under the fixed name instead of showing it.
http::Response audit_export(Ctx& c) {
  const int days = static_cast<int>(limit_param(c.req, "days", 365, 3650));
  auto r = http::text(200, sec::audit_csv(c.db(), days), "text/csv; charset=utf-8");
  r.headers.set("Content-Disposition", http::attachment_disposition(sec::AUDIT_CSV_NAME));
  return r;
}

// The confirmation and the age in days are judged by the service, whose refusal comes back through
// refusing. Only the folder of the backup configuration is needed here, not the database path.
http::Response audit_archive(Ctx& c) {
  const auto in = parse_body<AuditArchiveRequest>(c.req);
  const auto result = refusing([&] {
    return sec::archive_audit(c.db(), in.older_than_days, in.confirm, actor_of(c), backups_of(c).backups_dir);
  });
  return http::json(200, result.to_json());
}

http::Response backups(Ctx& c) {
  const auto cfg = backups_of(c);
  const auto files = services::list_backups(cfg);
  // Sizes are added in bytes and converted to megabytes once at the end, so any rounding happens
  // once and not per file. The wide unsigned type holds totals far past the 2 GiB where a 32-bit
  // int would overflow.
  std::uintmax_t total = 0;
  ordered_json list = ordered_json::array();
  for (const auto& f : files) {
    total += f.size_bytes;
    list.push_back(f.to_json());
  }
  // The list is moved into the answer and must not be used afterwards. The retention constants
  // come straight from the backup service, so the client sees the values that service defines.
  return http::json(200, ordered_json{{"backups", std::move(list)},
                                      {"folder", cfg.backups_dir.string()},
                                      {"total_mb", services::size_in_mb(total)},
                                      {"keep_recent", services::KEEP_RECENT},
                                      {"keep_days", services::KEEP_DAYS}});
}

// The copy runs before this request's first write, so the write lock is
// never held while the database is copied.
http::Response backup_now(Ctx& c) {
  // A failed copy is reported through the result with status 200, so the client must read the body
  // to learn the outcome.
  const auto result = services::create_backup(backups_of(c), "manual");
  // Only a finished copy is written to the audit log. This entry is the write that has to stay
  // behind the copy.
  if (result.ok) {
    const auto actor = actor_of(c);
    services::audit(c.db(), actor.username, actor.role, "backup_create", result.detail);
  }
  return http::json(200, result.to_json());
}

}  // namespace

// require_central is given to the group, so it covers each route below; the guard on the single
// route then decides which role may use it.
void mount_security_center(http::Router& r, App&) {
  auto g = r.group("/api/security", require_central);
  g.get("/devices", require_registrar, handler(devices))
      .query("student_no")
      .query("include_revoked", http::QueryParam::Kind::flag)
     .summary("أجهزة الطلبة المرتبطة");
  // binding_id reads the placeholder by this exact name, so the two must be changed together.
  g.post("/devices/{binding_id}/unbind", require_registrar, handler(unbind))
      .writes()
      .body_schema(body_doc<UnbindRequest>())
      .summary("فكّ ارتباط جهاز");
  g.get("/session-anomalies", require_registrar, handler(anomalies)).query("date_from").query("date_to").summary("محاضرات نبّهت إليها مراجعة القاعة");
  g.get("/duplicates", require_registrar, handler(duplicates)).query("date_from").query("date_to").summary("جهاز واحد لعدّة طلبة");
  g.get("/audit-center", require_registrar, handler(audit_center)).query("days", http::QueryParam::Kind::integer).summary("مركز التدقيق");
  g.get("/audit/export.csv", require_registrar, handler(audit_export)).query("days", http::QueryParam::Kind::integer).summary("تصدير سجل التدقيق");
  // The one route here that asks for an administrator; the others ask for the registrar.
  g.post("/audit/archive", require_admin, handler(audit_archive))
      .writes()
      .body_schema(body_doc<AuditArchiveRequest>())
      .summary("أرشفة سجل التدقيق");
  g.get("/backups", require_registrar, handler(backups)).summary("النسخ الاحتياطية");
  // Marked as writing because of the audit entry that follows a successful copy. It takes no body,
  // since the kind of backup is fixed to "manual" in the handler.
  g.post("/backups", require_registrar, handler(backup_now)).writes().summary("نسخة احتياطية الآن");
}

}  // namespace kiv::api
