#pragma once
// An answer that may leave only once something its handler started is decided
// — the shared COMMIT of the request's writes. The handler's side settles it
// exactly once, from any thread; the server waits for that on the
// connection's event loop, so no worker thread is held while it waits.
#include <exception>
#include <functional>
#include <mutex>

namespace kiv::http {

class Settlement {
 public:
  // nullptr: the answer goes out as it is; otherwise the failure is answered
  // as if the handler had thrown it.
  void settle(std::exception_ptr failure = nullptr);
  // Calls `ready` once settled: at once, on this thread, when it already is.
  void when_settled(std::function<void()> ready);
  bool settled() const;
  std::exception_ptr failure() const;

 private:
  mutable std::mutex mu_;
  bool settled_ = false;
  std::exception_ptr failure_;
  std::function<void()> ready_;
};

}  // namespace kiv::http
