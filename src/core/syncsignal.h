#pragma once
// The change bell: rung after every committed transaction that touched data
// travelling between room and central (the downward snapshot's records and the
// outbox), so the sync workers run within seconds of a change instead of
// waiting out their period, and no write path has to remember to wake them.
//
//   bell.install(db);                                   // once, before any request or worker
//   while (bell.wait_for_cycle(stop, interval, "room"))  // in the worker
//     run_one_cycle();
//
// One bell per consumer name; a ring reaches the bells that exist at that
// moment. The App owns the ChangeBell; nothing here is global.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace kiv::core {

class Database;

// The quiet period after a ring is noticed: a burst of commits (a spreadsheet
// of a thousand students) becomes one cycle.
inline constexpr double DEBOUNCE_SECONDS = 3.0;

// The tables whose committed change rings the bell. Only kinds that change
// rarely belong here: a table written on every request would ring without
// pause and turn the quiet period into a fixed delay. Sessions and check-ins
// ring through the outbox event that accompanies them.
inline constexpr std::array<std::string_view, 8> WATCHED_TABLES{
    "stages", "students", "subjects", "name_changes", "institution", "outbox", "timetable", "teaching_assignments",
};
// A touched-table entry (core/db.h) that rings: any change to a watched
// table, except that the outbox rings for new events only. Updates of its rows
// are the carriers' own bookkeeping (attempts, last error, delivered marks):
// were they to ring, a failing push would wake its own worker every few
// seconds instead of once per cycle.
bool is_watched(std::string_view table);

struct BellTiming {
  // How often a waiting worker looks at its bell, and the longest it takes to
  // notice a stop while nothing else happens.
  std::chrono::milliseconds stop_check{500};
  std::chrono::milliseconds quiet{static_cast<long long>(DEBOUNCE_SECONDS * 1000)};
};

class ChangeBell {
 public:
  // Tests shorten the periods; the workers use the defaults.
  explicit ChangeBell(BellTiming timing = {});
  ChangeBell(const ChangeBell&) = delete;
  ChangeBell& operator=(const ChangeBell&) = delete;

  // Rings every consumer's bell that exists now.
  void mark();
  // Clears every bell, or one consumer's; an unknown name clears nothing.
  void clear();
  void clear(std::string_view consumer);
  // Whether the consumer's bell is set; creates the bell when missing.
  bool rang(std::string_view consumer = "test");

  // Blocks until a cycle is due (true) or `stop` is raised (false). A cycle is
  // due `every_seconds` after the call began, or one quiet period after a ring
  // is noticed; every ring until the bell is cleared at the end of that quiet
  // period is absorbed into the one cycle. Zero or less: due at once.
  bool wait_for_cycle(std::stop_token stop, double every_seconds, std::string_view consumer = "default");

  // Rings after each successful commit that touched a watched table. Called
  // once, right after the database is made; the bell must outlive it.
  void install(Database& db);

 private:
  struct Bell;
  std::shared_ptr<Bell> bell_for(std::string_view consumer);

  BellTiming timing_;
  std::mutex mu_;  // the registry only; bells are set and cleared outside it
  std::map<std::string, std::shared_ptr<Bell>, std::less<>> bells_;
};

}  // namespace kiv::core
