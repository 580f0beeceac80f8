/*
 * Listens on a loopback port and serves each connection on its own thread: one request is read,
 * one fault is settled for it, the request is answered or forwarded to match, and the exchange is
 * recorded. Settings, queued faults, finished exchanges and the thread list are shared between the
 * test, the acceptor and the handlers under mu_; the other changing values are atomics. Callbacks
 * are copied under the lock and run without it, so they may call the setters. Faults have to be
 * set before the request they are meant for is sent.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kiv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Closes with a reset instead of an orderly end, as a broken network does.
void reset_close(int fd) {
  // Linger switched on with a timeout of zero makes close drop unsent data and send RST; with the
  // default setting it would send FIN.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// One send may take only part of the bytes, so the view shrinks until nothing is left.
// MSG_NOSIGNAL turns a write to a closed peer into a false return, where SIGPIPE would end the
// whole test process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values that
  // non-ASCII bytes have in a signed char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The header block's value of `name` (lower case), or "".
std::string header_value(const std::string& head, const std::string& name) {
  // Names are searched in a lowered copy, but the value is cut from head itself to keep its case.
  // Lowering keeps the length, so offsets fit both.
  const std::string l = lower(head);
  // The leading line break ties the match to the start of a line, so "content-length" is not found
  // inside "x-content-length".
  auto pos = l.find("\r\n" + name + ":");
  if (pos == std::string::npos) return {};
  pos += name.size() + 3;
  auto end = l.find("\r\n", pos);
  std::string v = head.substr(pos, end - pos);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

// The event uids a push offers, from the request's body.
std::vector<std::string> offered_uids(const std::string& request) {
  std::vector<std::string> out;
  const auto j = message_json(request);
  // A body that did not parse is not an object either, so it ends here with no uids.
  if (!j.is_object() || !j.contains("events") || !j["events"].is_array()) return out;
  for (const auto& e : j["events"])
    if (e.is_object() && e.contains("event_uid") && e["event_uid"].is_string()) out.push_back(e["event_uid"]);
  return out;
}

// The length counts bytes, not characters, which matters for UTF-8 bodies.
std::string answer_of(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// "GET /a?x=1 HTTP/1.1" gives "GET /a". Without any space the result is empty.
std::string request_route(const std::string& request) {
  const auto first = request.find(' ');
  if (first == std::string::npos) return {};
  const auto second = request.find(' ', first + 1);
  std::string route = request.substr(0, second);
  if (auto q = route.find('?'); q != std::string::npos) route.erase(q);
  return route;
}

nlohmann::json message_json(const std::string& message) {
  const auto body_at = message.find("\r\n\r\n");
  // A message without a header end gives the same discarded value as a body that fails to parse,
  // so callers need one check for both.
  if (body_at == std::string::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(message.substr(body_at + 4), nullptr, false);
}

std::string with_body(const std::string& message, const std::string& body) {
  const auto head_end = message.find("\r\n\r\n");
  if (head_end == std::string::npos) return message;
  // The header lines but those that say how long the body is.
  std::string head;
  std::size_t at = 0;
  while (at < head_end) {
    auto end = message.find("\r\n", at);
    // The last header line ends exactly at head_end, so at then moves past it and the loop stops
    // before the blank line.
    if (end == std::string::npos || end > head_end) end = head_end;
    const std::string line = message.substr(at, end - at);
    const std::string name = lower(line.substr(0, line.find(':')));
    if (name != "content-length" && name != "transfer-encoding") head += line + "\r\n";
    at = end + 2;
  }
  // Transfer-Encoding had to go as well, since a reader would look for chunk sizes in the plain
  // body. A body of "{}" gets Content-Length: 2.
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// On timeout, end of stream or error the bytes received so far are returned, so a cut-off message
// comes back short rather than empty.
std::string read_http_message(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string buf;
  auto fill = [&]() -> bool {
    // The time left is worked out anew for each read, so a peer that sends byte by byte cannot
    // stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return buf;
  // Keeps the line break of the last header, which header_value uses to find the end of its value.
  const std::string head = buf.substr(0, head_end + 2);
  const std::size_t body_at = head_end + 4;
  if (lower(header_value(head, "transfer-encoding")).find("chunked") != std::string::npos) {
    // Starting two bytes early includes the line break of the blank line, so a body that is
    // nothing but the final "0" chunk matches too.
    while (buf.find("\r\n0\r\n\r\n", body_at - 2) == std::string::npos)
      if (!fill()) return buf;
    return buf;
  }
  const std::string length = header_value(head, "content-length");
  const std::size_t want = length.empty() ? 0 : std::stoull(length);
  while (buf.size() < body_at + want)
    if (!fill()) return buf;
  return buf;
}

FaultProxy::FaultProxy(std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fault proxy: cannot listen");
  // The bind used port 0, so the kernel chose a free port; getsockname tells which.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because the loop reads listen_fd_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // The acceptor is joined before the handlers: once it is gone, no thread can be added to
  // threads_.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Handlers need mu_ to record their exchange, so they are joined outside the lock; joining
    // under it would deadlock. Destruction waits for exchanges still running.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FaultProxy::set_default(Fault f) {
  std::lock_guard lock(mu_);
  default_ = f;
}

void FaultProxy::then(Fault f, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) queued_.push_back(f);
}

void FaultProxy::on_forwarded(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  forwarded_ = std::move(fn);
}

// Returns a copy. An exchange is recorded after its client socket is closed, so a test can hold
// the answer shortly before the exchange appears here.
std::vector<FaultProxy::Exchange> FaultProxy::exchanges() const {
  std::lock_guard lock(mu_);
  return done_;
}

void FaultProxy::rewrite_by(Rewriter fn) {
  std::lock_guard lock(mu_);
  rewriter_ = std::move(fn);
}

void FaultProxy::decide_by(Decider d) {
  std::lock_guard lock(mu_);
  decider_ = std::move(d);
}

// The decider is asked first, then the front of the queue, then the default. A fault chosen by the
// decider leaves the queue as it was.
FaultProxy::Fault FaultProxy::next_fault(const std::string& request) {
  Decider decider;
  {
    std::lock_guard lock(mu_);
    decider = decider_;
  }
  // Outside the lock: a decider may take its time (stopping a process).
  if (decider)
    if (auto f = decider(request)) return *f;
  std::lock_guard lock(mu_);
  if (queued_.empty()) return default_;
  Fault f = queued_.front();
  queued_.pop_front();
  return f;
}

void FaultProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 200 ms limit makes the loop look at stopping_ regularly even when nobody connects.
    if (::poll(&p, 1, 200) <= 0) continue;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, client] { handle(client); });
  }
}

// Bypasses the faults: nothing is counted, recorded or kept for replay. The result is empty when
// the target cannot be reached.
std::string FaultProxy::send_to_target(const std::string& raw) const {
  int fd = connect_loopback(target_port_);
  if (fd < 0) return {};
  send_all(fd, raw);
  std::string answer = read_http_message(fd, std::chrono::seconds(30));
  ::close(fd);
  return answer;
}

void FaultProxy::handle(int client) {
  const std::string request = read_http_message(client, std::chrono::seconds(30));
  // A connection that sent nothing is not counted and uses up no queued fault.
  if (request.empty()) {
    ::close(client);
    return;
  }
  ++requests_;
  const Fault fault = next_fault(request);
  Exchange ex{request, "", fault};
  // Captures ex by reference, so an answer filled in later is recorded too.
  auto finish = [&] {
    std::lock_guard lock(mu_);
    done_.push_back(ex);
  };

  if (fault == Fault::not_found) {
    send_all(client, answer_of(404, "Not Found", "<html><body>Not Found</body></html>"));
    ::close(client);
    return finish();
  }
  if (fault == Fault::server_error) {
    send_all(client, answer_of(500, "Internal Server Error", R"({"detail": "عطل في الخادم"})"));
    ::close(client);
    return finish();
  }
  if (fault == Fault::drop_request) {
    reset_close(client);
    return finish();
  }
  if (fault == Fault::forge_answer) {
    const auto uids = offered_uids(request);
    // Offered uids "a" and "b" give accepted ["a","b"], empty errors and count 2.
    nlohmann::json body = {{"accepted", uids}, {"errors", nlohmann::json::object()}, {"count", uids.size()}};
    send_all(client, answer_of(200, "OK", body.dump()));
    ::close(client);
    return finish();
  }
  if (fault == Fault::redirect) {
    // A 307 keeps the method and the body: a client that followed it would deliver through it.
    const std::string target = request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) -
                                                                          request.find(' ') - 1);
    // The query stays in the target, and the address is the target's own port, so a client that
    // follows it goes around the proxy.
    send_all(client, "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:" +
                         std::to_string(target_port_.load()) + target +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return finish();
  }
  if (fault == Fault::replay_answer) {
    std::string old;
    {
      std::lock_guard lock(mu_);
      old = last_answer_;
    }
    // Until the target has given a first answer there is nothing to replay, and the client gets a
    // 502.
    send_all(client, old.empty() ? answer_of(502, "Bad Gateway", "{}") : old);
    ::close(client);
    return finish();
  }

  int server = connect_loopback(target_port_);
  if (server < 0) {
    reset_close(client);
    return finish();
  }
  if (fault == Fault::reset_request) {
    // The header and half of the body: the central server never has the whole request.
    const auto body_at = request.find("\r\n\r\n") + 4;
    // The half is rounded down: of an 11-byte body, 5 bytes are sent.
    send_all(server, request.substr(0, body_at + (request.size() - body_at) / 2));
    // Gives the target time to read the first half, since a reset can discard data still waiting
    // in its socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reset_close(server);
    reset_close(client);
    return finish();
  }
  send_all(server, request);
  std::function<void()> forwarded;
  {
    std::lock_guard lock(mu_);
    forwarded = forwarded_;
  }
  // Runs on this handler's thread, and the answer is not read until it returns. The target may not
  // have acted on the request yet.
  if (forwarded) forwarded();
  ex.answer = read_http_message(server, std::chrono::seconds(60));
  ::close(server);
  if (!ex.answer.empty()) {
    std::lock_guard lock(mu_);
    // Stored before any drop or rewrite, so a dropped answer can be replayed later.
    last_answer_ = ex.answer;
  }
  // An empty answer means the target closed, failed or stayed silent; the client sees the same
  // reset as for a dropped one.
  if (fault == Fault::drop_answer || ex.answer.empty()) {
    reset_close(client);
    return finish();
  }
  // The answer is already here, so the target has done its work while the client still waits.
  // Other connections go on.
  if (fault == Fault::delay_answer) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
  Rewriter rewriter;
  {
    std::lock_guard lock(mu_);
    rewriter = rewriter_;
  }
  send_all(client, rewriter ? rewriter(request, ex.answer) : ex.answer);
  ::close(client);
  finish();
}

}  // namespace kiv::test
