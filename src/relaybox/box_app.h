#pragma once
// The relay box program: its settings, its parcel store and an HTTP server
// answering the box's calls under /relay. Tests start one on port 0.
#include <cstdint>
#include <memory>

#include "relaybox/box_settings.h"

namespace kiv::relaybox {

class RelayBox {
 public:
  explicit RelayBox(BoxSettings settings);
  ~RelayBox();
  RelayBox(const RelayBox&) = delete;
  RelayBox& operator=(const RelayBox&) = delete;

  // Creates the data folder and the store, then listens (HTTPS when the
  // settings name a certificate and key). Throws on any failure.
  void start();
  void stop();
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The largest deposit body: a 16 MiB sealed parcel in base64 with its framing.
inline constexpr std::size_t MAX_DEPOSIT_BODY = 16 * 1024 * 1024;

}  // namespace kiv::relaybox
