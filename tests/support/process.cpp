/*
 * Starts a program with fork and execve, sends both its output streams to a file and collects its
 * exit status by polling. The status is kept once collected, and the destructor uses it to tell
 * whether there is still a child to kill. The helpers below find a port for a server and wait
 * until it answers.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"

namespace kiv::test {

Process::Process(std::filesystem::path program, std::vector<std::string> args,
                 std::map<std::string, std::string> env, std::filesystem::path output_file)
    : output_file_(std::move(output_file)) {
  // Values given by the caller win over the inherited ones.
  for (const char* keep : {"PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep); v && !env.count(keep)) env[keep] = v;
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> envp_s;
  for (const auto& [k, v] : env) envp_s.push_back(k + "=" + v);
  // These point into argv_s and envp_s, which must not change from here on. All of it is built
  // before the fork: in a threaded program the child may not safely allocate memory before execve.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envp_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fd = ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      ::close(fd);
    }
    // The test process may block signals in its threads; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the parent's exit handlers and buffered output,
    // and wait reports 127.
    _exit(127);
  }
}

Process::~Process() {
  // Once the status is in, the pid may belong to another process, so no signal is sent.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

void Process::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  // A child can be collected only once; later calls get the kept status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::output() const {
  std::ifstream in(output_file_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then tells which one it took.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_health(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (http_request(port, "GET", "/api/health").status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::filesystem::path kiv_binary() { return std::filesystem::path(KIV_BINARY_DIR) / "kiv"; }

}  // namespace kiv::test
