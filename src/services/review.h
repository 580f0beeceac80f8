#pragma once
// The lecture review: figures about one session's device mints and check-ins,
// computed in one place for the instructor's review screen, for the digest
// that travels to the central server with the session's end, and for the
// registrar's flag. Evidence, not a verdict: it names no device ids.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::models {
struct ClassSession;
}

namespace kiv::services::review {

struct UnusualDevice {
  std::string student_no;
  std::string full_name;
  bool operator==(const UnusualDevice&) const = default;
};

struct Review {
  std::string uid;
  int64_t roster = 0;
  int64_t devices_minted = 0;
  int64_t devices_expected = 0;
  int64_t devices_over_budget = 0;
  int64_t devices_unused = 0;
  int64_t mint_distinct_ips = 0;
  std::string mint_top_ip;
  int64_t mint_top_count = 0;
  std::string mint_concentration;
  int64_t mint_burst = 0;
  std::vector<UnusualDevice> unusual_device;
  std::vector<std::string> outside_network;
  int64_t manual_count = 0;
};

// The keys of the review that the digest keeps as they are.
inline constexpr std::array<std::string_view, 6> DIGEST_KEYS{
    "devices_minted", "devices_expected", "mint_burst", "mint_distinct_ips", "mint_top_count", "mint_concentration"};

struct Digest {
  int64_t devices_minted = 0;
  int64_t devices_expected = 0;
  int64_t mint_burst = 0;
  int64_t mint_distinct_ips = 0;
  int64_t mint_top_count = 0;
  std::string mint_concentration;
  int64_t unusual_count = 0;
  int64_t outside_count = 0;
  bool operator==(const Digest&) const = default;
};

// Reads the session's device rows, check-ins, bindings and exceptions; writes
// nothing; lets a database failure through. `local_ips` are this machine's
// IPv4 addresses: a check-in from a /24 that none of them is on counts as
// outside; with none known, nothing does.
Review compute(core::UnitOfWork& uow, const models::ClassSession& session, const std::vector<std::string>& local_ips);
// The same with this machine's own addresses. Finding them may resolve the
// host name: a caller that already holds the write lock does better to find
// them before its first write and pass them in.
Review compute(core::UnitOfWork& uow, const models::ClassSession& session);

Digest digest(const Review& review);

// A record with the digest's keys (the digest itself, the payload of a
// session-end event, the columns the central server stores), read
// forgivingly: a missing or ill-typed value counts as 0 or empty.
Digest digest_from_json(const nlohmann::json& record);
// The digest the central server stored on its copy of the session (the rv_ columns).
Digest stored_digest(const models::ClassSession& session);

// Whether the lecture deserves the registrar's attention.
bool is_flagged(const Digest& digest);
bool is_flagged(const nlohmann::json& record);

// The review as the instructor's screen receives it, keys in their fixed order.
nlohmann::ordered_json to_json(const Review& review);
// The digest in its key order: DIGEST_KEYS, then unusual_count and outside_count.
nlohmann::ordered_json to_json(const Digest& digest);

}  // namespace kiv::services::review
