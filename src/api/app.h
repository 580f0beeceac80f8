#pragma once
// One server instance: settings, database, throttles, hasher and the HTTP
// server, assembled in start-up order. Nothing here is global, so a test can
// run a room and a central server side by side in one process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/settings.h"

namespace kiv::core {
class Database;
class RuntimeConfig;
class PasswordHasher;
struct Throttles;
class ChangeBell;
class NonceStore;
}  // namespace kiv::core

namespace kiv::http {
class Router;
class Server;
}  // namespace kiv::http

namespace kiv::services {
class QrRotator;
class SyncClient;
class RelayClient;
}  // namespace kiv::services

namespace kiv::api {

struct AppOptions {
  // The built interface; when unset: KIV_STATIC_DIR, then <exe dir>/static,
  // then <exe dir>/../share/kiv/static.
  std::optional<std::filesystem::path> static_dir;
  unsigned io_threads = 2;
  unsigned worker_threads = 0;  // 0: the server's default
  // The clock of the four throttles (seconds; only differences matter); tests
  // move it by hand. Unset: a monotonic clock.
  std::function<double()> throttle_clock;
};

class App {
 public:
  // Console logging and the database engine for the mode and data folder that
  // the settings hold now (the launcher sets both before this).
  explicit App(core::Settings settings, AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up steps in order, then listening on host:port (port 0 picks one).
  // A failure aborts the start and is rethrown after being logged.
  void start();
  // The shutdown steps; idempotent.
  void stop();
  // The bound port once started.
  std::uint16_t port() const;

  core::Settings& settings() { return settings_; }
  core::RuntimeConfig& runtime_config() { return *runtime_config_; }
  core::Database& db() { return *db_; }
  core::Throttles& throttles() { return *throttles_; }
  // The replay guard shared by every signed machine request this server verifies.
  core::NonceStore& nonce_store() { return *nonce_store_; }
  core::PasswordHasher& hasher() { return *hasher_; }
  // Rung after each commit that touched data travelling between room and central.
  core::ChangeBell& bell() { return *bell_; }
  // The room's signed client of its central server, with the "kiv-sync" worker.
  services::SyncClient& sync_client() { return *sync_client_; }
  // The relay box carrier of both sides, with the central "kiv-relay" worker.
  services::RelayClient& relay_client() { return *relay_client_; }
  // Empty when the interface is not built.
  const std::optional<std::filesystem::path>& static_dir() const { return static_dir_; }
  // Where the interface was looked for (the first candidate when none is built).
  const std::filesystem::path& static_folder() const { return static_folder_; }

 private:
  void startup_steps();
  void central_startup_steps();
  void mount_routes();

  core::Settings settings_;
  AppOptions options_;
  // Declared before the database, so it outlives the commit hooks that ring it.
  std::unique_ptr<core::ChangeBell> bell_;
  std::unique_ptr<core::RuntimeConfig> runtime_config_;
  std::unique_ptr<core::Database> db_;
  std::unique_ptr<core::Throttles> throttles_;
  std::unique_ptr<core::NonceStore> nonce_store_;
  std::unique_ptr<core::PasswordHasher> hasher_;
  std::optional<std::filesystem::path> static_dir_;
  std::filesystem::path static_folder_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  // After the database: destroyed (and joined) before it.
  std::unique_ptr<services::QrRotator> rotator_;
  std::unique_ptr<services::SyncClient> sync_client_;
  std::unique_ptr<services::RelayClient> relay_client_;
  bool started_ = false;
};

// The folder of the built interface by the rules above: the first candidate
// that holds index.html, else the first candidate (with built = false).
struct StaticLocation {
  std::filesystem::path folder;
  bool built = false;
};
StaticLocation find_static_dir();

}  // namespace kiv::api
