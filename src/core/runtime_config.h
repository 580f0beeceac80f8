#pragma once
// sync.json: what an administrator set from the interface (central address,
// sync key, interval, relay box, device key, LAN address, last snapshot mark).
// It wins over the environment, which stays the first-boot value.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/settings.h"

namespace kiv::core {

inline constexpr std::string_view SOURCE_INTERFACE = "الواجهة";
inline constexpr std::string_view SOURCE_ENVIRONMENT = "متغيّرات البيئة";

struct SyncState {
  std::string central_url;
  bool secret_set = false;  // the key itself never leaves the settings
  int sync_interval_seconds = 60;
  std::string source;  // SOURCE_INTERFACE when sync.json exists, else SOURCE_ENVIRONMENT

  // {"central_url", "secret_set", "sync_interval_seconds", "source"} in that order.
  nlohmann::ordered_json to_json() const;
};

class RuntimeConfig {
 public:
  // delete_academic_rows: on a room that changes college, deletes the former
  // college's timetable, assignments, students, subjects and stages in one
  // transaction and returns how many rows went. It may throw.
  explicit RuntimeConfig(Settings& settings, std::function<int()> delete_academic_rows = {});

  // Set once by the App before serving.
  void set_delete_academic_rows(std::function<int()> fn) { delete_academic_rows_ = std::move(fn); }

  std::filesystem::path path() const;      // data_dir/sync.json
  std::filesystem::path tmp_path() const;  // data_dir/sync.tmp

  // Overlays sync.json on the settings, once at start-up. An unreadable or
  // malformed file is logged and the environment values stay.
  void load_into_settings();

  // Stores the pairing. An absent secret keeps the current key; a given one
  // (even empty) replaces it, and on a room whose college changes wipes the
  // former college's academic rows and the device key first.
  void save_sync(std::string_view central_url, const std::optional<std::string>& secret, int interval);
  // Relay box address (trimmed) and, when given, token (trimmed); rewrites the pairing.
  void save_relay(std::string_view url, const std::optional<std::string>& token);
  // This room's own key (trimmed); rewrites the pairing.
  void save_device_secret(std::string_view secret);

  SyncState sync_state() const;

  std::string get_lan_override() const;
  void save_lan_override(std::string_view address);
  std::string get_applied_snapshot() const;
  void save_applied_snapshot(std::string_view mark);
  // The issue time of the last account-state parcel applied from the relay box.
  std::string get_accounts_mark() const;
  void save_accounts_mark(std::string_view mark);
  // The mark of the last accounts ask the relay box took from this room (its
  // list, day and device key): an unchanged ask is not deposited again.
  std::string get_announced_mark() const;
  void save_announced_mark(std::string_view mark);

 private:
  nlohmann::ordered_json read_object() const;
  void merge(const nlohmann::ordered_json& values);
  void write_pairing(const PairingValues& p);
  std::string read_text_key(std::string_view key) const;
  void save_text_key(std::string_view key, std::string_view value);

  Settings& settings_;
  std::function<int()> delete_academic_rows_;
};

}  // namespace kiv::core
