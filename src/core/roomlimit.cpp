#include "core/roomlimit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/clock.h"
#include "core/db.h"
#include "core/logging.h"

namespace kiv::core::roomlimit {

namespace {

constexpr const char* kRosterOfStage = "SELECT COUNT(*) FROM students WHERE is_active = 1 AND stage_id = ?";
constexpr const char* kRosterAll = "SELECT COUNT(*) FROM students WHERE is_active = 1";
constexpr const char* kDeviceKnown = "SELECT 1 FROM session_devices WHERE session_id = ? AND device_id = ?";
// All four counts in one pass over the session's rows (indexed by session).
// mint_ip is never NULL, so an unknown address is one distinct value of its own.
constexpr const char* kMintCounts =
    "SELECT COUNT(*), COUNT(DISTINCT mint_ip), "
    "COALESCE(SUM(mint_ip = ?2), 0), COALESCE(SUM(mint_ip = ?2 AND minted_at >= ?3), 0) "
    "FROM session_devices WHERE session_id = ?1";
// Two loads of the same page at once: the second finds the row the first
// committed and counts as a reload instead of failing on the unique pair.
constexpr const char* kAddDevice =
    "INSERT INTO session_devices (session_id, device_id, student_id, minted_at, mint_ip, over_budget) "
    "VALUES (?, ?, NULL, ?, ?, ?) ON CONFLICT (session_id, device_id) DO NOTHING";

std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

double mint_delay(int64_t from_this_ip, int64_t distinct_ips) {
  if (distinct_ips < DISTINCT_IPS_FOR_DELAY) return 0.0;
  const int64_t over = from_this_ip - FREE_MINTS;
  if (over <= 0) return 0.0;
  // 2^5 already passes the cap; clamping keeps the exponent small.
  return std::min(std::ldexp(1.0, static_cast<int>(std::min<int64_t>(over, 16))), MAX_DELAY_SECONDS);
}

int64_t expected_mints(int64_t roster) {
  // Integer arithmetic: 1.1 has no exact binary form, and floor(roster * 1.1)
  // would lose a device for some class sizes.
  return roster * 11 / 10 + EXPECTED_BASE;
}

std::string_view concentration(int64_t top_count, int64_t distinct_ips, int64_t minted) {
  if (distinct_ips < DISTINCT_IPS_FOR_DELAY) return CONCENTRATION_NAT;
  const double share = static_cast<double>(minted) / static_cast<double>(std::max<int64_t>(1, distinct_ips));
  if (top_count > TOP_IP_FREE && static_cast<double>(top_count) > TOP_IP_RATIO * share) return CONCENTRATION_CROWDED;
  return CONCENTRATION_NORMAL;
}

int64_t burst_free(int64_t roster) { return std::max(BURST_FLOOR, roster + roster / 4); }

double burst_delay(int64_t recent_from_ip, int64_t roster) {
  const int64_t over = recent_from_ip - burst_free(roster);
  if (over <= 0) return 0.0;
  return std::min(0.5 * static_cast<double>(over), BURST_MAX_DELAY);
}

int64_t roster_size(UnitOfWork& uow, std::optional<int64_t> stage_id) {
  if (stage_id) return uow.scalar<int64_t>(kRosterOfStage, *stage_id);
  return uow.scalar<int64_t>(kRosterAll);
}

MintOutcome account_mint(UnitOfWork& uow, const MintRequest& request) {
  MintOutcome out;
  if (uow.query_one(kDeviceKnown, request.session_id, request.device_id)) return out;

  const Instant now = utcnow();
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(BURST_WINDOW_SECONDS));
  auto counts = uow.query_one(kMintCounts, request.session_id, request.client_ip, now - window);
  out.total = counts->get<int64_t>(0);
  out.distinct_ips = counts->get<int64_t>(1);
  out.from_ip = counts->get<int64_t>(2);
  out.recent = counts->get<int64_t>(3);
  out.roster = roster_size(uow, request.stage_id);

  const bool over = out.total >= expected_mints(out.roster);
  const double delay = std::max(mint_delay(out.from_ip, out.distinct_ips), burst_delay(out.recent, out.roster));
  out.over_budget = over || delay > 0;

  if (uow.exec(kAddDevice, request.session_id, request.device_id, now, request.client_ip, out.over_budget) == 0) {
    return MintOutcome{};  // another load of this device got there first
  }
  out.counted = true;
  out.delay_seconds = delay;
  if (delay > 0) {
    const std::string_view uid = request.session_uid;
    const std::string_view tail = uid.size() > 8 ? uid.substr(uid.size() - 8) : uid;
    log("kiv")->warn("تأجيل سكّ هويّة {}ث · جلسة {} · {} ({} من هذا العنوان · {} في {}ث)", fixed0(delay), tail,
                     request.client_ip, out.from_ip, out.recent, fixed0(BURST_WINDOW_SECONDS));
  }
  return out;
}

}  // namespace kiv::core::roomlimit
