#pragma once
// The update check: the published manifest is a signed envelope; nothing in
// it is believed before its Ed25519 signature verifies against the key this
// program was built with. The check fails closed: no valid signature, no
// update offered.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::core {
class Settings;
}

namespace kiv::services {

inline constexpr std::string_view PRODUCT_CODE = "KIV";
inline constexpr std::size_t MANIFEST_MAX_BYTES = 65'536;
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{10};
// The manifest request follows redirects, but not without end.
inline constexpr long MANIFEST_MAX_REDIRECTS = 5;

inline constexpr std::string_view MSG_ENV_UNSIGNED = "الملف غير موقَّع";
inline constexpr std::string_view MSG_ENV_ALGORITHM = "خوارزمية توقيع غير مدعومة";
inline constexpr std::string_view MSG_ENV_INCOMPLETE = "غلاف ناقص";
inline constexpr std::string_view MSG_ENV_BAD_SIGNATURE = "التوقيع غير صالح";
inline constexpr std::string_view MSG_ENV_BAD_PAYLOAD = "الحمولة غير صالحة";
inline constexpr std::string_view MSG_ENV_OTHER_PRODUCT = "هذا الملف يخصّ منتجاً آخر من Zentrova";
inline constexpr std::string_view MSG_ENV_NOT_MANIFEST = "هذا الملف ليس بيان تحديثات";
inline constexpr std::string_view MSG_ENV_NO_PLATFORMS = "بيان التحديثات بلا قائمة أنظمة";

// The verification key of released manifests (Ed25519, 32 bytes raw).
std::string release_verify_key();

class EnvelopeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens a signed envelope expecting a manifest and returns its payload; the
// checks run in a fixed order and the first failure is thrown with its
// message. `public_key` is the raw 32-byte key.
nlohmann::json open_manifest(const nlohmann::json& envelope, std::string_view public_key);

// Ed25519 over the exact bytes; false for a key or signature of the wrong size.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// The first three runs of digits as numbers, compared in order; a prefix is
// the smaller, no digits at all counts as 0. Negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

// Digits separated by single dots ("1.0.35"), short enough to name a file.
bool is_plain_version(std::string_view v);
// Exactly 64 hexadecimal characters.
bool is_sha256_hex(std::string_view v);

// "windows", "macos" or "linux" (any other system).
std::string_view platform_name();

struct CheckResult {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::string platform;
  std::optional<std::string> download_url;
  std::optional<std::string> release_date;
  nlohmann::json release_notes = nlohmann::json::array();
  double size_mb = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> error;

  nlohmann::ordered_json to_json() const;
};

// What a check needs; the production path fills it from the settings with the
// built-in key (update_source), tests give their own key.
struct UpdateSource {
  std::string version;
  std::string manifest_url;
  bool enabled = true;
  std::string verify_key;  // raw 32 bytes
  std::string platform{platform_name()};
};
UpdateSource update_source(const core::Settings& settings);

// Reads and verifies the manifest; every failure ends in `error`, never thrown.
CheckResult check(const UpdateSource& source);

}  // namespace kiv::services
