// The central registry's machine endpoints: signed reads of the roster,
// stages, identity, timetable and one account's assignments, the sign-in
// check rooms pass on, the accounts-state read and the credential change.
// Every one passes the machine guard (signature, clock, nonce, approved
// device) before anything is read: these endpoints give data out, and a
// leaked key without an approved device must not download the college.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/machine.h"
#include "api/routes/routes.h"
#include "core/files.h"
#include "core/settings.h"
#include "core/throttle.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/credentials.h"
#include "services/registry.h"
#include "services/room_devices.h"

namespace kiv::api {

namespace {

using nlohmann::json;

// A body value as text: a string as it is, "" when absent or null, any other
// value as its JSON text.
std::string text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<std::string> optional_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return text(body, key);
}

// The guard wrote the device's sighting: committed at once, so the write
// lock is not held while an answer is put together or a password is checked
// or hashed (Argon2).
void guard_then_release(Ctx& c, machine::Call& call) {
  machine::guard(c, call);
  c.db().commit();
}
json body_then_release(Ctx& c, machine::Call& call) {
  json body = machine::body(c, call);
  c.db().commit();
  return body;
}

services::CentralChecks checks_of(Ctx& c) { return {c.app.hasher(), c.app.throttles().sync_throttle}; }

[[noreturn]] void refused(const services::CredentialError& e) { throw http::ApiError(e.status(), e.what()); }

http::Response institution(Ctx& c, machine::Call& call) {
  guard_then_release(c, call);
  return http::json(200, services::registry_institution(c.db()));
}

http::Response students(Ctx& c, machine::Call& call) {
  guard_then_release(c, call);
  return http::json(200, services::registry_students(c.db(), c.req.query.get("stage").value_or("")));
}

http::Response stages(Ctx& c, machine::Call& call) {
  guard_then_release(c, call);
  return http::json(200, services::registry_stages(c.db()));
}

http::Response summary(Ctx& c, machine::Call& call) {
  guard_then_release(c, call);
  return http::json(200, services::registry_summary(c.db(), c.app.settings().version));
}

http::Response timetable(Ctx& c, machine::Call& call) {
  guard_then_release(c, call);
  return http::json(200, services::registry_timetable(c.db()));
}

http::Response assignments(Ctx& c, machine::Call& call) {
  const json body = body_then_release(c, call);
  return http::json(200, services::registry_assignments(c.db(), core::trim_ascii(text(body, "username"))));
}

http::Response verify(Ctx& c, machine::Call& call) {
  const json body = body_then_release(c, call);
  try {
    return http::json(200, services::verify_remote(c.db(), checks_of(c), text(body, "username"),
                                                   text(body, "password"), call.instance));
  } catch (const services::CredentialError& e) {
    refused(e);
  }
}

http::Response accounts_status(Ctx& c, machine::Call& call) {
  const json body = body_then_release(c, call);
  try {
    return http::json(200, services::accounts_status(c.db(), body.contains("usernames") ? body["usernames"] : json()));
  } catch (const services::CredentialError& e) {
    refused(e);
  }
}

http::Response credentials(Ctx& c, machine::Call& call) {
  const json body = body_then_release(c, call);
  services::CredentialRequest rq;
  // The sender is the signed identity, never a value of the body.
  rq.sender = services::room_devices::normalize(call.instance);
  rq.request_uid = text(body, "request_uid");
  rq.username = core::trim_ascii(text(body, "username"));
  rq.current_password = text(body, "current_password");
  rq.new_password = optional_text(body, "new_password");
  rq.new_login_name = optional_text(body, "new_login_name");
  try {
    return http::json(200, services::arbitrate(c.db(), checks_of(c), !c.app.settings().is_room(), rq));
  } catch (const services::CredentialError& e) {
    refused(e);
  }
}

}  // namespace

void mount_registry(http::Router& r, App& app) {
  auto g = r.group("/api/sync");
  // Reads too are declared writing: the device guard records every sighting.
  machine::route(g.get("/institution", machine::handler(institution)).writes().summary("هوية المؤسسة للقاعات"), app);
  auto reg = g.group("/registry");
  machine::route(reg.get("/students", machine::handler(students)).writes().query("stage").summary("طلبة مرحلة للقاعة"),
                 app);
  machine::route(reg.get("/stages", machine::handler(stages)).writes().summary("مراحل المركز"), app);
  machine::route(reg.get("/summary", machine::handler(summary)).writes().summary("ملخّص للمراقبة"), app);
  machine::route(reg.get("/timetable", machine::handler(timetable)).writes().summary("الجدول الأسبوعي للقاعات"), app);
  machine::route(reg.post("/assignments", machine::handler(assignments))
                     .writes()
                     .body_schema(http::text_fields_doc({"username"}))
                     .summary("تكليفات حساب واحد"),
                 app);
  machine::route(reg.post("/verify", machine::handler(verify))
                     .writes()
                     .body_schema(http::text_fields_doc({"username", "password"}))
                     .summary("تحقّق دخول من قاعة"),
                 app);
  machine::route(reg.post("/accounts-status", machine::handler(accounts_status))
                     .writes()
                     .body_schema({{"type", "object"},
                                   {"properties", {{"usernames", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}})
                     .summary("حالة حسابات قاعة"),
                 app);
  machine::route(reg.post("/credentials", machine::handler(credentials))
                     .writes()
                     .body_schema(http::text_fields_doc({"request_uid", "username", "current_password"},
                                                        {"new_password", "new_login_name"}))
                     .summary("تغيير اعتماد من قاعة"),
                 app);
}

}  // namespace kiv::api
