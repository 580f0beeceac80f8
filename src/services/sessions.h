#pragma once
// Lecture sessions and the rotating QR code. While a session is active the room
// shows a nonce that changes every `qr_rotate_seconds`, with a six-digit join
// code derived from it; a phone gets a check-in ticket only for a nonce that is
// current or was retired less than `qr_grace_seconds` ago, so a forwarded link
// dies within about two minutes.
//
// Every operation works inside the caller's unit of work and leaves the commit
// to the caller, except close_stale_sessions (a start-up step of its own).
// Events are queued through the outbox, which ignores them on a central server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/session.h"
#include "services/attendance.h"

namespace kiv::core {
class Settings;
class UnitOfWork;
}  // namespace kiv::core

namespace kiv::models {
struct User;
}

namespace kiv::services {

inline constexpr int MAX_SESSION_HOURS = 12;
inline constexpr int JOIN_CODE_DIGITS = 6;
// The history of retired nonces never grows beyond the column's width.
inline constexpr std::size_t NONCE_HISTORY_MAX = 400;

inline constexpr std::string_view MSG_NONCE_REQUIRED = "يجب مسح رمز QR من شاشة القاعة. الرابط وحده لا يكفي.";
inline constexpr std::string_view MSG_NONCE_EXPIRED = "انتهت صلاحية الرمز. امسح الرمز المعروض على الشاشة الآن.";
inline constexpr std::string_view NETWORK_WARNING = "الجهاز غير متصل بشبكة القاعة — لن تصل هواتف الطلبة إلى الرمز";

// ---- Nonces and join codes (pure).

// 6 random bytes in unpadded base64url: 8 characters.
std::string new_qr_nonce();
// Equal texts, in time that does not depend on where they differ. A text with
// a character outside ASCII is never equal to anything.
bool constant_time_equals(std::string_view a, std::string_view b);
// Six digits from SHA-256(join token ":" nonce); empty when either is empty.
std::string short_join_code(std::string_view join_token, std::string_view nonce);

// One retired nonce and the moment it was retired (whole Unix seconds).
struct RetiredNonce {
  std::string nonce;
  int64_t retired_at = 0;
};
// The stored history, newest first, as written. An entry without a usable
// stamp reads as retired at `now_seconds`; nothing here ever throws.
std::vector<RetiredNonce> parse_nonce_history(std::string_view text, int64_t now_seconds);
// "nonce:stamp,nonce:stamp…", cut to NONCE_HISTORY_MAX characters.
std::string format_nonce_history(const std::vector<RetiredNonce>& entries);

// Nothing when `presented` (trimmed) is the current nonce or a nonce retired
// no more than `qr_grace_seconds` ago; otherwise AttendanceError
// "nonce_required" (empty) or "nonce_expired".
void verify_nonce(const models::ClassSession& session, std::string_view presented, const core::Settings& settings);

// ---- The student link shown with the QR code.

// Where phones reach this server. `request_base` is "scheme://host[:port]" as
// the request for the session view came in; when its host is a loopback or
// unspecified address (the desktop window), the LAN address and the port
// setting stand in for it, unless the LAN address is a loopback one too.
std::string join_base(std::string_view request_base, std::string_view lan_ip, int port);
// base "/s/" token "/" nonce.
std::string join_link(std::string_view base, std::string_view join_token, std::string_view nonce);
// base "/j", the code-entry page.
std::string join_short_link(std::string_view base);
// The warning for a base that phones cannot reach, else empty.
std::string_view network_warning(std::string_view base);

// ---- Sessions.

// Starts the lecture, or resumes it when the same instructor already runs the
// same subject, stage, group and date (its shown nonce stays valid through the
// grace period). Every other active session of the instructor is ended first.
// Refuses an empty subject or stage ("invalid") and a stage without active
// students ("empty_roster") before writing anything.
models::ClassSession start_session(core::UnitOfWork& uow, const core::Settings& settings,
                                   const models::User& instructor, std::string_view subject_name,
                                   std::string_view stage_name, std::string_view session_date,
                                   std::string_view study_group = {});

// Ends an active session, empties its nonces and queues `session.ended` with
// the lecture review's digest; an inactive one is left alone. A review that
// cannot be computed is logged and the event goes without the digest: ending
// never fails because of it. `session` is refreshed in place.
void end_session(core::UnitOfWork& uow, const core::Settings& settings, models::ClassSession& session,
                 const models::User* ended_by = nullptr);

// The instructor's active session with the highest id.
std::optional<models::ClassSession> active_session_for(core::UnitOfWork& uow, const models::User& instructor);

// The session of this uid / this record id, active or not.
std::optional<models::ClassSession> session_by_uid(core::UnitOfWork& uow, std::string_view uid);
std::optional<models::ClassSession> session_by_id(core::UnitOfWork& uow, int64_t id);
// Every active session in record order.
std::vector<models::ClassSession> active_sessions(core::UnitOfWork& uow);

// Rotates the nonce when due (never after the check-in window closed): the
// shown nonce joins the history with the retired ones still in their grace.
// Returns true when this call changed the nonce. `session` is refreshed in
// place either way. Two callers rotating one session at once (the rotator and
// the projected view) cannot both win: the write is conditional on the nonce
// and history this call read, and the loser reads the winner's result, so a
// nonce that was shown is always either current or in the history.
bool rotate_nonce_if_due(core::UnitOfWork& uow, const core::Settings& settings, models::ClassSession& session);

// What a typed join code opens: the join token and the nonce it matched
// (current or still in its grace).
struct JoinCodeMatch {
  std::string join_token;
  std::string nonce;
};
// Reads the six digits out of what was typed (other characters dropped) and
// finds the one active session showing that code now or within the grace
// period. AttendanceError when it is not six digits, matches none, or matches
// two halls.
JoinCodeMatch resolve_join_code(core::UnitOfWork& uow, const core::Settings& settings, std::string_view typed);

// Ends every active session started more than MAX_SESSION_HOURS ago, as of its
// last check-in; commits when it closed any. Returns how many it closed.
int close_stale_sessions(core::UnitOfWork& uow, const core::Settings& settings);

}  // namespace kiv::services
