/*
 * Checks how a typed server address is completed, how its host is classed, and whether it may be
 * used for a connection. The three tables belong together: normalize picks http or https by the
 * kind of host that is_private_host separates, and transport_ok then refuses plain http to a host
 * that is not private.
 */
#include "core/endpoint.h"

#include <gtest/gtest.h>

namespace kiv::core::endpoint {
namespace {

TEST(EndpointTest, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"  /// ", ""},
      {"central.college.edu:8600", "https://central.college.edu:8600"},
      {"192.168.1.10:8600/", "http://192.168.1.10:8600"},
      {" 10.0.0.5:8600/// ", "http://10.0.0.5:8600"},
      {"localhost:8600", "http://localhost:8600"},
      {"[::1]:8600", "http://[::1]:8600"},
      {"[fe80::1]", "http://[fe80::1]"},
      {"100.64.0.1:8600", "https://100.64.0.1:8600"},
      {"http://central.college.edu", "http://central.college.edu"},
      {"HTTP://central.college.edu/", "http://central.college.edu"},
      {"HttpS://10.0.0.1:8600", "https://10.0.0.1:8600"},
      {"FTP://10.0.0.1", "ftp://10.0.0.1"},
      // The host after the user-info is the one called, and it is public.
      {"10.0.0.1:1@evil.example", "https://10.0.0.1:1@evil.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize(c.in), c.out);
  }
}

TEST(EndpointTest, PrivateHosts) {
  struct Case {
    const char* host;
    bool priv;
  };
  const Case cases[] = {
      {"localhost", true},       {"LOCALHOST", true},     {"127.0.0.1", true},      {"127.8.9.10", true},
      {"::1", true},             {"[::1]", true},         {"10.1.2.3", true},       {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},   {"192.168.0.1", true},    {"169.254.10.10", true},
      {"100.64.0.1", false},     {"8.8.8.8", false},      {"fc00::1", true},        {"fd12:3456::1", true},
      {"fe80::1", true},         {"2001:4860::8888", false}, {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"192.0.2.1", true},       {"0.0.0.0", true},       {"central.local", false}, {"10.0.0.1.nip.io", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_private_host(c.host), c.priv);
  }
}

TEST(EndpointTest, TransportOk) {
  struct Case {
    const char* address;
    bool allowed;
    std::string_view reason;
  };
  // An address without a scheme passes because it is completed first. User-info is refused even
  // before a private host, and an allowed address carries an empty reason.
  const Case cases[] = {
      {"", false, MSG_NO_ADDRESS},
      {"https://central.college.edu", true, ""},
      {"central.college.edu", true, ""},
      {"http://central.college.edu", false, MSG_NOT_HTTPS},
      {"HTTP://central.college.edu", false, MSG_NOT_HTTPS},
      {"192.168.1.10:8600", true, ""},
      {"http://[::1]:8600", true, ""},
      {"http://100.64.0.1:8600", false, MSG_NOT_HTTPS},
      {"http://10.0.0.1:1@evil.example", false, MSG_BAD_ADDRESS},
      {"http://user@10.0.0.1", false, MSG_BAD_ADDRESS},
      {"10.0.0.1:1@evil.example", false, MSG_BAD_ADDRESS},
      {"ftp://10.0.0.1", false, MSG_BAD_ADDRESS},
      {"http://", false, MSG_BAD_ADDRESS},
      {"https:", false, MSG_BAD_ADDRESS},
      {"http://bad host", false, MSG_BAD_ADDRESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto v = transport_ok(c.address);
    EXPECT_EQ(v.allowed, c.allowed);
    EXPECT_EQ(v.reason, c.reason);
  }
}

}  // namespace
}  // namespace kiv::core::endpoint
