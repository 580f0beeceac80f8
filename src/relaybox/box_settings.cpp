/*
 * Builds the relay box's settings by laying the KIV_RELAYBOX_ values over the struct's defaults
 * and then checking the result as a whole. The checks come last, so defaults and given values meet
 * the same rules, and the first broken rule throws.
 */
#include "relaybox/box_settings.h"

#include <cstdlib>

#include "core/settings.h"

namespace kiv::relaybox {

namespace fs = std::filesystem;

namespace {

fs::path default_data_dir() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the current directory.
  return fs::path(home && *home ? home : ".") / ".kiv-relaybox";
}

}  // namespace

BoxSettings BoxSettings::from_environment(const std::map<std::string, std::string>* env, const fs::path& dotenv) {
  const auto found = core::read_settings(env, dotenv);
  // Returns a pointer into found, or null to leave the default standing.
  auto get = [&](const char* key) -> const core::SettingSource* {
    auto it = found.find(std::string("KIV_RELAYBOX_") + key);
    return it == found.end() ? nullptr : &it->second;
  };
  BoxSettings s;
  if (auto v = get("HOST")) s.host = v->value;
  if (auto v = get("PORT")) s.port = core::setting_int(*v);
  if (auto v = get("DATA_DIR")) s.data_dir = v->value;
  if (auto v = get("CENTER_TOKEN")) s.center_token = v->value;
  if (auto v = get("ROOM_TOKEN")) s.room_token = v->value;
  if (auto v = get("TLS_CERT")) s.tls_cert = v->value;
  if (auto v = get("TLS_KEY")) s.tls_key = v->value;
  if (auto v = get("MAX_PARCELS_PER_MAILBOX")) s.max_parcels_per_mailbox = core::setting_int(*v);
  if (auto v = get("MAX_MAILBOX_MIB")) s.max_mailbox_mib = core::setting_int(*v);
  if (s.data_dir.empty()) s.data_dir = default_data_dir();

  // Port 0 is allowed and lets the system pick a free one.
  if (s.port < 0 || s.port > 65535) throw core::ConfigError("KIV_RELAYBOX_PORT خارج المدى 0–65535");
  if (s.center_token.size() < MIN_TOKEN_LENGTH || s.room_token.size() < MIN_TOKEN_LENGTH)
    throw core::ConfigError("يجب ضبط KIV_RELAYBOX_CENTER_TOKEN وKIV_RELAYBOX_ROOM_TOKEN (16 حرفاً على الأقل لكلٍّ منهما)");
  // identify tests the centre's token first, so with equal tokens every room would be taken for
  // the centre.
  if (s.center_token == s.room_token) throw core::ConfigError("رمز المركز ورمز القاعات يجب أن يختلفا");
  // tls() needs both paths; with just one, the box would otherwise start in plain HTTP.
  if (s.tls_cert.empty() != s.tls_key.empty())
    throw core::ConfigError("لتشغيل HTTPS اضبط KIV_RELAYBOX_TLS_CERT وKIV_RELAYBOX_TLS_KEY معاً");
  if (s.max_parcels_per_mailbox < 1 || s.max_mailbox_mib < 1)
    throw core::ConfigError("حدود صندوق البريد يجب أن تكون أعداداً موجبة");
  return s;
}

}  // namespace kiv::relaybox
