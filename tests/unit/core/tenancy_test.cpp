/*
 * Pins the short fingerprint derived from a college key: the first 16 hex digits of a labelled
 * SHA-256, or nothing for a blank key. Any change to the label, the trimming or the length makes
 * the fixed values fail.
 */
#include "core/tenancy.h"

#include <gtest/gtest.h>

namespace kiv::core::tenancy {
namespace {

TEST(TenancyTest, FingerprintTable) {
  struct Case {
    const char* name;
    std::string secret;
    std::string expected;
  };
  const Case cases[] = {
      // sha256("kiv-college-fp1" + key)[:16]
      {"plain key", "college-key-A", "b41a27280c03b9a4"},
      {"surrounding blanks are trimmed", " \tcollege-key-A\n ", "b41a27280c03b9a4"},
      {"non-ASCII key hashed as UTF-8", "مفتاح", "07e46ea8f3fb131a"},
      {"empty key", "", ""},
      {"blank key", "  \t\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprint(c.secret), c.expected);
  }
}

TEST(TenancyTest, DifferentKeysDifferentColleges) {
  EXPECT_NE(fingerprint("college-key-A"), fingerprint("college-key-B"));
  // Blanks are trimmed but letter case counts.
  EXPECT_NE(fingerprint("college-key-A"), fingerprint("college-key-a"));
}

}  // namespace
}  // namespace kiv::core::tenancy
