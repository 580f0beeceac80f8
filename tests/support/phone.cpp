/*
 * Speaks HTTP/1.1 over a plain socket bound to the phone's own source address before it connects.
 * An answer counts only when it arrived whole: the connection closed in order, the status line is
 * there and the body fits its framing. Anything less gives a PhoneAnswer with status 0 instead of
 * an exception. The student page is fetched the same way, then its boot object and device cookie
 * are cut out of the text.
 */
#include "support/phone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

namespace kiv::test {

namespace {

// 1500 ms becomes 1 s and 500000 us; the remainder keeps tv_usec below a million, as the socket
// options require.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// A chunked body decoded; nullopt when the framing is broken or cut short.
std::optional<std::string> dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    char* end = nullptr;
    const std::string size_text(in.substr(0, eol));
    // Parsing stops at the first character that is not a hex digit, so a chunk extension after the
    // size is ignored: "1a;x" gives 26.
    const unsigned long size = std::strtoul(size_text.c_str(), &end, 16);
    if (end == size_text.c_str()) return std::nullopt;
    in.remove_prefix(eol + 2);
    // The zero chunk ends the body; trailers after it are dropped.
    if (size == 0) return out;
    // The 2 is for the line break that closes each chunk.
    if (in.size() < size + 2) return std::nullopt;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

std::string phone_address(int i) {
  return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

std::optional<std::string> PhoneAnswer::header(std::string_view name) const {
  std::string_view rest(headers);
  while (!rest.empty()) {
    auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    auto colon = line.find(':');
    // The lengths must match first, so that a longer header name beginning with this one is not
    // taken for it.
    if (colon == std::string_view::npos || colon != name.size() ||
        ::strncasecmp(line.data(), name.data(), name.size()) != 0)
      continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

PhoneAnswer phone_request(const std::string& source, std::uint16_t port, const PhoneRequest& request) {
  PhoneAnswer a;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  // Only loopback sources: a typo must never send test traffic anywhere else.
  if (::inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1 || (ntohl(src.sin_addr.s_addr) >> 24) != 127) return a;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return a;
  // Set before connecting, as on Linux the send timeout bounds connect too.
  const timeval tv = to_timeval(request.timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // src has port 0, so the system picks a free source port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return a;
  }
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : request.headers) out += k + ": " + v + "\r\n";
  if (!request.body.empty())
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n";
  out += "\r\n" + request.body;
  for (std::size_t sent = 0; sent < out.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error here; SIGPIPE would end the test program. One
    // send may take only part of the request.
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return a;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[16384];
  bool clean_end = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Only an orderly close sets this; a reset or a timeout leaves it false and the answer is
    // thrown away.
    if (n == 0) clean_end = true;
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = in.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, so a shorter head has no full status code.
  if (!clean_end || in.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos || head_end < 12) return a;
  const auto status_end = in.find("\r\n");
  PhoneAnswer got;
  got.status = std::atoi(in.c_str() + 9);
  // With no headers both positions are equal and the block is empty.
  got.headers = in.substr(status_end + 2, head_end > status_end ? head_end - status_end - 2 : 0);
  got.body = in.substr(head_end + 4);
  // Chunked framing goes before Content-Length. With neither header the body is whatever came
  // before the close.
  if (auto te = got.header("Transfer-Encoding"); te && ::strcasecmp(te->c_str(), "chunked") == 0) {
    auto plain = dechunk(got.body);
    if (!plain) return a;
    got.body = std::move(*plain);
  } else if (auto len = got.header("Content-Length"); len && got.body.size() != std::strtoull(len->c_str(), nullptr, 10)) {
    return a;  // cut short: the server went away mid-answer
  }
  return got;
}

StudentPage open_student_page(const std::string& source, std::uint16_t port, const std::string& path,
                              const std::string& cookie) {
  PhoneRequest req;
  req.target = path;
  if (!cookie.empty()) req.headers.emplace_back("Cookie", "kiv_dev=" + cookie);
  const PhoneAnswer a = phone_request(source, port, req);
  StudentPage p;
  p.status = a.status;
  const std::string mark = "window.__KIV_BOOT__=";
  if (auto at = a.body.find(mark); at != std::string::npos) {
    at += mark.size();
    // Without a closing tag the rest of the body is taken.
    p.boot_json = a.body.substr(at, a.body.find("</script>", at) - at);
  }
  if (auto set = a.header("Set-Cookie")) {
    if (auto b = set->find("kiv_dev="); b != std::string::npos) {
      b += 8;
      p.cookie = set->substr(b, set->find(';', b) - b);
    }
  }
  return p;
}

}  // namespace kiv::test
