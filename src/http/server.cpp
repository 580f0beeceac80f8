#include "http/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "core/logging.h"
#include "http/errors.h"
#include "http/file_cache.h"
#include "http/wire.h"

namespace kiv::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After refusing a request whose body is still arriving, the connection keeps
// reading (and discarding) a little while before it closes, so the client reads
// the refusal instead of a reset. Never longer than the body time-out.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// How long stop() lets connections wind down before the loop is stopped.
constexpr auto kStopGrace = 1s;
// How much one read of a body asks the socket for.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// After a failed accept (out of descriptors, say), the pause before the next.
constexpr auto kAcceptPause = 50ms;
// At the connection cap, a connection that has waited this long for a
// request's bytes gives its place to a new one.
constexpr auto kEvictableAfter = 1s;

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// ---- bodies that are sent piece by piece -----------------------------------

struct ChunkSource {
  virtual ~ChunkSource() = default;
  virtual std::optional<std::string> next() = 0;
};

class FileSource final : public ChunkSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), remaining_(size) {}
  ~FileSource() override { ::close(fd_); }
  std::optional<std::string> next() override {
    if (remaining_ == 0) return std::nullopt;
    std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kChunkBytes)), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // The length is already promised in the header: a file that shrank
      // underneath cannot be answered correctly any more.
      if (n <= 0) throw std::runtime_error("file shrank while being sent");
      got += static_cast<std::size_t>(n);
    }
    remaining_ -= got;
    return buf;
  }

 private:
  int fd_;
  std::uint64_t remaining_;
};

class GeneratorSource final : public ChunkSource {
 public:
  GeneratorSource(std::deque<std::string> pending, std::function<std::optional<std::string>()> gen)
      : pending_(std::move(pending)), gen_(std::move(gen)) {}
  std::optional<std::string> next() override {
    if (!pending_.empty()) {
      std::string c = std::move(pending_.front());
      pending_.pop_front();
      return c;
    }
    if (done_) return std::nullopt;
    auto c = gen_();
    if (!c) done_ = true;
    return c;
  }

 private:
  std::deque<std::string> pending_;
  std::function<std::optional<std::string>()> gen_;
  bool done_ = false;
};

class GzipSource final : public ChunkSource {
 public:
  GzipSource(std::unique_ptr<ChunkSource> inner, bool flush_each) : inner_(std::move(inner)), flush_(flush_each) {}
  std::optional<std::string> next() override {
    if (finished_) return std::nullopt;
    for (;;) {
      auto c = inner_->next();
      if (!c) {
        finished_ = true;
        return z_.finish();
      }
      std::string out = z_.feed(*c, flush_);
      if (!out.empty()) return out;
    }
  }

 private:
  std::unique_ptr<ChunkSource> inner_;
  GzipStream z_;
  bool flush_;
  bool finished_ = false;
};

// An answer ready for the wire: a whole body, or a source of pieces.
struct Prepared {
  int status = 200;
  Headers headers;
  std::string body;
  // A cached file's bytes stand in for body, shared rather than copied.
  std::shared_ptr<const CachedFile> cached;
  bool cached_gzip = false;
  std::unique_ptr<ChunkSource> source;
  std::optional<std::uint64_t> length;  // of a streamed body, when known
  std::chrono::milliseconds hold{0};
  std::shared_ptr<Settlement> settles_later;

  std::string_view whole_body() const {
    if (!cached) return body;
    return cached_gzip ? cached->gzipped() : cached->data();
  }
};

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Opens the file on the worker so that a missing file is a 500 like any other
// failure, and reads small files whole so they can be compressed like text.
// Small files come from the cache; a download (with a name) is read from disk
// every time and never kept.
void prepare_file(const FileBody& fb, Prepared& p, FileCache& cache) {
  if (!fb.download_name) {
    if (auto entry = cache.load(fb.path)) {
      p.cached = std::move(entry);
      return;
    }
  }
  int fd = ::open(fb.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + fb.path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("not a regular file: " + fb.path.string());
  }
  auto src = std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(st.st_size));
  if (static_cast<std::uint64_t>(st.st_size) <= kChunkBytes) {
    p.body = src->next().value_or(std::string{});
  } else {
    p.length = static_cast<std::uint64_t>(st.st_size);
    p.source = std::move(src);
  }
}

Prepared prepare_unfiltered(const Request& req, Response&& r, FileCache* cache) {
  Prepared p;
  p.status = r.status;
  p.headers = std::move(r.headers);
  p.hold = r.hold;
  p.settles_later = std::move(r.settles_later);
  for (auto name : {"Content-Length", "Transfer-Encoding", "Connection"}) p.headers.remove(name);
  if (auto* s = std::get_if<std::string>(&r.body)) {
    p.body = std::move(*s);
  } else if (auto* f = std::get_if<FileBody>(&r.body)) {
    if (!cache) throw std::logic_error("file answer without a file cache");
    prepare_file(*f, p, *cache);
  } else if (auto* g = std::get_if<StreamBody>(&r.body); g && g->next) {
    if (req.method == Method::HEAD) {
      p.source = std::make_unique<GeneratorSource>(std::deque<std::string>{}, std::move(g->next));
    } else {
      // Two chunks are pulled up front: a body that is one small chunk goes out
      // whole, with a length, and compressed by the same rule as text.
      auto first = g->next();
      if (first) {
        auto second = g->next();
        if (!second) {
          p.body = std::move(*first);
        } else {
          std::deque<std::string> pending{std::move(*first), std::move(*second)};
          p.source = std::make_unique<GeneratorSource>(std::move(pending), std::move(g->next));
        }
      }
    }
  }
  if (!status_has_body(p.status)) {
    p.body.clear();
    p.cached.reset();
    p.source.reset();
    p.length.reset();
  }
  return p;
}

