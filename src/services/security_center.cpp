/*
 * Supplies the security views with device bindings, lectures whose stored figures stand out,
 * fingerprints shared by several students in one lecture, and the audit log with its export and
 * archive. Queries fill row structs, whose to_json methods write times as ISO text and absent
 * values as null. Two operations change data, revoking a binding and archiving old log rows, and
 * both record an audit row through the caller's unit of work. Archiving depends on its order: the
 * copy must be on disk and verified before any row is deleted.
 */
#include "services/security_center.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/csv.h"
#include "core/db.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/roomlimit.h"
#include "services/audit.h"

namespace kiv::services::security {

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// An empty ?1 means every student, and a true ?2 lets revoked bindings in. Rows come newest first,
// so the limit cuts off the oldest.
constexpr const char* kDevices =
    "SELECT b.id, st.student_no, st.full_name, b.fingerprint, b.first_seen_at, b.expires_at, b.revoked_at "
    "FROM device_bindings b JOIN students st ON st.id = b.student_id "
    "WHERE (?1 = '' OR st.student_no = ?1) AND (?2 OR b.revoked_at IS NULL) "
    "ORDER BY b.first_seen_at DESC, b.id DESC LIMIT ?3";

// Finds revoked bindings as well, which lets unbind_device tell an unknown id from one that is
// already unbound.
constexpr const char* kBindingStudent =
    "SELECT st.student_no FROM device_bindings b JOIN students st ON st.id = b.student_id WHERE b.id = ?1";
// Conditional, so two registrars unbinding at once write one audit row.
constexpr const char* kRevoke = "UPDATE device_bindings SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL";

// Lectures without a stored rv_devices_minted are left out. The limit applies before any reason is
// judged, so it caps the lectures examined, not the anomalies returned.
constexpr const char* kDigestSessions =
    "SELECT uid, session_date, subject_name, stage_name, instructor_name, rv_devices_minted, rv_devices_expected, "
    "rv_burst, rv_distinct_ips, rv_top_count, rv_concentration, rv_unusual, rv_outside FROM class_sessions "
    "WHERE rv_devices_minted IS NOT NULL AND (?1 = '' OR session_date >= ?1) AND (?2 = '' OR session_date <= ?2) "
    "ORDER BY session_date DESC, id DESC LIMIT ?3";

// Grouped over the lectures of the dates only, then every check-in of each
// group with its student, in check-in order.
constexpr const char* kDuplicates =
    "WITH g AS (SELECT a.device_fingerprint AS fp, a.session_id AS sid FROM attendance a "
    "           JOIN class_sessions s ON s.id = a.session_id "
    "           WHERE a.device_fingerprint <> '' AND (?1 = '' OR s.session_date >= ?1) "
    "             AND (?2 = '' OR s.session_date <= ?2) "
    "           GROUP BY a.device_fingerprint, a.session_id HAVING COUNT(DISTINCT a.student_id) > 1) "
    "SELECT g.fp, g.sid, s.uid, s.session_date, s.subject_name, a.student_id, st.student_no, st.full_name "
    "FROM g JOIN class_sessions s ON s.id = g.sid "
    "JOIN attendance a ON a.session_id = g.sid AND a.device_fingerprint = g.fp "
    "JOIN students st ON st.id = a.student_id ORDER BY s.session_date DESC, g.sid DESC, g.fp, a.id";

constexpr const char* kWindowTotal = "SELECT COUNT(*) FROM audit_log WHERE at >= ?1";
constexpr const char* kByAction =
    "SELECT action, COUNT(*) AS n FROM audit_log WHERE at >= ?1 GROUP BY action ORDER BY n DESC, action";
// Only the twenty busiest actors are returned, so these counts may add up to less than the
// window's total.
constexpr const char* kByActor =
    "SELECT actor, actor_role, COUNT(*) AS n FROM audit_log WHERE at >= ?1 GROUP BY actor, actor_role "
    "ORDER BY n DESC, actor, actor_role LIMIT 20";
// Has no LIMIT because sensitivity is decided in code, not in SQL; audit_center stops stepping
// once it has enough.
constexpr const char* kWindowRows =
    "SELECT id, at, actor, actor_role, action, detail FROM audit_log WHERE at >= ?1 ORDER BY id DESC";
constexpr const char* kLogSpan = "SELECT MIN(at), MAX(at) FROM audit_log";
constexpr const char* kRowsFrom =
    "SELECT at, actor, actor_role, action, detail FROM audit_log WHERE at >= ?1 ORDER BY id";
constexpr const char* kCountOlder = "SELECT COUNT(*) FROM audit_log WHERE at < ?1";
// Ordered by id so that the last row carries the highest one, which becomes the upper bound of the
// delete.
constexpr const char* kRowsOlder =
    "SELECT id, at, actor, actor_role, action, detail FROM audit_log WHERE at < ?1 ORDER BY id";
// The id bound keeps the delete to rows that were already there when the copy was read.
constexpr const char* kDeleteOlder = "DELETE FROM audit_log WHERE at < ?1 AND id <= ?2";

constexpr std::size_t kSensitiveRecent = 50;

// An absent time becomes an explicit null, so the key is still present in the JSON.
ordered_json optional_iso(const std::optional<core::Instant>& t) {
  return t ? ordered_json(core::to_iso(*t)) : ordered_json(nullptr);
}
ordered_json optional_int(const std::optional<int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Counts back in spans of 24 hours, not calendar days: at 14:30, 7 days reaches back to 14:30 a
// week earlier.
core::Instant days_before_now(int days) { return core::utcnow() - std::chrono::hours(24) * days; }

// "2026-03-08 05:10", UTC.
std::string utc_minutes(core::Instant t) { return core::to_db_text(t).substr(0, 16); }
// Relies on the database text starting with "YYYY-MM-DD", which is ten characters.
std::string utc_date(core::Instant t) { return core::to_db_text(t).substr(0, 10); }

// Shared by the export and the archive. Columns are read by name, so the additional id column of
// the archive query does no harm; a query passed here must supply at, actor, actor_role, action
// and detail.
std::vector<core::CsvRow> audit_file_rows(const core::Rows& rows) {
  std::vector<core::CsvRow> out{{"التاريخ", "المنفّذ", "الدور", "العملية", "التفصيل"}};
  out.reserve(rows.size() + 1);
  for (const auto& r : rows)
    out.push_back({utc_minutes(r.get<core::Instant>("at")), r.get<std::string>("actor"), r.get<std::string>("actor_role"),
                   std::string(action_label(r.get<std::string>("action"))), r.get<std::string>("detail")});
  return out;
}

// Local time, unlike the UTC times inside the file. tm_year counts from 1900 and tm_mon from 0, so
// 8 March 2026 at 08:10:05 gives "20260308-081005".
std::string local_stamp() {
  const std::tm t = core::to_local_tm(core::utcnow());
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_sec);
}

// Written whole (flushed to disk, then renamed into place) and read back:
// true only when the file on disk holds exactly these bytes.
bool keep_copy(const fs::path& file, const std::string& bytes) {
  // A failure to create the folder, write or read back that throws a standard exception is logged
  // and becomes false, so the caller has a single failure path.
  try {
    fs::create_directories(file.parent_path());
    core::write_atomic(file, bytes, /*owner_only=*/true);
    return core::read_text(file) == bytes;
  } catch (const std::exception& e) {
    core::log("kiv.security")->warn("تعذّر حفظ القيود المؤرشفة في {}: {}", file.string(), e.what());
    return false;
  }
}

}  // namespace

