#pragma once
// How the project's headless programs wait to be stopped: SIGINT and SIGTERM
// are blocked before any thread exists, so every thread inherits the mask and
// the main thread alone receives them; SIGPIPE is ignored (a client that
// goes away must not end the server).
#include <csignal>

namespace kiv::core {

class StopSignals {
 public:
  // Call first thing in main, before any thread is started.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
  }
  // Blocks until SIGINT or SIGTERM arrives; the signal's number.
  int wait() {
    int sig = 0;
    sigwait(&set_, &sig);
    return sig;
  }

 private:
  sigset_t set_;
};

}  // namespace kiv::core
