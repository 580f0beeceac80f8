#pragma once
// The desktop launcher's decisions, apart from its windows: where the data and
// the mode file live, which mode this machine runs in, which port is free, what
// the console says. Everything here is testable without a display.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace kiv::desktop {

inline constexpr std::string_view MODE_FILE_NAME = "kiv_mode.txt";
inline constexpr int PORT_SEARCH_SPAN = 20;

// One line on the console. It can never stop the program: a missing or
// broken stream, or a failed write, is ignored (a decorative line must never
// keep the window from opening).
void say(std::string_view line);
// The same without the line end (a prompt).
void say_inline(std::string_view text);

// The facts the folder rules depend on, gathered once by main (tests give
// their own).
struct Place {
  std::filesystem::path exe_dir;      // the folder of the running program
  std::filesystem::path home_data;    // the platform data folder (~/.kiv)
  bool mac_packaged = false;          // macOS, running as a packaged application
  std::optional<std::string> env_data_dir;  // KIV_DATA_DIR as found
};
Place current_place();

// A folder the program may create files in (checked by creating one).
bool folder_writable(const std::filesystem::path& dir);

// KIV_DATA_DIR (trimmed) when set; the platform data folder for a packaged
// macOS application or when the program's folder is not writable (an
// installed package); else "data" beside the program.
std::filesystem::path choose_data_dir(const Place& place);

// kiv_mode.txt beside the program when it exists there; else in the platform
// data folder for a packaged macOS application or a program folder that is
// not writable; else beside the program.
std::filesystem::path mode_file_path(const Place& place);

// "room" or "central" from the file (trimmed); nullopt for anything else.
std::optional<core::AppMode> read_mode_file(const std::filesystem::path& file);

struct ModeSources {
  std::optional<std::string> env_mode;  // KIV_MODE as found
  // The graphical chooser; nullopt when closed without a choice or unavailable.
  std::function<std::optional<core::AppMode>()> chooser;
  // One console line; nullopt when none can be read at all.
  std::function<std::optional<std::string>()> read_line;
};

// The mode for this run by the launcher's order: the saved choice (a valid
// KIV_MODE overrides it for this run only), then KIV_MODE (saved), then the
// chooser, then the console (both saved), and "room" unsaved when nothing
// could ask.
core::AppMode choose_mode(const std::filesystem::path& mode_file, const ModeSources& sources);

// The first port from `preferred` to preferred + 19 that binds on 127.0.0.1,
// or `preferred` when none does.
int free_port(int preferred);

// The health answer is our own server's: status 200 and the first 8
// characters of this installation's identity. Another program answering on
// the port is never taken for the server.
bool health_is_ours(long status, const std::string& body, const std::string& instance_prefix);

// The banner's lines.
std::vector<std::string> banner_lines(core::AppMode mode, const std::string& local_url, const std::string& lan_ip,
                                      int port);

// The lines of the Windows message box offered when no window can be made.
std::vector<std::string> browser_offer_lines();

}  // namespace kiv::desktop
