#pragma once
// A small blocking HTTP/1.1 client for tests over loopback: whole requests,
// raw bytes (for malformed input), keep-alive reuse, and a response reader
// that understands Content-Length, chunked and read-to-close bodies.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"

namespace kiv::test {

struct HttpResponse {
  int status = 0;
  std::string reason;
  http::Headers headers;  // case-insensitive lookup
  std::string body;       // de-chunked, still compressed when the server gzipped it
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // The body, inflated when Content-Encoding is gzip.
  std::string text() const;
};

class HttpClient {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  explicit HttpClient(std::uint16_t port, std::string host = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request on the kept connection (opening one when needed) and
  // reads the answer. Content-Length is added for a non-empty body.
  HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                       std::string_view body = {});
  HttpResponse get(std::string_view target, const HeaderList& headers = {}) {
    return request("GET", target, headers);
  }
  HttpResponse post(std::string_view target, std::string_view body, std::string_view content_type = "application/json",
                    HeaderList headers = {});

  // Low level: a fresh connection, raw bytes, then read what comes back.
  void connect();
  void send_raw(std::string_view bytes);
  // Half-closes the sending side (the server sees end of stream).
  void shutdown_write();
  // Reads one answer; for HEAD requests pass head = true (no body follows).
  HttpResponse read_response(bool head = false);
  // True when the server closed the connection (reads end of stream or a
  // reset) within the wait.
  bool closed_by_peer(std::chrono::milliseconds wait);
  // True when bytes are waiting to be read (without reading them).
  bool readable_now(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  void close();
  bool is_open() const { return fd_ >= 0; }

  // How long a read may block before the test fails instead of hanging.
  void set_read_timeout(std::chrono::milliseconds t) { read_timeout_ = t; }

 private:
  std::size_t fill();  // reads more into buf_; 0 at end of stream
  std::string read_line();
  std::string read_exact(std::size_t n);

  std::string host_;
  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;
  std::chrono::milliseconds read_timeout_{10000};
};

// One-shot request on a fresh connection.
HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const HttpClient::HeaderList& headers = {}, std::string_view body = {});

}  // namespace kiv::test
