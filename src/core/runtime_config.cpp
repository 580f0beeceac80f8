/*
 * Keeps the pairing values and a few text marks in sync.json below data_dir. load_into_settings
 * lays the file over the values settings already holds. Saving a pairing value changes it in
 * memory and writes the file within one with_pairing call, so the two move together. Every write
 * goes through merge, which replaces only the keys it is given, so pairing saves and marks do not
 * erase each other. Marks and the LAN override are read straight from the file.
 */
#include "core/runtime_config.h"

#include "core/files.h"
#include "core/logging.h"
#include "core/tenancy.h"

namespace kiv::core {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Inclusive bounds, in seconds, for an interval read from the file; 9 or 3601 leaves the value
// settings already had.
constexpr int MIN_INTERVAL = 10;
constexpr int MAX_INTERVAL = 3600;

// Bad syntax yields a discarded value here instead of an exception. Valid JSON that is not an
// object, such as [1], is refused too, because callers look up keys in the result.
std::optional<ordered_json> parse_object(const std::string& text) {
  ordered_json doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

bool non_empty_text(const ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  // The type test must come before get_ref, which throws when the value is not a string.
  return it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

// Reports only whether a secret is set, not the secret itself.
nlohmann::ordered_json SyncState::to_json() const {
  ordered_json out;
  out["central_url"] = central_url;
  out["secret_set"] = secret_set;
  out["sync_interval_seconds"] = sync_interval_seconds;
  out["source"] = source;
  return out;
}

RuntimeConfig::RuntimeConfig(Settings& settings, std::function<int()> delete_academic_rows)
    : settings_(settings), delete_academic_rows_(std::move(delete_academic_rows)) {}

fs::path RuntimeConfig::path() const { return settings_.data_dir / "sync.json"; }
fs::path RuntimeConfig::tmp_path() const { return settings_.data_dir / "sync.tmp"; }

// A file that is absent, unreadable or not an object gives an empty object, so a merge then writes
// just the values it was given.
ordered_json RuntimeConfig::read_object() const {
  if (auto text = read_text(path()))
    if (auto doc = parse_object(*text)) return std::move(*doc);
  return ordered_json::object();
}

// A missing file returns silently, while one that exists but cannot be parsed is logged; both
// leave settings as they were. Keys are judged one by one, so a missing or wrongly typed key does
// not stop the others from loading.
void RuntimeConfig::load_into_settings() {
  fs::path file = path();
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  std::optional<ordered_json> doc;
  if (auto text = read_text(file)) doc = parse_object(*text);
  if (!doc) {
    log("kiv.runtime_config")->warn("تعذّرت قراءة {} — يُعتمد على متغيّرات البيئة", file.string());
    return;
  }
  const ordered_json& d = *doc;
  settings_.with_pairing([&](PairingValues& p) {
    // A cleared address in the file beats an address in the environment; an
    // empty key or token does not clear one given there.
    if (auto it = d.find("central_url"); it != d.end() && it->is_string()) p.central_url = it->get<std::string>();
    if (non_empty_text(d, "sync_secret")) p.sync_secret = d["sync_secret"].get<std::string>();
    if (auto it = d.find("sync_interval_seconds"); it != d.end() && it->is_number_integer()) {
      // The range is tested on the 64-bit value before narrowing; cast first, 4294967356 would
      // typically wrap to 60 and pass.
      auto v = it->get<std::int64_t>();
      if (v >= MIN_INTERVAL && v <= MAX_INTERVAL) p.sync_interval_seconds = static_cast<int>(v);
    }
    if (auto it = d.find("relay_url"); it != d.end() && it->is_string()) p.relay_url = it->get<std::string>();
    if (non_empty_text(d, "relay_token")) p.relay_token = d["relay_token"].get<std::string>();
    if (non_empty_text(d, "device_secret")) p.device_secret = d["device_secret"].get<std::string>();
  });
}

// Callers hold the pairing lock: that is what serialises writers of the file.
// The rename over sync.json is what keeps it whole against a power cut.
void RuntimeConfig::merge(const ordered_json& values) {
  fs::create_directories(settings_.data_dir);
  ordered_json doc = read_object();
  // Keys not in values survive: saving lan_override leaves a stored sync_secret in place.
  for (auto it = values.begin(); it != values.end(); ++it) doc[it.key()] = it.value();
  // Invalid UTF-8 is written as the replacement character; the default strict handler would throw
  // and the save would fail.
  std::string text = doc.dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
  // The temporary file lies in the same folder, because a rename cannot replace a file across
  // filesystems.
  write_atomic(path(), text, /*owner_only=*/true, tmp_path());
}

// Writes all six values whichever one changed. The first save thus also copies values that came
// from elsewhere into the file, and later loads read them from there.
void RuntimeConfig::write_pairing(const PairingValues& p) {
  ordered_json values;
  values["central_url"] = p.central_url;
  values["sync_secret"] = p.sync_secret;
  values["sync_interval_seconds"] = p.sync_interval_seconds;
  values["relay_url"] = p.relay_url;
  values["relay_token"] = p.relay_token;
  values["device_secret"] = p.device_secret;
  merge(values);
}

void RuntimeConfig::save_sync(std::string_view central_url, const std::optional<std::string>& secret,
                              int interval) {
  // The college switch deletes rows in its own database transaction. It runs
  // without the pairing lock held: a writer that already holds the database's
  // write lock may be waiting for the pairing values (every outbox event carries
  // the college fingerprint), and holding both here would deadlock with it.
  bool switched = false;
  // Without a secret the stored one is kept, so there is no switch to look for.
  if (secret && settings_.is_room()) {
    std::string old_fp = tenancy::fingerprint(settings_.sync_secret());
    std::string new_fp = tenancy::fingerprint(*secret);
    // An empty fingerprint on either side does not count as a switch, and neither does saving the
    // same secret again.
    if (!old_fp.empty() && !new_fp.empty() && old_fp != new_fp) {
      // Set before the deletion is tried: a failure there is only logged, and the new pairing
      // still goes ahead with the old device key cleared.
      switched = true;
      try {
        int deleted = delete_academic_rows_ ? delete_academic_rows_() : 0;
        log("kiv.tenancy")
            ->warn(
                "أُقرن الجهازُ بكليّةٍ أخرى — مُحي مفتاحُ الجهاز و{} صفّاً أكاديميّاً من الكليّة السابقة "
                "(الحضورُ محفوظٌ وموسوم)",
                deleted);
      } catch (const std::exception& e) {
        log("kiv.tenancy")->error("تعذّر تنظيفُ بيانات الكليّة السابقة: {}", e.what());
      } catch (...) {
        log("kiv.tenancy")->error("تعذّر تنظيفُ بيانات الكليّة السابقة");
      }
    }
  }

  settings_.with_pairing([&](PairingValues& p) {
    p.central_url = trim_ascii(central_url);
    p.sync_interval_seconds = interval;
    if (secret) {
      // A device key issued by the former college cannot be opened by the new
      // one, and a room that kept it would never reach the new approval screen.
      if (switched) p.device_secret.clear();
      p.sync_secret = *secret;
    }
    write_pairing(p);
  });
}

// No token keeps the current one, while an empty token replaces it.
void RuntimeConfig::save_relay(std::string_view url, const std::optional<std::string>& token) {
  settings_.with_pairing([&](PairingValues& p) {
    p.relay_url = trim_ascii(url);
    if (token) p.relay_token = trim_ascii(*token);
    write_pairing(p);
  });
}

void RuntimeConfig::save_device_secret(std::string_view secret) {
  settings_.with_pairing([&](PairingValues& p) {
    p.device_secret = trim_ascii(secret);
    write_pairing(p);
  });
}

// Works on one copy of the pairing values, so the fields agree with each other. The source depends
// on whether sync.json exists, not on what it holds, so after any successful save it is
// SOURCE_INTERFACE.
SyncState RuntimeConfig::sync_state() const {
  PairingValues p = settings_.pairing();
  std::error_code ec;
  SyncState s;
  s.central_url = p.central_url;
  s.secret_set = !p.sync_secret.empty();
  s.sync_interval_seconds = p.sync_interval_seconds;
  s.source = std::string(fs::exists(path(), ec) ? SOURCE_INTERFACE : SOURCE_ENVIRONMENT);
  return s;
}

// Reads the file anew on each call and does not take the pairing lock. A missing file, a missing
// key and a value that is not a string all give an empty string, just like a key saved empty.
std::string RuntimeConfig::read_text_key(std::string_view key) const {
  ordered_json doc = read_object();
  auto it = doc.find(std::string(key));
  if (it == doc.end() || !it->is_string()) return {};
  return trim_ascii(it->get_ref<const std::string&>());
}

std::string RuntimeConfig::get_lan_override() const { return read_text_key("lan_override"); }

void RuntimeConfig::save_lan_override(std::string_view address) {
  ordered_json values = ordered_json::object();
  values["lan_override"] = trim_ascii(address);
  // The pairing values are not used here; the call is made for its lock, which keeps another save
  // from writing between merge's read and its write.
  settings_.with_pairing([&](PairingValues&) { merge(values); });
}

std::string RuntimeConfig::get_applied_snapshot() const { return read_text_key("applied_snapshot"); }

std::string RuntimeConfig::get_accounts_mark() const { return read_text_key("applied_accounts"); }

// Shared by the three mark savers. An empty value is stored as an empty string and the key is not
// removed.
void RuntimeConfig::save_text_key(std::string_view key, std::string_view value) {
  ordered_json values = ordered_json::object();
  values[std::string(key)] = trim_ascii(value);
  settings_.with_pairing([&](PairingValues&) { merge(values); });
}

void RuntimeConfig::save_accounts_mark(std::string_view mark) { save_text_key("applied_accounts", mark); }

// Kept under its own key, so saving the announced mark leaves the applied one unchanged.
std::string RuntimeConfig::get_announced_mark() const { return read_text_key("announced_accounts"); }

void RuntimeConfig::save_announced_mark(std::string_view mark) { save_text_key("announced_accounts", mark); }

void RuntimeConfig::save_applied_snapshot(std::string_view mark) { save_text_key("applied_snapshot", mark); }

}  // namespace kiv::core