void filter(const Request& req, Prepared& p, const FilterOptions& opts) {
  // Innermost first: compression, then cross-origin, then cache headers.
  if (status_has_body(p.status) && gzip_wanted(req, p.status, p.headers)) {
    bool compress = false;
    if (p.cached) {
      if (p.cached->data().size() >= opts.gzip_min_bytes) {
        p.cached->gzipped();  // made once per cached file, here on a worker
        p.cached_gzip = true;
        compress = true;
      }
    } else if (!p.source) {
      if (p.body.size() >= opts.gzip_min_bytes) {
        p.body = gzip_compress(p.body);
        compress = true;
      }
    } else if (!p.length || *p.length >= opts.gzip_min_bytes) {
      bool is_file = p.length.has_value();
      p.source = std::make_unique<GzipSource>(std::move(p.source), !is_file);
      p.length.reset();
      compress = true;
    }
    if (compress) {
      p.headers.set("Content-Encoding", "gzip");
      add_vary(p.headers, "Accept-Encoding");
    }
  }
  apply_cors(req, p.headers, opts);
  apply_cache_headers(req.path, p.headers);
}

// Runs on a worker: the route (or a server-made answer), then the filters.
Prepared finish(const Request& req, Response&& r, const FilterOptions& opts, FileCache& cache) {
  Prepared p;
  try {
    p = prepare_unfiltered(req, std::move(r), &cache);
  } catch (...) {
    p = prepare_unfiltered(req, error_response(std::current_exception(), req), nullptr);
  }
  try {
    filter(req, p, opts);
  } catch (...) {
    // Out of memory while compressing, say: the plain error still goes out.
    p = prepare_unfiltered(req, error_response(std::current_exception(), req), nullptr);
  }
  return p;
}

