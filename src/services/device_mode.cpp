/*
 * Locates, reads, writes and deletes the small text file that holds an installation's mode.
 * of_this_process collects the program and home folders, mode_file_path turns them into one path,
 * and the other functions work on whatever path they are given.
 */
#include "services/device_mode.h"

#include <cstdlib>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <vector>
#endif

#include "core/files.h"

namespace kiv::services {

namespace fs = std::filesystem;

namespace {

fs::path running_program() {
  std::error_code ec;
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call, without a buffer, only reports the needed size; the second one fills the
  // buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) == 0) {
    fs::path p = fs::weakly_canonical(fs::path(buf.data()), ec);
    if (!ec) return p;
    return fs::path(buf.data());
  }
  return {};
#else
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

// A program inside "Something.app/Contents/MacOS/" runs from an application package.
bool inside_app_package(const fs::path& program) {
  // For "/Applications/Room.app/Contents/MacOS/room" the three parents are "MacOS", "Contents" and
  // "Room.app", so it matches; a program nested one folder deeper does not.
  const fs::path macos = program.parent_path();
  const fs::path contents = macos.parent_path();
  return macos.filename() == "MacOS" && contents.filename() == "Contents" &&
         contents.parent_path().extension() == ".app";
}

}  // namespace

ModeFilePlace ModeFilePlace::of_this_process() {
  ModeFilePlace place;
  const fs::path program = running_program();
  std::error_code ec;
  // When the program's path cannot be found, the current folder stands in for its folder.
  place.executable_dir = program.empty() ? fs::current_path(ec) : program.parent_path();
  if (const char* home = std::getenv("HOME"); home && *home) place.home_dir = home;
#if defined(__APPLE__)
  place.packaged_macos = inside_app_package(program);
#else
  (void)inside_app_package;
#endif
  return place;
}

fs::path mode_file_path(const ModeFilePlace& place) {
  const fs::path beside_program = place.executable_dir / MODE_FILE_NAME;
  std::error_code ec;
  if (fs::exists(beside_program, ec)) return beside_program;
  if (place.packaged_macos && !place.home_dir.empty()) {
    const fs::path folder = place.home_dir / ".kiv";
    // A failure to create the folder is not reported here; the path is returned all the same.
    fs::create_directories(folder, ec);
    return folder / MODE_FILE_NAME;
  }
  return beside_program;
}

std::optional<core::AppMode> read_mode_file(const fs::path& file) {
  auto text = core::read_text(file);
  if (!text) return std::nullopt;
  const std::string word = core::trim_ascii(*text);
  if (word == "room") return core::AppMode::room;
  if (word == "central") return core::AppMode::central;
  return std::nullopt;
}

void save_mode_file(const fs::path& file, core::AppMode mode) {
  core::write_atomic(file, core::to_string(mode), /*owner_only=*/false);
}

std::error_code remove_mode_file(const fs::path& file) {
  std::error_code ec;
  // fs::remove returns false without an error code when the file does not exist, so that case gets
  // its code here.
  if (!fs::remove(file, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

std::string_view mode_label(core::AppMode mode) { return mode == core::AppMode::room ? "القاعة" : "المركز"; }

}  // namespace kiv::services
