#pragma once
// A small update server of our own for the update tests: it serves a signed
// manifest at /landing/kiv-latest.json and installers below /files, on
// loopback and a free port, signing with a key made for the test.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "http/server.h"

namespace kiv::test {

// An Ed25519 key pair made for one test.
class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;
  std::string public_key() const;  // raw 32 bytes
  std::string sign(std::string_view message) const;  // raw 64 bytes
  // {"sig_alg": "Ed25519", "payload_b64": …, "signature_b64": …} over the payload's bytes.
  nlohmann::json envelope(const std::string& payload) const;

 private:
  void* key_;
};

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();

  std::uint16_t port() const { return server_->port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string manifest_url() const { return base() + "/landing/kiv-latest.json"; }

  // The manifest's body as served (status 200 unless set).
  void set_manifest(std::string body, int status = 200);
  // A signed manifest offering `version` for every platform at /files/<file>
  // with the digest of the installer bytes (or the given digest).
  void publish(const TestSigner& signer, const std::string& version, const std::string& file = "KIV-Setup.exe",
               std::optional<std::string> sha256 = std::nullopt);
  void set_installer(std::string bytes);
  const std::string& installer() const { return installer_; }
  // Each block of the installer waits this long before it is sent (chunked).
  void set_block_delay(std::chrono::milliseconds d) { block_delay_ = d; }
  int installer_requests() const { return installer_requests_.load(); }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::mutex mutex_;
  std::string manifest_;
  int manifest_status_ = 404;
  std::string installer_;
  std::atomic<std::chrono::milliseconds> block_delay_{std::chrono::milliseconds(0)};
  std::atomic<int> installer_requests_{0};
};

}  // namespace kiv::test
