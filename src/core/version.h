#pragma once
// The program's version, kept here alone: the health answer, the update check,
// the registry answer and the update request's agent string all read it.
// Digits only (major.minor.patch), because the update check compares it numerically.
#include <string_view>

namespace kiv::core {

inline constexpr std::string_view VERSION = "1.0.35";

}  // namespace kiv::core
