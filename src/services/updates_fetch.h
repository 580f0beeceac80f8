#pragma once
// The two web calls of the update check and the download, over libcurl: the
// manifest (small, redirects followed up to a bound) and the installer
// (streamed into a file, no redirect ever followed, total deadline).
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace kiv::services {

// A call that got no usable answer. `unreachable` is a failed connection or a
// time-out; anything else is another failure of the transfer.
class FetchError : public std::runtime_error {
 public:
  FetchError(std::string message, bool unreachable) : std::runtime_error(std::move(message)), unreachable(unreachable) {}
  bool unreachable;
};

struct SmallFetch {
  long status = 0;
  std::string body;       // at most max_bytes + 1 bytes
  bool truncated = false;  // more than max_bytes arrived
};

// GET url with the User-Agent, following at most max_redirects redirects
// (http and https only), the whole call bounded by timeout.
SmallFetch fetch_small(const std::string& url, const std::string& user_agent, std::chrono::milliseconds timeout,
                       std::size_t max_bytes, long max_redirects);

struct StreamCallbacks {
  // The announced length (0: none) once the headers are in; return false to stop.
  std::function<bool(long status, std::uint64_t announced)> on_headers;
  // One block of the body; return false to stop.
  std::function<bool(const char* data, std::size_t size)> on_block;
  // Called often, even while nothing arrives; return false to stop.
  std::function<bool()> keep_going;
};

struct StreamLimits {
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds read_timeout{30};  // no byte for this long ends the call
  std::chrono::seconds total{1800};       // the whole call, whatever arrives
  std::size_t block_bytes = 262'144;
};

// GET url without following any redirect; a 3xx answer reaches on_headers
// with its status and its body is not read. Returns the status (also when a
// callback stopped the transfer); throws FetchError when the transfer failed
// for any other reason.
long fetch_stream(const std::string& url, const std::string& user_agent, const StreamLimits& limits,
                  const StreamCallbacks& callbacks);

}  // namespace kiv::services
