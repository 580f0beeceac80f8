/*
 * Terminates TLS on a listening socket and relays the decrypted bytes to a plain TCP server on the
 * loopback address. The constructor loads the certificate and key, start binds the socket and
 * launches the accept thread, and each accepted client is handed to a detached thread that runs
 * serve. Those threads share stopping_, which ends the loops, active_, which counts connections
 * against the limit, and open_, which lets stop wake threads blocked on a client; mu_ guards
 * open_.
 */
#include "relaybox/tls_front.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "core/logging.h"

namespace kiv::relaybox {

namespace {

constexpr int kIdleMs = 60000;
constexpr int kHandshakeSeconds = 10;

// The limit applies to each blocking send or receive, not to the connection as a whole: a client
// that sends nothing fails the handshake after 10 seconds, but one that keeps sending bytes starts
// the wait afresh.
void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int connect_backend(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct TlsFront::SslCtx {
  SSL_CTX* ctx = nullptr;
  ~SslCtx() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

// ctx_ is complete before the body runs, so a throw from here still frees the SSL_CTX.
TlsFront::TlsFront(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t backend_port)
    : ctx_(std::make_unique<SslCtx>()), backend_port_(backend_port) {
  ctx_->ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx_->ctx) throw std::runtime_error("تعذّر تهيئة TLS");
  SSL_CTX_set_min_proto_version(ctx_->ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx_->ctx, cert.c_str()) != 1)
    throw std::runtime_error("تعذّرت قراءة الشهادة: " + cert.string());
  if (SSL_CTX_use_PrivateKey_file(ctx_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_->ctx) != 1)
    throw std::runtime_error("تعذّرت قراءة المفتاح أو لا يطابق الشهادة: " + key.string());
}

TlsFront::~TlsFront() { stop(); }

void TlsFront::start(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("عنوان غير صالح للاستماع: " + host);
  listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const bool ok = listen_fd_ >= 0 && ::bind(listen_fd_, found->ai_addr, found->ai_addrlen) == 0 && ::listen(listen_fd_, 128) == 0;
  ::freeaddrinfo(found);
  if (!ok) throw std::runtime_error("تعذّر الاستماع على " + host + ":" + service);
  // With port 0 the kernel picks the port, so the real one is read back from the bound socket; its
  // place in the structure depends on the address family.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void TlsFront::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 200 ms timeout lets the loop look at stopping_ again when no client arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Out of descriptors or a connection gone before it was taken: wait a
      // little instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Only this thread raises the count, and it does so before launching the connection thread, so
    // a burst of clients cannot slip past the limit. A client over it is closed without a
    // handshake.
    if (active_ >= MAX_CONNECTIONS) {
      ::close(client);
      continue;
    }
    ++active_;
    {
      std::lock_guard lock(mu_);
      open_.insert(client);
    }
    std::thread([this, client] {
      serve(client);
      {
        // The descriptor leaves open_ before it is closed: once closed, its number can be reused,
        // and stop would then shut down an unrelated socket.
        std::lock_guard lock(mu_);
        open_.erase(client);
      }
      ::close(client);
      --active_;
    }).detach();
  }
}

void TlsFront::serve(int client) {
  set_timeout(client, kHandshakeSeconds);
  SSL* ssl = SSL_new(ctx_->ctx);
  if (!ssl) return;
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  set_timeout(client, kIdleMs / 1000);
  const int backend = connect_backend(backend_port_);
  if (backend < 0) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return;
  }
  char buf[16384];
  auto idle_since = std::chrono::steady_clock::now();
  while (!stopping_) {
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so poll could wait
    // while they sit there; they are read first.
    bool from_client = SSL_pending(ssl) > 0;
    bool from_backend = false;
    if (!from_client) {
      pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      const int n = ::poll(p, 2, 500);
      if (n < 0) break;
      if (n == 0) {
        if (std::chrono::steady_clock::now() - idle_since > std::chrono::milliseconds(kIdleMs)) break;
        continue;
      }
      // A hang-up or error counts as readable, so the read that follows reports it and ends the
      // loop.
      from_client = p[0].revents & (POLLIN | POLLHUP | POLLERR);
      from_backend = p[1].revents & (POLLIN | POLLHUP | POLLERR);
    }
    idle_since = std::chrono::steady_clock::now();
    if (from_client) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        const int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        break;
      }
      if (!send_all(backend, buf, static_cast<std::size_t>(n))) break;
    }
    if (from_backend) {
      const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
    }
  }
  ERR_clear_error();
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(backend);
}

void TlsFront::stop() {
  // The exchange makes a second call return at once, as when the destructor follows an explicit
  // stop. Joining the acceptor first means no new client enters open_ afterwards. Sockets are shut
  // down rather than closed because their threads still own them, and the final wait lasts about 2
  // seconds at most (100 times 20 ms).
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Connection threads notice the stop within one poll period.
  for (int i = 0; i < 100 && active_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace kiv::relaybox
