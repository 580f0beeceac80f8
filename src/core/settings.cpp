/*
 * Gathers configuration from a dotenv file and the environment, converts it into a Settings
 * object, and later resolves the paths, secret key and identity that object needs on disk. Both
 * sources are folded to upper-case names, merged by read_settings, and then passed through a table
 * of assigners in from_environment, where a bad value ends the load with ConfigError. Once the
 * object is shared between threads, the pairing values are guarded by one mutex and the identity
 * lookup by another; the other fields have no lock, so they should be settled before threads
 * start.
 */
#include "core/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
// POSIX leaves this declaration to the program, as no standard header is bound to supply it.
extern char** environ;
#endif

#include "core/crypto.h"
#include "core/files.h"

namespace kiv::core {

namespace fs = std::filesystem;

namespace {

// The cast to unsigned char matters: toupper is undefined for a negative char, which a byte of
// UTF-8 text can be.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Being noreturn, it lets the converters below end in a call to it without a return value. The
// name is the one the user wrote, so the message can be matched to its source.
[[noreturn]] void bad_value(const std::string& name, const std::string& value, std::string_view expected) {
  throw ConfigError("قيمة غير صالحة في " + name + ": \"" + value + "\" — " + std::string(expected));
}

// The whole trimmed text must be a number that fits an int: "30" passes, while "30s" leaves a
// character unread, and an empty or overflowing value is refused too.
int to_int(const std::string& name, const std::string& value) {
  std::string t = trim_ascii(value);
  std::string_view digits = t;
  // from_chars does not accept a leading plus, so it is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int out = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size())
    bad_value(name, value, "يُتوقَّع عددٌ صحيح");
  return out;
}

// Case and surrounding blanks are ignored. An empty value is an error, not false, so a setting
// left blank does not silently switch something off.
bool to_bool(const std::string& name, const std::string& value) {
  std::string t = lower(trim_ascii(value));
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  bad_value(name, value, "يُتوقَّع قيمةٌ منطقيّة (1/0، true/false، yes/no، on/off)");
}

// Unlike the booleans, the mode is matched with its case: " room " passes after trimming, "Room"
// is refused.
AppMode to_mode(const std::string& name, const std::string& value) {
  if (auto m = parse_app_mode(trim_ascii(value))) return *m;
  bad_value(name, value, "يُتوقَّع \"room\" أو \"central\"");
}

// One NAME=value per line; blank lines and '#' comments skipped; an "export "
// prefix and matching quotes around the value tolerated; an unquoted value ends
// at " #" (a trailing comment).
std::vector<std::pair<std::string, std::string>> read_dotenv(const fs::path& file) {
  // Pairs keep the order of the file, and duplicates stay in; add() decides later which one
  // counts.
  std::vector<std::pair<std::string, std::string>> out;
  auto text = read_text(file);
  // No text gives an empty list instead of an error, so the file is optional.
  if (!text) return out;
  std::istringstream in(*text);
  std::string raw;
  bool first = true;
  while (std::getline(in, raw)) {
    // Left in place, the mark would become part of the first name and that setting would match no
    // field.
    if (first && raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);  // a BOM from Windows editors
    first = false;
    std::string line = trim_ascii(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim_ascii(std::string_view(line).substr(7));
    // Only the first equals sign splits, so a value may hold more of them, as padded base64 or a
    // URL query does.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim_ascii(std::string_view(line).substr(0, eq));
    std::string value = trim_ascii(std::string_view(line).substr(eq + 1));
    // The length test keeps a single quote character from serving as both its own opening and
    // closing. Inside quotes, blanks and " #" are kept, and no escapes are interpreted.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // A hash counts only after a blank: in "abc#1 # note" the one at index 3 follows a letter
        // and stays, the one at index 6 follows a space, and the value becomes "abc#1".
        if (value[i] == '#' && i > 0 && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
          value = trim_ascii(std::string_view(value).substr(0, i));
          break;
        }
      }
    }
    if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Upper-cased name -> (name as written, value). An exact upper-case spelling
// wins over other spellings of the same name.
using Lookup = std::map<std::string, std::pair<std::string, std::string>>;

// With KIV_PORT already stored, a later kiv_port is ignored; in the other order KIV_PORT replaces
// it. Between two equally ranked spellings the later one wins.
void add(Lookup& lookup, const std::string& name, const std::string& value) {
  std::string key = upper(name);
  auto it = lookup.find(key);
  if (it != lookup.end() && it->second.first == key && name != key) return;
  lookup[key] = {name, value};
}

Lookup process_environment() {
  Lookup out;
#ifndef _WIN32
  // The array ends with a null pointer, and the array itself may be null when the environment has
  // been cleared.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    add(out, std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
#else
  for (char** e = _environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    add(out, std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
#endif
  return out;
}

// An unset variable and an empty one look the same to the caller, which suits the fallbacks in
// default_data_dir.
std::string getenv_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string_view to_string(AppMode mode) { return mode == AppMode::room ? "room" : "central"; }

// The exact inverse of to_string: no trimming or case folding, so callers with user input trim
// first.
std::optional<AppMode> parse_app_mode(std::string_view text) {
  if (text == "room") return AppMode::room;
  if (text == "central") return AppMode::central;
  return std::nullopt;
}

// Written by hand because a mutex cannot be copied; the new object gets its own two and takes over
// only the values.
Settings::Settings(const Settings& other) { *this = other; }

// A field added to Settings must be added here as well, or copies will silently carry its default
// or old value.
Settings& Settings::operator=(const Settings& other) {
  if (this == &other) return *this;
  app_name_ar = other.app_name_ar;
  app_name_en = other.app_name_en;
  version = other.version;
  update_manifest_url = other.update_manifest_url;
  update_check_enabled = other.update_check_enabled;
  mode = other.mode;
  data_dir = other.data_dir;
  host = other.host;
  port = other.port;
  api_docs = other.api_docs;
  secret_key = other.secret_key;
  access_token_minutes = other.access_token_minutes;
  checkin_ticket_minutes = other.checkin_ticket_minutes;
  checkin_window_minutes = other.checkin_window_minutes;
  qr_rotate_seconds = other.qr_rotate_seconds;
  qr_grace_seconds = other.qr_grace_seconds;
  max_connections = other.max_connections;
  body_min_rate = other.body_min_rate;
  stored_identity = other.stored_identity;
  // pairing() releases the other object's lock before set_pairing takes this one's. The two are
  // never held together, so objects assigned to each other from two threads cannot deadlock.
  set_pairing(other.pairing());
  return *this;
}

Settings Settings::from_environment(const std::map<std::string, std::string>* env, const fs::path& dotenv) {
  using Assign = void (*)(Settings&, const std::string& name, const std::string& value);
  struct Field {
    std::string_view name;
    Assign assign;
  };
  // The lambdas capture nothing, so they convert to plain function pointers. Those for pairing
  // values write pairing_ without the lock, which is fine because the object is still local to
  // this call.
  static const Field fields[] = {
      {"app_name_ar", [](Settings& s, const std::string&, const std::string& v) { s.app_name_ar = v; }},
      {"app_name_en", [](Settings& s, const std::string&, const std::string& v) { s.app_name_en = v; }},
      {"version", [](Settings& s, const std::string&, const std::string& v) { s.version = v; }},
      {"update_manifest_url", [](Settings& s, const std::string&, const std::string& v) { s.update_manifest_url = v; }},
      {"update_check_enabled",
       [](Settings& s, const std::string& n, const std::string& v) { s.update_check_enabled = to_bool(n, v); }},
      {"mode", [](Settings& s, const std::string& n, const std::string& v) { s.mode = to_mode(n, v); }},
      {"data_dir", [](Settings& s, const std::string&, const std::string& v) { s.data_dir = fs::path(v); }},
      {"host", [](Settings& s, const std::string&, const std::string& v) { s.host = v; }},
      {"port", [](Settings& s, const std::string& n, const std::string& v) { s.port = to_int(n, v); }},
      {"api_docs", [](Settings& s, const std::string& n, const std::string& v) { s.api_docs = to_bool(n, v); }},
      {"secret_key", [](Settings& s, const std::string&, const std::string& v) { s.secret_key = v; }},
      {"access_token_minutes",
       [](Settings& s, const std::string& n, const std::string& v) { s.access_token_minutes = to_int(n, v); }},
      {"checkin_ticket_minutes",
       [](Settings& s, const std::string& n, const std::string& v) { s.checkin_ticket_minutes = to_int(n, v); }},
      {"checkin_window_minutes",
       [](Settings& s, const std::string& n, const std::string& v) { s.checkin_window_minutes = to_int(n, v); }},
      {"qr_rotate_seconds",
       [](Settings& s, const std::string& n, const std::string& v) { s.qr_rotate_seconds = to_int(n, v); }},
      {"qr_grace_seconds",
       [](Settings& s, const std::string& n, const std::string& v) { s.qr_grace_seconds = to_int(n, v); }},
      {"max_connections",
       [](Settings& s, const std::string& n, const std::string& v) { s.max_connections = to_int(n, v); }},
      {"body_min_rate",
       [](Settings& s, const std::string& n, const std::string& v) { s.body_min_rate = to_int(n, v); }},
      {"central_url", [](Settings& s, const std::string&, const std::string& v) { s.pairing_.central_url = v; }},
      {"sync_secret", [](Settings& s, const std::string&, const std::string& v) { s.pairing_.sync_secret = v; }},
      {"sync_interval_seconds",
       [](Settings& s, const std::string& n, const std::string& v) { s.pairing_.sync_interval_seconds = to_int(n, v); }},
      {"relay_url", [](Settings& s, const std::string&, const std::string& v) { s.pairing_.relay_url = v; }},
      {"relay_token", [](Settings& s, const std::string&, const std::string& v) { s.pairing_.relay_token = v; }},
      {"device_secret", [](Settings& s, const std::string&, const std::string& v) { s.pairing_.device_secret = v; }},
  };

  const auto found = read_settings(env, dotenv);
  Settings s;
  for (const Field& f : fields) {
    // The field "port" is looked up as "KIV_PORT". A missing name keeps the default, but a name
    // present with an empty value is still assigned, so it clears a text field and is refused by a
    // numeric one.
    if (auto it = found.find("KIV_" + upper(f.name)); it != found.end()) f.assign(s, it->second.name, it->second.value);
  }
  return s;
}

std::map<std::string, SettingSource> read_settings(const std::map<std::string, std::string>* env,
                                                   const fs::path& dotenv) {
  // Spellings compete only within one source. A kiv_port in the environment therefore still beats
  // a KIV_PORT in the file.
  Lookup from_file;
  for (auto& [name, value] : read_dotenv(dotenv)) add(from_file, name, value);
  Lookup from_env;
  // A supplied map replaces the process environment entirely, while the dotenv file is read in
  // both cases.
  if (env) {
    for (auto& [name, value] : *env) add(from_env, name, value);
  } else {
    from_env = process_environment();
  }
  // The environment's value when there is one, else the file's.
  std::map<std::string, SettingSource> out;
  // The file's name is joined to the setting's, as in "KIV_PORT (.env)", so an error message tells
  // the user where to look.
  for (auto& [key, named] : from_file)
    out[key] = {named.first + " (" + dotenv.filename().string() + ")", named.second};
  for (auto& [key, named] : from_env) out[key] = {named.first, named.second};
  return out;
}

int setting_int(const SettingSource& s) { return to_int(s.name, s.value); }
bool setting_bool(const SettingSource& s) { return to_bool(s.name, s.value); }

fs::path Settings::default_data_dir() {
#ifdef _WIN32
  std::string base = getenv_str("LOCALAPPDATA");
  if (base.empty()) base = getenv_str("USERPROFILE");
  return fs::path(base) / "KIV";
#else
  std::string home = getenv_str("HOME");
  if (home.empty()) {
    // The entry lives in storage that a later call may overwrite, so the directory is copied into
    // the string at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return fs::path(home) / ".kiv";
#endif
}

// Each mode has its own file name, so a room and a central server sharing one data_dir do not open
// the same database.
fs::path Settings::db_path() const { return data_dir / (is_room() ? "kiv_room.db" : "kiv_central.db"); }

std::string Settings::database_url() const { return "sqlite:///" + db_path().string(); }

void Settings::ensure_ready() {
  // The directory comes first because the secret key file is placed in it.
  fs::create_directories(data_dir);
  fs::create_directories(data_dir / "backups");
  // A key that came from the configuration is used as it is, and secret.key is then not consulted.
  if (secret_key.empty())
    secret_key = load_or_create(data_dir / "secret.key", [] { return uuid4_hex() + uuid4_hex(); });
}

std::string Settings::instance_id() const {
  // Held through the whole lookup, including the call to stored_identity. That callback must not
  // call instance_id(), since the mutex is not recursive.
  std::lock_guard lock(identity_mutex_);
  fs::path file = data_dir / "instance_id";
  std::error_code ec;
  // The error_code overload does not throw; a failed check counts as no file.
  if (fs::exists(file, ec)) return load_or_create(file, uuid4_hex);

  // A room whose disk was replaced and whose database came back from a backup
  // keeps its identity this way; otherwise the central server would refuse its
  // pending events as another installation's.
  std::optional<std::string> stored;
  // The callback should be set before the first call when the database may hold an identity:
  // without it a missing file leads straight to a new one, and an existing file is preferred to
  // the database from then on.
  if (stored_identity) {
    try {
      stored = stored_identity();
    } catch (...) {
      stored.reset();
    }
  }
  if (stored) {
    std::string value = trim_ascii(*stored);
    // A stored value of blanks only counts as none.
    if (!value.empty()) {
      try {
        fs::create_directories(data_dir);
        write_atomic(file, value, /*owner_only=*/false);
      } catch (const std::exception&) {
        // The database still holds it; the file is written again at the next use.
      }
      return value;
    }
  }
  return load_or_create(file, uuid4_hex);
}

// Use this when several values must belong together. Separate getter calls can straddle a
// set_pairing and combine an old URL with a new secret.
PairingValues Settings::pairing() const {
  std::lock_guard lock(pairing_mutex_);
  return pairing_;
}

// Returned by value, as a reference would be read after the lock is gone.
std::string Settings::central_url() const {
  std::lock_guard lock(pairing_mutex_);
  return pairing_.central_url;
}

std::string Settings::sync_secret() const {
  std::lock_guard lock(pairing_mutex_);
  return pairing_.sync_secret;
}

// Even a plain int needs the lock, because reading it during a write is a data race.
int Settings::sync_interval_seconds() const {
  std::lock_guard lock(pairing_mutex_);
  return pairing_.sync_interval_seconds;
}

std::string Settings::relay_url() const {
  std::lock_guard lock(pairing_mutex_);
  return pairing_.relay_url;
}

std::string Settings::relay_token() const {
  std::lock_guard lock(pairing_mutex_);
  return pairing_.relay_token;
}

std::string Settings::device_secret() const {
  std::lock_guard lock(pairing_mutex_);
  return pairing_.device_secret;
}

// Replaces all the values at once. To change just one, use with_pairing: a pairing() followed by
// set_pairing() would overwrite a change made in between.
void Settings::set_pairing(const PairingValues& values) {
  std::lock_guard lock(pairing_mutex_);
  pairing_ = values;
}

}  // namespace kiv::core
