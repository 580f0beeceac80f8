#pragma once
// The one settings object of a server instance: defaults, then `.env`, then the
// KIV_… environment, then what is assigned at run time (launcher, sync.json,
// the interface). The App owns it; nothing here is global.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/version.h"

namespace kiv::core {

enum class AppMode { room, central };
std::string_view to_string(AppMode mode);
std::optional<AppMode> parse_app_mode(std::string_view text);

// A value that cannot be converted to its field's type; main prints it and exits.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The values that pair a room with its central server. They change at run time
// and are read by request threads and workers, so they travel as one copy.
struct PairingValues {
  std::string central_url;
  std::string sync_secret;
  int sync_interval_seconds = 60;
  std::string relay_url;
  std::string relay_token;
  std::string device_secret;
};

inline constexpr std::string_view DEFAULT_UPDATE_MANIFEST_URL =
    "https://updates.kiv-attendance.org/landing/kiv-latest.json";

class Settings {
 public:
  std::string app_name_ar = "KIV";
  std::string app_name_en = "KIV";
  std::string version{VERSION};
  std::string update_manifest_url{DEFAULT_UPDATE_MANIFEST_URL};
  bool update_check_enabled = true;
  AppMode mode = AppMode::central;
  std::filesystem::path data_dir = default_data_dir();
  std::string host = "0.0.0.0";
  int port = 8600;
  bool api_docs = false;
  std::string secret_key;  // filled by ensure_ready() from secret.key when empty
  int access_token_minutes = 720;
  int checkin_ticket_minutes = 25;
  int checkin_window_minutes = 15;
  int qr_rotate_seconds = 30;
  int qr_grace_seconds = 90;
  // Open HTTP connections at most (0: derived from the open-files limit), and
  // the average rate in bytes a second a request body must keep up (0: none).
  int max_connections = 0;
  int body_min_rate = 1024;

  // The identity kept in the database (local_state "instance_id"), supplied by
  // the App once the database exists. Any exception counts as "none stored".
  std::function<std::optional<std::string>()> stored_identity;

  Settings() = default;
  Settings(const Settings& other);
  Settings& operator=(const Settings& other);

  // Defaults < .env (NAME=value lines) < environment (`env` in tests, else the
  // process's). Names are "KIV_" + field, matched ignoring case. Throws ConfigError.
  static Settings from_environment(const std::map<std::string, std::string>* env = nullptr,
                                   const std::filesystem::path& dotenv = ".env");

  // ~/.kiv; %LOCALAPPDATA%\KIV on Windows.
  static std::filesystem::path default_data_dir();

  std::filesystem::path db_path() const;  // kiv_room.db or kiv_central.db in data_dir
  std::string database_url() const;        // "sqlite:///" + db_path
  bool is_room() const { return mode == AppMode::room; }

  // Creates data_dir and data_dir/backups; loads or creates secret.key when
  // secret_key is empty. Idempotent.
  void ensure_ready();

  // The installation identity (32 lowercase hex), resolved on every use: the
  // instance_id file, else the identity stored in the database (written back to
  // the file), else a new one.
  std::string instance_id() const;

  // A consistent copy of the pairing values.
  PairingValues pairing() const;
  std::string central_url() const;
  std::string sync_secret() const;
  int sync_interval_seconds() const;
  std::string relay_url() const;
  std::string relay_token() const;
  std::string device_secret() const;
  void set_pairing(const PairingValues& values);

  // Runs fn(PairingValues&) under the pairing lock. The runtime configuration
  // does every read-modify-write of sync.json inside it, so writers never
  // interleave. Never call pairing() or another locking member from fn.
  template <class F>
  decltype(auto) with_pairing(F&& fn) {
    std::lock_guard lock(pairing_mutex_);
    return std::forward<F>(fn)(pairing_);
  }

 private:
  mutable std::mutex pairing_mutex_;
  PairingValues pairing_;
  // Two threads resolving a missing identity at once must not mint two.
  mutable std::mutex identity_mutex_;
};

// One setting as found: the name it was written under (with the file's name
// when it came from `.env`) and its value.
struct SettingSource {
  std::string name;
  std::string value;
};

// Every NAME=value of the environment and of `.env`, keyed by the upper-cased
// name, the environment winning: what each program of this project reads its
// own settings from.
std::map<std::string, SettingSource> read_settings(const std::map<std::string, std::string>* env = nullptr,
                                                   const std::filesystem::path& dotenv = ".env");
// The value as a whole number or a yes/no; ConfigError naming the setting otherwise.
int setting_int(const SettingSource& s);
bool setting_bool(const SettingSource& s);

}  // namespace kiv::core
