#pragma once
// The security center of the central server: everything that shows
// attendance may not have been recorded as it should. The students' bound
// devices (and unbinding), lectures whose room flagged its check-in pattern,
// one device used for several students in one lecture, and the audit center
// with its export and archive. Evidence, not verdicts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "services/institution.h"  // Actor

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services::security {

// A refusal with the status the endpoint answers and its Arabic message.
class SecurityError : public std::runtime_error {
 public:
  SecurityError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

inline constexpr std::string_view MSG_UNKNOWN_BINDING = "ارتباط غير معروف";
inline constexpr std::string_view MSG_CONFIRM_ARCHIVE = "اكتب «أرشفة» للتأكيد";
inline constexpr std::string_view MSG_ARCHIVE_NOT_SAVED = "تعذّر حفظ القيود في ملفّ قبل حذفها — لم يُحذف شيء";
inline constexpr std::string_view CONFIRM_WORD = "أرشفة";
inline constexpr int DEVICES_MAX = 500;
inline constexpr int ANOMALY_SESSIONS_MAX = 300;

// A fingerprint is never shown whole: its first 12 characters and "…".
std::string short_fingerprint(std::string_view fingerprint);
// "مفكوك" when revoked; "منتهٍ" when it expires at or before now; else "فعّال".
std::string_view binding_state(const std::optional<core::Instant>& expires_at,
                               const std::optional<core::Instant>& revoked_at, core::Instant now);

struct DeviceRow {
  int64_t id = 0;
  std::string student_no;
  std::string full_name;
  std::string fingerprint;  // shortened
  core::Instant first_seen_at;
  std::optional<core::Instant> expires_at;
  std::optional<core::Instant> revoked_at;
  std::string state;
  nlohmann::ordered_json to_json() const;
};

// Newest first_seen_at first, at most DEVICES_MAX; `student_no` empty for all.
std::vector<DeviceRow> list_devices(core::UnitOfWork& uow, std::string_view student_no, bool include_revoked);

// Revokes the binding (the row stays: an earlier binding is what later shows
// one phone served two students) and audits device_unbind. A binding already
// revoked is left as it is, without an audit row. SecurityError 404 when
// there is no such binding.
void unbind_device(core::UnitOfWork& uow, int64_t binding_id, std::string_view reason, const Actor& actor);

// The digest a room attached to a lecture's end, as the central copy stores it.
struct StoredDigest {
  std::optional<int64_t> devices_minted, devices_expected, burst, distinct_ips, top_count, unusual, outside;
  std::string concentration;
};
// Why the review flagged the lecture, in a fixed order; empty when it is not flagged.
std::vector<std::string> anomaly_reasons(const StoredDigest& d);

struct Anomaly {
  std::string uid, session_date, subject_name, stage_name, instructor_name;
  StoredDigest digest;
  std::vector<std::string> reasons;
  nlohmann::ordered_json to_json() const;
};
// Of the newest ANOMALY_SESSIONS_MAX lectures with a digest (dates as text,
// either end empty for open), those the review rule flags.
std::vector<Anomaly> session_anomalies(core::UnitOfWork& uow, std::string_view date_from, std::string_view date_to);

struct Duplicate {
  std::string fingerprint;  // shortened
  std::vector<std::string> students;  // "{student_no} — {full_name}"
  std::string session_uid, session_date, subject_name;
  int64_t count = 0;  // distinct students
  nlohmann::ordered_json to_json() const;
};
// One device fingerprint that checked in more than one student in one
// lecture; newest date first, smaller groups first within a date.
std::vector<Duplicate> duplicates(core::UnitOfWork& uow, std::string_view date_from, std::string_view date_to);

// The audit rows of the last `days` × 24 hours, summarised.
nlohmann::ordered_json audit_center(core::UnitOfWork& uow, int days);

// The rows of the last `days` × 24 hours in id order as the export file.
std::string audit_csv(core::UnitOfWork& uow, int days);
inline constexpr std::string_view AUDIT_CSV_NAME = "kiv-audit.csv";

struct ArchiveResult {
  int64_t removed = 0;
  std::string detail;
  std::string file;  // the kept copy's file name in the backups folder; empty when nothing was removed
  nlohmann::ordered_json to_json() const;
};
// Removes the audit rows older than `older_than_days`, recording itself first.
// The rows are first written to a CSV file in `backups_dir`, flushed and read
// back; only then are the audit_archive row written and exactly those rows
// deleted, in one transaction. A copy that cannot be written and verified
// deletes nothing (SecurityError 500).
ArchiveResult archive_audit(core::UnitOfWork& uow, int older_than_days, std::string_view confirm, const Actor& actor,
                            const std::filesystem::path& backups_dir);

}  // namespace kiv::services::security
