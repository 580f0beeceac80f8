// The institution router: the college's identity and master lists, the pull
// of that identity from the central server, and this installation's run mode.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/institution.h"
#include "api/schemas/parse.h"
#include "core/logging.h"
#include "core/settings.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/audit.h"
#include "services/device_mode.h"
#include "services/institution.h"
#include "services/sync_client.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view MSG_PULL_ROOM_ONLY = "السحب يعمل في وضع القاعة فقط";
constexpr std::string_view MSG_PULL_FAILED = "تعذّر السحب";
constexpr std::string_view MSG_NO_MODE_FILE = "لا ملفَّ وضعٍ على هذا الجهاز — سيُسأل عند الفتح القادم أصلاً.";
constexpr std::string_view MSG_REOPEN = "أغلق البرنامج وافتحه من جديد لاختيار الوضع.";
// Two logos at their largest, the lists, and room for a client that escapes
// every slash of the base64 text.
constexpr std::size_t kUpdateMaxBody = 2 * 1024 * 1024;

// Names the account behind a change for the audit trail. It needs a signed-in user, so its callers
// are mounted behind a guard that demands one.
services::Actor actor_of(Ctx& c) {
  const auto& u = current_user(c);
  return {u.username, u.role};
}

// Reads the institution back from the database on each call. Reading, updating and pulling all end
// here, so they answer in one shape, and after a change the client sees what is stored and not an
// echo of what it sent.
http::Response view_answer(Ctx& c) { return http::json(200, institution_out(services::institution_view(c.db()))); }

http::Response get_institution(Ctx& c) { return view_answer(c); }

// The body is parsed before anything is written. An InstitutionError carries its own HTTP status,
// which is passed on with its text; other exceptions are not caught here.
http::Response put_institution(Ctx& c) {
  auto in = parse_body<InstitutionUpdateRequest>(c.req);
  try {
    services::update_institution(c.db(), in.to_update(), actor_of(c));
  } catch (const services::InstitutionError& e) {
    throw http::ApiError(e.status(), e.what());
  }
  return view_answer(c);
}

// The mode is tested first, so a central server answers 400 without contacting anyone. The network
// read is handed over as a callback: the sync client is not touched until pull_institution calls
// it. A failed pull throws before the audit row, so just successful pulls are recorded here.
http::Response pull(Ctx& c) {
  const auto& settings = c.app.settings();
  if (!settings.is_room()) throw http::ApiError(400, std::string(MSG_PULL_ROOM_ONLY));
  auto result = services::pull_institution(c.db(), [&] { return c.app.sync_client().read_institution(); });
  // The service's own detail is preferred; the general message fills in when that detail is empty,
  // so the client never gets a blank reason.
  if (!result.ok) throw http::ApiError(502, result.detail.empty() ? std::string(MSG_PULL_FAILED) : result.detail);
  const auto actor = actor_of(c);
  services::audit(c.db(), actor.username, actor.role, "institution_pull", result.detail);
  return view_answer(c);
}

http::Response device_mode(Ctx& c) {
  const auto mode = c.app.settings().mode;
  const auto file = services::mode_file_path(services::ModeFilePlace::of_this_process());
  std::error_code ec;
  ordered_json j;
  j["mode"] = core::to_string(mode);
  j["label"] = services::mode_label(mode);
  j["file"] = file.string();
  // With the error_code overload a path that cannot be examined counts as not existing instead of
  // throwing, so the answer is then changeable: false.
  j["changeable"] = std::filesystem::exists(file, ec);
  return http::json(200, j);
}

// The order matters because deleting a file cannot be rolled back while a database row can. The
// audit row is written first and the file removed after it, so a failed deletion throws and leaves
// neither a removed file nor a row claiming one. With no file present the request ends in 409
// before either step.
http::Response reset_device_mode(Ctx& c) {
  const std::string mode(core::to_string(c.app.settings().mode));
  const auto file = services::mode_file_path(services::ModeFilePlace::of_this_process());
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) throw http::ApiError(409, std::string(MSG_NO_MODE_FILE));

  const auto actor = actor_of(c);
  services::audit(c.db(), actor.username, actor.role, "device_mode_reset", "الوضع كان " + mode);
  if (auto err = services::remove_mode_file(file)) {
    // The audit row goes back with the request's rollback.
    core::log("kiv.institution")->warn("تعذّر حذف ملفّ الوضع: {}", err.message());
    throw http::ApiError(500, "تعذّر حذف ملفّ الوضع: " + err.message());
  }
  // Committed here and not left to the end of the request, so the log line and the answer below
  // follow an audit row that is already stored.
  c.commit();
  core::log("kiv.institution")->info("أُعيد ضبطُ وضع الجهاز (كان {}) بطلب {}", mode, actor.username);
  ordered_json j;
  j["ok"] = true;
  j["was"] = mode;
  // Nothing here changes the mode in the loaded settings: this process goes on in the old mode,
  // hence the request to close and reopen.
  j["message"] = MSG_REOPEN;
  return http::json(200, j);
}

}  // namespace

void mount_institution(http::Router& r, App&) {
  auto g = r.group("/api/institution");
  g.get("", current_user_guard, handler(get_institution)).summary("هوية المؤسسة");
  g.put("", require_roster_owner, handler(put_institution))
      .writes()
      .max_body(kUpdateMaxBody)
      .body_schema(body_doc<InstitutionUpdateRequest>())
      .summary("تعديل هوية المؤسسة");
  g.post("/pull", require_registrar, handler(pull)).writes().summary("سحب هوية المؤسسة من المركز");
  g.get("/device-mode", current_user_guard, handler(device_mode)).summary("وضع تشغيل الجهاز");
  g.post("/device-mode/reset", require_admin, handler(reset_device_mode))
      .writes()
      .summary("إعادة ضبط وضع الجهاز");
}

}  // namespace kiv::api
