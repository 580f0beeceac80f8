/*
 * Runs the box as a child process that can be stopped and started again. The port, the data folder
 * and the environment are fixed at construction, so a client keeps the same address and the box
 * finds its earlier data after a restart. Each start gets a new Process, and stop or kill drops
 * it.
 */
#include "support/relaybox_process.h"

#include <csignal>
#include <thread>

namespace kiv::test {

std::filesystem::path relaybox_binary() { return std::filesystem::path(KIV_BINARY_DIR) / "kiv-relaybox"; }

RelayBoxProcess::RelayBoxProcess(std::map<std::string, std::string> extra_env) : port_(free_port()) {
  env_ = {{"KIV_RELAYBOX_DATA_DIR", (dir_.path() / "box").string()},
          {"KIV_RELAYBOX_HOST", "127.0.0.1"},
          {"KIV_RELAYBOX_PORT", std::to_string(port_)},
          {"KIV_RELAYBOX_CENTER_TOKEN", kBoxCenterToken},
          {"KIV_RELAYBOX_ROOM_TOKEN", kBoxRoomToken}};
  // Comes after the defaults, so a caller's value replaces the one above.
  for (auto& [k, v] : extra_env) env_[k] = v;
}

RelayBoxProcess::~RelayBoxProcess() { stop(); }

bool RelayBoxProcess::start(std::chrono::milliseconds wait) {
  // A box still running is stopped first, since it holds the port and the folder.
  stop();
  // Runs write to out-1.txt, out-2.txt and so on, so the search for HTTPS below cannot match an
  // earlier run.
  process_ = std::make_unique<Process>(relaybox_binary(), std::vector<std::string>{}, env_,
                                       dir_.path() / ("out-" + std::to_string(++runs_) + ".txt"));
  const bool tls = env_.count("KIV_RELAYBOX_TLS_CERT") > 0;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (tls) {
      // Listening is all that can be seen without speaking TLS.
      if (process_->output().find("HTTPS") != std::string::npos) return true;
    } else {
      try {
        if (call("GET", "/relay/status", kBoxCenterToken).status == 200) return true;
      } catch (...) {
      }
    }
    // A zero wait just looks: a box that has already ended fails at once, and its output stays
    // readable.
    if (process_->wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void RelayBoxProcess::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  // If it is still running after this, reset destroys the Process, which sends SIGKILL.
  process_->wait(std::chrono::seconds(10));
  process_.reset();
}

void RelayBoxProcess::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(10));
  process_.reset();
}

HttpResponse RelayBoxProcess::call(std::string_view method, std::string_view target, const std::string& token,
                                   std::string_view body) const {
  HttpClient::HeaderList headers{{"Authorization", "Bearer " + token}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return http_request(port_, method, target, headers, body);
}

}  // namespace kiv::test
