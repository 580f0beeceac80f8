/*
 * Builds one server in two phases. The constructor opens the database and wires the long-lived
 * objects together through callbacks; start() then prepares the data, starts the background
 * workers, mounts the routes and only at the end opens the listener. The sync and relay clients
 * share settings, database and bell, and the sync client reaches the relay through two hooks. The
 * deployment mode decides which of the two runs a worker: the sync client in a room, the relay
 * client on the central server. stop() ends the running parts and is also called by the
 * destructor.
 */
#include "api/app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "api/context.h"
#include "api/routes/routes.h"
#include "core/db.h"
#include "core/logging.h"
#include "core/nonce_store.h"
#include "core/passwords.h"
#include "core/runtime_config.h"
#include "core/schema.h"
#include "core/schema_upgrades.h"
#include "core/syncsignal.h"
#include "core/throttle.h"
#include "http/router.h"
#include "http/server.h"
#include "services/accounts.h"
#include "services/backups.h"
#include "services/bootstrap.h"
#include "services/college_switch.h"
#include "services/local_state.h"
#include "services/qr_rotator.h"
#include "services/room_devices.h"
#include "services/remote_login.h"
#include "services/sessions.h"
#include "services/relay_client.h"
#include "services/sync_client.h"
#include "services/sync_ingest.h"

namespace kiv::api {

namespace fs = std::filesystem;

namespace {

// /proc/self/exe links to the running binary, so the result does not depend on the working
// directory unless reading the link fails.
fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace

// A non-empty KIV_STATIC_DIR is the sole candidate: if it lacks index.html, the folders near the
// executable are not tried. Both branches add at least one candidate, so front() is valid for the
// not-built result.
StaticLocation find_static_dir() {
  std::vector<fs::path> candidates;
  if (const char* env = std::getenv("KIV_STATIC_DIR"); env && *env) {
    candidates.emplace_back(env);
  } else {
    fs::path dir = executable_dir();
    candidates = {dir / "static", dir / ".." / "share" / "kiv" / "static"};
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c / "index.html", ec)) return {fs::weakly_canonical(c, ec), true};
  }
  return {candidates.front(), false};
}

App::App(core::Settings settings, AppOptions options) : settings_(std::move(settings)), options_(std::move(options)) {
  core::init_console_logging();
  // The database location is fixed now, from the mode and folder set so far.
  settings_.ensure_ready();
  db_ = std::make_unique<core::Database>(settings_.db_path());
  bell_ = std::make_unique<core::ChangeBell>();
  bell_->install(*db_);
  // Only the lookup is stored here; it runs when the settings ask for it, since init_db() is not
  // called until startup_steps().
  settings_.stored_identity = [db = db_.get()] { return services::stored_instance_id(*db); };
  runtime_config_ = std::make_unique<core::RuntimeConfig>(
      settings_, [db = db_.get()] { return services::delete_academic_rows(*db); });
  throttles_ = std::make_unique<core::Throttles>(options_.throttle_clock);
  nonce_store_ = std::make_unique<core::NonceStore>();
  hasher_ = std::make_unique<core::PasswordHasher>();
  // Before sync.json is read: the accounts refresh period follows the
  // environment's interval.
  sync_client_ = std::make_unique<services::SyncClient>(settings_, *db_, *bell_);
  sync_client_->set_account_refresh(
      [client = sync_client_.get()](core::UnitOfWork& uow) { return services::refresh_cached(uow, *client) > 0; });
  relay_client_ = std::make_unique<services::RelayClient>(settings_, *runtime_config_, *db_, *bell_);
  // relay_client_ is destroyed before sync_client_, so nothing may call this hook or the next one
  // once ~App() has run stop().
  sync_client_->set_relay_carrier([relay = relay_client_.get()] { return relay->room_cycle(); });
  sync_client_->set_relay_collect([relay = relay_client_.get()] {
    const auto c = relay->collect_once();
    return services::SyncClient::RelayCollected{c.ok, c.reason, c.applied, c.snapshot_applied};
  });
  if (options_.static_dir) {
    static_folder_ = *options_.static_dir;
    // A given folder without index.html is still reported by static_folder(), while static_dir_
    // stays empty.
    if (fs::is_regular_file(static_folder_ / "index.html")) static_dir_ = static_folder_;
  } else {
    auto loc = find_static_dir();
    static_folder_ = loc.folder;
    if (loc.built) static_dir_ = loc.folder;
  }
}

App::~App() { stop(); }

