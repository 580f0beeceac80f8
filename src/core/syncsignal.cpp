#include "core/syncsignal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <vector>

#include "core/db.h"

namespace kiv::core {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps for `d` unless stop is raised first; true when stop was raised.
bool stopped_within(std::stop_token& stop, Clock::duration d) {
  if (stop.stop_requested()) return true;
  if (d > Clock::duration::zero()) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The stop token wakes the wait at once; only its end or a stop returns.
    cv.wait_for(lock, stop, d, [] { return false; });
  }
  return stop.stop_requested();
}

Clock::duration period_of(double seconds) {
  // A period beyond a year is "never" for a worker; clamping keeps the
  // conversion from overflowing.
  constexpr double kMax = 365.0 * 24 * 3600;
  seconds = std::min(seconds, kMax);
  if (!(seconds > 0)) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct ChangeBell::Bell {
  std::atomic<bool> set{false};
};

bool is_watched(std::string_view table) {
  if (table.ends_with(UPDATED_SUFFIX)) {
    table.remove_suffix(UPDATED_SUFFIX.size());
    if (table == "outbox") return false;
  }
  return std::find(WATCHED_TABLES.begin(), WATCHED_TABLES.end(), table) != WATCHED_TABLES.end();
}

ChangeBell::ChangeBell(BellTiming timing) : timing_(timing) {}

std::shared_ptr<ChangeBell::Bell> ChangeBell::bell_for(std::string_view consumer) {
  std::lock_guard lock(mu_);
  auto it = bells_.find(consumer);
  if (it == bells_.end()) it = bells_.emplace(std::string(consumer), std::make_shared<Bell>()).first;
  return it->second;
}

void ChangeBell::mark() {
  std::vector<std::shared_ptr<Bell>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(bells_.size());
    for (auto& [name, bell] : bells_) all.push_back(bell);
  }
  for (auto& b : all) b->set.store(true);
}

void ChangeBell::clear() {
  std::vector<std::shared_ptr<Bell>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, bell] : bells_) all.push_back(bell);
  }
  for (auto& b : all) b->set.store(false);
}

void ChangeBell::clear(std::string_view consumer) {
  std::shared_ptr<Bell> bell;
  {
    std::lock_guard lock(mu_);
    auto it = bells_.find(consumer);
    if (it == bells_.end()) return;
    bell = it->second;
  }
  bell->set.store(false);
}

bool ChangeBell::rang(std::string_view consumer) { return bell_for(consumer)->set.load(); }

bool ChangeBell::wait_for_cycle(std::stop_token stop, double every_seconds, std::string_view consumer) {
  auto bell = bell_for(consumer);
  const auto deadline = Clock::now() + period_of(every_seconds);
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return !stop.stop_requested();
    const Clock::duration step = std::min<Clock::duration>(timing_.stop_check, deadline - now);
    if (stopped_within(stop, step)) return false;
    if (bell->set.load()) {
      if (stopped_within(stop, timing_.quiet)) return false;
      // Cleared only now, so the rings of the whole quiet period count once.
      bell->set.store(false);
      return true;
    }
  }
}

void ChangeBell::install(Database& db) {
  // The after-commit hook sees the tables of the committed transaction only:
  // a rollback, or a savepoint rolled back inside it, never rings.
  db.on_after_commit([this](const TouchedTables& touched) {
    for (const auto& t : touched) {
      if (is_watched(t)) {
        mark();
        return;
      }
    }
  });
}

}  // namespace kiv::core
