// The registrar's list of room installations on the central server: the
// devices waiting for approval, the approved and the blocked ones, and the
// decision on each.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/room_devices.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/audit.h"
#include "services/room_devices.h"

namespace kiv::api {

namespace {

namespace devices = services::room_devices;

http::Response list(Ctx& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : devices::list(c.db())) out.push_back(room_device_out(d));
  return http::json(200, out);
}

// The verb for the audit line. Any status other than approved or blocked reads as a return to
// waiting, so a new status needs its own case here.
std::string_view verb_of(std::string_view status) {
  if (status == "approved") return "اعتمد";
  if (status == "blocked") return "أوقف";
  return "أعاد إلى الانتظار";
}

http::Response decide(Ctx& c) {
  auto in = parse_body<RoomDeviceDecision>(c.req);
  const std::string identity = c.req.path_params.get("instance_id").value_or("");
  const auto& user = current_user(c);
  models::RoomDevice d;
  try {
    // A refused decision throws and becomes 404 for an unknown device or 422 otherwise. The audit
    // call below is then not reached, so only decisions that went through are recorded.
    d = devices::decide(c.db(), identity, in.status, user.username, in.label, in.note);
  } catch (const devices::DecisionError& e) {
    throw http::ApiError(e.not_found ? 404 : 422, e.what());
  }
  // The audit line carries just the first part of the identity, cut to 12, and the label when one
  // was sent; the note is not included.
  std::string detail = std::string(verb_of(in.status)) + " جهاز " + devices::cut(identity, 12);
  if (in.label) detail += " — " + *in.label;
  services::audit(c.db(), user.username, user.role, "room_device_decide", detail);
  return http::json(200, room_device_out(d));
}

}  // namespace

void mount_room_devices(http::Router& r, App& app) {
  // The central guard sits on the group and so covers both routes; each route adds the registrar
  // guard itself, which a new route here must do too.
  auto g = r.group("/api/security/room-devices", require_central);
  g.get("", require_registrar, handler(list)).summary("أجهزة القاعات");
  g.post("/{instance_id}", require_registrar, handler(decide))
      .writes()
      .body_schema(body_doc<RoomDeviceDecision>())
      .summary("قرار على جهاز قاعة");
}

}  // namespace kiv::api
