#pragma once
// A small HTTP proxy for fault tests on loopback: it sits between a room and
// its central server, reads each whole request, and then passes it on or
// breaks the exchange in one chosen way — the answer dropped after the
// request was forwarded, the request cut off in the middle of its body, the
// answer held back, a 404 from a server that is not a central server at all,
// or an answer the proxy makes up itself. One request per connection (the
// room's client opens a connection for every call). In front of a relay box
// the same proxy picks its fault per request, by method, path and body.
//
//   FaultProxy proxy(central_port);
//   proxy.then(FaultProxy::Fault::drop_answer, 2);   // the next two exchanges
//   … room configured with http://127.0.0.1:{proxy.port()} …
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::test {

class FaultProxy {
 public:
  enum class Fault {
    pass,            // forward the request, return the answer
    drop_answer,     // forward the request, read the answer, reset the room's connection
    reset_request,   // forward half of the request, then reset both connections
    delay_answer,    // forward, then hold the answer for delay() before returning it
    not_found,       // answer 404 without asking the central server
    forge_answer,    // answer 200 accepting every offered event, without asking the central server
    replay_answer,   // answer with the last answer the central server gave, without asking it again
    redirect,        // answer 307 towards the same path on the central server itself
    server_error,    // answer 500 without asking the server behind
    drop_request,    // forward nothing, reset the caller's connection
  };
  // A per-request choice made on the whole request before anything is
  // forwarded; nullopt leaves it to the queued faults and the default. It may
  // act as well (stop a process when it sees a given call).
  using Decider = std::function<std::optional<Fault>(const std::string& request)>;

  struct Exchange {
    std::string request;  // the whole request as the room sent it
    std::string answer;   // the whole answer as the central server gave it ("" when not asked)
    Fault fault = Fault::pass;
  };

  explicit FaultProxy(std::uint16_t target_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void set_target(std::uint16_t port) { target_port_ = port; }

  // The fault for every exchange without a queued one.
  void set_default(Fault f);
  // The next `times` exchanges get `f`, in the order queued.
  void then(Fault f, int times = 1);
  void set_delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  void decide_by(Decider d);
  // Called once the request of an exchange was forwarded (before the answer is read).
  void on_forwarded(std::function<void()> fn);
  // Every answer passed on goes through `fn` first (request, answer as the
  // server gave it) and the caller gets what it returns: bytes changed on
  // the way. The exchange keeps the server's answer. Empty: untouched.
  using Rewriter = std::function<std::string(const std::string& request, const std::string& answer)>;
  void rewrite_by(Rewriter fn);

  // Requests received so far (whole or not), and the exchanges completed.
  int requests() const { return requests_.load(); }
  std::vector<Exchange> exchanges() const;

  // Sends raw bytes to the central server on a fresh connection and returns
  // its whole answer (a replayed request, for instance).
  std::string send_to_target(const std::string& raw) const;

 private:
  void accept_loop();
  void handle(int client);
  Fault next_fault(const std::string& request);

  std::atomic<std::uint16_t> target_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> delay_ms_{1000};
  std::atomic<int> requests_{0};

  mutable std::mutex mu_;
  Fault default_ = Fault::pass;
  std::deque<Fault> queued_;
  std::vector<Exchange> done_;
  std::string last_answer_;
  std::function<void()> forwarded_;
  Rewriter rewriter_;
  Decider decider_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The method and path of a request ("POST /relay/parcels/ack"), without the query.
std::string request_route(const std::string& request);
// The body of a request or an answer parsed as JSON (discarded when it is not).
nlohmann::json message_json(const std::string& message);

// The message with its body replaced by `body`, its length header set to match.
std::string with_body(const std::string& message, const std::string& body);

// Reads one whole HTTP/1.1 message (header, then a Content-Length or chunked
// body) from the socket; "" on end of stream before a header arrived.
std::string read_http_message(int fd, std::chrono::milliseconds limit);

}  // namespace kiv::test
