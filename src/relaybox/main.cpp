// kiv-relaybox: the store-and-forward box that rooms without a path to the
// registry office and the central server both reach. Configured by
// KIV_RELAYBOX_… variables and .env; runs until SIGINT or SIGTERM.
#include <cstdio>
#include <exception>

#include "core/logging.h"
#include "core/settings.h"
#include "core/stop_signals.h"
#include "relaybox/box_app.h"

int main() {
  kiv::core::StopSignals stop_signals;

  kiv::core::init_console_logging();
  kiv::relaybox::BoxSettings settings;
  try {
    settings = kiv::relaybox::BoxSettings::from_environment();
  } catch (const kiv::core::ConfigError& e) {
    std::fprintf(stderr, "خطأ في الإعدادات: %s\n", e.what());
    return 2;
  }
  try {
    kiv::relaybox::RelayBox box(std::move(settings));
    box.start();
    stop_signals.wait();
    box.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "تعذّر تشغيل صندوق البريد: %s\n", e.what());
    return 1;
  }
  return 0;
}
