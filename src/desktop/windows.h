#pragma once
// The launcher's native windows (GTK 3 + WebKitGTK): the one-time mode
// chooser, the main window with its bridge, and the projector's display
// window, which shares the main window's web context and so its sign-in.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/settings.h"

namespace kiv::desktop {

// Called once a window's page has loaded, with the window's name ("chooser",
// "main", "display") and its WebKitWebView; the test build hooks in here.
using LoadedHook = std::function<void(void* web_view, const std::string& name)>;

// Opens the display connection; false (with the reason) when there is none.
bool init_windows(std::string& reason);

// The chooser window; the mode clicked, or nullopt when it was closed
// without a click. Needs init_windows.
std::optional<core::AppMode> run_chooser(const LoadedHook& loaded = {});

struct MainWindowOptions {
  std::string url;  // "http://127.0.0.1:<port>"
  std::optional<std::filesystem::path> icon;
  LoadedHook loaded;
};

// Shows the main window and runs the window loop until it is closed; false
// (with the reason) when the window could not be created.
bool run_main_window(const MainWindowOptions& options, std::string& reason);

// The default browser on the address (xdg-open); false when it could not be started.
bool open_in_browser(const std::string& url);

// The bridge's script, injected into our own pages of the main window only:
// it defines window.kivDesktop.open_display(), which answers a promise of a
// boolean. `key` is a per-run secret that the messages must carry.
std::string bridge_script(const std::string& key);

}  // namespace kiv::desktop
