/*
 * Serves one GET, mounted without a sign-in guard, that describes the running server from its
 * settings and one environment variable; nothing is looked up per caller.
 */
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/routes/routes.h"
#include "http/router.h"

namespace kiv::api {

namespace {

http::Response health(Ctx& c) {
  const auto& s = c.app.settings();
  const char* desktop = std::getenv("KIV_DESKTOP");
  nlohmann::ordered_json body;
  body["app"] = s.app_name_ar;
  body["version"] = s.version;
  body["mode"] = core::to_string(s.mode);
  body["instance_id"] = s.instance_id().substr(0, 8);
  if (s.is_room())
    body["central_url"] = s.central_url();
  else
    body["central_url"] = nullptr;
  // An unset variable gives false, and so does a value such as "true" or "01": just the exact text
  // "1" counts.
  body["desktop"] = desktop != nullptr && std::strcmp(desktop, "1") == 0;
  return http::json(200, body);
}

}  // namespace

void mount_health(http::Router& r, App& app) {
  r.get("/api/health", handler(health)).summary("حالة الخادم");
}

}  // namespace kiv::api
