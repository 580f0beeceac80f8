// Raw Argon2id throughput through a PasswordHasher at a given bound.
// Usage: argon2_bench [concurrency] [hashes]
// Defaults: the hasher's default bound, and four hashes per slot.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/passwords.h"

int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  unsigned concurrency = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
  if (concurrency == 0) concurrency = kiv::core::PasswordHasher::default_max_concurrent();
  unsigned hashes = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4 * concurrency;
  if (hashes == 0) hashes = 1;

  kiv::core::PasswordHasher hasher(concurrency);

  auto t0 = clock::now();
  const std::string one = hasher.hash("bench-password");
  double single_ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();

  // More callers than slots, as a burst of sign-ins would be.
  const unsigned callers = concurrency * 2;
  std::vector<std::jthread> threads;
  t0 = clock::now();
  for (unsigned c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      for (unsigned i = c; i < hashes; i += callers) hasher.verify("bench-password", one);
    });
  threads.clear();
  double seconds = std::chrono::duration<double>(clock::now() - t0).count();

  std::printf("argon2id_single_hash: %.1f ms\n", single_ms);
  std::printf("argon2id_concurrency: %u slots\n", concurrency);
  std::printf("argon2id_throughput: %.2f hashes/s\n", hashes / seconds);
  return 0;
}
