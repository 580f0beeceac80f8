// The headless start: configured by KIV_… variables, .env and sync.json;
// runs until SIGINT or SIGTERM, then shuts down cleanly and exits 0.
#include <cstdio>
#include <exception>

#include "api/app.h"
#include "core/settings.h"
#include "core/stop_signals.h"

int main() {
  kiv::core::StopSignals stop_signals;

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
    stop_signals.wait();
    app.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "تعذّر تشغيل الخادم: %s\n", e.what());
    return 1;
  }
  return 0;
}
