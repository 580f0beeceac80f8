// The security center's pure rules: a binding's display state and the
// shortened fingerprint.
#include "services/security_center.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kiv::services::security {
namespace {

// The current time is passed in, so the boundary can be tested to the second. Expiry is exclusive:
// at 08:00:00 a binding expiring at 08:00:01 is still active, one expiring at 08:00:00 is not.
// Revocation is decided before expiry.
TEST(SecurityCenter, BindingState) {
  const auto now = core::from_db_text("2026-09-05 08:00:00").value();
  const auto second = std::chrono::seconds(1);
  struct Case {
    const char* name;
    std::optional<core::Instant> expires, revoked;
    std::string_view state;
  };
  const Case cases[] = {
      {"no expiry", std::nullopt, std::nullopt, "فعّال"},
      {"expires later", now + second, std::nullopt, "فعّال"},
      {"expires exactly now", now, std::nullopt, "منتهٍ"},
      {"expired", now - second, std::nullopt, "منتهٍ"},
      {"revoked wins over a later expiry", now + second, now - second, "مفكوك"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(binding_state(c.expires, c.revoked, now), c.state);
  }
}

TEST(SecurityCenter, FingerprintsAreCutToTwelveCharacters) {
  EXPECT_EQ(short_fingerprint("0123456789abcdef"), "0123456789ab…");
  // The ellipsis is added even when nothing was cut off.
  EXPECT_EQ(short_fingerprint("short"), "short…");
  // Characters, not bytes: never half a character.
  EXPECT_EQ(short_fingerprint("هاتفهاتفهاتفهاتف"), "هاتفهاتفهاتف…");
}

}  // namespace
}  // namespace kiv::services::security
