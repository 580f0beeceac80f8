#pragma once
// Pairing a test app with a kiv-relaybox process: the college key, the box
// address and the token of the side the app plays.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/app_server.h"
#include "support/relaybox_process.h"

namespace kiv::test {

inline std::function<void(core::Settings&)> relay_paired_with(const std::string& key, const std::string& url,
                                                              const std::string& token) {
  return [key, url, token](core::Settings& s) {
    auto p = s.pairing();
    p.sync_secret = key;
    p.relay_url = url + "/relay/";
    p.relay_token = token;
    s.set_pairing(p);
  };
}

// The box started (a failure is reported, the fixture still builds).
inline RelayBoxProcess& relaybox_started(RelayBoxProcess& box) {
  EXPECT_TRUE(box.start()) << box.output();
  return box;
}

inline AppServerOptions relay_central_options(const std::string& key, const std::string& url) {
  AppServerOptions o;
  o.mode = core::AppMode::central;
  o.configure = relay_paired_with(key, url, kBoxCenterToken);
  return o;
}

}  // namespace kiv::test
