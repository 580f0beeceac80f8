#pragma once
// Logging: one line per event, "2026-09-05 08:01:02,345 WARNING kiv.schema :: …",
// to the console and (once attached) to logs/kiv.log, rotated by size.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace kiv::core {

// The named logger ("kiv", "kiv.schema", "kiv.checkin", …), created on first use.
// Every logger shares the same sinks, so attaching the file reaches all of them.
std::shared_ptr<spdlog::logger> log(std::string_view name = "kiv");

// Configures console logging (format, level INFO). Idempotent.
void init_console_logging();

// Attaches the rotating file logs/kiv.log below data_dir, at most once per process
// (a later call returns true and adds nothing). Returns false (after logging the
// warning) when the folder or file cannot be opened; logging goes on to the console.
bool attach_log_file(const std::filesystem::path& data_dir);

// The file is rotated before a line that would make it reach this size.
inline constexpr std::size_t LOG_MAX_BYTES = 2'097'152;
inline constexpr int LOG_BACKUPS = 3;

// The line format: local time with milliseconds after a comma, upper-case level
// name, logger name, "::", message.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// A file sink that, before writing a line, rotates `file` to "<file>.1" (older
// copies to ".2" … "<file>.<backups>", the oldest deleted) when the file's size
// plus the line would reach max_bytes. Creates the parent folder; throws when the
// file cannot be opened. Uses make_line_formatter() unless given another.
std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const std::filesystem::path& file,
                                                            std::size_t max_bytes = LOG_MAX_BYTES,
                                                            int backups = LOG_BACKUPS);

// One file writer on the shared sinks. The process keeps one for attach_log_file;
// tests make their own, which leaves the shared sinks when destroyed.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens logs/kiv.log below data_dir and adds it to the shared sinks; true when
  // attached (now or before). On failure logs "تعذّر فتح ملف السجلّ: …" and returns false.
  bool attach(const std::filesystem::path& data_dir, std::size_t max_bytes = LOG_MAX_BYTES);
  std::filesystem::path path() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  std::filesystem::path path_;
};

}  // namespace kiv::core
