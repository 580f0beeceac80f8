/*
 * Turns one session's device rows, check-ins and manual marks into a Review, then condenses that
 * into a Digest of counts that can be written as JSON, read back and tested for a flag. compute
 * does all the database reading; the other functions work only on the values handed to them. A
 * Digest can come from a fresh Review, from a JSON record or from the rv_ fields of a session, and
 * is_flagged applies the same thresholds to all three.
 */
#include "services/review.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "core/lan.h"
#include "core/roomlimit.h"
#include "models/session.h"

namespace kiv::services::review {

namespace {

// The order by id matters: compute numbers the addresses as they first appear, and its tie rule
// depends on that.
constexpr const char* kDeviceRows =
    "SELECT mint_ip, student_id, over_budget FROM session_devices WHERE session_id = ? ORDER BY id";
// Only the bindings of students who checked in here can make a check-in unusual.
constexpr const char* kActiveBindings =
    "SELECT student_id, fingerprint FROM device_bindings WHERE revoked_at IS NULL "
    "AND (expires_at IS NULL OR expires_at > ?2) "
    "AND student_id IN (SELECT student_id FROM attendance WHERE session_id = ?1)";
// The inner join drops a check-in whose student row does not exist; the order by id also fixes the
// order of unusual_device.
constexpr const char* kCheckIns =
    "SELECT a.student_id, a.device_fingerprint, a.source_ip, s.student_no, s.full_name "
    "FROM attendance a JOIN students s ON s.id = a.student_id WHERE a.session_id = ? ORDER BY a.id";
constexpr const char* kManualCount =
    "SELECT COUNT(*) FROM attendance_overrides WHERE session_id = ? AND status = 'manual'";

// "192.168.1.20" → "192.168.1": the room's networks are taken to be /24s.
std::string first_three_parts(std::string_view ip) {
  std::size_t pos = 0;
  for (int dots = 0; dots < 3; ++dots) {
    pos = ip.find('.', pos);
    if (pos == std::string_view::npos) return std::string(ip);
    if (dots < 2) ++pos;
  }
  return std::string(ip.substr(0, pos));
}

int64_t int_of(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  if (it == record.end()) return 0;
  // An unsigned number also passes this test. A float is cut toward zero, so 3.7 reads as 3; text,
  // booleans and null read as 0.
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

std::string text_of(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Review compute(core::UnitOfWork& uow, const models::ClassSession& session, const std::vector<std::string>& local_ips) {
  namespace rl = core::roomlimit;
  Review r;
  r.uid = session.uid;
  r.roster = rl::roster_size(uow, session.stage_id);
  r.devices_expected = rl::expected_mints(r.roster);

  // Addresses in the order they first minted, so a tie goes to the oldest.
  std::vector<std::pair<std::string, int64_t>> by_ip;
  std::unordered_map<std::string, std::size_t> ip_index;
  for (const auto& row : uow.query(kDeviceRows, session.id)) {
    ++r.devices_minted;
    if (row.is_null(1)) ++r.devices_unused;
    if (row.get<bool>(2)) ++r.devices_over_budget;
    // Rows with a null address share the empty text as their key, so together they count as one
    // distinct address.
    auto ip = row.get<std::optional<std::string>>(0).value_or(std::string());
    // The index offered is the slot the next push fills, so a fresh address must be appended at
    // once or the map and the vector drift apart. For a known address, emplace changes nothing and
    // returns its existing slot.
    auto [it, fresh] = ip_index.emplace(ip, by_ip.size());
    if (fresh) by_ip.emplace_back(std::move(ip), 0);
    ++by_ip[it->second].second;
  }
  r.mint_distinct_ips = static_cast<int64_t>(by_ip.size());
  for (const auto& [ip, count] : by_ip) {
    // Strictly greater keeps the earlier address on a tie: with counts 3, 5, 5 the second one
    // wins.
    if (count > r.mint_top_count) {
      r.mint_top_ip = ip;
      r.mint_top_count = count;
    }
  }
  r.mint_concentration = std::string(rl::concentration(r.mint_top_count, r.mint_distinct_ips, r.devices_minted));
  // The digest has no over-budget field of its own; it carries that count under this name.
  r.mint_burst = r.devices_over_budget;

  std::map<int64_t, std::set<std::string>> bindings;
  // The query numbers its parameters, so the session id must come first and the time second,
  // although ?2 appears earlier in the SQL.
  for (const auto& row : uow.query(kActiveBindings, session.id, core::utcnow()))
    bindings[row.get<int64_t>(0)].insert(row.get<std::string>(1));

  std::set<std::string> local_nets;
  for (const auto& ip : local_ips) local_nets.insert(first_three_parts(ip));

  std::set<std::string> outside;
  for (const auto& row : uow.query(kCheckIns, session.id)) {
    const auto student_id = row.get<int64_t>(0);
    const auto device = row.get<std::string>(1);
    auto b = bindings.find(student_id);
    // A student with no active binding, or a check-in without a fingerprint, gives nothing to
    // compare and is passed over. With several active bindings, matching any one is enough.
    if (b != bindings.end() && !b->second.empty() && !device.empty() && !b->second.count(device))
      r.unusual_device.push_back({row.get<std::string>(3), row.get<std::string>(4)});

    const auto ip = row.get<std::string>(2);
    if (!local_nets.empty() && std::count(ip.begin(), ip.end(), '.') == 3 && !ip.starts_with("127.") &&
        !local_nets.count(first_three_parts(ip)))
      outside.insert(ip);
  }
  // The set leaves each address once, in text order, so outside_count in the digest counts
  // addresses, not check-ins.
  r.outside_network.assign(outside.begin(), outside.end());
  r.manual_count = uow.scalar<int64_t>(kManualCount, session.id);
  return r;
}

Review compute(core::UnitOfWork& uow, const models::ClassSession& session) {
  return compute(uow, session, core::all_local_ips());
}

Digest digest(const Review& review) {
  Digest d;
  d.devices_minted = review.devices_minted;
  d.devices_expected = review.devices_expected;
  d.mint_burst = review.mint_burst;
  d.mint_distinct_ips = review.mint_distinct_ips;
  d.mint_top_count = review.mint_top_count;
  d.mint_concentration = review.mint_concentration;
  d.unusual_count = static_cast<int64_t>(review.unusual_device.size());
  d.outside_count = static_cast<int64_t>(review.outside_network.size());
  return d;
}

// Expects the digest's own keys. The JSON of a full Review holds lists under unusual_device and
// outside_network instead, so both counts would read as 0 from it.
Digest digest_from_json(const nlohmann::json& record) {
  Digest d;
  d.devices_minted = int_of(record, "devices_minted");
  d.devices_expected = int_of(record, "devices_expected");
  d.mint_burst = int_of(record, "mint_burst");
  d.mint_distinct_ips = int_of(record, "mint_distinct_ips");
  d.mint_top_count = int_of(record, "mint_top_count");
  d.mint_concentration = text_of(record, "mint_concentration");
  d.unusual_count = int_of(record, "unusual_count");
  d.outside_count = int_of(record, "outside_count");
  return d;
}

// An unset number becomes 0, so here a digest that was never stored looks the same as one with
// zero counts.
Digest stored_digest(const models::ClassSession& s) {
  Digest d;
  d.devices_minted = s.rv_devices_minted.value_or(0);
  d.devices_expected = s.rv_devices_expected.value_or(0);
  d.mint_burst = s.rv_burst.value_or(0);
  d.mint_distinct_ips = s.rv_distinct_ips.value_or(0);
  d.mint_top_count = s.rv_top_count.value_or(0);
  d.mint_concentration = s.rv_concentration;
  d.unusual_count = s.rv_unusual.value_or(0);
  d.outside_count = s.rv_outside.value_or(0);
  return d;
}

// Any one condition is enough. A burst of 5 flags and 4 does not; 61 devices against 60 expected
// flag, 60 do not. An expected count of 0 gives no basis for comparison and switches that test
// off.
bool is_flagged(const Digest& d) {
  return d.mint_burst >= 5 || d.mint_concentration == core::roomlimit::CONCENTRATION_CROWDED ||
         (d.devices_expected != 0 && d.devices_minted > d.devices_expected) || d.unusual_count > 0 ||
         d.outside_count > 0;
}

bool is_flagged(const nlohmann::json& record) { return is_flagged(digest_from_json(record)); }

nlohmann::ordered_json to_json(const Review& r) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  nlohmann::ordered_json unusual = nlohmann::ordered_json::array();
  for (const auto& u : r.unusual_device) {
    nlohmann::ordered_json o;
    o["student_no"] = u.student_no;
    o["full_name"] = u.full_name;
    unusual.push_back(std::move(o));
  }
  nlohmann::ordered_json j;
  j["uid"] = r.uid;
  j["roster"] = r.roster;
  j["devices_minted"] = r.devices_minted;
  j["devices_expected"] = r.devices_expected;
  j["devices_over_budget"] = r.devices_over_budget;
  j["devices_unused"] = r.devices_unused;
  j["mint_distinct_ips"] = r.mint_distinct_ips;
  j["mint_top_ip"] = r.mint_top_ip;
  j["mint_top_count"] = r.mint_top_count;
  j["mint_concentration"] = r.mint_concentration;
  j["mint_burst"] = r.mint_burst;
  j["unusual_device"] = std::move(unusual);
  j["outside_network"] = r.outside_network;
  j["manual_count"] = r.manual_count;
  return j;
}

// These keys must match those digest_from_json looks up: a key renamed on one side only raises no
// error and reads back as 0 or empty.
nlohmann::ordered_json to_json(const Digest& d) {
  nlohmann::ordered_json j;
  j["devices_minted"] = d.devices_minted;
  j["devices_expected"] = d.devices_expected;
  j["mint_burst"] = d.mint_burst;
  j["mint_distinct_ips"] = d.mint_distinct_ips;
  j["mint_top_count"] = d.mint_top_count;
  j["mint_concentration"] = d.mint_concentration;
  j["unusual_count"] = d.unusual_count;
  j["outside_count"] = d.outside_count;
  return j;
}

}  // namespace kiv::services::review