// A static_dir route's answer straight from the file cache, on the I/O
// thread: the same file, headers and filters the handler's answer would get,
// without the two thread hand-offs, which cost more than the answer itself.
// Nothing here blocks: the path is resolved and contained exactly as the
// handler does it (a few stats of local metadata), and whatever would need a
// read from disk or a compression — a file not cached yet, changed, too large,
// or wanted gzipped before its gzip copy exists — goes to the workers instead.
std::optional<Prepared> cached_static_answer(const Request& req, const Route& route, FileCache& cache,
                                             const FilterOptions& opts) {
  try {
    struct stat status {};
    auto target = static_target(route, req.segments, &status);
    if (!target) return std::nullopt;
    auto entry = cache.find(*target, stamp_of(status));
    if (!entry) return std::nullopt;
    if (entry->data().size() >= opts.gzip_min_bytes && !entry->has_gzipped() && gzip_wanted(req, 200, {}))
      return std::nullopt;
    Response r = file(*target);
    Prepared p;
    p.headers = std::move(r.headers);
    p.cached = std::move(entry);
    filter(req, p, opts);
    return p;
  } catch (...) {
    // Out of memory, say: the worker path answers it the usual way.
    return std::nullopt;
  }
}

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The status line and header fields. Values are kept on one line whatever a
// handler put in them (a download name, say), so no header can be injected.
std::string serialize_head(const Prepared& p, int version, bool keep_alive, bool chunked) {
  std::string out;
  out.reserve(256);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(p.status);
  out += ' ';
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(p.status)));
  out += reason == "<unknown-status>" ? std::string_view("Unknown") : std::string_view(reason);
  out += "\r\n";
  for (const auto& [name, value] : p.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) continue;
    out += name;
    out += ": ";
    for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    out += "\r\n";
  }
  if (status_has_body(p.status)) {
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!p.source) {
      out += "Content-Length: " + std::to_string(p.whole_body().size()) + "\r\n";
    } else if (p.length) {
      out += "Content-Length: " + std::to_string(*p.length) + "\r\n";
    }
  }
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string peer_address(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

// The worker pool. Waking a sleeping thread costs more than most handlers
// take, so the pool keeps a few hot workers and leaves the rest asleep:
// - a new job that no spinning worker is free to take wakes a sleeper at once
//   only while fewer than hot_workers are running or spinning; otherwise a
//   running worker takes it when its own job is done, which for a short
//   handler is sooner than a wake-up;
// - a worker that runs out of jobs spins a few tens of microseconds before it
//   sleeps, but only hot_workers of them at once (a big pool must not turn into
//   that many threads spinning against the I/O threads);
// - sleepers are woken last-in first-out, so the same warm threads do the work;
// - a watchman wakes one more worker whenever the oldest queued job has waited
//   longer than the patience, so nothing waits long behind handlers that block
//   (a password hash, a call to the central server). It sleeps while the queue
//   is empty.
class WorkerPool {
 public:
  // A move-only job (the coroutine handlers it carries cannot be copied).
  class Job {
   public:
    template <class F>
    explicit Job(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { p_->run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F f) : f(std::move(f)) {}
      void run() override { f(); }
      F f;
    };
    std::unique_ptr<Base> p_;
  };

  struct Tuning {
    int threads = 4;
    int hot = 2;
    std::chrono::microseconds spin{50};
    std::chrono::microseconds patience{1000};
  };

  WorkerPool() = default;
  ~WorkerPool() { stop(); }

  void start(Tuning t) {
    t_ = t;
    t_.threads = std::max(1, t_.threads);
    t_.hot = std::clamp(t_.hot, 1, t_.threads);
    if (t_.patience <= std::chrono::microseconds::zero()) t_.patience = std::chrono::microseconds(1);
    for (int i = 0; i < t_.threads; ++i) threads_.emplace_back([this] { loop(); });
    watchman_ = std::thread([this] { watch(); });
  }

  // `first`: the job goes ahead of the ordinary ones (see Route::served_first).
  template <class F>
  void post(F f, bool first = false) {
    Queued q{Job(std::move(f)), std::chrono::steady_clock::now()};
    std::lock_guard lock(mu_);
    (first ? first_ : jobs_).push_back(std::move(q));
    queued_.fetch_add(1, std::memory_order_release);
    see_to_queue_locked();
  }

  // Lets running jobs finish, joins the threads and drops jobs not started.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      stop_flag_.store(true, std::memory_order_release);
      for (Idle* w : idle_) {
        w->woken = true;
        w->cv.notify_one();
      }
      idle_.clear();
      watch_cv_.notify_all();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (watchman_.joinable()) watchman_.join();
    std::deque<Queued> dropped, dropped_first;
    {
      std::lock_guard lock(mu_);
      dropped.swap(jobs_);
      dropped_first.swap(first_);
    }
  }

 private:
  struct Queued {
    Job job;
    std::chrono::steady_clock::time_point at;
  };
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  // Whenever jobs are queued: spinners take them, or a sleeper is woken while
  // fewer than the hot workers are busy, or else the watchman is told, so that
  // a job never sits unnoticed behind a handler that blocks.
  void see_to_queue_locked() {
    if (queued_locked() == 0 || static_cast<std::size_t>(spinning_) >= queued_locked()) return;
    if (running_ + spinning_ < t_.hot && wake_one_locked()) return;
    if (watchman_idle_) {
      watchman_idle_ = false;
      watch_cv_.notify_one();
    }
  }

  bool wake_one_locked() {
    if (idle_.empty()) return false;
    Idle* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    w->cv.notify_one();  // under the lock: the sleeper's Idle lives on its stack
    return true;
  }

  void loop() {
    name_thread("kiv-http-work");
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) return;
      if (queued_locked() != 0) {
        auto& lane = next_lane_locked();
        Job job = std::move(lane.front().job);
        lane.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        ++running_;
        see_to_queue_locked();
        lock.unlock();
        try {
          job();
        } catch (const std::exception& e) {
          // Every job catches its own failures; this only keeps the thread.
          core::log("kiv")->error("طلب فشل: {}", std::string("worker — ") + e.what());
        } catch (...) {
          core::log("kiv")->error("طلب فشل: {}", "worker — unknown exception");
        }
        lock.lock();
        --running_;
        continue;
      }
      if (spinning_ >= t_.hot) {
        sleep_locked(lock);
        continue;
      }
      ++spinning_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + t_.spin;
      while (queued_.load(std::memory_order_acquire) == 0 && !stop_flag_.load(std::memory_order_acquire) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      --spinning_;
      if (queued_locked() != 0 || stopping_) continue;
      sleep_locked(lock);
    }
  }

  void sleep_locked(std::unique_lock<std::mutex>& lock) {
    Idle me;
    idle_.push_back(&me);
    me.cv.wait(lock, [&] { return me.woken; });
  }

  void watch() {
    name_thread("kiv-http-watch");
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queued_locked() == 0) {
        watchman_idle_ = true;
        watch_cv_.wait(lock, [&] { return stopping_ || !watchman_idle_ || queued_locked() != 0; });
        watchman_idle_ = false;
        continue;
      }
      auto oldest = jobs_.empty() ? first_.front().at : jobs_.front().at;
      if (!first_.empty()) oldest = std::min(oldest, first_.front().at);
      const auto waited = std::chrono::steady_clock::now() - oldest;
      if (waited >= t_.patience && spinning_ == 0) wake_one_locked();
      const auto next = waited >= t_.patience ? t_.patience : t_.patience - waited;
      watch_cv_.wait_for(lock, next);
    }
  }

  std::size_t queued_locked() const { return jobs_.size() + first_.size(); }

  // The first lane goes ahead, unless the oldest ordinary job has already
  // waited kLanePatience: a flood of first-lane requests delays the others,
  // it never starves them.
  std::deque<Queued>& next_lane_locked() {
    if (first_.empty()) return jobs_;
    if (jobs_.empty()) return first_;
    return std::chrono::steady_clock::now() - jobs_.front().at >= kLanePatience ? jobs_ : first_;
  }
  static constexpr auto kLanePatience = std::chrono::seconds(2);

  std::mutex mu_;
  std::deque<Queued> first_;  // jobs of routes served first
  std::deque<Queued> jobs_;
  std::vector<Idle*> idle_;
  std::vector<std::thread> threads_;
  std::thread watchman_;
  std::condition_variable watch_cv_;
  Tuning t_;
  int spinning_ = 0;  // guarded by mu_, as are the three below
  int running_ = 0;
  bool watchman_idle_ = false;
  bool stopping_ = false;
  std::atomic<int> queued_{0};
  std::atomic<bool> stop_flag_{false};
};

}  // namespace

// ---- the server ------------------------------------------------------------

struct Connection;

