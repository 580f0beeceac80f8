#pragma once
// Whether this test program was built with AddressSanitizer: a few tests that
// push megabytes of JSON through the code take a minute or more there, where
// the normal build takes seconds, and run only in the normal build.

namespace kiv::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace kiv::test
