#pragma once
// The guard of the central server's machine endpoints (ingest, registry
// reads, credential calls): no account, but a request signed with the sync
// key, within the clock window, with a fresh nonce, from an approved room.
//
//   auto g = r.group("/api/sync");
//   machine::route(g.get("/registry/stages", machine::handler(stages)), app);
//   machine::route(g.post("/registry/assignments", machine::handler(assign)).writes(), app,
//                  machine::MAX_MACHINE_BYTES);
//
//   http::Response stages(Ctx& c, machine::Call& call) {
//     machine::guard(c, call);                   // 401 / 403 (the sighting committed first)
//     …
//   }
//   http::Response assign(Ctx& c, machine::Call& call) {
//     nlohmann::json body = machine::body(c, call);  // guard, then a JSON object or 400
//     …
//   }
//
// machine::handler signs every answer to a request whose signature verified,
// errors included, bound to that request's nonce; the room refuses an answer
// whose signature does not verify. Routes are declared writes(): the device
// guard records each sighting.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "models/sync.h"

namespace kiv::api {

class App;
class Ctx;

namespace machine {

inline constexpr std::size_t MAX_MACHINE_BYTES = 524288;
inline constexpr std::string_view MSG_CENTRAL_ONLY = "هذا المسار يعمل في وضع المركز فقط";
inline constexpr std::string_view MSG_BAD_BODY = "جسم الطلب غير صالح";

// "حمولة أكبر من الحدّ (8 م.ب)"; a limit below one mebibyte in kibibytes ("(512 ك.ب)").
std::string size_message(std::size_t limit);

// What the guard learnt of one request.
struct Call {
  std::string instance;  // X-KIV-Instance as sent
  std::string path;      // the canonical path the signature covers
  std::string nonce;     // set once the signature verified; the answer is signed only then
  std::optional<models::RoomDevice> device;  // set once the device guard passed
};

// Declares the route's limits: in central mode the body is capped at
// max_body while it streams in (413 with size_message); in room mode the
// request is refused with 400 on its headers, before any size check or read.
http::RouteRef& route(http::RouteRef& r, App& app, std::size_t max_body = MAX_MACHINE_BYTES);
http::RouteRef& route(http::RouteRef&& r, App& app, std::size_t max_body = MAX_MACHINE_BYTES);

// Step by step, for endpoints whose checks interleave with their own (ingest):
// 401 with verify's reason (logged with the claimed identity).
void verify_signature(Ctx& c, Call& call);
// 403 with the device guard's message, after committing the sighting.
void guard_device(Ctx& c, Call& call);
// Room mode (400), signature, device.
void guard(Ctx& c, Call& call);
// guard, then the body as a JSON object, or 400 MSG_BAD_BODY.
nlohmann::json body(Ctx& c, Call& call);

using Handler = std::function<http::Response(Ctx&, Call&)>;
// Runs fn; an error becomes its answer here (the unit of work rolled back
// first), so that it can be signed like any other answer.
http::Handler handler(Handler fn);

}  // namespace machine
}  // namespace kiv::api
