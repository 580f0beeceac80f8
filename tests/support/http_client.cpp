/*
 * Writes requests to one kept socket and parses the answers out of buf_, which holds bytes
 * received but not yet consumed. request opens or replaces the connection, sends, and hands over
 * to read_response, which takes lines and bodies through read_line and read_exact; these call fill
 * when buf_ runs short. Bytes beyond one answer stay in buf_ for the next, so answers must be read
 * in the order of their requests. Socket errors and timeouts while connecting, sending or reading
 * an answer are thrown.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "http/filters.h"

namespace kiv::test {

namespace {

bool iequal_token(std::string_view a, std::string_view b) { return http::iequals(a, b); }

// Returns a view into the caller's string, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string HttpResponse::text() const {
  auto enc = headers.get("Content-Encoding");
  // Other encodings come back as they were received.
  if (enc && iequal_token(*enc, "gzip")) return http::gunzip(body);
  return body;
}

HttpClient::HttpClient(std::uint16_t port, std::string host) : host_(std::move(host)), port_(port) {}

HttpClient::~HttpClient() { close(); }

void HttpClient::connect() {
  // Drops an earlier connection first, so its descriptor is not leaked and its unread bytes are
  // not taken for the new answer.
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  // Takes numeric IPv4 addresses only; a name such as "localhost" throws.
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address " + host_);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because closing the socket may overwrite errno.
    int e = errno;
    close();
    throw std::runtime_error("connect: " + std::string(std::strerror(e)));
  }
  // Without TCP_NODELAY a small write could be held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  buf_.clear();
}

// May be called repeatedly. Unread bytes are lost, so take what is needed from buf_ before.
void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

void HttpClient::send_raw(std::string_view bytes) {
  if (fd_ < 0) connect();
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // An interrupted send took no bytes and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HttpClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// The timeout covers one wait, not a whole answer, so a server that keeps sending slowly can take
// longer in total.
std::size_t HttpClient::fill() {
  if (fd_ < 0) throw std::runtime_error("not connected");
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(read_timeout_.count()));
  if (r == 0) throw std::runtime_error("read timed out");
  if (r < 0) throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // A reset counts as end of stream here; the callers decide whether that is an error at their
  // point.
  if (n < 0 && errno == ECONNRESET) return 0;
  if (n < 0) throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
  buf_.append(tmp, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

// The line comes back without its line break, so an empty string means a blank line. The whole
// buffer is searched each time, which finds a break split over two reads.
std::string HttpClient::read_line() {
  for (;;) {
    auto eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return line;
    }
    if (fill() == 0) throw std::runtime_error("connection closed mid-line");
  }
}

// Bytes beyond n stay buffered; n = 0 returns at once without touching the socket.
std::string HttpClient::read_exact(std::size_t n) {
  while (buf_.size() < n)
    if (fill() == 0) throw std::runtime_error("connection closed mid-body");
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

HttpResponse HttpClient::read_response(bool head) {
  HttpResponse r;
  for (;;) {
    std::string status_line = read_line();
    // "HTTP/1.1 200 OK"
    auto sp1 = status_line.find(' ');
    if (sp1 == std::string::npos || !status_line.starts_with("HTTP/"))
      throw std::runtime_error("bad status line: " + status_line);
    auto sp2 = status_line.find(' ', sp1 + 1);
    // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, so three characters from 9 give 200.
    // Without a reason the cut runs to the end of the line.
    r.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
    r.reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
    // Cleared on each round, so headers of an interim answer do not mix with the final ones.
    r.headers = {};
    for (;;) {
      std::string line = read_line();
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
      r.headers.add(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    if (r.status != 100) break;  // an interim 100 Continue precedes the real answer
  }
  // These answers end at the blank line even if they carry a Content-Length; waiting for a body
  // would run into the timeout.
  bool no_body = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  auto te = r.headers.get("Transfer-Encoding");
  auto cl = r.headers.get("Content-Length");
  if (no_body) {
  } else if (te && iequal_token(trim(*te), "chunked")) {
    r.chunked = true;
    for (;;) {
      std::string size_line = read_line();
      // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other
      // character, so an extension after ";" is ignored.
      std::size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0) {
        // Reads trailer lines up to the blank one, so that the next answer on this connection
        // starts at its status line.
        while (!read_line().empty()) {
        }
        break;
      }
      r.body += read_exact(size);
      if (!read_line().empty()) throw std::runtime_error("bad chunk end");
    }
  } else if (cl) {
    r.body = read_exact(std::stoul(*cl));
  } else {
    // With neither header the body ends when the server closes, so everything up to then belongs
    // to it.
    while (fill() != 0) {
    }
    // Taken before close, which empties buf_.
    r.body = std::move(buf_);
    buf_.clear();
    close();
  }
  auto conn = r.headers.get("Connection");
  if (conn && iequal_token(trim(*conn), "close")) close();
  return r;
}

// Also true when the peer has closed, since poll reports end of stream as readable.
bool HttpClient::readable_now(std::chrono::milliseconds wait) {
  if (!buf_.empty()) return true;
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

bool HttpClient::closed_by_peer(std::chrono::milliseconds wait) {
  // No connection at all counts as closed.
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero is let through, so a wait of 0 still polls once.
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));  // data first (an answer), then the close
  }
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                 std::string_view body) {
  // A kept connection the server has closed meanwhile is replaced.
  if (fd_ >= 0 && buf_.empty()) {
    // A poll without waiting: readable here means either early bytes or a closed connection. The
    // check is skipped while buf_ holds unread bytes, because close would lose them.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      // MSG_PEEK leaves the byte in the socket for read_response.
      if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) close();
    }
  }
  if (fd_ < 0) connect();
  std::string req;
  req += method;
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\nHost: ";
  req += host_ + ":" + std::to_string(port_) + "\r\n";
  bool has_length = false;
  for (const auto& [n, v] : headers) {
    // A length header given by the caller stands as it is, even if it does not fit the body.
    if (http::iequals(n, "Content-Length") || http::iequals(n, "Transfer-Encoding")) has_length = true;
    req += n + ": " + v + "\r\n";
  }
  // An empty POST, PUT or PATCH still states a length of 0, so the server need not guess whether a
  // body follows.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  send_raw(req);
  return read_response(method == "HEAD");
}

HttpResponse HttpClient::post(std::string_view target, std::string_view body, std::string_view content_type,
                              HeaderList headers) {
  // Appended to the caller's list, so a Content-Type already in it is sent as well.
  headers.emplace_back("Content-Type", std::string(content_type));
  return request("POST", target, headers, body);
}

HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const HttpClient::HeaderList& headers, std::string_view body) {
  // The connection closes on return; the response owns its data and outlives the client.
  HttpClient c(port);
  return c.request(method, target, headers, body);
}

}  // namespace kiv::test
