#pragma once
// A phone in the lecture hall, played on loopback: every phone has a source
// address of its own (127.0.x.y — the whole of 127/8 reaches the loopback
// interface), as phones on the laptop's own Wi-Fi do, so per-address rules see
// one phone per address. Each request goes on a fresh connection and reads
// to the end (Connection: close).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::test {

// The address of phone number i (0-based): 127.0.(1 + i / 250).(1 + i % 250).
std::string phone_address(int i);

struct PhoneAnswer {
  int status = 0;       // 0: no answer (refused, reset, timed out, malformed)
  std::string headers;  // the raw header block, status line excluded
  std::string body;     // de-chunked when the answer was chunked

  // The first header of that name (case-insensitive), without surrounding spaces.
  std::optional<std::string> header(std::string_view name) const;
};

struct PhoneRequest {
  std::string method = "GET";
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent as application/json when not empty
  std::chrono::milliseconds timeout{10000};  // per send and per read
};

// One request to 127.0.0.1:port from the source address `source`.
PhoneAnswer phone_request(const std::string& source, std::uint16_t port, const PhoneRequest& request);

// What the student page handed the phone: the boot object inside the page and
// the device cookie's value (empty when none was set).
struct StudentPage {
  int status = 0;
  std::string boot_json;  // the text after window.__KIV_BOOT__= up to </script>
  std::string cookie;
};
StudentPage open_student_page(const std::string& source, std::uint16_t port, const std::string& path,
                              const std::string& cookie = {});

}  // namespace kiv::test
