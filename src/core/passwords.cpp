/*
 * Turns passwords into encoded Argon2 strings and checks them by parsing the stored string and
 * computing the digest again. The type, version, costs and salt come from that string, so hashes
 * made with other parameters still verify. needs_rehash compares the same parsed fields with the
 * current constants. PasswordHasher adds a semaphore slot around the expensive computation, while
 * the free functions take none.
 */
#include "core/passwords.h"

#include <argon2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/crypto.h"

namespace kiv::core {
namespace {

// The decoded fields of a stored hash. version starts at 1.0 because parse leaves it untouched
// when the string has no v= field.
struct EncodedHash {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_10;
  std::uint32_t m = 0, t = 0, p = 0;
  std::string salt, digest;
};

bool eat(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Takes the leading decimal digits off s: "65536,t=3" gives 65536 and leaves ",t=3". With no
// digit, or a value above UINT32_MAX, it returns nullopt and s is unchanged.
std::optional<std::uint32_t> eat_u32(std::string_view& s) {
  std::uint64_t v = 0;
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + static_cast<unsigned>(s[n] - '0');
    // Checked after each digit, so v cannot wrap around however long the run of digits is.
    if (v > UINT32_MAX) return std::nullopt;
    ++n;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return static_cast<std::uint32_t>(v);
}

// Unpadded standard base64. The leftover bits of the last character are not
// required to be zero: the dummy hash's all-'0' salt must decode, or verifying
// against it would end in a fraction of a millisecond and give unknown accounts
// away by their speed (the reference library's own decoder refuses it).
std::optional<std::string> b64_decode(std::string_view s) {
  if (s.empty() || s.find('=') != std::string_view::npos) return std::nullopt;
  return base64_decode(s);
}

// "$argon2id$v=19$m=65536,t=3,p=4$<salt>$<digest>"; the version field may be
// absent (then 1.0), as the reference library reads it.
std::optional<EncodedHash> parse(std::string_view s) {
  EncodedHash h;
  if (eat(s, "$argon2id$")) h.type = Argon2_id;
  else if (eat(s, "$argon2i$")) h.type = Argon2_i;
  else if (eat(s, "$argon2d$")) h.type = Argon2_d;
  else return std::nullopt;
  if (eat(s, "v=")) {
    auto v = eat_u32(s);
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13) || !eat(s, "$"))
      return std::nullopt;
    h.version = *v;
  }
  std::optional<std::uint32_t> m, t, p;
  // The chain stops at the first mismatch, so a number is read only once its label has been
  // consumed. The order m, t, p is therefore fixed.
  if (!eat(s, "m=") || !(m = eat_u32(s)) || !eat(s, ",t=") || !(t = eat_u32(s)) ||
      !eat(s, ",p=") || !(p = eat_u32(s)) || !eat(s, "$"))
    return std::nullopt;
  h.m = *m;
  h.t = *t;
  h.p = *p;
  auto dollar = s.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  auto salt = b64_decode(s.substr(0, dollar));
  auto digest = b64_decode(s.substr(dollar + 1));
  if (!salt || !digest) return std::nullopt;
  h.salt = std::move(*salt);
  h.digest = std::move(*digest);
  return h;
}

// Computes a digest as long as the stored one, because the requested length is itself an input to
// Argon2. Parameters the library rejects, such as too short a salt, count as no match.
bool verify_parsed(std::string_view raw, EncodedHash& h) {
  std::string out(h.digest.size(), '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // argon2_ctx never writes the password unless asked to clear it.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(raw.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(raw.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(h.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(h.salt.size());
  ctx.t_cost = h.t;
  ctx.m_cost = h.m;
  ctx.lanes = h.p;
  // The lane count changes the digest; the thread count affects only speed.
  ctx.threads = h.p;
  ctx.version = h.version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, h.type) != ARGON2_OK) return false;
  return constant_time_equal(out, h.digest);
}

// Releases a hashing slot however the hash ends.
class Slot {
 public:
  explicit Slot(std::counting_semaphore<>& s) : s_(s) { s_.acquire(); }
  ~Slot() { s_.release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::counting_semaphore<>& s_;
};

}  // namespace

std::string hash_password(std::string_view raw) {
  const std::string salt = random_bytes(ARGON2_SALT_BYTES);
  // The buffer includes room for the terminating null the library writes; the resize below cuts
  // the string there so that the null is not stored.
  std::string encoded(argon2_encodedlen(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_PARALLELISM,
                                        ARGON2_SALT_BYTES, ARGON2_DIGEST_BYTES, Argon2_id),
                      '\0');
  int rc = argon2id_hash_encoded(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_PARALLELISM, raw.data(),
                                 raw.size(), salt.data(), salt.size(), ARGON2_DIGEST_BYTES,
                                 encoded.data(), encoded.size());
  if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view raw, std::string_view stored) noexcept {
  try {
    auto h = parse(stored);
    return h && verify_parsed(raw, *h);
  } catch (...) {  // only allocation can throw here
    return false;
  }
}

// A value that cannot be parsed, or a failed allocation, counts as outdated. The test of h comes
// first because the later ones dereference it. Lengths are compared after decoding, so a salt of
// 22 base64 characters is measured as 16 bytes.
bool needs_rehash(std::string_view stored) noexcept {
  try {
    auto h = parse(stored);
    return !h || h->type != Argon2_id || h->version != ARGON2_VERSION_13 ||
           h->m != ARGON2_MEMORY_KIB || h->t != ARGON2_PASSES || h->p != ARGON2_PARALLELISM ||
           h->salt.size() != ARGON2_SALT_BYTES || h->digest.size() != ARGON2_DIGEST_BYTES;
  } catch (...) {
    return true;
  }
}

// With 16 cores and 16 GiB, the cores allow 4 hashes and the memory 56, so the result is 4; with 1
// GiB the memory allows only 3. An unknown core count is reported as 0 and ends up as 1. If the
// memory size is unavailable, the cores alone decide.
unsigned PasswordHasher::default_max_concurrent() {
  unsigned by_cores = std::thread::hardware_concurrency() / ARGON2_PARALLELISM;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  unsigned by_memory = by_cores;
  if (pages > 0 && page_size > 0) {
    // ~72 MB per hash once the lanes' threads are counted.
    const std::uint64_t per_hash = 72ull << 20;
    // Both factors are widened before multiplying, so the product does not overflow where long has
    // 32 bits.
    std::uint64_t quarter = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4;
    by_memory = static_cast<unsigned>(std::min<std::uint64_t>(quarter / per_hash, UINT32_MAX));
  }
  return std::max(1u, std::min(by_cores, by_memory));
}

// The semaphore is sized from the member rather than the argument, because an argument of 0 has
// been replaced by then. This relies on max_concurrent_ being declared before slots_.
PasswordHasher::PasswordHasher(unsigned max_concurrent)
    : max_concurrent_(max_concurrent ? max_concurrent : default_max_concurrent()),
      slots_(static_cast<std::ptrdiff_t>(max_concurrent_)) {}

std::string PasswordHasher::hash(std::string_view raw) {
  Slot slot(slots_);
  return hash_password(raw);
}

bool PasswordHasher::verify(std::string_view raw, std::string_view stored) noexcept {
  // Malformed values are refused without taking a slot; they cost nothing.
  std::optional<EncodedHash> h;
  try {
    h = parse(stored);
  } catch (...) {
    return false;
  }
  if (!h) return false;
  // Held until the function returns, so the slot covers the whole computation and its working
  // memory.
  Slot slot(slots_);
  try {
    return verify_parsed(raw, *h);
  } catch (...) {
    return false;
  }
}

}  // namespace kiv::core
