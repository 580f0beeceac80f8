/*
 * Checks password hashing against the encoded Argon2 string format: new hashes carry the current
 * parameters, older valid hashes still verify but ask for a re-hash, and malformed ones do neither
 * harm nor good, giving false from verify_password and true from needs_rehash. Inputs for the last
 * two groups come from a cheap local helper that calls the Argon2 library directly. The final
 * tests run the hasher object with a bound of one under several threads.
 */
#include "core/passwords.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kiv::core {
namespace {

// A cheap hash with chosen parameters (1 MiB), to stand for hashes made by
// other settings without paying for the real cost.
std::string cheap_hash(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t,
                       std::uint32_t p, std::size_t salt_len, std::size_t digest_len,
                       const std::string& pw) {
  // A fixed salt of 's' bytes makes the output repeatable, and its base64 text starts with c3Nz,
  // which the malformed cases search for.
  std::string salt(salt_len, 's');
  // argon2_encodedlen counts the terminating NUL and is an upper bound, so the string is cut at
  // the first NUL afterwards.
  std::string out(argon2_encodedlen(t, m, p, salt_len, digest_len, type), '\0');
  // The null pointer skips the raw digest; only the encoded text is wanted. Memory is given in
  // KiB, so m = 1024 is 1 MiB.
  int rc = argon2_hash(t, m, p, pw.data(), pw.size(), salt.data(), salt.size(), nullptr,
                       digest_len, out.data(), out.size(), type, version);
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  out.resize(out.find('\0'));
  return out;
}

TEST(Passwords, RoundTripWithCurrentParameters) {
  const std::string h = hash_password("correct horse");
  EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << h;
  // 16-byte salt and 32-byte digest, unpadded: 22 and 43 characters.
  auto salt_at = h.rfind('$', h.rfind('$') - 1) + 1;
  // Unpadded base64 carries 6 bits a character: 16 bytes are 128 bits, which need 22 characters,
  // and 32 bytes are 256 bits, which need 43.
  EXPECT_EQ(h.rfind('$') - salt_at, 22u);
  EXPECT_EQ(h.size() - h.rfind('$') - 1, 43u);
  // The search starts at the salt because the parameter fields before it contain '=' themselves.
  EXPECT_EQ(h.find('=', salt_at), std::string::npos);

  EXPECT_TRUE(verify_password("correct horse", h));
  EXPECT_FALSE(verify_password("correct horse ", h));
  EXPECT_FALSE(verify_password("", h));
  EXPECT_FALSE(needs_rehash(h));
}

TEST(Passwords, MalformedStoredHashesNeverVerify) {
  const std::string good = cheap_hash(Argon2_id, ARGON2_VERSION_13, 1024, 1, 1, 16, 32, "pw");
  // The untouched hash has to verify first; otherwise the refusals below would prove nothing about
  // the changes made to it.
  ASSERT_TRUE(verify_password("pw", good));
  const std::string tail = good.substr(good.find("$c3Nz"));  // "$<salt>$<digest>"
  struct Case {
    const char* name;
    std::string stored;
  };
  // Each row breaks one thing, mostly by joining an altered header to the good tail. 4294967296 is
  // 2^32, which would become 0 if cut to 32 bits; the short salt decodes to 4 bytes and the short
  // digest to 2, below Argon2's minimums of 8 and 4. The NUL goes in right after "$argon2id$",
  // where a C string would end. The last two rows are well formed, but their digest was computed
  // under other settings.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"garbage", "not a hash"},
      {"bcrypt", "$2b$12$abcdefghijklmnopqrstuu5s2v8.iFqd6Tf8KyDUxNAEnH1TvqKyC"},
      {"prefix only", "$argon2id$"},
      {"unknown variant", "$argon2x$v=19$m=1024,t=1,p=1" + tail},
      {"no digest", good.substr(0, good.rfind('$'))},
      {"empty digest", good.substr(0, good.rfind('$') + 1)},
      {"empty salt", "$argon2id$v=19$m=1024,t=1,p=1$" + good.substr(good.rfind('$'))},
      {"extra field", good + "$AAAA"},
      {"padding", good + "="},
      {"character outside base64", good.substr(0, good.size() - 1) + "!"},
      {"white space", good + " "},
      {"missing t", "$argon2id$v=19$m=1024,p=1" + tail},
      {"parameters out of order", "$argon2id$v=19$t=1,m=1024,p=1" + tail},
      {"negative memory", "$argon2id$v=19$m=-1024,t=1,p=1" + tail},
      {"memory beyond 32 bits", "$argon2id$v=19$m=4294967296,t=1,p=1" + tail},
      {"memory too small", "$argon2id$v=19$m=1,t=1,p=1" + tail},
      {"zero passes", "$argon2id$v=19$m=1024,t=0,p=1" + tail},
      {"zero lanes", "$argon2id$v=19$m=1024,t=1,p=0" + tail},
      {"unknown version", "$argon2id$v=20$m=1024,t=1,p=1" + tail},
      {"salt too short", "$argon2id$v=19$m=1024,t=1,p=1$c2FsdA$" + good.substr(good.rfind('$') + 1)},
      {"digest too short", good.substr(0, good.rfind('$') + 1) + "AAA"},
      {"embedded NUL", std::string(good).insert(10, 1, '\0')},
      {"digest of other parameters",  "$argon2id$v=19$m=2048,t=1,p=1" + tail},
      {"digest of another variant",  "$argon2i$v=19$m=1024,t=1,p=1" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_password("pw", c.stored));
    EXPECT_TRUE(needs_rehash(c.stored));
  }
}

