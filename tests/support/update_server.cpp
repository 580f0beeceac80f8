/*
 * Serves a manifest and an installer over loopback HTTP, and signs manifests with a fresh Ed25519
 * key. The route handlers read the served bytes under mutex_, which the setters take too, so a
 * test can swap them while the server runs. Call set_installer before publish, which hashes the
 * bytes held at that moment. Until a manifest is set, its address answers 404.
 */
#include "support/update_server.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <thread>

#include "core/crypto.h"

namespace kiv::test {

TestSigner::TestSigner() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
}

TestSigner::~TestSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string TestSigner::public_key() const {
  std::string out(32, '\0');
  std::size_t len = out.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

std::string TestSigner::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing, and OpenSSL signs with it only in one
  // call over the whole message.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

// The signature covers the payload's raw bytes, not their base64 text, so a client must decode
// before verifying.
nlohmann::json TestSigner::envelope(const std::string& payload) const {
  return {{"sig_alg", "Ed25519"},
          {"payload_b64", core::base64_encode(payload)},
          {"signature_b64", core::base64_encode(sign(payload))}};
}

UpdateServer::UpdateServer() {
  router_.get("/landing/kiv-latest.json", [this](http::Request&) {
    std::lock_guard lock(mutex_);
    return http::text(manifest_status_, manifest_, "application/json");
  });
  router_.get("/files/{name}", [this](http::Request& req) {
    // Counts every request below /files, redirects included: a client that follows moved.exe adds
    // two.
    ++installer_requests_;
    // Copied under the lock, which is released before sending, so a slow download does not block
    // the setters.
    std::string bytes;
    {
      std::lock_guard lock(mutex_);
      bytes = installer_;
    }
    const auto name = req.path_params.get("name").value_or("");
    if (name == "moved.exe") {
      http::Response r = http::text(302, "");
      r.headers.set("Location", "/files/KIV-Setup.exe");
      return r;
    }
    const auto delay = block_delay_.load();
    if (delay.count() == 0 && name != "chunked.exe") return http::text(200, bytes, "application/octet-stream");
    // Chunked, a block at a time: no announced length.
    auto offset = std::make_shared<std::size_t>(0);
    // The generator runs after this handler has returned, so it shares ownership of the bytes and
    // the offset.
    auto data = std::make_shared<std::string>(std::move(bytes));
    return http::stream(
        [offset, data, delay]() -> std::optional<std::string> {
          if (*offset >= data->size()) return std::nullopt;
          std::this_thread::sleep_for(delay);
          // An installer of 10000 bytes goes out as 4096, 4096 and 1808; the next call returns
          // nullopt and ends the body.
          const std::size_t n = std::min<std::size_t>(4096, data->size() - *offset);
          std::string block = data->substr(*offset, n);
          *offset += n;
          return block;
        },
        "application/octet-stream");
  });
  http::ServerOptions o;
  o.io_threads = 1;
  o.worker_threads = 4;
  server_ = std::make_unique<http::Server>(router_, o);
  // Port 0 lets the system pick a free port, which port() reports afterwards.
  server_->start("127.0.0.1", 0);
}

// The handlers use mutex_ and the served strings, which are destroyed before server_, so the
// server has to stop first.
UpdateServer::~UpdateServer() { server_->stop(); }

void UpdateServer::set_manifest(std::string body, int status) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(body);
  manifest_status_ = status;
}

void UpdateServer::set_installer(std::string bytes) {
  std::lock_guard lock(mutex_);
  installer_ = std::move(bytes);
}

void UpdateServer::publish(const TestSigner& signer, const std::string& version, const std::string& file,
                           std::optional<std::string> sha256) {
  std::string digest;
  {
    // The lock must end with this block: set_manifest below takes the same mutex, which is not
    // recursive. A digest passed by the caller is used unchecked, so a test can offer one that
    // does not match.
    std::lock_guard lock(mutex_);
    digest = sha256.value_or(core::sha256_hex(installer_));
  }
  nlohmann::json entry{{"download_url", base() + "/files/" + file}, {"size_mb", 1.5}, {"sha256", digest}};
  nlohmann::json payload{{"product_code", "KIV"},       {"doc_type", "manifest"},
                         {"version", version},          {"release_date", "2026-09-01"},
                         {"release_notes", {"أسرع"}},   {"platforms", {{"windows", entry}, {"linux", entry}, {"macos", entry}}}};
  set_manifest(signer.envelope(payload.dump()).dump());
}

}  // namespace kiv::test
