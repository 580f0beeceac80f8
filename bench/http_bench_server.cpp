// The HTTP layer alone, for load tests: GET /api/health (a small JSON answer
// made on a worker) and GET /static/file600.txt (a 600-byte file, answered
// from the file cache on the I/O thread).
//
//   http_bench_server --serve PORT --dir DIR   serve until SIGTERM/SIGINT
//                                              (DIR gets file600.txt)
//   http_bench_server                          a short self-contained run:
//                                              keep-alive clients on loopback,
//                                              figures printed, then exit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

// Both modes of main mount the same two routes through here, so the served figures and the
// self-contained ones cover the same work. The health handler builds its JSON object anew for each
// request, so that cost is part of what the route measures.
void mount(http::Router& r, const fs::path& dir) {
  r.get("/api/health", [](http::Request&) {
    nlohmann::ordered_json j;
    j["app"] = "نظام الحضور";
    j["version"] = "1.0.35";
    j["mode"] = "central";
    j["instance_id"] = "0a1b2c3d";
    j["central_url"] = nullptr;
    j["desktop"] = false;
    return http::json(200, j);
  });
  // Takes the directory that write_file600 has already filled: both modes write the file before
  // they mount.
  r.static_dir("/static", dir);
}

void write_file600(const fs::path& dir) {
  // The phrase is 35 characters long, so the loop stops after 18 rounds at 630 bytes and the
  // resize cuts the body to exactly 600.
  std::string body;
  while (body.size() < 600) body += "kiv static file for the load test. ";
  body.resize(600);
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before the function returns.
  std::ofstream(dir / "file600.txt", std::ios::binary) << body;
}

// One keep-alive connection sending GETs back to back; counts full answers.
long client_loop(std::uint16_t port, const std::string& path, std::chrono::steady_clock::time_point until) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  // With TCP_NODELAY a small request leaves at once instead of waiting for earlier data to be
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // HTTP/1.1 connections persist by default, so no Connection header is needed. The request never
  // changes and is built once.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  long done = 0;
  std::string buf;
  char tmp[8192];
  // The deadline is checked between requests, so an answer already under way is still waited for
  // and counted.
  while (std::chrono::steady_clock::now() < until) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) break;
    for (;;) {
      auto head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto cl = buf.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so the number is read from just behind it; an
        // answer without that header counts as having no body. With the head ending at 120 and a
        // length of 600, the answer is complete at 120 + 4 + 600 = 724 bytes.
        std::size_t len = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        if (buf.size() >= head_end + 4 + len) {
          // Removes just the finished answer; any bytes behind it stay in the buffer for the next
          // round.
          buf.erase(0, head_end + 4 + len);
          ++done;
          break;
        }
      }
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      // Zero means the server closed the connection and a negative value is an error. Either way
      // the full answers so far are returned and a partial one is not counted.
      if (n <= 0) {
        ::close(fd);
        return done;
      }
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return done;
}

double self_run(std::uint16_t port, const std::string& path, int connections, std::chrono::seconds length) {
  std::atomic<long> total{0};
  // One deadline, set before the first thread starts, is shared by all clients, so connecting
  // counts against the run. The threads use this function's locals by reference, which holds
  // because they are joined before it returns.
  auto until = std::chrono::steady_clock::now() + length;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] { total += client_loop(port, path, until); });
  for (auto& t : threads) t.join();
  return static_cast<double>(total) / static_cast<double>(length.count());
}

// HTTP_BENCH_IO_THREADS / HTTP_BENCH_WORKERS / HTTP_BENCH_HOT /
// HTTP_BENCH_SPIN_US / HTTP_BENCH_PATIENCE_US override the server's defaults.
http::ServerOptions options_from_env() {
  // A variable that is not set leaves the default alone. One that is set but holds no number
  // becomes 0, since that is what atoi gives.
  http::ServerOptions o;
  if (const char* v = std::getenv("HTTP_BENCH_IO_THREADS")) o.io_threads = std::atoi(v);
  if (const char* v = std::getenv("HTTP_BENCH_WORKERS")) o.worker_threads = std::atoi(v);
  if (const char* v = std::getenv("HTTP_BENCH_SPIN_US")) o.worker_spin = std::chrono::microseconds(std::atoi(v));
  if (const char* v = std::getenv("HTTP_BENCH_HOT")) o.hot_workers = std::atoi(v);
  if (const char* v = std::getenv("HTTP_BENCH_PATIENCE_US"))
    o.worker_patience = std::chrono::microseconds(std::atoi(v));
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  fs::path dir;
  bool serve = false;
  // Each option takes the next argument as its value and skips over it. An option with no value
  // behind it is ignored, as are unknown arguments.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve" && i + 1 < argc) {
      serve = true;
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    }
  }

  if (serve) {
    if (dir.empty()) {
      std::fprintf(stderr, "--serve needs --dir\n");
      return 2;
    }
    write_file600(dir);
    // New threads inherit the signal mask, so blocking here keeps both signals pending for the
    // sigwait below instead of ending the process in one of the server's threads.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
    http::Router router;
    mount(router, dir);
    http::Server server(router, options_from_env());
    server.start("127.0.0.1", port);
    std::printf("port: %u\n", server.port());
    // Stdout is buffered when it goes to a pipe; without the flush a script waiting for the port
    // would see nothing while the server runs.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
  }

  dir = fs::temp_directory_path() / ("kiv-http-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_file600(dir);
  {
    // The server is declared after the router and so is destroyed first. The enclosing block ends
    // both before the directory they serve from is removed.
    http::Router router;
    mount(router, dir);
    http::Server server(router);
    server.start("127.0.0.1", 0);
    std::printf("http_self_json: %.0f req/s\n", self_run(server.port(), "/api/health", 16, std::chrono::seconds(2)));
    std::printf("http_self_file600: %.0f req/s\n",
                self_run(server.port(), "/static/file600.txt", 16, std::chrono::seconds(2)));
  }
  fs::remove_all(dir);
  return 0;
}