TEST(Passwords, NeedsRehashForOtherParameters) {
  struct Case {
    const char* name;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"lower memory", cheap_hash(Argon2_id, ARGON2_VERSION_13, 1024, 3, 4, 16, 32, "pw")},
      {"fewer passes", cheap_hash(Argon2_id, ARGON2_VERSION_13, 1024, 1, 4, 16, 32, "pw")},
      {"one lane", cheap_hash(Argon2_id, ARGON2_VERSION_13, 1024, 3, 1, 16, 32, "pw")},
      {"argon2i", cheap_hash(Argon2_i, ARGON2_VERSION_13, 1024, 3, 4, 16, 32, "pw")},
      {"argon2d", cheap_hash(Argon2_d, ARGON2_VERSION_13, 1024, 3, 4, 16, 32, "pw")},
      {"version 1.0", cheap_hash(Argon2_id, ARGON2_VERSION_10, 1024, 3, 4, 16, 32, "pw")},
      {"shorter salt", cheap_hash(Argon2_id, ARGON2_VERSION_13, 1024, 3, 4, 8, 32, "pw")},
      {"longer digest", cheap_hash(Argon2_id, ARGON2_VERSION_13, 1024, 3, 4, 16, 64, "pw")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Still a valid hash that verifies: sign-in succeeds, then re-hashes.
    EXPECT_TRUE(verify_password("pw", c.stored)) << c.stored;
    EXPECT_FALSE(verify_password("PW", c.stored));
    EXPECT_TRUE(needs_rehash(c.stored)) << c.stored;
  }
  EXPECT_TRUE(needs_rehash(""));
  // A correct parameter header is not enough: with no salt or digest after it, the text still
  // counts as needing a re-hash.
  EXPECT_TRUE(needs_rehash("$argon2id$v=19$m=65536,t=3,p=4$"));
}

TEST(Passwords, DummyHashIsWellFormedAndMatchesNothing) {
  // Well-formed with the current parameters: verifying against it runs the
  // full hash instead of failing at decoding.
  EXPECT_FALSE(needs_rehash(DUMMY_PASSWORD_HASH));
  EXPECT_FALSE(verify_password("", DUMMY_PASSWORD_HASH));
}

TEST(PasswordHasher, BoundedHasherServesConcurrentCallers) {
  PasswordHasher hasher(1);
  EXPECT_EQ(hasher.max_concurrent(), 1u);
  const std::string h = hasher.hash("s3cret-pass");
  // Starting at -1 shows up a thread that never wrote its result. Elements are int because
  // neighbouring vector<bool> elements can share storage, which would make these parallel writes a
  // data race.
  std::vector<int> results(3, -1);
  {
    // The jthread destructors join at the end of this block, so the results are read only after
    // all three calls finish. Each thread copies its own i and writes only that element.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&, i] { results[i] = hasher.verify(i == 2 ? "wrong" : "s3cret-pass", h); });
  }
  EXPECT_EQ(results, (std::vector<int>{1, 1, 0}));
  EXPECT_FALSE(hasher.verify_dummy("s3cret-pass"));
  EXPECT_FALSE(hasher.verify("s3cret-pass", "garbage"));
}

TEST(PasswordHasher, DefaultBoundIsAtLeastOne) {
  EXPECT_GE(PasswordHasher::default_max_concurrent(), 1u);
  EXPECT_EQ(PasswordHasher().max_concurrent(), PasswordHasher::default_max_concurrent());
}

}  // namespace
}  // namespace kiv::core
