#pragma once
// Password hashing: Argon2id in its standard encoded form.
//
// One hash costs about 70 ms, four threads and 64 MiB of memory, so request
// paths go through a PasswordHasher, which bounds how many run at once; the
// free functions are for start-up seeding, tools and tests.
#include <semaphore>
#include <string>
#include <string_view>

namespace kiv::core {

// Cost parameters of every new hash.
inline constexpr unsigned ARGON2_MEMORY_KIB = 65536;
inline constexpr unsigned ARGON2_PASSES = 3;
inline constexpr unsigned ARGON2_PARALLELISM = 4;
inline constexpr unsigned ARGON2_SALT_BYTES = 16;
inline constexpr unsigned ARGON2_DIGEST_BYTES = 32;

// Verified against when no account has the submitted name, so that an unknown
// account costs as much time as a wrong password. Its salt and digest are made
// of '0' characters: a well-formed hash with the current parameters that no
// password can match.
inline constexpr std::string_view DUMMY_PASSWORD_HASH =
    "$argon2id$v=19$m=65536,t=3,p=4$0000000000000000000000$"
    "0000000000000000000000000000000000000000000";

// A new salted hash of raw. Throws std::runtime_error if hashing fails.
std::string hash_password(std::string_view raw);
// True only when stored is a valid Argon2 hash and raw matches it; never throws.
bool verify_password(std::string_view raw, std::string_view stored) noexcept;
// True when stored was made with other parameters than the current ones, or is
// not a valid hash at all.
bool needs_rehash(std::string_view stored) noexcept;

// Runs hashes and verifications at most max_concurrent at a time; the rest wait.
// Owned by the App; shared by every request thread.
class PasswordHasher {
 public:
  // 0 chooses default_max_concurrent().
  explicit PasswordHasher(unsigned max_concurrent = 0);
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  std::string hash(std::string_view raw);
  bool verify(std::string_view raw, std::string_view stored) noexcept;
  // The same cost as a real verification; always false.
  bool verify_dummy(std::string_view raw) noexcept { return verify(raw, DUMMY_PASSWORD_HASH); }

  unsigned max_concurrent() const { return max_concurrent_; }
  // A quarter of the cores (each hash runs four lanes), and no more hashes
  // than fit in a quarter of the physical memory; at least 1.
  static unsigned default_max_concurrent();

 private:
  unsigned max_concurrent_;
  std::counting_semaphore<> slots_;
};

}  // namespace kiv::core
