/*
 * Handles signed requests from room machines on the central server. handler() gives each request a
 * Call that guard() fills in: first the signature is verified, then the device is checked, and
 * body() parses the JSON only after both. Answers and errors alike pass through sign_answer(),
 * which needs the nonce left in the Call by a successful verification.
 */
#include "api/machine.h"

#include <limits>

#include "api/app.h"
#include "api/context.h"
#include "core/db.h"
#include "core/logging.h"
#include "core/nonce_store.h"
#include "core/signing.h"
#include "http/errors.h"
#include "services/room_devices.h"

namespace kiv::api::machine {

namespace {

// The path as the room requested it (still percent-encoded) with its raw query.
std::string signed_path(const http::Request& req) {
  // For the target "/a%20b?x=1" the path is "/a%20b"; the query is passed separately. A target not
  // starting with a slash falls back to req.path.
  std::string_view target = req.target;
  std::string_view path = req.path;
  if (!target.empty() && target.front() == '/') path = target.substr(0, target.find('?'));
  return core::signing::canonical_path(path, req.raw_query);
}

void sign_answer(Ctx& c, const Call& call, http::Response& r) {
  const std::string* body = std::get_if<std::string>(&r.body);
  // call.nonce stays empty until the signature is accepted, so the answer to a rejected signature
  // is itself unsigned.
  if (!body || call.nonce.empty()) return;
  const std::string key = c.app.settings().sync_secret();
  if (key.empty()) return;
  for (auto& [name, value] :
       core::signing::sign_answer(key, c.app.settings().instance_id(), call.nonce, call.path, r.status, *body))
    r.headers.set(std::move(name), std::move(value));
}

}  // namespace

std::string size_message(std::size_t limit) {
  constexpr std::size_t MiB = 1024 * 1024;
  if (limit >= MiB) return "حمولة أكبر من الحدّ (" + std::to_string(limit / MiB) + " م.ب)";
  return "حمولة أكبر من الحدّ (" + std::to_string(limit / 1024) + " ك.ب)";
}

http::RouteRef& route(http::RouteRef& r, App& app, std::size_t max_body) {
  if (app.settings().is_room()) {
    // With the limit lifted, an oversized request to a room still gets the wrong-mode refusal and
    // does not fail on its size.
    r.max_body(std::numeric_limits<std::size_t>::max());
    r.before_body([](const http::Request&) { throw http::ApiError(400, std::string(MSG_CENTRAL_ONLY)); });
  } else {
    r.max_body(max_body, size_message(max_body));
  }
  return r;
}

http::RouteRef& route(http::RouteRef&& r, App& app, std::size_t max_body) { return route(r, app, max_body); }

void verify_signature(Ctx& c, Call& call) {
  auto get = [&](std::string_view n) { return c.req.headers.get(n); };
  auto f = core::signing::read_signed_fields(get);
  call.instance = f.instance;
  call.path = signed_path(c.req);
  auto v = core::signing::verify(c.app.settings().sync_secret(), f.timestamp, f.signature, c.req.body,
                                 http::to_string(c.req.method), call.path, f.nonce, f.instance,
                                 &c.app.nonce_store());
  if (!v.accepted) {
    core::log("kiv.sync")->warn("طلب آلي مرفوض من {}: {}", services::room_devices::cut(f.instance, 64), v.reason);
    throw http::ApiError(401, v.reason);
  }
  call.nonce = f.nonce;
}

// The commit comes before the throw because handler() rolls back on an exception, which would drop
// the sighting.
void guard_device(Ctx& c, Call& call) {
  try {
    call.device = services::room_devices::guard(c.db(), call.instance, c.req.peer);
  } catch (const services::room_devices::DeviceNotAllowed& e) {
    // The sighting stays, so a device never seen before is listed for approval.
    c.db().commit();
    core::log("kiv.sync")->warn("جهاز قاعة مرفوض ({}): {}", e.status_word,
                                services::room_devices::cut(call.instance, 64));
    throw http::ApiError(403, e.what());
  }
}

void guard(Ctx& c, Call& call) {
  if (c.app.settings().is_room()) throw http::ApiError(400, std::string(MSG_CENTRAL_ONLY));
  verify_signature(c, call);
  guard_device(c, call);
}

nlohmann::json body(Ctx& c, Call& call) {
  guard(c, call);
  auto parsed = nlohmann::json::parse(c.req.body, nullptr, false);
  // With exceptions off, bad JSON yields a discarded value; valid JSON other than an object, such
  // as an array, is refused too.
  if (parsed.is_discarded() || !parsed.is_object()) throw http::ApiError(400, std::string(MSG_BAD_BODY));
  return parsed;
}

http::Handler handler(Handler fn) {
  return api::handler([fn = std::move(fn)](Ctx& c) {
    Call call;
    http::Response r;
    try {
      r = fn(c, call);
    } catch (...) {
      // The error becomes an ordinary answer here so that it can be signed. The around hook then
      // sees a normal return and commits, so the handler's uncommitted writes have to be rolled
      // back first.
      c.db().rollback();
      r = http::error_response(std::current_exception(), c.req);
    }
    sign_answer(c, call, r);
    return r;
  });
}

}  // namespace kiv::api::machine
