#pragma once
// A real child process for tests: the kiv binary (or a test program) started
// with its own environment, its output captured to a file, stopped by signal.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

class Process {
 public:
  // env is the whole environment of the child (plus PATH and HOME from ours).
  Process(std::filesystem::path program, std::vector<std::string> args, std::map<std::string, std::string> env,
          std::filesystem::path output_file);
  ~Process();  // SIGKILL if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit code (or 128 + signal) once the child ended within the wait.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_file_;
};

// A free TCP port on 127.0.0.1 at the time of asking.
std::uint16_t free_port();

// Polls GET /api/health until it answers 200 or the wait is over.
bool wait_for_health(std::uint16_t port, std::chrono::milliseconds limit);

// The kiv binary of this build.
std::filesystem::path kiv_binary();

}  // namespace kiv::test
