// The relay box settings under /api/sync/relay, on both sides: the box
// address and this side's token (the card the box's keeper handed out), the
// warning when the card belongs to the other side, and one cycle run now.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/relay_settings.h"
#include "core/endpoint.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/runtime_config.h"
#include "core/settings.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/audit.h"
#include "services/relay_client.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;

// role_warning picks between these two by the side the code runs on: this one goes to a room, the
// next one to the center.
constexpr std::string_view WARN_CENTER_CARD_ON_ROOM =
    "هذه بطاقةُ المركز، وهذا جهازُ قاعة — الحضورُ سيُودَع في اتّجاهٍ لا يقرؤه أحد. الصق البطاقة ② المخصَّصة للقاعات.";
constexpr std::string_view WARN_ROOM_CARD_ON_CENTER =
    "هذه بطاقةُ القاعات، وهذا حاسوبُ التسجيل — لن يصلك ما تُودعه القاعات. الصق البطاقة ① المخصَّصة للمركز.";

services::RelayClient& relay(Ctx& c) { return c.app.relay_client(); }

// The state both GET and PUT answer with. The token is reported only as set or not set, so its
// value is never sent back to the screen.
ordered_json relay_answer(Ctx& c) {
  const core::PairingValues p = c.app.settings().pairing();
  ordered_json j = ordered_json::object();
  j["relay_url"] = p.relay_url;
  j["token_set"] = !p.relay_token.empty();
  j["configured"] = relay(c).configured();
  j["mode"] = core::to_string(c.app.settings().mode);
  j["instance_id"] = c.app.settings().instance_id();
  // The key is present in every answer: null when the client has no run to report, so the screen
  // can tell that from a failed run (ok and reason).
  if (const auto last = relay(c).last_run())
    j["last_run"] = ordered_json{{"at", last->at}, {"ok", last->ok}, {"reason", last->reason}};
  else
    j["last_run"] = nullptr;
  return j;
}

// The warning when the box says the token is the other side's; a box that
// cannot be asked warns of nothing (logged).
std::string role_warning(Ctx& c) {
  // Without a pairing there is no box to ask, so the answer is an empty string, which means no
  // warning.
  if (!relay(c).configured()) return {};
  const bool room = c.app.settings().is_room();
  try {
    const std::string role = relay(c).box_status()["role"];
    // Any role but this side's own counts as the wrong card: a room whose box answers "center"
    // gets WARN_CENTER_CARD_ON_ROOM.
    if (role == (room ? "room" : "center")) return {};
    const std::string warning(room ? WARN_CENTER_CARD_ON_ROOM : WARN_ROOM_CARD_ON_CENTER);
    core::log("kiv.relay")->warn("رمز الصندوق لدور «{}» على جهاز {}", role, room ? "قاعة" : "المركز");
    return warning;
  } catch (const std::exception& e) {
    core::log("kiv.relay")->warn("تعذّر سؤال الصندوق عن دور الرمز: {}", e.what());
    return {};
  }
}

http::Response get_relay(Ctx& c) { return http::json(200, relay_answer(c)); }

http::Response put_relay(Ctx& c) {
  auto in = parse_body<RelayConfigRequest>(c.req);
  // Normalized before the check and the save, so the address that passes transport_ok is exactly
  // the one stored.
  const std::string address = core::endpoint::normalize(services::box_base(in.relay_url));
  // An empty address skips the transport check and is saved as empty; the audit line then shows a
  // dash for it.
  if (!address.empty()) {
    if (auto verdict = core::endpoint::transport_ok(address); !verdict.allowed)
      throw http::ApiError(400, verdict.reason);
  }
  // Saved before the box is asked about the role: an unreachable box costs only the warning, not
  // the settings.
  c.app.runtime_config().save_relay(address, in.relay_token);
  const std::string warning = role_warning(c);
  const auto& u = current_user(c);
  // A token that is absent or only blanks is audited as unchanged. The audit text says whether a
  // token was sent, never the token itself.
  const bool token_sent = in.relay_token && !core::trim_ascii(*in.relay_token).empty();
  services::audit(c.db(), u.username, u.role, "relay_config_update",
                  "الصندوق: " + (address.empty() ? std::string("—") : address) +
                      " | الرمز: " + (token_sent ? "غُيّر" : "كما هو"));
  // Built after the save, so the answer is read back from the settings and not copied from the
  // request.
  ordered_json out = relay_answer(c);
  out["role_warning"] = warning;
  return http::json(200, out);
}

http::Response run_relay(Ctx& c) {
  if (!relay(c).configured()) throw http::ApiError(400, std::string(services::MSG_NOT_PAIRED));
  // The two sides run different cycles. The center drains once and returns that result; a room
  // returns its deposit result with the number of applied collected items added as "collected".
  if (!c.app.settings().is_room()) return http::json(200, relay(c).drain_once().to_json());
  const auto cycle = relay(c).run_room_cycle();
  ordered_json out = cycle.deposit.to_json();
  out["collected"] = cycle.collect.applied;
  return http::json(200, out);
}

}  // namespace

void mount_relay_settings(http::Router& r, App&) {
  auto g = r.group("/api/sync");
  g.get("/relay", require_registrar, handler(get_relay)).summary("إعدادات صندوق التبادل");
  g.put("/relay", require_registrar, handler(put_relay))
      .writes()
      .body_schema(body_doc<RelayConfigRequest>())
      .summary("حفظ إعدادات صندوق التبادل");
  g.post("/relay/run", require_registrar, handler(run_relay)).summary("دورة صندوق التبادل الآن");
}

}  // namespace kiv::api
