/*
 * Starts and stops a real App for a test, and lays out a fake interface folder on disk. The
 * constructor fills settings and options, lets the caller's hooks change them, then builds and
 * starts the App.
 */
#include "support/app_server.h"

#include <fstream>

namespace kiv::test {

AppServer::AppServer(AppServerOptions options) {
  core::Settings s;
  s.mode = options.mode;
  s.data_dir = data_.path();
  s.host = "127.0.0.1";
  s.port = 0;
  s.api_docs = options.api_docs;
  // Runs after the defaults above, so a test can override any of them, port 0 included.
  if (options.configure) options.configure(s);
  api::AppOptions app_options;
  app_options.static_dir = options.static_dir ? *options.static_dir : data_.path() / "no-interface";
  if (options.configure_app) options.configure_app(app_options);
  app_ = std::make_unique<api::App>(std::move(s), app_options);
  app_->start();
}

// Stopped before any member goes; data_ is declared before app_, so the folder outlives the App.
AppServer::~AppServer() { app_->stop(); }

namespace {
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

FakeInterface::FakeInterface() {
  root = dir.path() / "static";
  secret = dir.path() / "secret.txt";
  write(root / "index.html", "<!doctype html><html><body><div id=\"root\"></div></body></html>");
  write(root / "assets" / "app-1a2b.js", "console.log('kiv');");
  write(root / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
  write(secret, "top secret");
}

}  // namespace kiv::test
