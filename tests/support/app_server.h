#pragma once
// A whole server instance for tests: an App on 127.0.0.1 and a free port,
// with its own temporary data folder (and, optionally, its own interface folder).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "api/app.h"
#include "core/settings.h"
#include "support/temp_dir.h"

namespace kiv::test {

struct AppServerOptions {
  core::AppMode mode = core::AppMode::central;
  bool api_docs = false;
  std::optional<std::filesystem::path> static_dir;  // none: no interface
  std::function<void(core::Settings&)> configure;   // last word on the settings
  std::function<void(api::AppOptions&)> configure_app;
};

// The default options with only the mode set.
inline AppServerOptions in_mode(core::AppMode mode) {
  AppServerOptions o;
  o.mode = mode;
  return o;
}

class AppServer {
 public:
  explicit AppServer(AppServerOptions options = {});
  ~AppServer();

  api::App& app() { return *app_; }
  std::uint16_t port() const { return app_->port(); }
  const std::filesystem::path& data_dir() const { return data_.path(); }

 private:
  TempDir data_;
  std::unique_ptr<api::App> app_;
};

// A folder that looks like a built interface: index.html with the empty root
// element, assets/app-1a2b.js, logo.png at the top, and a secret file beside
// (outside) the folder for containment tests.
struct FakeInterface {
  FakeInterface();
  TempDir dir;
  std::filesystem::path root;    // dir/static
  std::filesystem::path secret;  // dir/secret.txt
};

}  // namespace kiv::test