// The order matters: the saved configuration is loaded before later steps read settings_, and
// init_db() and the upgrades run before the seeding, the backup and the workers that use the
// database.
void App::startup_steps() {
  settings_.ensure_ready();
  core::attach_log_file(settings_.data_dir);
  runtime_config_->load_into_settings();
  core::init_db(*db_);
  core::apply_upgrades(*db_, settings_.is_room(), settings_.instance_id());
  services::ensure_seed_data(*db_, services::first_admin_seeder());
  services::backup_on_startup({settings_.db_path(), settings_.data_dir / "backups"});
  {
    auto uow = db_->unit();
    services::close_stale_sessions(uow, settings_);
  }
  if (!settings_.is_room()) central_startup_steps();

  auto log = core::log("kiv");
  log->info("KIV {} | الوضع: {} | البيانات: {}", settings_.version, core::to_string(settings_.mode),
            settings_.data_dir.string());
  if (settings_.is_room() && settings_.central_url().empty())
    log->warn("وضع القاعة بلا عنوان مركز — الحضور سيُخزَّن محلياً بلا رفع.");

  // A start() after stop() comes through here again and reuses the same rotator.
  if (!rotator_) rotator_ = std::make_unique<services::QrRotator>(*db_, settings_);
  rotator_->start();
  if (settings_.is_room())
    sync_client_->start_worker();
  else
    relay_client_->start_worker();
}

void App::central_startup_steps() {
  // Rooms that delivered before the approval list existed keep working; a
  // failure leaves the devices as they were and does not stop the start.
  try {
    auto uow = db_->unit();
    if (services::room_devices::adopt_known(uow) > 0) uow.commit();
  } catch (const std::exception& e) {
    core::log("kiv.devices")->error("تعذّر اعتماد أجهزة القاعات المعروفة: {}", e.what());
  }
  // This is outside the try block: an error here reaches start() and aborts it, unlike a failed
  // device adoption above.
  auto uow = db_->unit();
  if (services::sync_ingest::backfill_instructor_ids(uow) > 0) uow.commit();
}

void App::mount_routes() {
  router_ = std::make_unique<http::Router>();
  // The hook creates the Ctx that ctx_of() looks up; without it, handlers wrapped by handler()
  // would throw.
  router_->around(unit_of_work_around(*this));
  mount_health(*router_, *this);
  mount_auth(*router_, *this);
  mount_institution(*router_, *this);
  mount_students(*router_, *this);
  mount_sessions(*router_, *this);
  mount_network(*router_, *this);
  mount_public(*router_, *this);
  mount_users(*router_, *this);
  mount_docs(*router_, *this);
  mount_timetable(*router_, *this);
  mount_updates(*router_, *this);
  mount_files(*router_, *this);
  mount_assignments(*router_, *this);
  mount_instructors(*router_, *this);
  mount_sections(*router_, *this);
  mount_reports(*router_, *this);
  mount_alerts_consecutive(*router_, *this);
  mount_alerts(*router_, *this);
  mount_analytics(*router_, *this);
  mount_history(*router_, *this);
  mount_security_center(*router_, *this);
  mount_sync(*router_, *this);
  mount_registry(*router_, *this);
  mount_sync_settings(*router_, *this);
  mount_room_devices(*router_, *this);
  mount_transfer(*router_, *this);
  mount_relay_settings(*router_, *this);
  mount_pages(*router_, *this);
}

void App::start() {
  if (started_) return;
  try {
    startup_steps();
    mount_routes();
    http::ServerOptions opts;
    opts.io_threads = static_cast<int>(options_.io_threads);
    if (options_.worker_threads) opts.worker_threads = static_cast<int>(options_.worker_threads);
    // A negative setting becomes 0 before the cast; converted directly, -1 would turn into the
    // largest std::size_t value.
    opts.max_connections = static_cast<std::size_t>(std::max(0, settings_.max_connections));
    opts.body_min_rate = static_cast<std::size_t>(std::max(0, settings_.body_min_rate));
    server_ = std::make_unique<http::Server>(*router_, opts);
    server_->start(settings_.host, static_cast<std::uint16_t>(settings_.port));
  } catch (const std::exception& e) {
    core::log("kiv")->critical("تعذّر إقلاع الخادم: {}", e.what());
    throw;
  }
  // Set only after everything succeeded, so a failed start can be tried again.
  started_ = true;
}

// The pointer checks, not started_, decide what is stopped, so workers launched by a start that
// later failed are ended too.
void App::stop() {
  if (rotator_) rotator_->stop();
  if (sync_client_) sync_client_->stop_worker();
  if (relay_client_) relay_client_->stop_worker();
  if (server_) server_->stop();
  started_ = false;
}

std::uint16_t App::port() const { return server_ ? server_->port() : 0; }

}  // namespace kiv::api
