#include "core/files.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kiv::core {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

#ifndef _WIN32
void write_all(int fd, std::string_view bytes, const fs::path& p) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("write", p);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The rename itself is only durable once the folder's entry reaches the disk.
void sync_parent(const fs::path& p) {
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

}  // namespace

std::string trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

void write_atomic(const fs::path& path, std::string_view bytes, bool owner_only,
                  const std::optional<fs::path>& tmp) {
  fs::path tmp_path = tmp ? *tmp : fs::path(path.string() + ".tmp");
#ifndef _WIN32
  // Created owner-only from the start, so a key is never readable by others,
  // not even for the moment between writing and renaming.
  mode_t mode = owner_only ? 0600 : 0666;
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw_errno("open", tmp_path);
  if (owner_only) (void)::fchmod(fd, 0600);  // an older tmp file keeps its mode otherwise
  write_all(fd, bytes, tmp_path);
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    throw_errno("fsync", tmp_path);
  }
  if (::close(fd) != 0) throw_errno("close", tmp_path);
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) throw_errno("rename", tmp_path);
  sync_parent(path);
#else
  {
    std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), tmp_path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), tmp_path.string());
  }
  if (owner_only) {
    std::error_code ec;
    fs::permissions(tmp_path, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  fs::rename(tmp_path, path);
#endif
}

std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string load_or_create(const fs::path& path, const std::function<std::string()>& generator) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = read_text(path);
    // A key or identity that exists but cannot be read must not be replaced:
    // a new one would silently cut every token or the room's history loose.
    if (!text) throw std::system_error(std::make_error_code(std::errc::io_error), "read " + path.string());
    std::string value = trim_ascii(*text);
    if (!value.empty()) return value;
  }
  std::string value = generator();
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  write_atomic(path, value, /*owner_only=*/true);
  return value;
}

}  // namespace kiv::core
