#pragma once
// The mode file: the one word ("room" or "central") that a desktop
// installation saves on its first start, where it is looked for, and its
// reading and removal. The launcher and the device-mode screen share these
// rules, so both always talk about the same file.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/settings.h"

namespace kiv::services {

inline constexpr std::string_view MODE_FILE_NAME = "kiv_mode.txt";

// Where this installation runs from, as far as the mode file cares.
struct ModeFilePlace {
  std::filesystem::path executable_dir;  // the folder of the running program file
  std::filesystem::path home_dir;        // the user's home folder
  bool packaged_macos = false;           // a signed application package on macOS

  // The running process: /proc/self/exe (or the platform's equivalent), $HOME.
  static ModeFilePlace of_this_process();
};

// The mode file's location: the executable folder's file when it exists there
// (older installations keep being found); else, for a packaged macOS program,
// ~/.kiv/kiv_mode.txt (the folder created when missing), since writing inside a
// signed package breaks its signature; else the executable folder's file.
std::filesystem::path mode_file_path(const ModeFilePlace& place);

// The saved mode: the file's content, trimmed, when it is "room" or
// "central"; nullopt when the file is missing, unreadable or holds anything else.
std::optional<core::AppMode> read_mode_file(const std::filesystem::path& file);

// Writes the mode word, without a line end, replacing the file whole.
void save_mode_file(const std::filesystem::path& file, core::AppMode mode);

// Deletes the file so that the next start asks for the mode again. An empty
// error code on success; the failure otherwise (a missing file is a failure).
std::error_code remove_mode_file(const std::filesystem::path& file);

// "القاعة" or "المركز".
std::string_view mode_label(core::AppMode mode);

}  // namespace kiv::services
