#pragma once
// The HTTP/1.1 server: reads the header, finds the route, applies the route's
// body limit and header-only check, reads the body, runs the handler on a
// worker thread, waits out Response::hold on a timer, filters and sends. A
// static_dir file it already holds in memory is answered on the I/O thread,
// with no handler run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/file_cache.h"
#include "http/filters.h"
#include "http/router.h"

namespace kiv::http {

struct ServerOptions {
  int io_threads = 2;
  int worker_threads = 0;  // 0: max(4, hardware threads)
  // The worker pool keeps this many workers hot for short handlers: a new
  // job wakes a sleeping worker at once only while fewer are running, and at
  // most this many idle workers spin for worker_spin before they sleep (waking
  // a sleeping thread costs more than most handlers take). A job that has
  // waited worker_patience in the queue wakes one more, so handlers that block
  // (a password hash, a call to the central server) get the rest of the pool.
  int hot_workers = 2;
  std::chrono::microseconds worker_spin{50};
  std::chrono::microseconds worker_patience{1000};
  // A request's header must arrive whole within this time of its first byte.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // A kept-alive connection with no new request is closed after this.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Longest silence while a body is being received.
  std::chrono::milliseconds body_read_timeout{std::chrono::seconds(30)};
  // Besides, once body_rate_grace has passed since its header, a body must
  // have arrived at body_min_rate bytes a second on average: a client that
  // trickles a few bytes now and then cannot hold a connection for as long as
  // the route's size limit would last at its pace. 0 turns the rule off.
  std::size_t body_min_rate = 1024;
  std::chrono::milliseconds body_rate_grace{std::chrono::seconds(10)};
  // Open connections at most; beyond it a new connection is closed at once,
  // so that running out of file descriptors never stops the server
  // answering. 0: from the open-files limit, leaving room below it for the
  // database, the logs and the files being sent.
  std::size_t max_connections = 0;
  // Longest wait for a client to take the next piece of an answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::size_t max_header_bytes = 16 * 1024;     // larger: 431
  std::size_t default_max_body = 1024 * 1024;  // for routes without max_body
  FilterOptions filters;
  // Small files answered from memory (and, for static_dir routes, on the I/O
  // thread without a worker).
  FileCacheOptions file_cache;
};

class Server {
 public:
  // The router must outlive the server and is not changed while it runs.
  Server(Router& router, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; port 0 picks a free port. Throws
  // std::system_error when the address cannot be bound.
  void start(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;
  // The cap on open connections in force (max_connections or the one derived
  // from the open-files limit); known once started.
  std::size_t max_connections() const;
  // Stops accepting, closes the connections, waits for running handlers and
  // joins the threads. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The details of the server's own refusals.
inline constexpr std::string_view kBadRequestDetail = "طلب HTTP غير صالح";
inline constexpr std::string_view kBadPathDetail = "مسار الطلب غير صالح";
inline constexpr std::string_view kHeaderTooLargeDetail = "ترويسات الطلب أكبر من الحدّ المسموح";
inline constexpr std::string_view kBodyTooLargeDetail = "حجم الطلب أكبر من الحدّ المسموح";
inline constexpr std::string_view kTimeoutDetail = "انتهت مهلة استلام الطلب";
inline constexpr std::string_view kUnknownMethodDetail = "طريقة الطلب غير مدعومة";
inline constexpr std::string_view kTransferEncodingDetail = "ترميز النقل المطلوب غير مدعوم";

// Raises the process's soft limit of open files to its hard limit (once is
// enough; later calls change nothing) and returns the soft limit then in force.
std::size_t raise_open_files_limit();
// The connection cap that leaves room below an open-files limit.
std::size_t connection_cap_for(std::size_t open_files_limit);

}  // namespace kiv::http
