// /api/updates: the update check and, for an administrator at the machine
// itself, the download and the installation of a newer version. The client
// sends nothing that chooses what is downloaded: address, digest and version
// come from the signed manifest alone.
#include <memory>
#include <string>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/self_update.h"
#include "services/updates.h"

namespace kiv::api {

namespace {

constexpr std::string_view MSG_UPDATE_NOT_LOCAL = "التحديث يجري من على جهاز البرنامج نفسه، لا عبر الشبكة.";

// After the role: an administrator on the hall's network is still refused.
const http::Guard from_this_machine{"from_this_machine", [](http::Request& req) {
                                      if (!from_machine_itself(req))
                                        throw http::ApiError(403, std::string(MSG_UPDATE_NOT_LOCAL));
                                    }};

template <class F>
http::Response answer_or_400(F&& fn) {
  try {
    return http::json(200, fn());
  } catch (const services::UpdateError& e) {
    throw http::ApiError(400, e.what());
  }
}

}  // namespace

void mount_updates(http::Router& r, App& app) {
  auto& settings = app.settings();
  // Owned by the routes, so it lives exactly as long as the router; its
  // download thread is stopped and joined before the database goes.
  auto updater = std::make_shared<services::SelfUpdater>([&settings] { return services::update_source(settings); },
                                                          settings.data_dir);
  auto g = r.group("/api/updates");
  g.get("/check", current_user_guard, handler([&settings](Ctx&) {
     return http::json(200, services::check(services::update_source(settings)).to_json());
   })).summary("فحص التحديثات");
  g.get("/progress", current_user_guard, handler([updater](Ctx&) { return http::json(200, updater->snapshot()); }))
      .summary("تقدّم تنزيل التحديث");
  g.post("/download", require_admin, handler([updater](Ctx&) { return answer_or_400([&] { return updater->start_download(); }); }))
      .guard(from_this_machine)
      .summary("تنزيل التحديث");
  g.post("/install", require_admin, handler([updater, &app](Ctx&) {
     return answer_or_400([&] { return updater->install_and_exit(services::production_install_hooks(app.db())); });
   }))
      .guard(from_this_machine)
      .summary("تثبيت التحديث");
}

}  // namespace kiv::api
