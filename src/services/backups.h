#pragma once
// Consistent, verified copies of the live database, named by local time and
// reason, thinned out by a retention rule.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kiv::services {

inline constexpr int KEEP_RECENT = 10;
inline constexpr int KEEP_DAYS = 30;

struct BackupConfig {
  std::filesystem::path db_file;      // the live database, e.g. …/kiv_room.db
  std::filesystem::path backups_dir;  // …/backups, created when needed
};

// A local date and time without zone (the machine's time zone, from TZ).
using LocalTime = std::chrono::local_time<std::chrono::seconds>;

struct BackupFile {
  std::filesystem::path path;
  LocalTime created_at;  // the stamp of the name
  std::uintmax_t size_bytes = 0;
  std::string reason;    // from the name, or "يدوي" when the name has none

  // {"name", "created_at" (local ISO, no offset), "size_mb", "reason"}
  nlohmann::ordered_json to_json() const;
};

struct BackupResult {
  bool ok = false;
  std::string name;
  double size_mb = 0.0;
  int64_t students = 0;
  int pruned = 0;
  std::string detail;

  // success: {"ok", "name", "size_mb", "students", "pruned", "detail"}; failure: {"ok", "detail"}
  nlohmann::ordered_json to_json() const;
};

// The recognised backups of the folder, newest first (by the stamp). Other
// files are ignored; a missing folder lists nothing.
std::vector<BackupFile> list_backups(const BackupConfig& cfg);

// Copies the live database through the online backup API from a read-only
// connection, verifies the copy and prunes. Every failure deletes the partial
// copy and is reported in `detail`; only a file-system failure outside the
// database work (the folder cannot be created) throws.
BackupResult create_backup(const BackupConfig& cfg, std::string_view reason = "manual");

// Keeps the KEEP_RECENT newest and the newest of each day of the last
// KEEP_DAYS days; deletes the other recognised backups. Returns how many.
int prune(const BackupConfig& cfg);

// One copy a day at start-up ("startup"), unless a copy stamped today exists.
// Never throws: a failed copy is logged and the start goes on.
void backup_on_startup(const BackupConfig& cfg) noexcept;

// Helpers shared with tests: the recognition rule, and MiB rounded to 2 decimals.
std::optional<BackupFile> parse_backup_name(const std::filesystem::path& file);
double size_in_mb(std::uintmax_t bytes);

}  // namespace kiv::services
