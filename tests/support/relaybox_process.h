#pragma once
// A real kiv-relaybox process for tests: its own data folder (kept across a
// restart), the two tokens, plain HTTP on 127.0.0.1 unless TLS files are given.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kiv::test {

inline const std::string kBoxCenterToken = "center-token-for-tests-0001";
inline const std::string kBoxRoomToken = "room-token-for-tests-000001";

std::filesystem::path relaybox_binary();

class RelayBoxProcess {
 public:
  explicit RelayBoxProcess(std::map<std::string, std::string> extra_env = {});
  ~RelayBoxProcess();

  // Starts the process (again, on the same folder and port) and waits until
  // it answers; false when it did not within the wait.
  bool start(std::chrono::milliseconds wait = std::chrono::seconds(20));
  void stop();  // SIGTERM, then waits
  void kill();  // SIGKILL, then waits: a box that never got to close anything
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return process_ ? process_->output() : std::string(); }

  // One request with the bearer token; the body as JSON text.
  HttpResponse call(std::string_view method, std::string_view target, const std::string& token,
                    std::string_view body = {}) const;

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> process_;
  int runs_ = 0;
};

}  // namespace kiv::test
