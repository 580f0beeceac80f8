// kiv-desktop: the program an instructor double-clicks. It asks once for the
// machine's mode, runs the same server as kiv on a background thread, waits
// until that server answers as itself, and shows the interface in a native
// window (the browser when no window can be made). It takes no arguments.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/app.h"
#include "core/lan.h"
#include "core/settings.h"
#include "core/webcall.h"
#include "desktop/launcher.h"
#include "desktop/windows.h"
#ifdef KIV_DESKTOP_PROBE
#include "desktop/probe.h"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace desktop = kiv::desktop;
using kiv::core::AppMode;
using namespace std::chrono_literals;

constexpr auto READY_WAIT = 45s;
constexpr auto READY_POLL = 250ms;
constexpr auto HEALTH_TIMEOUT = 2s;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> console_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

// The running program's file, for the restart.
std::string self_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// Replaces this process by a fresh start of the same program, with no
// arguments and this process's environment, handed over explicitly. Returns
// only on failure, with the reason.
std::string restart_self() {
  const std::string exe = self_path();
  if (exe.empty()) return std::strerror(ENOENT);
  char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  ::execve(exe.c_str(), argv, environ);
  return std::strerror(errno);
}

// Our own server answered: 200 and the identity of this installation, so
// another program that happens to answer on the port is never shown.
bool answers_as_us(int port, const std::string& instance_prefix) {
  try {
    kiv::core::WebRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    req.timeout = HEALTH_TIMEOUT;
    req.max_answer_bytes = 64 * 1024;
    const auto r = kiv::core::webcall(req);
    return desktop::health_is_ours(r.status, r.body, instance_prefix);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<fs::path> window_icon(const fs::path& exe_dir) {
  for (const fs::path& p : {exe_dir / "packaging" / "kiv.ico", exe_dir / ".." / "share" / "kiv" / "packaging" / "kiv.ico"}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// The server's thread: the application assembled and started there, then
// serving until asked to stop. A failure of either ends the thread, which the
// launcher notices (the App has logged why).
class ServerThread {
 public:
  explicit ServerThread(kiv::core::Settings settings) {
    thread_ = std::thread([this, settings = std::move(settings)]() mutable {
      try {
        auto app = std::make_unique<kiv::api::App>(std::move(settings));
        app->start();
        {
          std::lock_guard lock(mutex_);
          identity_ = app->settings().instance_id().substr(0, 8);
          started_ = true;
        }
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_; });
        lock.unlock();
        app->stop();
      } catch (const std::exception& e) {
        desktop::say(std::string("  تعذّر تشغيل الخادم: ") + e.what());
      }
      ended_ = true;
    });
  }
  ~ServerThread() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // This installation's identity prefix once the server has started, else empty.
  std::string started_identity() const {
    std::lock_guard lock(mutex_);
    return started_ ? identity_ : std::string();
  }
  bool ended() const { return ended_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool started_ = false;
  std::string identity_;
  std::atomic<bool> ended_{false};
  std::thread thread_;  // last: started once the rest exists
};

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  desktop::LoadedHook loaded;
#ifdef KIV_DESKTOP_PROBE
  loaded = desktop::probe_hook_from_environment();
#endif

  const desktop::Place place = desktop::current_place();
  const fs::path data_dir = desktop::choose_data_dir(place);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  setenv("KIV_DATA_DIR", data_dir.c_str(), 1);

  const fs::path mode_file = desktop::mode_file_path(place);
  const bool first_start = !fs::exists(mode_file, ec);

  std::string no_window_reason;
  bool windows_ok = false;
  desktop::ModeSources sources;
  sources.env_mode = env("KIV_MODE");
  sources.read_line = console_line;
  sources.chooser = [&]() -> std::optional<AppMode> {
    windows_ok = desktop::init_windows(no_window_reason);
    if (!windows_ok) return std::nullopt;
    return desktop::run_chooser(loaded);
  };
  const AppMode mode = desktop::choose_mode(mode_file, sources);
  setenv("KIV_MODE", std::string(kiv::core::to_string(mode)).c_str(), 1);

  if (first_start && fs::exists(mode_file, ec)) {
    desktop::say("  يُعاد التشغيل لفتح النافذة…");
    const std::string reason = restart_self();
    desktop::say("  [تنبيه] تعذّرت إعادةُ التشغيل (" + reason + ") — يُتابَع في العمليّة نفسِها.");
  }

  kiv::core::Settings settings;
  try {
    settings = kiv::core::Settings::from_environment();
  } catch (const kiv::core::ConfigError& e) {
    desktop::say(std::string("خطأ في الإعدادات: ") + e.what());
    return 2;
  }
  settings.mode = mode;
  settings.data_dir = data_dir;
  settings.host = "0.0.0.0";
  settings.port = desktop::free_port(settings.port);
  setenv("KIV_DESKTOP", "1", 1);
  const int port = settings.port;
  const std::string local_url = "http://127.0.0.1:" + std::to_string(port);

  ServerThread server(std::move(settings));

  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + READY_WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.ended()) {
      desktop::say("  [تنبيه] توقّف خادمُ البرنامج أثناء الإقلاع.");
      break;
    }
    if (const std::string identity = server.started_identity(); !identity.empty() && answers_as_us(port, identity)) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(READY_POLL);
  }
  if (!ready && !server.ended()) desktop::say("  [تنبيه] لم يردّ الخادمُ خلال ٤٥ ثانية — قد تظهر صفحةٌ فارغة.");

  for (const auto& line : desktop::banner_lines(mode, local_url, kiv::core::preferred_lan_ip(), port))
    desktop::say(line);

  if (!windows_ok) windows_ok = desktop::init_windows(no_window_reason);
  bool shown = false;
  if (windows_ok) {
    desktop::MainWindowOptions options;
    options.url = local_url;
    options.icon = window_icon(place.exe_dir);
    options.loaded = loaded;
    shown = desktop::run_main_window(options, no_window_reason);
  }
  if (!shown) {
    desktop::say("  [تنبيه] تعذّر فتح النافذة الأصيلة (" + no_window_reason + ").");
    // Elsewhere than on Windows the browser opens without asking (the
    // Windows message box of browser_offer_lines needs user32).
    desktop::open_in_browser(local_url);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const timespec half_second{0, 500'000'000};
    while (!server.ended()) {
      if (sigtimedwait(&stop_signals, nullptr, &half_second) > 0) break;
    }
  }
  server.stop();
  return 0;
}
