#pragma once
// The device-mint budget. A student whose browser lost its device cookie must
// never be refused, so a fresh device identity is always minted; what an
// attacker opening the page once per classmate's number meets instead is a
// growing delay, a flag on the device row and the figures of the lecture
// review. The formulas are pure; the accounting reads and writes one session's
// device rows and keeps no state of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::core::roomlimit {

inline constexpr int64_t FREE_MINTS = 2;
inline constexpr double MAX_DELAY_SECONDS = 20.0;
// Below this many distinct minting addresses the hall is taken to sit behind
// one router, where slowing an address would slow every honest phone.
inline constexpr int64_t DISTINCT_IPS_FOR_DELAY = 5;
inline constexpr int64_t EXPECTED_BASE = 15;
inline constexpr double EXPECTED_RATIO = 1.1;
inline constexpr int64_t TOP_IP_FREE = 4;
inline constexpr double TOP_IP_RATIO = 4.0;
inline constexpr double BURST_WINDOW_SECONDS = 10.0;
inline constexpr double BURST_MAX_DELAY = 30.0;
inline constexpr int64_t BURST_FLOOR = 15;

inline constexpr std::string_view CONCENTRATION_NAT = "nat";
inline constexpr std::string_view CONCENTRATION_NORMAL = "normal";
inline constexpr std::string_view CONCENTRATION_CROWDED = "crowded";

// Seconds the page of a new device waits, given how many devices its address
// has already minted in the session and how many distinct addresses the
// session has seen: nothing behind one router; otherwise free for FREE_MINTS
// devices, then doubling from 2 s up to MAX_DELAY_SECONDS.
double mint_delay(int64_t from_this_ip, int64_t distinct_ips);

// Devices a lecture of this many students may mint before new ones are flagged:
// floor(roster × 11 / 10) + 15.
int64_t expected_mints(int64_t roster);

// "nat" (too few addresses to tell), "crowded" (one address carries far more
// than its share) or "normal".
std::string_view concentration(int64_t top_count, int64_t distinct_ips, int64_t minted);

// Mints from one address within BURST_WINDOW_SECONDS that never count as a
// burst: grows with the class so that half a class scanning at once is fine.
int64_t burst_free(int64_t roster);

// Seconds of delay for mints beyond burst_free within the window: 0.5 s per
// excess mint, capped at BURST_MAX_DELAY.
double burst_delay(int64_t recent_from_ip, int64_t roster);

// Active students of the stage record, or every active student when the
// session has no stage link: the class size that the budget is measured against.
int64_t roster_size(UnitOfWork& uow, std::optional<int64_t> stage_id);

// A device identity the student page has just minted (or read from a cookie)
// for a session whose nonce it accepted.
struct MintRequest {
  int64_t session_id = 0;
  std::string_view session_uid;
  std::optional<int64_t> stage_id;  // the session's stage record
  std::string_view device_id;
  std::string_view client_ip;  // empty when unknown
};

struct MintOutcome {
  bool counted = false;       // a new device row was added
  bool over_budget = false;   // stored on the row
  double delay_seconds = 0;   // hold the page back this long, after the commit
  // The counts the decision was taken on, all from before the new row.
  int64_t from_ip = 0;
  int64_t distinct_ips = 0;
  int64_t total = 0;
  int64_t recent = 0;
  int64_t roster = 0;
};

// Counts the session's device rows, decides the delay and the flag, and adds
// the row. A device the session already has (a reload) adds nothing and is
// never delayed. Writes inside the caller's unit of work, which commits before
// the response waits, so the delay never holds the database.
MintOutcome account_mint(UnitOfWork& uow, const MintRequest& request);

}  // namespace kiv::core::roomlimit