struct ServerCore {
  ServerCore(Router& r, ServerOptions o) : router(r), opts(std::move(o)) {
    if (opts.worker_threads <= 0)
      opts.worker_threads = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    if (opts.io_threads <= 0) opts.io_threads = 1;
    for (int i = 0; i < opts.io_threads; ++i) {
      loops.push_back(std::make_unique<net::io_context>(1));
      keep_running.emplace_back(loops.back()->get_executor());
      loop_alive.push_back(std::make_unique<std::atomic<bool>>(true));
    }
  }
  ~ServerCore() {
    if (reserve_fd >= 0) ::close(reserve_fd);
  }

  Router& router;
  ServerOptions opts;
  FileCache files{opts.file_cache};

  // Declared before the I/O context so that they outlive it: coroutine frames
  // left in the context unregister themselves when it destroys them.
  std::mutex conns_mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  std::mutex run_mu;
  std::condition_variable run_cv;
  int io_running = 0;

  // One event loop per I/O thread, each running its own connections: no
  // strand, no lock or queue shared between the I/O threads, and no thread
  // waking another to run a ready handler — with one loop shared by two
  // threads, those wake-ups cost about as much as answering a small request.
  // The acceptor lives on the first loop and deals connections out in turn.
  std::vector<std::unique_ptr<net::io_context>> loops;
  // A loop with no connection yet must not return from run().
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  std::size_t next_loop = 0;  // used by the accept loop only
  // False while a loop's thread is between a failure and its restart: the
  // acceptor deals no connection to it meanwhile.
  std::vector<std::unique_ptr<std::atomic<bool>>> loop_alive;
  std::optional<tcp::acceptor> acceptor;
  // Connections open now, and the cap on them.
  std::atomic<std::size_t> open_connections{0};
  std::size_t connection_cap = 0;
  // A descriptor held back for the moment the process has none left: closed,
  // it lets the acceptor take the waiting connection and close it, so the
  // client hears at once and the listening socket stops reporting it.
  int reserve_fd = -1;
  bool accept_failing = false;  // used by the accept loop only, as is the one below
  bool at_cap = false;
  // Destroyed first: jobs waiting in it hold coroutine frames with sockets of the loops.
  WorkerPool workers;
  std::vector<std::thread> io_threads;
  std::uint16_t port = 0;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};

  net::awaitable<void> accept_loop();
  bool evict_longest_waiting();
  net::io_context& loop_for_next_connection();
  void shed_waiting_connection();
};

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

namespace {

// Runs fn on the worker pool and resumes the coroutine on its own loop with
// the result; what fn throws is thrown in the coroutine, for its connection
// to deal with (R must be default-constructible).
template <class R, class F>
net::awaitable<R> on_workers(WorkerPool& pool, F fn, bool first = false) {
  // Named before the co_await: g++ 12 destroys a capturing lambda written
  // inside a co_await expression twice.
  auto initiate = [&pool, first](auto handler, F f) {
    auto ex = net::get_associated_executor(handler);
    auto work = net::prefer(ex, net::execution::outstanding_work.tracked);
    auto job = [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
      std::exception_ptr error;
      R result{};
      try {
        result = f();
      } catch (...) {
        error = std::current_exception();
      }
      auto resume = [h = std::move(h), error, result = std::move(result)]() mutable {
        std::move(h)(error, std::move(result));
      };
      net::dispatch(work, std::move(resume));
    };
    pool.post(std::move(job), first);
  };
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      initiate, net::use_awaitable, std::move(fn));
}

