// /api/files: the interface hands back the bytes of a file it produced and the
// server writes them into this machine's downloads folder. Only the machine
// itself may ask: a room's server listens on the hall's network.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "core/logging.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/file_save.h"

namespace kiv::api {

namespace {

namespace sv = services;

// Before the body is read: another machine never gets to send one.
void machine_itself_only(const http::Request& req) {
  if (!from_machine_itself(req)) throw http::ApiError(403, std::string(sv::MSG_SAVE_NOT_LOCAL));
}

http::Response save(Ctx& c) {
  const std::string& bytes = c.req.body;
  if (bytes.empty()) throw http::ApiError(400, std::string(sv::MSG_SAVE_EMPTY));
  if (bytes.size() > sv::SAVE_MAX_BYTES) throw http::ApiError(413, std::string(sv::MSG_SAVE_TOO_LARGE));
  const auto name = sv::safe_filename(c.req.query.get("filename").value_or(""));
  if (!name) throw http::ApiError(400, std::string(sv::MSG_SAVE_BAD_EXTENSION));

  auto log = core::log("kiv.files");
  const auto folder = sv::downloads_folder();
  std::filesystem::path written;
  try {
    written = sv::save_new_file(folder, *name, bytes);
  } catch (const sv::SaveError& e) {
    log->warn("تعذّر حفظ {}: {}", (folder / *name).string(), e.what());
    throw http::ApiError(500, std::string("تعذّر الحفظ: ") + e.what());
  }
  log->info("حُفظ ملفٌّ من الواجهة: {} ({} بايت)", written.string(), bytes.size());
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["path"] = written.string();
  out["folder"] = folder.string();
  out["name"] = written.filename().string();
  return http::json(200, out);
}

}  // namespace

void mount_files(http::Router& r, App&) {
  auto g = r.group("/api/files");
  g.post("/save", current_user_guard, handler(save))
      .before_body(machine_itself_only)
      .max_body(sv::SAVE_MAX_BYTES, std::string(sv::MSG_SAVE_TOO_LARGE))
      .query("filename", http::QueryParam::Kind::text, "اسم الملف")
      .body_schema({{"type", "string"}, {"format", "binary"}}, "application/octet-stream")
      .summary("حفظ ملف في مجلّد التنزيلات");
}

}  // namespace kiv::api
