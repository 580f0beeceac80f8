#pragma once
// Access tokens: HS256 JSON Web Tokens under the installation's secret key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"

namespace kiv::core {

struct Claims {
  std::string sub;        // the account's username
  std::string role;       // informative only; decisions use the account's current role
  std::int64_t tv = 0;    // token_version when issued (0 when the claim is absent)
  std::int64_t iat = 0;   // whole seconds since the epoch
  std::int64_t exp = 0;   // whole seconds since the epoch
};

// A signed token with sub, role, tv, iat (now, whole seconds) and exp
// (iat + minutes * 60). Extra claims, when given, must be a JSON object; the
// standard claims are written after them and win over any of the same name.
// Throws std::invalid_argument for an empty secret.
std::string create_access_token(std::string_view secret, std::string_view sub,
                                std::string_view role, std::int64_t tv, std::int64_t minutes,
                                Instant now, const nlohmann::json* extra = nullptr);

// The claims of a token signed under secret with HS256 that has not expired at
// now; nullopt for anything else (other algorithm, bad signature, expired,
// malformed). Never throws.
std::optional<Claims> decode_token(std::string_view secret, std::string_view token,
                                   Instant now) noexcept;

}  // namespace kiv::core
