// The interface's routes: its asset folders, the student pages and the
// catch-all that lets client-side routes (/display, /settings, …) load the page.
#include <filesystem>

#include "api/app.h"
#include "api/context.h"
#include "api/routes/routes.h"
#include "core/logging.h"
#include "http/errors.h"
#include "http/router.h"
#include "http/static_files.h"

namespace kiv::api {

namespace fs = std::filesystem;

inline constexpr std::string_view UNKNOWN_PATH = "مسار غير معروف";

namespace {

// Compares the whole first segment, so /api and /api/x match while /apix does not.
bool is_api_path(const std::vector<std::string>& segments) {
  return !segments.empty() && segments.front() == "api";
}

// The order of the tests decides the answer. An unknown API path must fail first, or a client
// expecting JSON would get the HTML page with status 200. A real file wins next, and anything else
// gets index.html: /settings names no file, so the page loads and routes itself.
http::Response catch_all(const fs::path& root, http::Request& req) {
  if (is_api_path(req.segments)) throw http::ApiError(404, std::string(UNKNOWN_PATH));
  if (req.method != http::Method::GET && req.method != http::Method::HEAD)
    return http::method_not_allowed_response({http::Method::GET});
  // The site root may arrive as no segments or as a single empty one; both go straight to
  // index.html.
  bool empty = req.segments.empty() || (req.segments.size() == 1 && req.segments[0].empty());
  if (!empty) {
    if (auto file = http::resolve_inside(root, req.segments)) return http::file(*file);
  }
  return http::file(root / "index.html");
}

}  // namespace

void mount_pages(http::Router& r, App& app) {
  const auto& root = app.static_dir();
  if (!root) {
    core::log("kiv")->warn("الواجهة غير مبنيّة: لا يوجد index.html في {} — تعمل الواجهة البرمجيّة وحدها",
                           app.static_folder().string());
    return;
  }
  for (const char* sub : {"assets", "icons", "fonts"}) {
    if (fs::is_directory(*root / sub)) r.static_dir(std::string("/") + sub, *root / sub);
  }
  mount_student_pages(r, app, *root);
  // The fallback runs long after this function has returned, so it captures its own copy of the
  // path.
  fs::path folder = *root;
  r.fallback([folder](http::Request& req) { return catch_all(folder, req); });
}

}  // namespace kiv::api
