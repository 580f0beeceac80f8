#pragma once
// The lecture as the instructor runs it from the hall and as the phones see it
// after checking in: the live roster and its summary, merged sections, the
// check-in window, freeing a student's device, presence pings and counts, a
// student's own record in the subject, and deleting an ended lecture.
//
// Every operation works inside the caller's unit of work and never commits.
// Refusals are AttendanceError with the sentence to show; guards and the owner
// check are the caller's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "models/roster.h"
#include "models/session.h"

namespace kiv::core {
class Settings;
class UnitOfWork;
}  // namespace kiv::core

namespace kiv::services::live_session {

inline constexpr std::string_view STATUS_EXCUSED = "إجازة رسمية";
inline constexpr std::string_view STATUS_LEFT_EARLY = "خرج مبكر";
inline constexpr std::string_view STATUS_MANUAL = "حاضر يدوياً";
inline constexpr std::string_view STATUS_PRESENT = "حاضر";
inline constexpr std::string_view STATUS_ABSENT = "غائب";

inline constexpr std::string_view MSG_SHARED_LECTURE = "المحاضرة مشترَكة أصلاً — لكل طلبة المرحلة.";
inline constexpr std::string_view MSG_UNKNOWN_GROUPS = "مجاميع غير معروفة: ";
inline constexpr std::string_view DETAIL_CLOSED = "أُغلق التسجيل";

// Devices beyond the class size that may still leave a presence row.
inline constexpr int64_t PRESENCE_SLACK = 30;
inline constexpr int PRESENCE_ONLINE_SECONDS = 120;

// The active session showing this join token.
std::optional<models::ClassSession> active_by_join_token(core::UnitOfWork& uow, std::string_view join_token);
// The student with exactly this number (no normalising: the caller sends stored numbers).
std::optional<models::Student> student_by_number(core::UnitOfWork& uow, std::string_view student_no);

int64_t present_count(core::UnitOfWork& uow, int64_t session_id);
// checkin_closes_at unset or not yet passed.
bool checkin_open(const models::ClassSession& session);

struct RosterRow {
  std::string student_no;
  std::string full_name;
  std::string department;
  std::string status;  // one of the labels above; an exception wins over a check-in
  std::optional<core::Instant> checked_in_at;
  std::string note;
};
// One row per student of the lecture's audience, members first, each in import order.
std::vector<RosterRow> roster(core::UnitOfWork& uow, const models::ClassSession& session);

struct Summary {
  int64_t present = 0;
  int64_t roster = 0;
  int64_t absent = 0;
  int64_t overrides = 0;
  std::string group_label;
  int64_t off_group = 0;
  double present_pct = 0.0;
  int64_t devices_minted = 0;
  int64_t devices_expected = 0;
};
Summary summary(core::UnitOfWork& uow, const models::ClassSession& session);

struct MergeResult {
  std::vector<std::string> merged;
  bool live = false;
  std::string group_label;
  int64_t roster = 0;
};
// Replaces the lecture's merge list with the known codes sent (its own group
// and blanks skipped, each code once); `by` is the acting user's name.
MergeResult merge_groups(core::UnitOfWork& uow, models::ClassSession& session, const std::vector<std::string>& codes,
                         std::string_view by);

// minutes 0 closes the window now and empties the nonce and its history;
// more extends it from what remains (or from now) and gives a closed-by-hand
// session a fresh nonce. Returns the audit wording of the change.
std::string set_checkin_window(core::UnitOfWork& uow, models::ClassSession& session, int minutes);

// Revokes every binding of the student not yet revoked; how many.
int64_t revoke_bindings(core::UnitOfWork& uow, int64_t student_id);

// Queues session.deleted and deletes the session with everything attached;
// returns how many check-ins went with it.
int64_t delete_session(core::UnitOfWork& uow, const core::Settings& settings, const models::ClassSession& session);

struct PresenceCounts {
  int64_t online_devices = 0;
  int64_t online_identified = 0;
  int64_t seen_total = 0;
};
PresenceCounts presence(core::UnitOfWork& uow, int64_t session_id);

// Records that the device is on the page now, and which student it checked
// in when the number given matches a check-in made with it. A device the
// session has not seen is not stored once the session holds roster + 30 rows.
void ping(core::UnitOfWork& uow, const models::ClassSession& session, std::string_view device_id,
          std::string_view student_no);

struct SelfSummary {
  std::string student_no;
  std::string full_name;
  int64_t sessions_total = 0;
  int64_t present = 0;
  int64_t excused = 0;
  int64_t absent = 0;
  std::string group;
  bool partial = false;
  std::optional<double> absence_pct;
};
// The student's record in this lecture's subject, only for the device that
// checked this number in here; nullopt otherwise (unknown number, no check-in,
// or another device), without saying which.
std::optional<SelfSummary> self_summary(core::UnitOfWork& uow, const models::ClassSession& session,
                                        std::string_view student_no, std::string_view device_id);

}  // namespace kiv::services::live_session
