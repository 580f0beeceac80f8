// Simultaneous sign-ins of distinct accounts against a real kiv server process,
// beside the raw Argon2id verification rate at the same bound, in one run.
//
// Usage: signin_bench [kiv binary] [accounts] [rounds]
// Defaults: the kiv beside this build's bench folder, 50 accounts, 4 rounds.
// Each round signs every account in at once (one connection each).
//
// Prints the latency of the sign-ins, their rate, the raw hash rate through a
// PasswordHasher bounded like the server's, and the server's peak resident
// memory next to the bound (hash limit × 72 MB + 60 MB).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/passwords.h"
#include "core/schema.h"
#include "services/accounts.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One request on a fresh connection; the status code, 0 when the exchange failed.
int http_status(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (in.rfind("HTTP/1.", 0) != 0 || in.size() < 12) return 0;
  return std::atoi(in.c_str() + 9);
}

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS").
long proc_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string password_of(int i) { return "bench-password-" + std::to_string(i); }

// The accounts are written before the server starts, hashed as the server
// hashes, several at a time.
void seed_accounts(const fs::path& db_file, int accounts) {
  kiv::core::Database db(db_file);
  kiv::core::init_db(db);
  std::vector<std::string> hashes(static_cast<std::size_t>(accounts));
  kiv::core::PasswordHasher hasher;
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < accounts; ++i)
      workers.emplace_back([&, i] { hashes[static_cast<std::size_t>(i)] = hasher.hash(password_of(i)); });
  }
  db.transact([&](kiv::core::UnitOfWork& uow) {
    for (int i = 0; i < accounts; ++i) {
      kiv::services::NewUser u;
      u.username = "user" + std::to_string(i);
      u.password_hash = hashes[static_cast<std::size_t>(i)];
      u.display_name = u.username;
      kiv::services::create_user(uow, u);
    }
  });
}

pid_t start_server(const fs::path& kiv, const fs::path& data, std::uint16_t port) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::chdir(data.c_str());  // no stray .env from the caller's folder
    std::string out = (data / "server.out").string();
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(out.c_str(), "a", stderr);
    ::setenv("KIV_MODE", "central", 1);
    ::setenv("KIV_DATA_DIR", data.c_str(), 1);
    ::setenv("KIV_HOST", "127.0.0.1", 1);
    ::setenv("KIV_PORT", std::to_string(port).c_str(), 1);
    ::unsetenv("KIV_ADMIN_PASSWORD");
    ::execl(kiv.c_str(), kiv.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path kiv = argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kiv";
  kiv = fs::absolute(kiv);
  const int accounts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;

  char tmpl[] = "/tmp/kiv-signin-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path data = tmpl;
  seed_accounts(data / "kiv_central.db", accounts);

  const std::uint16_t port = free_port();
  const pid_t server = start_server(kiv, data, port);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = http_status(port, "GET", "/api/health", "") == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    std::fprintf(stderr, "the server did not answer /api/health (see %s)\n", (data / "server.out").c_str());
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return 1;
  }
  const long idle_rss_kb = proc_kb(server, "VmRSS");

  auto body_of = [](int i) {
    return nlohmann::json{{"username", "user" + std::to_string(i)}, {"password", password_of(i)}}.dump();
  };
  http_status(port, "POST", "/api/auth/login", body_of(0));  // warm-up: connections, statements

  // The reference: as many callers verifying through a hasher bounded like the
  // server's. Rounds alternate with the sign-in rounds (the server idle), so
  // that other load on the machine weighs on both alike.
  const unsigned limit = kiv::core::PasswordHasher::default_max_concurrent();
  kiv::core::PasswordHasher hasher(limit);
  const std::string stored = hasher.hash(password_of(0));

  std::vector<double> latencies_ms;
  std::atomic<int> ok{0};
  double signin_seconds = 0, raw_seconds = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      std::vector<double> lat(static_cast<std::size_t>(accounts));
      std::barrier start(accounts + 1);
      std::vector<std::jthread> clients;
      for (int i = 0; i < accounts; ++i)
        clients.emplace_back([&, i] {
          const std::string body = body_of(i);
          start.arrive_and_wait();
          auto t0 = Clock::now();
          if (http_status(port, "POST", "/api/auth/login", body) == 200) ++ok;
          lat[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        });
      start.arrive_and_wait();
      auto t0 = Clock::now();
      clients.clear();
      signin_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      latencies_ms.insert(latencies_ms.end(), lat.begin(), lat.end());
    }
    {
      std::barrier start(accounts + 1);
      std::vector<std::jthread> callers;
      for (int i = 0; i < accounts; ++i)
        callers.emplace_back([&] {
          start.arrive_and_wait();
          hasher.verify(password_of(0), stored);
        });
      start.arrive_and_wait();
      auto t0 = Clock::now();
      callers.clear();
      raw_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  const long peak_rss_kb = proc_kb(server, "VmHWM");
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);

  const int total = accounts * rounds;
  const double signin_rate = total / signin_seconds;
  const double raw_rate = total / raw_seconds;
  std::printf("signin_concurrent: %d clients\n", accounts);
  std::printf("signin_succeeded: %d of %d\n", ok.load(), total);
  std::printf("signin_p50_latency: %.1f ms\n", percentile(latencies_ms, 50));
  std::printf("signin_p99_latency: %.1f ms\n", percentile(latencies_ms, 99));
  std::printf("signin_rate: %.2f signins/s\n", signin_rate);
  std::printf("argon2_raw_rate: %.2f hashes/s\n", raw_rate);
  std::printf("signin_vs_raw: %.1f %%\n", 100.0 * signin_rate / raw_rate);
  std::printf("hash_limit: %u slots\n", limit);
  // /proc counts KiB; MB here are 10^6 bytes, as in the bound.
  std::printf("server_idle_rss: %.1f MB\n", static_cast<double>(idle_rss_kb) * 1024.0 / 1e6);
  std::printf("server_peak_rss: %.1f MB\n", static_cast<double>(peak_rss_kb) * 1024.0 / 1e6);
  std::printf("server_rss_bound: %u MB\n", limit * 72 + 60);

  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