// Resumes the coroutine on its own loop once `s` is settled. The loop counts
// as busy meanwhile, so a stopping server waits for it like for a worker.
net::awaitable<void> until_settled(const std::shared_ptr<Settlement>& s) {
  auto initiate = [s](auto handler) {
    auto ex = net::get_associated_executor(handler);
    auto work = net::prefer(ex, net::execution::outstanding_work.tracked);
    // The handler is move-only; the settlement keeps a copyable callback.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    // Posted, never run inline: when_settled calls back at once, inside this
    // initiation, if the settlement was decided meanwhile.
    s->when_settled([h, work]() { net::post(work, [h]() mutable { std::move (*h)(); }); });
  };
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(initiate, net::use_awaitable);
}

}  // namespace

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(ServerCore& s, tcp::socket sock)
      : srv(s), socket(std::move(sock)), deadline(socket.get_executor()), hold_timer(socket.get_executor()) {
    peer = peer_address(socket);
    srv.open_connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() {
    srv.open_connections.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(srv.conns_mu);
    srv.conns.erase(this);
  }

  ServerCore& srv;
  tcp::socket socket;
  beast::flat_buffer buffer;
  net::steady_timer deadline;
  net::steady_timer hold_timer;
  static constexpr auto kNotTimed = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point due = kNotTimed;
  bool timer_waiting = false;
  std::uint64_t deadline_gen = 0;
  bool timed_out = false;
  // The current request's answer has started to go out: a failure after that
  // can only close the connection.
  bool answering = false;
  // Since when (steady clock, ns) the connection has been waiting for a
  // request's bytes — idle, header or body — or 0 while a request is handled
  // and answered. Read by the acceptor, which evicts the longest waiting at
  // the cap.
  std::atomic<std::int64_t> waiting_since{0};
  std::string peer;

  // A time-out cancels the pending operation but leaves the socket open, so a
  // 408 can still be written. One timer per connection, set again only when it
  // fires before the current deadline: arming and cancelling a timer around
  // every read and write cost more than the read itself.
  void arm(std::chrono::milliseconds d) { arm_until(std::chrono::steady_clock::now() + d); }
  void arm_until(std::chrono::steady_clock::time_point when) {
    timed_out = false;
    due = when;
    if (!timer_waiting || deadline.expiry() > due) start_timer();
  }
  void disarm() { due = kNotTimed; }

  void start_timer() {
    auto gen = ++deadline_gen;
    timer_waiting = true;
    deadline.expires_at(due);
    deadline.async_wait([weak = weak_from_this(), gen](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || self->deadline_gen != gen) return;  // replaced by a nearer deadline
      self->timer_waiting = false;
      if (ec || self->due == kNotTimed) return;
      if (std::chrono::steady_clock::now() < self->due) {
        self->start_timer();  // the deadline moved on since the timer was set
        return;
      }
      self->timed_out = true;
      beast::error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  // From stop(): any thread.
  void abort() {
    net::post(socket.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->socket.close(ec);
      self->deadline.cancel();
      self->hold_timer.cancel();
    });
  }

  net::awaitable<bool> write_all(std::vector<net::const_buffer> bufs) {
    beast::error_code ec;
    arm(srv.opts.write_timeout);
    co_await net::async_write(socket, bufs, net::redirect_error(net::use_awaitable, ec));
    disarm();
    co_return !ec;
  }

  // No braced list inside a co_await: g++ 12 cannot keep an initializer
  // list's array in a coroutine frame.
  net::awaitable<bool> write_one(net::const_buffer b) {
    co_return co_await write_all(std::vector<net::const_buffer>(1, b));
  }

  net::awaitable<void> close(bool linger) {
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec) {
      arm(std::min<std::chrono::milliseconds>(kLingerTime, srv.opts.body_read_timeout));
      std::vector<char> sink(16 * 1024);
      std::size_t total = 0;
      while (total < kLingerBytes) {
        std::size_t n =
            co_await socket.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
        total += n;
      }
      disarm();
    }
    socket.close(ec);
  }

  // Sends an answer; false when the connection can no longer be used.
  net::awaitable<bool> send(Prepared& p, int version, bool& keep_alive, bool head) {
    answering = true;
    if (p.hold > 0ms) {
      beast::error_code ec;
      hold_timer.expires_after(p.hold);
      co_await hold_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return false;
    }
    const bool body = status_has_body(p.status) && !head;
    const bool chunked = p.source && !p.length && version != 10;
    // An HTTP/1.0 client learns where a body of unknown length ends only from
    // the close.
    if (p.source && !p.length && version == 10 && !head) keep_alive = false;
    std::string headline = serialize_head(p, version, keep_alive, chunked);

    if (!p.source || !body) {
      std::vector<net::const_buffer> bufs{net::buffer(headline)};
      const std::string_view whole = p.whole_body();
      if (body && !whole.empty()) bufs.push_back(net::buffer(whole.data(), whole.size()));
      co_return co_await write_all(std::move(bufs));
    }

    if (!co_await write_one(net::buffer(headline))) co_return false;
    ChunkSource* src = p.source.get();
    struct Piece {
      std::optional<std::string> data;
      bool failed = false;
    };
    for (;;) {
      auto pull = [src]() -> Piece {
        try {
          return Piece{src->next(), false};
        } catch (const std::exception& e) {
          core::log("kiv")->error("طلب فشل: {}", std::string("answer stream — ") + e.what());
          return Piece{std::nullopt, true};
        } catch (...) {
          core::log("kiv")->error("طلب فشل: {}", "answer stream — unknown exception");
          return Piece{std::nullopt, true};
        }
      };
      Piece piece = co_await on_workers<Piece>(srv.workers, std::move(pull));
      // A failure mid-answer: the status is out already, so the only honest
      // signal left is to cut the connection without the final chunk.
      if (piece.failed) co_return false;
      if (!piece.data) break;
      if (piece.data->empty()) continue;
      if (chunked) {
        std::string size_line = fmt::format("{:x}\r\n", piece.data->size());
        std::vector<net::const_buffer> bufs{net::buffer(size_line), net::buffer(*piece.data),
                                            net::buffer(kCrlf.data(), kCrlf.size())};
        if (!co_await write_all(std::move(bufs))) co_return false;
      } else {
        if (!co_await write_one(net::buffer(*piece.data))) co_return false;
      }
    }
    if (chunked) co_return co_await write_one(net::buffer(kLastChunk.data(), kLastChunk.size()));
    co_return true;
  }

  // The server's own refusal (no handler ran), then the connection closes.
  net::awaitable<void> refuse(int status, std::string_view detail, const Request* req, int version) {
    Request blank;
    const Request& r = req ? *req : blank;
    Prepared p = prepare_unfiltered(r, detail_response(status, detail), nullptr);
    if (req) filter(r, p, srv.opts.filters);
    bool keep_alive = false;
    bool ok = co_await send(p, version, keep_alive, false);
    co_await close(ok);
  }

  net::awaitable<void> run();
  // Reads one request's header into `reader`; false when the connection was
  // closed or refused on the way.
  net::awaitable<bool> read_head(wire::RequestReader& reader, bool first);
  // Reads the body the reader was told to read; false as above.
  net::awaitable<bool> read_body(wire::RequestReader& reader, const Request& req);
  // Feeds the reader from the socket while it stays in its present state,
  // each read timed to due(bytes received so far); false when the request
  // was refused or the connection closed on the way.
  template <class Due>
  net::awaitable<bool> pump(wire::RequestReader& reader, const Request* req, std::size_t read_bytes, Due due);

  std::string_view buffered() const {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
  }
};

