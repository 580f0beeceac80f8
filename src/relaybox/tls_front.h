#pragma once
// HTTPS for the relay box: a small TLS terminator in front of the box's own
// HTTP server, which then listens on loopback only. Each connection gets a
// thread that completes the handshake (certificate and key from the
// settings), opens a loopback connection to the server and copies bytes both
// ways until either side closes or the connection idles out. A box serves a
// college's rooms, tens of them, so threads are bounded rather than pooled.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace kiv::relaybox {

class TlsFront {
 public:
  // Throws std::runtime_error when the certificate or key cannot be loaded.
  TlsFront(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  void start(const std::string& host, std::uint16_t port);  // port 0: a free one
  std::uint16_t port() const { return port_; }
  void stop();

  static constexpr int MAX_CONNECTIONS = 256;

 private:
  void accept_loop();
  void serve(int client);

  struct SslCtx;
  std::unique_ptr<SslCtx> ctx_;
  std::uint16_t backend_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> open_;  // client sockets, shut down on stop
};

}  // namespace kiv::relaybox
