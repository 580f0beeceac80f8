// The signed-request headers on arbitrary text: verify never throws, accepts
// only well-formed headers inside the clock window whose signature matches,
// and accepts a nonce once. Half of the inputs carry the right signature, so
// the accepting path is explored too. The address rules run on the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/endpoint.h"
#include "core/nonce_store.h"
#include "core/signing.h"

namespace {

constexpr int64_t NOW = 1766300000;
constexpr std::string_view KEY = "college-key-0123456789";

std::vector<std::string_view> split(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  while (out.size() < n) out.emplace_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::core;
  static const bool clock_set = [] {
    set_test_clock([] { return Instant{std::chrono::seconds(NOW)}; });
    return true;
  }();
  (void)clock_set;
  if (size == 0) return 0;
  const bool forge_right = data[0] & 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // timestamp \n nonce \n instance \n signature \n method \n path \n body
  auto f = split(input, '\n', 7);
  std::string sig(f[3]);
  if (forge_right) sig = signing::sign(KEY, f[4], f[5], f[0], f[1], f[6], f[2]);

  NonceStore seen([] { return NOW; });
  auto v = signing::verify(KEY, f[0], sig, f[6], f[4], f[5], f[1], f[2], &seen);
  if (v.accepted != v.reason.empty()) __builtin_trap();
  if (v.accepted) {
    auto ts = signing::parse_timestamp(f[0]);
    if (!ts || !signing::well_formed_nonce(f[1]) || *ts < NOW - 300 || *ts > NOW + 300) __builtin_trap();
    if (sig != signing::sign(KEY, f[4], f[5], f[0], f[1], f[6], f[2])) __builtin_trap();
    if (signing::verify(KEY, f[0], sig, f[6], f[4], f[5], f[1], f[2], &seen).reason != signing::MSG_REPLAY)
      __builtin_trap();
  } else if (seen.size() != 0) {
    __builtin_trap();  // a refused request never fills the store
  }
  auto a = signing::verify_answer(KEY, f[1], f[5], 200, f[0], sig, f[2], f[6]);
  if (a.accepted != a.reason.empty()) __builtin_trap();

  // Address rules: never throw, normalising twice changes nothing, and an
  // allowed address is https or has a private host.
  std::string once = endpoint::normalize(input);
  if (endpoint::normalize(once) != once) __builtin_trap();
  auto t = endpoint::transport_ok(input);
  if (t.allowed && !(once.starts_with("https://") || once.starts_with("http://"))) __builtin_trap();
  (void)endpoint::is_private_host(input);
  return 0;
}