net::awaitable<bool> Connection::read_head(wire::RequestReader& reader, bool first) {
  const ServerOptions& o = srv.opts;
  // Waiting for the next request is the idle time; the header clock starts
  // with its first byte.
  if (buffer.size() == 0) {
    beast::error_code ec;
    arm(first ? o.header_timeout : o.idle_timeout);
    std::size_t n =
        co_await socket.async_read_some(buffer.prepare(8192), net::redirect_error(net::use_awaitable, ec));
    disarm();
    if (ec) {
      co_await close(false);
      co_return false;
    }
    buffer.commit(n);
  }
  const auto due = std::chrono::steady_clock::now() + o.header_timeout;
  co_return co_await pump(reader, nullptr, 8192, [due](std::uint64_t) { return due; });
}

net::awaitable<bool> Connection::read_body(wire::RequestReader& reader, const Request& req) {
  const ServerOptions& o = srv.opts;
  const auto started = std::chrono::steady_clock::now();
  auto due = [&o, started](std::uint64_t received) {
    auto until = std::chrono::steady_clock::now() + o.body_read_timeout;
    if (o.body_min_rate == 0) return until;
    // The moment the average since the header would fall below the rate if
    // nothing more arrived.
    auto keeps_up = started + o.body_rate_grace + std::chrono::milliseconds(received * 1000 / o.body_min_rate);
    return std::min(until, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(keeps_up));
  };
  co_return co_await pump(reader, &req, kBodyReadBytes, due);
}

template <class Due>
net::awaitable<bool> Connection::pump(wire::RequestReader& reader, const Request* req, std::size_t read_bytes,
                                      Due due) {
  using State = wire::RequestReader::State;
  const State phase = reader.state();
  // Bytes that came with an earlier read count as received.
  std::uint64_t received = buffer.size();
  beast::error_code ec;
  for (;;) {
    buffer.consume(reader.feed(buffered()));
    if (reader.state() != phase) break;
    arm_until(due(received));
    std::size_t n =
        co_await socket.async_read_some(buffer.prepare(read_bytes), net::redirect_error(net::use_awaitable, ec));
    disarm();
    if (ec) {
      if (timed_out) {
        co_await refuse(408, kTimeoutDetail, req, req ? req->http_version : 11);
        co_return false;
      }
      if (ec != net::error::eof) {
        co_await close(false);
        co_return false;
      }
      // A truncated request: a client that half-closed can still read the answer.
      reader.end_of_input();
      break;
    }
    buffer.commit(n);
    received += n;
  }
  if (reader.state() == State::refused) {
    co_await refuse(reader.refusal().status, reader.refusal().detail, req, req ? req->http_version : 11);
    co_return false;
  }
  if (reader.state() == State::ended) {
    co_await close(false);
    co_return false;
  }
  co_return true;
}