// Keeps at most 12 characters and adds an ellipsis even when nothing was cut. The result is for
// display; grouping must use the full fingerprint.
std::string short_fingerprint(std::string_view fp) {
  // Cut on a character boundary, so a stored text that is not plain ASCII
  // still gives valid UTF-8.
  std::size_t i = 0;
  for (int chars = 0; i < fp.size() && chars < 12; ++chars) {
    // Steps over the lead byte, then over the continuation bytes, whose top bits are 10. For the
    // two-byte C3 A9, A9 & C0 is 80, so both bytes count as one character.
    ++i;
    while (i < fp.size() && (static_cast<unsigned char>(fp[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(fp.substr(0, i)) + "…";
}

// Revocation wins over expiry, so a binding that is both shows as revoked. One that expires
// exactly at now is already expired, and one without an expiry never becomes so.
std::string_view binding_state(const std::optional<core::Instant>& expires_at,
                               const std::optional<core::Instant>& revoked_at, core::Instant now) {
  if (revoked_at) return "مفكوك";
  if (expires_at && *expires_at <= now) return "منتهٍ";
  return "فعّال";
}

ordered_json DeviceRow::to_json() const {
  return {{"id", id},
          {"student_no", student_no},
          {"full_name", full_name},
          {"fingerprint", fingerprint},
          {"first_seen_at", core::to_iso(first_seen_at)},
          {"expires_at", optional_iso(expires_at)},
          {"revoked_at", optional_iso(revoked_at)},
          {"state", state}};
}

std::vector<DeviceRow> list_devices(core::UnitOfWork& uow, std::string_view student_no, bool include_revoked) {
  // Taken once, so every row is judged against the same moment.
  const auto now = core::utcnow();
  std::vector<DeviceRow> out;
  // Columns are read by position, so their order in kDevices must match the indexes below.
  for (const auto& r : uow.query(kDevices, student_no, include_revoked ? 1 : 0, DEVICES_MAX)) {
    DeviceRow d;
    d.id = r.get<int64_t>(0);
    d.student_no = r.get<std::string>(1);
    d.full_name = r.get<std::string>(2);
    d.fingerprint = short_fingerprint(r.get<std::string>(3));
    d.first_seen_at = r.get<core::Instant>(4);
    d.expires_at = r.get<std::optional<core::Instant>>(5);
    d.revoked_at = r.get<std::optional<core::Instant>>(6);
    d.state = std::string(binding_state(d.expires_at, d.revoked_at, now));
    out.push_back(std::move(d));
  }
  return out;
}

void unbind_device(core::UnitOfWork& uow, int64_t binding_id, std::string_view reason, const Actor& actor) {
  const auto found = uow.query_one(kBindingStudent, binding_id);
  if (!found) throw SecurityError(404, std::string(MSG_UNKNOWN_BINDING));
  // No row changed means the binding was already revoked. That is treated as success, without a
  // second audit row.
  if (uow.exec(kRevoke, binding_id, core::utcnow()) == 0) return;
  const std::string_view why = core::trim_space(reason);
  audit(uow, actor.username, actor.role, "device_unbind",
        found->get<std::string>(0) + " — " + (why.empty() ? std::string("بلا سبب مذكور") : std::string(why)));
}

// Each rule is tested on its own, so one lecture can collect several reasons; an empty result
// means nothing stood out.
std::vector<std::string> anomaly_reasons(const StoredDigest& d) {
  // A missing figure is read as 0, which triggers none of the numeric rules below.
  const int64_t minted = d.devices_minted.value_or(0), expected = d.devices_expected.value_or(0);
  const int64_t burst = d.burst.value_or(0), unusual = d.unusual.value_or(0), outside = d.outside.value_or(0);
  std::vector<std::string> out;
  // The threshold is inclusive: a burst of 4 gives no reason, 5 does.
  if (burst >= 5) out.push_back(fmt::format("{} جهازاً سُجّلت بسرعةٍ لا يبلغها صفٌّ من الطلبة", burst));
  // The crowding verdict is read as stored and not worked out again here; the two numbers only
  // fill in the text.
  if (d.concentration == core::roomlimit::CONCENTRATION_CROWDED)
    out.push_back(fmt::format("عنوانٌ واحد حمل {} جهازاً من {}", d.top_count.value_or(0), minted));
  // An expected count of 0 switches the rule off. 40 devices against 35 expected gives a reason,
  // 40 against 0 does not.
  if (expected != 0 && minted > expected)
    out.push_back(fmt::format("أجهزةٌ أكثر من المتوقَّع ({} من {})", minted, expected));
  if (unusual > 0) out.push_back(fmt::format("{} سجّلوا من جهازٍ غير المعتاد — قرينةٌ لا حكم", unusual));
  if (outside > 0) out.push_back(fmt::format("{} تسجيلاً من خارج شبكة القاعة — غالباً إعدادُ شبكة", outside));
  return out;
}

// Sends the stored figures with null where one is missing, so a reader can tell missing from zero
// even though the reasons treat them alike.
ordered_json Anomaly::to_json() const {
  return {{"uid", uid},
          {"session_date", session_date},
          {"subject_name", subject_name},
          {"stage_name", stage_name},
          {"instructor_name", instructor_name},
          {"devices_minted", optional_int(digest.devices_minted)},
          {"devices_expected", optional_int(digest.devices_expected)},
          {"burst", optional_int(digest.burst)},
          {"distinct_ips", optional_int(digest.distinct_ips)},
          {"top_count", optional_int(digest.top_count)},
          {"concentration", digest.concentration},
          {"unusual", optional_int(digest.unusual)},
          {"outside", optional_int(digest.outside)},
          {"reasons", reasons}};
}

// An empty date leaves that end of the range open; both ends are inclusive.
std::vector<Anomaly> session_anomalies(core::UnitOfWork& uow, std::string_view date_from, std::string_view date_to) {
  std::vector<Anomaly> out;
  for (const auto& r : uow.query(kDigestSessions, date_from, date_to, ANOMALY_SESSIONS_MAX)) {
    Anomaly a;
    // Filled by position, so the order must follow the fields of StoredDigest. Seven values share
    // one type, and swapping two of them would still compile.
    a.digest = {r.get<std::optional<int64_t>>("rv_devices_minted"), r.get<std::optional<int64_t>>("rv_devices_expected"),
                r.get<std::optional<int64_t>>("rv_burst"),          r.get<std::optional<int64_t>>("rv_distinct_ips"),
                r.get<std::optional<int64_t>>("rv_top_count"),      r.get<std::optional<int64_t>>("rv_unusual"),
                r.get<std::optional<int64_t>>("rv_outside"),        r.get<std::string>("rv_concentration")};
    a.reasons = anomaly_reasons(a.digest);
    // Lectures without a reason are dropped before their descriptive columns are read.
    if (a.reasons.empty()) continue;
    a.uid = r.get<std::string>("uid");
    a.session_date = r.get<std::string>("session_date");
    a.subject_name = r.get<std::string>("subject_name");
    a.stage_name = r.get<std::string>("stage_name");
    a.instructor_name = r.get<std::string>("instructor_name");
    out.push_back(std::move(a));
  }
  return out;
}

ordered_json Duplicate::to_json() const {
  return {{"fingerprint", fingerprint},   {"students", students},         {"session_uid", session_uid},
          {"session_date", session_date}, {"subject_name", subject_name}, {"count", count}};
}

// Turns the sorted check-in rows into one entry per fingerprint and lecture, starting a new entry
// whenever either changes. This works only because the query keeps the rows of a group together.
std::vector<Duplicate> duplicates(core::UnitOfWork& uow, std::string_view date_from, std::string_view date_to) {
  std::vector<Duplicate> out;
  std::string last_fp;
  int64_t last_sid = -1;
  std::vector<int64_t> seen;
  for (const auto& r : uow.query(kDuplicates, date_from, date_to)) {
    const auto fp = r.get<std::string>(0);
    const auto sid = r.get<int64_t>(1);
    // Compares the full fingerprint, since two different ones can share the shortened form. The
    // empty test makes sure out.back() below has an entry.
    if (out.empty() || fp != last_fp || sid != last_sid) {
      Duplicate d;
      d.fingerprint = short_fingerprint(fp);
      d.session_uid = r.get<std::string>(2);
      d.session_date = r.get<std::string>(3);
      d.subject_name = r.get<std::string>(4);
      out.push_back(std::move(d));
      last_fp = fp, last_sid = sid;
      seen.clear();
    }
    auto& d = out.back();
    // Adds a line for every check-in, while count rises once per student: rows for A, B, A give
    // three lines and a count of 2.
    d.students.push_back(r.get<std::string>(6) + " — " + r.get<std::string>(7));
    const auto student = r.get<int64_t>(5);
    if (std::find(seen.begin(), seen.end(), student) == seen.end()) {
      seen.push_back(student);
      ++d.count;
    }
  }
  // Dates are compared as text. Being stable, the sort leaves entries with equal date and count in
  // the query's order.
  std::stable_sort(out.begin(), out.end(), [](const Duplicate& a, const Duplicate& b) {
    if (a.session_date != b.session_date) return a.session_date > b.session_date;
    return a.count < b.count;
  });
  return out;
}

ordered_json audit_center(core::UnitOfWork& uow, int days) {
  // One start time serves all the window queries, so their figures describe the same period.
  const auto from = days_before_now(days);
  ordered_json by_action = ordered_json::array();
  for (const auto& r : uow.query(kByAction, from)) {
    const auto action = r.get<std::string>(0);
    by_action.push_back({{"action", action},
                         {"label", action_label(action)},
                         {"count", r.get<int64_t>(1)},
                         {"sensitive", is_sensitive(action)}});
  }
  ordered_json by_actor = ordered_json::array();
  for (const auto& r : uow.query(kByActor, from)) {
    const auto actor = r.get<std::string>(0);
    // An empty actor is labelled as the system in this summary only; the recent rows below keep
    // the stored text.
    by_actor.push_back(
        {{"actor", actor.empty() ? "(نظام)" : actor}, {"role", r.get<std::string>(1)}, {"count", r.get<int64_t>(2)}});
  }
  // The window's rows newest first, stopping at the fiftieth sensitive one.
  ordered_json recent = ordered_json::array();
  // Stepped by hand rather than loaded whole, so a long window is read only as far as needed.
  auto rows = uow.prepare(kWindowRows);
  rows.bind_all(from);
  // The size is tested first, so no further row is fetched after the last one needed.
  while (recent.size() < kSensitiveRecent && rows.step()) {
    const auto r = rows.row();
    const auto action = r.get<std::string>("action");
    if (!is_sensitive(action)) continue;
    recent.push_back({{"at", core::to_iso(r.get<core::Instant>("at"))},
                      {"actor", r.get<std::string>("actor")},
                      {"role", r.get<std::string>("actor_role")},
                      {"action", action},
                      {"label", action_label(action)},
                      {"detail", r.get<std::string>("detail")}});
  }
  // The loop may stop with rows still pending, so the statement is reset before the next queries
  // run.
  rows.reset();
  // MIN and MAX without GROUP BY return one row even for an empty table, with NULLs, so value()
  // has a row to give. The span covers the whole log, not just the window.
  const auto span = uow.query_one(kLogSpan).value();
  return {{"total", uow.scalar<int64_t>(kWindowTotal, from)},
          {"window_days", days},
          {"by_action", std::move(by_action)},
          {"by_actor", std::move(by_actor)},
          {"sensitive_recent", std::move(recent)},
          {"first_at", optional_iso(span.get<std::optional<core::Instant>>(0))},
          {"last_at", optional_iso(span.get<std::optional<core::Instant>>(1))}};
}

// Rows run oldest first, the reverse of the recent list in audit_center.
std::string audit_csv(core::UnitOfWork& uow, int days) {
  return core::write_csv(audit_file_rows(uow.query(kRowsFrom, days_before_now(days))), core::CSV_EXPORT);
}

ordered_json ArchiveResult::to_json() const {
  ordered_json j = {{"removed", removed}, {"detail", detail}};
  // The key is left out when no file was written, instead of being sent empty.
  if (!file.empty()) j["file"] = file;
  return j;
}

// Confirms, picks a cutoff, copies the older rows to a CSV file, verifies it, records the archive
// and only then deletes. Each early exit comes before the delete, so a failure there leaves the
// log as it was.
ArchiveResult archive_audit(core::UnitOfWork& uow, int older_than_days, std::string_view confirm, const Actor& actor,
                            const fs::path& backups_dir) {
  if (core::trim_space(confirm) != CONFIRM_WORD) throw SecurityError(400, std::string(MSG_CONFIRM_ARCHIVE));
  // Computed once and reused for the count, the read and the delete; a fresh time in the delete
  // could reach rows that the copy lacks.
  const auto cutoff = days_before_now(older_than_days);
  const std::string cutoff_date = utc_date(cutoff);
  const ArchiveResult nothing{0, "لا قيود أقدم من المدة المحدّدة", {}};
  // A cheap count avoids loading rows when there is nothing to archive.
  if (uow.scalar<int64_t>(kCountOlder, cutoff) == 0) return nothing;

  // Rows older than the cutoff no longer change (every new row is stamped
  // now), so the copy is written before the write lock is taken, and the
  // delete below removes exactly the rows the copy holds.
  const auto rows = uow.query(kRowsOlder, cutoff);
  // Tested again because the count and the read are separate queries, and rows.back() below needs
  // at least one row.
  if (rows.empty()) return nothing;
  const int64_t n = static_cast<int64_t>(rows.size());
  const int64_t last_id = rows.back().get<int64_t>("id");
  const fs::path file = backups_dir / ("kiv-audit-archive-" + local_stamp() + ".csv");
  if (!keep_copy(file, core::write_csv(audit_file_rows(rows), core::CSV_EXPORT))) {
    // The error_code overload does not throw on a filesystem error, so a failed clean-up cannot
    // replace the SecurityError below.
    std::error_code ec;
    fs::remove(file, ec);
    throw SecurityError(500, std::string(MSG_ARCHIVE_NOT_SAVED));
  }

  // Written after the rows were read, so it is not in the copy, and its newer id keeps it out of
  // the delete that follows.
  audit(uow, actor.username, actor.role, "audit_archive",
        fmt::format("تُزال {} قيداً أقدم من {} يوماً (قبل {}) — صدّر السجل قبل التنفيذ", n, older_than_days, cutoff_date));
  uow.exec(kDeleteOlder, cutoff, last_id);
  // n is the number of rows in the copy. Only the file name is returned, not its folder.
  return {n, fmt::format("أُزيل {} قيداً أقدم من {}", n, cutoff_date), file.filename().string()};
}

}  // namespace kiv::services::security
