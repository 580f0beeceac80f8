#pragma once
// Failure throttles: confirmed failures per key slow further attempts down,
// doubling from 2 s up to a minute. In memory only; a restart forgets them.
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv::core {

class Throttle {
 public:
  static constexpr int FREE_ATTEMPTS = 5;
  static constexpr int MAX_DELAY_SECONDS = 60;
  static constexpr double WINDOW_SECONDS = 900;
  static constexpr std::size_t MAX_TRACKED = 10000;
  static constexpr std::size_t PURGE_THRESHOLD = 500;

  // Seconds on some clock; only differences matter.
  using Clock = std::function<double()>;

  struct Decision {
    bool allowed = true;
    int wait_seconds = 0;
  };

  // free_attempts below 1 is taken as 1. Without a clock, a monotonic one is
  // used, so setting the system clock back cannot stretch a delay beyond its cap.
  explicit Throttle(int free_attempts = FREE_ATTEMPTS, Clock clock = {});
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  Decision check(std::string_view key);
  void failed(std::string_view key);
  void succeeded(std::string_view key);

  int free_attempts() const { return free_; }
  std::size_t tracked() const;

  // The whole key, prefix included: trimmed of surrounding white space and in
  // lower case, so "login:ADMIN" and "login:admin " count together.
  static std::string normalize_key(std::string_view key);

 private:
  struct Entry {
    std::string key;
    int count;
    double last;
  };
  using Order = std::list<Entry>;

  void sweep(double now);

  const int free_;
  Clock clock_;
  mutable std::mutex mu_;
  Order order_;  // earliest-inserted first
  std::unordered_map<std::string, Order::iterator> index_;
};

// The four instances one App owns.
struct Throttles {
  explicit Throttles(Throttle::Clock clock = {})
      : login_throttle(5, clock),
        public_throttle(5, clock),
        sync_throttle(5, clock),
        public_ip_throttle(40, clock) {}

  Throttle login_throttle;      // "login:" + submitted user name
  Throttle public_throttle;     // per lecture and device
  Throttle sync_throttle;       // per account code being verified centrally
  Throttle public_ip_throttle;  // per lecture and address
};

}  // namespace kiv::core
