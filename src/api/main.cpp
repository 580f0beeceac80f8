// The headless start: configured by KIV_… variables, .env and sync.json;
// runs until SIGINT or SIGTERM, then shuts down cleanly and exits 0.
#include <csignal>
#include <cstdio>
#include <exception>

#include "api/app.h"
#include "core/settings.h"

int main() {
  // Block the stop signals before any thread exists, so every thread inherits
  // the mask and the main thread alone receives them through sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  kiv::core::Settings settings;
  try {
    settings = kiv::core::Settings::from_environment();
  } catch (const kiv::core::ConfigError& e) {
    std::fprintf(stderr, "خطأ في الإعدادات: %s\n", e.what());
    return 2;
  }
  try {
    kiv::api::App app(std::move(settings));
    app.start();
    int sig = 0;
    sigwait(&stop_signals, &sig);
    app.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "تعذّر تشغيل الخادم: %s\n", e.what());
    return 1;
  }
  return 0;
}
