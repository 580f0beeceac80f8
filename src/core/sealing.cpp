#include "core/sealing.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/crypto.h"

namespace kiv::core::sealing {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void cannot_open() { throw SealError(std::string(MSG_CANNOT_OPEN)); }

// The derivation of the last secret used on this thread: a drain opens many
// parcels with the same few keys.
const std::string& cached_key(std::string_view secret) {
  thread_local std::string last_secret, last_key;
  if (last_key.empty() || last_secret != secret) {
    last_key = derive_key(secret);
    last_secret = std::string(secret);
  }
  return last_key;
}

// The envelope exactly as seal writes it; base64 needs no JSON escaping, so
// it is framed without the JSON writer and read back without the parser.
constexpr std::string_view kHead = "{\"mark\":\"kiv-sealed-v1\",\"nonce_b64\":\"";
constexpr std::string_view kMiddle = "\",\"box_b64\":\"";
constexpr std::string_view kTail = "\"}";

struct Fields {
  std::string_view nonce_b64, box_b64;
};
std::optional<Fields> own_layout(std::string_view e, bool check_chars) {
  if (e.size() < kHead.size() + kMiddle.size() + kTail.size() || e.substr(0, kHead.size()) != kHead ||
      e.substr(e.size() - kTail.size()) != kTail)
    return std::nullopt;
  const auto mid = e.find(kMiddle, kHead.size());
  if (mid == std::string_view::npos) return std::nullopt;
  Fields f{e.substr(kHead.size(), mid - kHead.size()),
           e.substr(mid + kMiddle.size(), e.size() - kTail.size() - mid - kMiddle.size())};
  // For is_sealed, only base64 characters inside, so the bytes are exactly
  // this JSON object; anything else is left to the parser. Opening needs no
  // such check: the base64 decoding refuses any other character.
  if (check_chars) {
    static const auto allowed = [] {
      std::array<bool, 256> t{};
      for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
        t[c] = true;
      return t;
    }();
    for (std::string_view part : {f.nonce_b64, f.box_b64}) {
      bool ok = true;
      for (const char c : part) ok &= allowed[static_cast<unsigned char>(c)];
      if (!ok) return std::nullopt;
    }
  }
  return f;
}

}  // namespace

std::string derive_key(std::string_view secret) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) throw std::runtime_error("HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) throw std::runtime_error("HKDF unavailable");
  std::string key(kKeyBytes, '\0');
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(SEAL_INFO.data()), SEAL_INFO.size()),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(key.data()), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("HKDF failed");
  return key;
}

std::string seal(std::string_view payload, std::string_view secret) {
  if (secret.empty()) throw SealError(std::string(MSG_NO_KEY));
  const std::string& key = cached_key(secret);
  const std::string nonce = random_bytes(kNonceBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string box(payload.size() + kTagBytes, '\0');
  int n = 0, tail = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), k, iv, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(payload.data()),
                        static_cast<int>(payload.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + n + tail) != 1)
    throw std::runtime_error("AES-GCM failed");
  box.resize(static_cast<std::size_t>(n + tail) + kTagBytes);
  const std::string box_b64 = base64_encode(box);
  std::string env;
  env.reserve(kHead.size() + 16 + kMiddle.size() + box_b64.size() + kTail.size());
  env.append(kHead).append(base64_encode(nonce)).append(kMiddle).append(box_b64).append(kTail);
  return env;
}

bool is_sealed(std::string_view bytes) {
  if (own_layout(bytes, true)) return true;
  auto j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  auto m = j.find("mark");
  return m != j.end() && m->is_string() && m->get<std::string>() == SEALED_MARK;
}

std::string unseal(std::string_view envelope, std::string_view secret) {
  std::optional<std::string_view> nonce_b64, box_b64;
  std::optional<std::string> parsed_nonce, parsed_box;  // what the parser read, when it was needed
  if (const auto own = own_layout(envelope, false)) {
    nonce_b64 = own->nonce_b64;
    box_b64 = own->box_b64;
  } else {
    auto j = nlohmann::json::parse(envelope, nullptr, /*allow_exceptions=*/false);
    auto text = [&](const char* name) -> std::optional<std::string> {
      if (!j.is_object()) return std::nullopt;
      auto it = j.find(name);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto mark = text("mark");
    parsed_nonce = text("nonce_b64");
    parsed_box = text("box_b64");
    if (!mark || *mark != SEALED_MARK) throw SealError(std::string(MSG_BAD_ENVELOPE));
    if (parsed_nonce) nonce_b64 = *parsed_nonce;
    if (parsed_box) box_b64 = *parsed_box;
  }
  if (!nonce_b64 || !box_b64) throw SealError(std::string(MSG_BAD_ENVELOPE));
  const auto nonce = base64_decode(*nonce_b64);
  const auto box = base64_decode(*box_b64);
  if (!nonce || !box) throw SealError(std::string(MSG_BAD_ENVELOPE));
  if (secret.empty() || nonce->size() != kNonceBytes || box->size() < kTagBytes) cannot_open();

  const std::string& key = cached_key(secret);
  const std::size_t length = box->size() - kTagBytes;
  std::string plain(length, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  std::string tag = box->substr(length);
  const auto* in = reinterpret_cast<const unsigned char*>(box->data());
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(nonce->data()), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1)
    cannot_open();
  plain.resize(static_cast<std::size_t>(n + tail));
  return plain;
}

}  // namespace kiv::core::sealing