// g++ 12 warns falsely that this coroutine's frame is freed by a mismatched
// operator delete: both come from Asio's awaitable frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
net::awaitable<void> Connection::run() {
  const ServerOptions& o = srv.opts;
  bool first = true;
  for (;;) {
    answering = false;
    waiting_since.store(steady_now_ns(), std::memory_order_relaxed);
    wire::RequestReader reader(o.max_header_bytes);
    const bool have_head = co_await read_head(reader, first);
    if (!have_head) co_return;
    first = false;

    const wire::Head& head = reader.head();
    Request req;
    req.http_version = head.version;
    req.target = head.target;
    req.peer = peer;
    for (const auto& [name, value] : head.fields) req.headers.add(name, value);
    bool keep_alive = head.keep_alive;
    const bool has_body = head.has_body();

    std::optional<Response> early;
    const Route* route = nullptr;
    std::size_t limit = o.default_max_body;
    std::string limit_message;

    auto method = method_from_string(head.method);
    auto target = parse_target(head.target);
    if (!method) {
      early = detail_response(501, kUnknownMethodDetail);
    } else if (!target) {
      req.method = *method;
      early = detail_response(400, kBadPathDetail);
    } else {
      req.method = *method;
      req.path = std::move(target->path);
      req.segments = std::move(target->segments);
      req.raw_query = std::move(target->raw_query);
      req.query = parse_query(req.raw_query);
      if (auto pre = cors_preflight(req, o.filters)) {
        early = std::move(*pre);
      } else {
        auto m = srv.router.match(req.method, req.segments);
        if (m.kind == Router::Match::Kind::Found) {
          route = m.route;
          req.route = route;
          req.path_params = std::move(m.path_params);
          req.query.read_only(&route->query_params);
          if (route->max_body) {
            limit = *route->max_body;
            limit_message = route->max_body_message;
          }
        } else if (m.kind == Router::Match::Kind::MethodNotAllowed) {
          early = method_not_allowed_response(m.allowed);
        } else {
          early = not_found_response();
        }
      }
    }
    if (limit_message.empty()) limit_message = std::string(kBodyTooLargeDetail);

    // The declared length is refused before a byte of the body is read.
    if (!early && head.content_length && *head.content_length > limit) {
      early = detail_response(413, limit_message);
    }
    if (!early && route && route->before_body) {
      auto check = [&req, route]() -> std::optional<Response> {
        try {
          route->before_body(req);
          return std::nullopt;
        } catch (...) {
          return error_response(std::current_exception(), req);
        }
      };
      early = co_await on_workers<std::optional<Response>>(srv.workers, std::move(check));
    }

    if (early) {
      // Nothing ran, so an unread body is simply not read: the connection
      // closes after the answer instead.
      Prepared p = prepare_unfiltered(req, std::move(*early), nullptr);
      filter(req, p, o.filters);
      if (has_body) keep_alive = false;
      bool ok = co_await send(p, req.http_version, keep_alive, req.method == Method::HEAD);
      if (!ok || !keep_alive) co_return co_await close(ok && has_body);
      continue;
    }

    if (has_body) {
      if (req.http_version == 11) {
        auto expect = req.headers.get("Expect");
        if (expect && iequals(*expect, "100-continue")) {
          if (!co_await write_one(net::buffer(kContinue.data(), kContinue.size())))
            co_return co_await close(false);
        }
      }
      reader.read_body(limit, limit_message);
      const bool have_body = co_await read_body(reader, req);
      if (!have_body) co_return;
      req.body = reader.take_body();
    }

    waiting_since.store(0, std::memory_order_relaxed);
    std::optional<Prepared> quick;
    if (route->static_folder && !has_body) quick = cached_static_answer(req, *route, srv.files, o.filters);
    Prepared p;
    if (quick) {
      p = std::move(*quick);
    } else {
      auto work = [this, &req]() -> Prepared {
        Response r = srv.router.dispatch(req);
        return finish(req, std::move(r), srv.opts.filters, srv.files);
      };
      p = co_await on_workers<Prepared>(srv.workers, std::move(work), route->served_first);
      if (auto pending = std::move(p.settles_later)) {
        co_await until_settled(pending);
        if (auto failure = pending->failure())
          p = finish(req, error_response(failure, req), srv.opts.filters, srv.files);
      }
    }
    bool ok = co_await send(p, req.http_version, keep_alive, req.method == Method::HEAD);
    if (!ok || !keep_alive) co_return co_await close(false);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// Whatever a connection's reading, handling or writing throws ends that
// connection only: logged once, answered when no answer has started yet,
// else closed.
net::awaitable<void> serve(std::shared_ptr<Connection> conn) {
  std::string failure;
  try {
    co_await conn->run();
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  core::log("kiv")->error("طلب فشل: {}", "connection — " + failure);
  if (!conn->answering && conn->socket.is_open()) {
    try {
      co_await conn->refuse(500, kInternalErrorDetail, nullptr, 11);
    } catch (...) {
      // Nothing more can be said on this connection.
    }
  }
  beast::error_code ec;
  conn->socket.close(ec);
}

// The system's text for an error number, without a virtual call on an error
// category: the sanitizer build checks a first virtual call through a pipe,
// which it cannot open once the process is out of descriptors.
std::string errno_text(int error) {
  char buf[128];
  return ::strerror_r(error, buf, sizeof buf);
}

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory;
}

}  // namespace

std::size_t raise_open_files_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit wanted = rl;
    wanted.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) rl = wanted;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(rl.rlim_cur);
}

std::size_t connection_cap_for(std::size_t open_files_limit) {
  // An eighth of the limit, and never fewer than 64 descriptors, stay for the
  // database's connections, the log, backups and the files being answered.
  const std::size_t margin = std::max<std::size_t>(64, open_files_limit / 8);
  return open_files_limit > margin + 16 ? open_files_limit - margin : 16;
}

// At the cap, a client trickling its request (or an idle kept-alive one) is
// the one to go, not the newcomer: otherwise a few hundred slow clients keep
// everyone else out until their deadlines pass. Only one that has waited a
// while is taken, so a burst of fresh connections does not evict itself.
bool ServerCore::evict_longest_waiting() {
  std::shared_ptr<Connection> oldest;
  std::int64_t oldest_since = steady_now_ns() - std::chrono::nanoseconds(kEvictableAfter).count();
  {
    std::lock_guard lock(conns_mu);
    for (auto& [ptr, weak] : conns) {
      const auto since = ptr->waiting_since.load(std::memory_order_relaxed);
      if (since == 0 || since > oldest_since) continue;
      if (auto c = weak.lock()) {
        oldest = std::move(c);
        oldest_since = since;
      }
    }
    // Taken once: it stays in the table until its loop has closed it.
    if (oldest) oldest->waiting_since.store(0, std::memory_order_relaxed);
  }
  if (!oldest) return false;
  oldest->abort();
  return true;
}

net::io_context& ServerCore::loop_for_next_connection() {
  for (std::size_t tried = 0; tried < loops.size(); ++tried) {
    const std::size_t i = next_loop++ % loops.size();
    if (loop_alive[i]->load(std::memory_order_acquire)) return *loops[i];
  }
  // Every other loop is restarting: this one, which runs the acceptor, is alive.
  return *loops.front();
}

