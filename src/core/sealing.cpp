#include "core/sealing.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/crypto.h"

namespace kiv::core::sealing {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kNonceChars = base64::encoded_size(kNonceBytes, true);

// Sealing encrypts a piece of this many bytes into a buffer that stays in
// cache and base64s it straight onto the envelope; opening decodes a piece
// and decrypts it in place. A multiple of 3 (pieces are whole base64 groups,
// so their texts join) and of 16 (whole AES blocks).
constexpr std::size_t kPiece = 12 * 1024;
constexpr std::size_t kPieceChars = kPiece / 3 * 4;
static_assert(kPiece % 48 == 0);

[[noreturn]] void bad_envelope() { throw SealError(std::string(MSG_BAD_ENVELOPE)); }
[[noreturn]] void cannot_open() { throw SealError(std::string(MSG_CANNOT_OPEN)); }
[[noreturn]] void cipher_failed() { throw std::runtime_error("AES-GCM failed"); }

// The cipher of the last secret used on this thread, its key already derived
// and expanded: a drain opens many parcels with the same few keys, and each
// parcel then only sets its nonce.
struct Cipher {
  std::string secret;
  EVP_CIPHER_CTX* sealer = nullptr;
  EVP_CIPHER_CTX* opener = nullptr;
  bool ready = false;
  ~Cipher() {
    EVP_CIPHER_CTX_free(sealer);
    EVP_CIPHER_CTX_free(opener);
  }
};

Cipher& cipher_for(std::string_view secret) {
  thread_local Cipher c;
  if (c.ready && c.secret == secret) return c;
  c.ready = false;
  std::string key = derive_key(secret);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (!c.sealer) c.sealer = EVP_CIPHER_CTX_new();
  if (!c.opener) c.opener = EVP_CIPHER_CTX_new();
  const bool ok = c.sealer && c.opener && EVP_EncryptInit_ex2(c.sealer, EVP_aes_256_gcm(), k, nullptr, nullptr) == 1 &&
                  EVP_DecryptInit_ex2(c.opener, EVP_aes_256_gcm(), k, nullptr, nullptr) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) cipher_failed();
  c.secret = std::string(secret);
  c.ready = true;
  return c;
}

// Decodes standard base64 a piece at a time into buf (kPiece bytes), handing
// each piece to take(bytes, n); false at the first piece with a character
// outside the alphabet. The text's length and padding are already known good.
template <class Take>
bool decode_pieces(std::string_view text, unsigned char* buf, Take&& take) {
  while (text.size() > kPieceChars) {
    if (!base64::decode_groups(text.substr(0, kPieceChars), buf, base64::Alphabet::standard)) return false;
    take(buf, kPiece);
    text.remove_prefix(kPieceChars);
  }
  if (!base64::decode(text, buf, base64::Alphabet::standard)) return false;
  take(buf, base64::decoded_size(text));
  return true;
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
  if (check_chars)
    for (std::string_view part : {f.nonce_b64, f.box_b64})
      if (!base64::letters_or_padding(part, base64::Alphabet::standard)) return std::nullopt;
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
  EVP_CIPHER_CTX* ctx = cipher_for(secret).sealer;
  const std::string nonce = random_bytes(kNonceBytes);
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()), nullptr) != 1)
    cipher_failed();

  std::string env;
  env.reserve(kHead.size() + kNonceChars + kMiddle.size() +
              base64::encoded_size(payload.size() + kTagBytes, true) + kTail.size());
  char nonce_b64[kNonceChars];
  base64::encode(nonce.data(), kNonceBytes, nonce_b64, base64::Alphabet::standard, true);
  env.append(kHead).append(nonce_b64, kNonceChars).append(kMiddle);

  alignas(64) unsigned char box[kPiece + kTagBytes];
  alignas(64) char text[base64::encoded_size(kPiece + kTagBytes, true)];
  const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
  std::size_t left = payload.size();
  for (bool last = false; !last;) {
    const std::size_t n = std::min(left, kPiece);
    int out = 0;
    if (n > 0 && (EVP_EncryptUpdate(ctx, box, &out, in, static_cast<int>(n)) != 1 || out != static_cast<int>(n)))
      cipher_failed();
    in += n;
    left -= n;
    last = left == 0;
    std::size_t piece = n;
    if (last) {  // the ciphertext's end and the tag: the one piece that may pad
      int tail = 0;
      if (EVP_EncryptFinal_ex(ctx, box + n, &tail) != 1 || tail != 0 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, box + n) != 1)
        cipher_failed();
      piece += kTagBytes;
    }
    base64::encode(box, piece, text, base64::Alphabet::standard, true);
    env.append(text, base64::encoded_size(piece, true));
  }
  env.append(kTail);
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
  if (!nonce_b64 || !box_b64) bad_envelope();
  unsigned char nonce[kNonceBytes];
  const std::size_t nonce_size = base64::decoded_size(*nonce_b64);
  const std::size_t box_size = base64::decoded_size(*box_b64);
  if (nonce_size == base64::npos || box_size == base64::npos) bad_envelope();
  if (nonce_size == kNonceBytes) {
    if (!base64::decode(*nonce_b64, nonce, base64::Alphabet::standard)) bad_envelope();
  } else if (!base64_decode(*nonce_b64)) {
    bad_envelope();
  }
  alignas(64) unsigned char buf[kPiece];
  if (secret.empty() || nonce_size != kNonceBytes || box_size < kTagBytes) {
    // Nothing to decrypt, but a damaged text is still named as such.
    if (!decode_pieces(*box_b64, buf, [](const unsigned char*, std::size_t) {})) bad_envelope();
    cannot_open();
  }

  EVP_CIPHER_CTX* ctx = cipher_for(secret).opener;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) cipher_failed();
  // The box is the ciphertext and then the tag; each decoded piece is
  // decrypted in place as it comes, and nothing is returned unless every
  // character decoded and the tag matched.
  const std::size_t length = box_size - kTagBytes;
  std::string plain;
  plain.reserve(length);
  unsigned char tag[kTagBytes];
  std::size_t seen = 0;
  const bool decoded = decode_pieces(*box_b64, buf, [&](unsigned char* bytes, std::size_t n) {
    const std::size_t cipher = seen < length ? std::min(n, length - seen) : 0;
    int out = 0;
    if (cipher > 0 && (EVP_DecryptUpdate(ctx, bytes, &out, bytes, static_cast<int>(cipher)) != 1 ||
                       out != static_cast<int>(cipher)))
      cipher_failed();
    plain.append(reinterpret_cast<const char*>(bytes), cipher);
    if (n > cipher) std::memcpy(tag + (seen + cipher - length), bytes + cipher, n - cipher);
    seen += n;
  });
  if (!decoded) bad_envelope();
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 || EVP_DecryptFinal_ex(ctx, buf, &tail) != 1)
    cannot_open();
  return plain;
}

}  // namespace kiv::core::sealing
