#pragma once
// The relay box's own settings: KIV_RELAYBOX_… variables (and `.env`), read
// like the server's. The two tokens have no default: a box that would accept
// a token everybody knows is worse than no box.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

namespace kiv::relaybox {

struct BoxSettings {
  std::string host = "0.0.0.0";
  int port = 8700;
  std::filesystem::path data_dir;  // default ~/.kiv-relaybox
  std::string center_token;        // the central server's token
  std::string room_token;          // the token every room of the college starts with
  std::filesystem::path tls_cert;  // both set: the box speaks HTTPS only
  std::filesystem::path tls_key;
  int max_parcels_per_mailbox = 5000;
  int max_mailbox_mib = 1024;

  std::filesystem::path db_path() const { return data_dir / "relaybox.db"; }
  bool tls() const { return !tls_cert.empty() && !tls_key.empty(); }

  // Defaults < .env < environment; throws core::ConfigError with an Arabic
  // message for a missing or unusable value.
  static BoxSettings from_environment(const std::map<std::string, std::string>* env = nullptr,
                                      const std::filesystem::path& dotenv = ".env");
};

inline constexpr std::size_t MIN_TOKEN_LENGTH = 16;

}  // namespace kiv::relaybox