void ServerCore::shed_waiting_connection() {
  if (reserve_fd < 0) return;
  ::close(reserve_fd);
  reserve_fd = -1;
  int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

net::awaitable<void> ServerCore::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor->async_accept(loop_for_next_connection().get_executor(),
                                                       net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (stopping || ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors or a similar passing condition: the waiting client
      // is told at once where possible, and the loop pauses instead of spinning.
      if (!accept_failing) core::log("kiv")->warn("تعذّر قبول اتصال: {}", errno_text(ec.value()));
      accept_failing = true;
      if (out_of_descriptors(ec)) shed_waiting_connection();
      net::steady_timer pause(*loops.front(), kAcceptPause);
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    if (accept_failing) core::log("kiv")->info("عاد الخادم يقبل الاتصالات");
    accept_failing = false;
    if (open_connections.load(std::memory_order_relaxed) >= connection_cap) {
      if (!at_cap)
        core::log("kiv")->warn("بلغت الاتصالات المفتوحة حدّها ({})؛ يُغلق أطولها انتظاراً أو الاتصال الجديد", connection_cap);
      at_cap = true;
      if (!evict_longest_waiting()) {
        sock.close(ec);
        continue;
      }
    } else {
      at_cap = false;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(*this, std::move(sock));
    bool refused = false;
    {
      // Under the same lock as stop()'s sweep: a connection is either seen
      // by the sweep or sees the stop.
      std::lock_guard lock(conns_mu);
      refused = stopping;
      if (!refused) conns.emplace(conn.get(), conn);
    }
    if (refused) co_return;
    auto ex = conn->socket.get_executor();
    net::co_spawn(ex, serve(std::move(conn)), net::detached);
  }
}

Server::Server(Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() { stop(); }

void Server::start(const std::string& host, std::uint16_t port) {
  auto& s = *impl_;
  if (s.started) throw std::logic_error("server already started");

  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(*s.loops.front());
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty())
      throw std::system_error(ec ? ec.value() : EADDRNOTAVAIL, std::system_category(), "resolve " + host);
    addr = results.begin()->endpoint().address();
    for (const auto& r : results)
      if (r.endpoint().address().is_v4()) {
        addr = r.endpoint().address();
        break;
      }
  }
  tcp::endpoint ep(addr, port);
  tcp::acceptor acc(*s.loops.front());
  // std::system_error, not Boost's, so callers need no Boost header to catch it
  // (the launcher tries the next port when one is taken).
  auto check = [&](const char* what) {
    if (ec) throw std::system_error(ec.value(), std::system_category(), std::string(what) + " " + host + ":" +
                                                                            std::to_string(port));
  };
  acc.open(ep.protocol(), ec);
  check("open");
  acc.set_option(net::socket_base::reuse_address(true), ec);
  check("reuse_address");
  if (addr.is_v6()) acc.set_option(net::ip::v6_only(false), ec);
  ec.clear();
  acc.bind(ep, ec);
  check("bind");
  acc.listen(net::socket_base::max_listen_connections, ec);
  check("listen");
  s.port = acc.local_endpoint(ec).port();
  check("local_endpoint");
  // The shedding accept must find no connection rather than block.
  acc.non_blocking(true, ec);
  check("non_blocking");
  s.acceptor.emplace(std::move(acc));
  const std::size_t files = raise_open_files_limit();
  s.connection_cap = s.opts.max_connections ? s.opts.max_connections : connection_cap_for(files);
  if (s.reserve_fd < 0) s.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  core::log("kiv")->info("حدّ الملفات المفتوحة: {} — والاتصالات المفتوحة حتى {}",
                         files == SIZE_MAX ? std::string("بلا حدّ") : std::to_string(files), s.connection_cap);
  s.started = true;

  net::co_spawn(*s.loops.front(), s.accept_loop(), net::detached);

  s.workers.start({s.opts.worker_threads, s.opts.hot_workers, s.opts.worker_spin, s.opts.worker_patience});
  s.io_running = s.opts.io_threads;
  for (std::size_t i = 0; i < s.loops.size(); ++i)
    s.io_threads.emplace_back([&s, i] {
      name_thread("kiv-http-io");
      // Connections catch their own failures; should anything still escape
      // a handler, the loop is run again at once (Asio allows that without a
      // restart), so its other connections and its share of new ones go on.
      for (;;) {
        std::string failure;
        try {
          s.loops[i]->run();
          break;
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
        s.loop_alive[i]->store(false, std::memory_order_release);
        core::log("kiv")->error("توقّفت حلقة أحداث وأُعيد تشغيلها: {}", failure);
        if (s.stopping) break;
        s.loop_alive[i]->store(true, std::memory_order_release);
      }
      s.loop_alive[i]->store(false, std::memory_order_release);
      std::lock_guard lock(s.run_mu);
      --s.io_running;
      s.run_cv.notify_all();
    });
}

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::max_connections() const { return impl_->connection_cap; }

void Server::stop() {
  auto& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;

  net::post(*s.loops.front(), [&s] {
    beast::error_code ec;
    s.acceptor->close(ec);
  });
  for (auto& guard : s.keep_running) guard.reset();
  // Collected first: the last reference to a connection may drop here, and
  // its destructor takes conns_mu.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(s.conns_mu);
    s.stopping = true;
    for (auto& [ptr, weak] : s.conns)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->abort();
  open.clear();
  {
    std::unique_lock lock(s.run_mu);
    s.run_cv.wait_for(lock, kStopGrace, [&] { return s.io_running == 0; });
  }
  for (auto& loop : s.loops) loop->stop();
  for (auto& t : s.io_threads) t.join();
  // Whatever did not wind down within the grace period is closed here, with no
  // thread left running the loop; the frames go with the context.
  {
    std::lock_guard lock(s.conns_mu);
    for (auto& [ptr, weak] : s.conns) {
      beast::error_code ec;
      ptr->socket.close(ec);
    }
  }
  s.workers.stop();
}

}  // namespace kiv::http
