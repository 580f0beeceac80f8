/*
 * Runs attendance sessions from start to end, together with the rotating nonce by which students
 * join. start_session resumes the instructor's identical active session or inserts a new one, and
 * ends the others through end_session. rotate_nonce_if_due moves the current nonce into the
 * history in qr_prev_nonce; verify_nonce and resolve_join_code accept the current nonce and
 * retired ones still within the grace period. The class_sessions row is the shared state:
 * conditions in the UPDATE statements decide who wins when two callers act at once, and the loser
 * rereads the row. Starts and ends are also emitted as events through the same unit of work.
 */
#include "services/sessions.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/csv.h"
#include "core/db.h"
#include "core/lan.h"
#include "core/logging.h"
#include "core/settings.h"
#include "models/user.h"
#include "services/audit.h"
#include "services/outbox.h"
#include "services/review.h"
#include "services/student_no.h"

namespace kiv::services {

namespace {

using models::ClassSession;
using namespace std::chrono_literals;

constexpr std::string_view MSG_PICK_SUBJECT = "اختر المادة والمرحلة";
constexpr std::string_view MSG_EMPTY_ROSTER = "لا يوجد طلبة في هذه المرحلة. استورد قائمة الطلبة أولاً.";
constexpr std::string_view MSG_CODE_DIGITS = "الرقم ستّة أرقام.";
constexpr std::string_view MSG_CODE_UNKNOWN = "رقمٌ غير صالح أو انتهت مدّته. اقرأ الرقم المعروض الآن.";
constexpr std::string_view MSG_CODE_AMBIGUOUS = "الرقم يطابق أكثر من قاعة. استعمل رمز الكاميرا.";
constexpr std::string_view RESUME_NOTE = "استُؤنفت بدل إنشاء جلسة ثانية لنفس المحاضرة";
constexpr std::string_view AUTO_CLOSE_NOTE = "أُغلقت تلقائياً بعد 12 ساعة بلا إنهاء";
constexpr std::string_view SYSTEM_ACTOR = "(نظام)";
constexpr std::string_view SYSTEM_ROLE = "system";

// Counts by stage name, so active students of all stages sharing the name are included.
constexpr std::string_view COUNT_STAGE_STUDENTS =
    "SELECT COUNT(*) FROM students s JOIN stages g ON g.id = s.stage_id WHERE s.is_active = 1 AND g.name = ?";
constexpr std::string_view STAGE_BY_NAME = "SELECT id FROM stages WHERE name = ? ORDER BY id LIMIT 1";
// A subject name may exist in several stages: the one of this stage first.
constexpr std::string_view SUBJECT_BY_NAME =
    "SELECT id FROM subjects WHERE name = ?1 ORDER BY CASE WHEN stage_id IS ?2 THEN 0 ELSE 1 END, id LIMIT 1";
// One timestamp, ?12, fills started_at, qr_rotated_at, created_at and updated_at, so the first
// rotation falls due a full interval after the start.
constexpr std::string_view INSERT_SESSION =
    "INSERT INTO class_sessions (uid, origin_instance, subject_id, subject_name, stage_id, stage_name, "
    "instructor_id, instructor_name, instructor_username, study_group, group_declared, merged_groups, "
    "session_date, started_at, ended_at, is_active, join_token, qr_nonce, qr_prev_nonce, checkin_closes_at, "
    "qr_rotated_at, rv_concentration, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, '', ?11, ?12, NULL, 1, ?13, ?14, '', NULL, ?12, '', ?12, ?12)";
// The is_active condition lets only one caller end a session; a later one changes 0 rows. Both
// nonce columns are cleared, so no link or code matches afterwards. The two times are separate
// because close_stale_sessions sets ended_at in the past.
constexpr std::string_view END_SESSION =
    "UPDATE class_sessions SET is_active = 0, ended_at = ?1, qr_nonce = '', qr_prev_nonce = '', updated_at = ?2 "
    "WHERE id = ?3 AND is_active = 1";
// rotate_nonce_if_due treats a missing rotation time as due.
constexpr std::string_view CLEAR_ROTATED_AT =
    "UPDATE class_sessions SET qr_rotated_at = NULL, updated_at = ?1 WHERE id = ?2";
// Wins only against the nonce and history this rotation was computed from.
constexpr std::string_view ROTATE_NONCE =
    "UPDATE class_sessions SET qr_prev_nonce = ?1, qr_nonce = ?2, qr_rotated_at = ?3, updated_at = ?3 "
    "WHERE id = ?4 AND is_active = 1 AND qr_nonce = ?5 AND qr_prev_nonce = ?6";
// MAX over no check-ins still returns one row, holding NULL, so the value is read as an optional.
constexpr std::string_view LAST_CHECKIN = "SELECT MAX(checked_in_at) FROM attendance WHERE session_id = ?";

// `where` is pasted into the SQL and may carry ORDER BY and LIMIT. It must be fixed text; values
// go in as bound parameters.
std::string session_query(std::string_view where) {
  return models::select_from<ClassSession>() + " WHERE " + std::string(where);
}

// Dividing by 1e6 relies on Instant counting microseconds. The fraction is kept for the grace
// comparison, while stored stamps use whole_seconds.
double unix_seconds(core::Instant t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }
int64_t whole_seconds(core::Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The whole text must be a number: "+12" gives 12, while "12x", an empty text or an overflowing
// value gives nothing. from_chars does not accept a plus sign, so it is removed first.
std::optional<int64_t> whole_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) { return core::trim_space(s); }

// The limit is inclusive: with a grace of 20, a nonce retired at 100 is accepted at 120.0 and
// refused at 120.5.
bool within_grace(int64_t retired_at, double now, int grace) {
  return now - static_cast<double>(retired_at) <= static_cast<double>(grace);
}

// Collects the rows before returning, so start_session can end sessions while it walks the list.
std::vector<ClassSession> sessions_of(core::UnitOfWork& uow, std::string_view where, int64_t arg) {
  std::vector<ClassSession> out;
  for (const auto& r : uow.query(session_query(where), arg)) out.push_back(ClassSession::from_row(r));
  return out;
}

// Leaves `s` untouched when the row no longer exists.
void refresh(core::UnitOfWork& uow, ClassSession& s) {
  if (auto fresh = session_by_id(uow, s.id)) s = std::move(*fresh);
}

ReviewDigest to_outbox_digest(const review::Digest& d) {
  ReviewDigest out;
  out.devices_minted = d.devices_minted;
  out.devices_expected = d.devices_expected;
  out.mint_burst = d.mint_burst;
  out.mint_distinct_ips = d.mint_distinct_ips;
  out.mint_top_count = d.mint_top_count;
  out.mint_concentration = d.mint_concentration;
  out.unusual_count = d.unusual_count;
  out.outside_count = d.outside_count;
  return out;
}

// The host of "scheme://host[:port]/…", without brackets around IPv6.
std::string host_of(std::string_view base) {
  auto p = base.find("://");
  std::string_view rest = p == std::string_view::npos ? base : base.substr(p + 3);
  // The path is cut off before the search for '@', so an '@' inside the path is not taken for the
  // end of user information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  // An IPv6 host contains colons itself, so its end is the bracket and not the first colon:
  // "[::1]:8000" gives "::1".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string out(host);
  // Host names ignore case, and join_base compares the result with lower-case names.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// ---------------------------------------------------------------- nonces and codes

std::string new_qr_nonce() { return core::base64url_encode(core::random_bytes(6)); }

// Equal texts are still refused when they hold a byte above 0x7F: both sides must be pure ASCII.
bool constant_time_equals(std::string_view a, std::string_view b) {
  auto ascii = [](std::string_view s) {
    unsigned char acc = 0;
    for (unsigned char c : s) acc |= c;
    return acc < 0x80;
  };
  // Every part is computed before any is looked at, so the time does not
  // depend on which one fails.
  const bool a_ascii = ascii(a);
  const bool b_ascii = ascii(b);
  const bool same = core::constant_time_equal(a, b);
  return a_ascii && b_ascii && same;
}

// The code is derived and never stored, so the screen and resolve_join_code must compute it from
// the same token and nonce. Without either part the result is empty, as for an ended session whose
// nonce was cleared.
std::string short_join_code(std::string_view join_token, std::string_view nonce) {
  if (join_token.empty() || nonce.empty()) return {};
  std::string text;
  text.append(join_token).append(":").append(nonce);
  const std::string digest = core::sha256(text);
  uint64_t v = 0;
  // The first 8 digest bytes are read with the most significant first, which keeps the code the
  // same on every processor.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(digest[i]);
  std::string code = std::to_string(v % 1'000'000);
  // A remainder of 4217 becomes "004217". The modulus allows up to 6 digits, so JOIN_CODE_DIGITS
  // must not be smaller, or the padding length would wrap around.
  return std::string(JOIN_CODE_DIGITS - code.size(), '0') + code;
}

// Entries are "nonce:seconds" separated by commas. One without a readable time counts as retired
// now: "a:100,b" read at 130 gives a at 100 and b at 130. Empty nonces are returned too, and the
// callers skip them.
std::vector<RetiredNonce> parse_nonce_history(std::string_view text, int64_t now_seconds) {
  std::vector<RetiredNonce> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view entry = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    RetiredNonce r;
    r.retired_at = now_seconds;
    if (auto colon = entry.find(':'); colon != std::string_view::npos) {
      r.nonce = std::string(entry.substr(0, colon));
      if (auto stamp = whole_number(entry.substr(colon + 1))) r.retired_at = *stamp;
    } else {
      r.nonce = std::string(entry);
    }
    out.push_back(std::move(r));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The caller passes the newest entry first, so reaching the length limit drops the oldest ones.
std::string format_nonce_history(const std::vector<RetiredNonce>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    out += e.nonce;
    out += ':';
    out += std::to_string(e.retired_at);
    if (out.size() >= NONCE_HISTORY_MAX) break;
  }
  // The last entry added may cross the limit and is then cut in the middle, which keeps the text
  // within NONCE_HISTORY_MAX.
  if (out.size() > NONCE_HISTORY_MAX) out.resize(NONCE_HISTORY_MAX);
  return out;
}

// Returns normally when the nonce is accepted and throws otherwise. A nonce that never existed
// gets the same "nonce_expired" as one that is too old; only a blank one is told apart.
void verify_nonce(const ClassSession& session, std::string_view presented, const core::Settings& settings) {
  const auto p = trim(presented);
  if (p.empty()) throw AttendanceError(MSG_NONCE_REQUIRED, "nonce_required");
  // The current nonce is accepted whatever its age; the grace period applies only after a rotation
  // has retired it.
  if (constant_time_equals(session.qr_nonce, p)) return;
  const auto now = core::utcnow();
  for (const auto& e : parse_nonce_history(session.qr_prev_nonce, whole_seconds(now))) {
    if (e.nonce.empty()) continue;
    if (constant_time_equals(e.nonce, p) && within_grace(e.retired_at, unix_seconds(now), settings.qr_grace_seconds))
      return;
  }
  throw AttendanceError(MSG_NONCE_EXPIRED, "nonce_expired");
}

// ---------------------------------------------------------------- links

std::string join_base(std::string_view request_base, std::string_view lan_ip, int port) {
  const std::string host = host_of(request_base);
  const bool local_window = host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "0.0.0.0";
  // A loopback address in a link would point each phone at itself, so the LAN address and `port`
  // replace it. If the LAN address is missing or also loopback, the request's base is kept and
  // network_warning can report it.
  if (local_window && !lan_ip.empty() && lan_ip != "127.0.0.1" && lan_ip != "::1")
    return "http://" + std::string(lan_ip) + ":" + std::to_string(port);
  // Trailing slashes are removed because join_link and join_short_link begin their part with one.
  std::string base(request_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string join_link(std::string_view base, std::string_view join_token, std::string_view nonce) {
  return std::string(base) + "/s/" + std::string(join_token) + "/" + std::string(nonce);
}

std::string join_short_link(std::string_view base) { return std::string(base) + "/j"; }

std::string_view network_warning(std::string_view base) {
  if (base.starts_with("http://127.") || base.starts_with("http://localhost")) return NETWORK_WARNING;
  return {};
}

// ---------------------------------------------------------------- lookups

std::optional<ClassSession> session_by_uid(core::UnitOfWork& uow, std::string_view uid) {
  auto r = uow.query_one(session_query("uid = ?"), uid);
  if (!r) return std::nullopt;
  return ClassSession::from_row(*r);
}

std::optional<ClassSession> session_by_id(core::UnitOfWork& uow, int64_t id) {
  auto r = uow.query_one(session_query("id = ?"), id);
  if (!r) return std::nullopt;
  return ClassSession::from_row(*r);
}

std::vector<ClassSession> active_sessions(core::UnitOfWork& uow) {
  std::vector<ClassSession> out;
  for (const auto& r : uow.query(session_query("is_active = 1 ORDER BY id"))) out.push_back(ClassSession::from_row(r));
  return out;
}

std::optional<ClassSession> active_session_for(core::UnitOfWork& uow, const models::User& instructor) {
  // Should several be active, the one with the highest id is returned.
  auto r = uow.query_one(session_query("instructor_id = ? AND is_active = 1 ORDER BY id DESC LIMIT 1"), instructor.id);
  if (!r) return std::nullopt;
  return ClassSession::from_row(*r);
}

// ---------------------------------------------------------------- rotation

bool rotate_nonce_if_due(core::UnitOfWork& uow, const core::Settings& settings, ClassSession& s) {
  // The second pass runs inside the transaction the first one's write began,
  // on the row as it is now: nobody can rotate it between that read and our write.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Taken again on each pass, so the due check and the stamps match the row being examined.
    const auto now = core::utcnow();
    if (!s.is_active) return false;
    if (s.checkin_closes_at && now > *s.checkin_closes_at) return false;
    // A session without a rotation time skips this test and rotates at once; start_session uses
    // that when it resumes.
    if (s.qr_rotated_at && now - *s.qr_rotated_at < std::chrono::seconds(settings.qr_rotate_seconds)) return false;

    const int64_t now_s = whole_seconds(now);
    const double cutoff = unix_seconds(now) - settings.qr_grace_seconds;
    std::vector<RetiredNonce> kept;
    // Drops what verify_nonce would no longer accept, so the history does not grow without end.
    // With a grace of 20 at time 1000, an entry from 985 stays and one from 979 goes.
    auto keep = [&](RetiredNonce e) {
      if (!e.nonce.empty() && static_cast<double>(e.retired_at) >= cutoff) kept.push_back(std::move(e));
    };
    // The outgoing nonce goes in first, stamped now. This keeps the history newest first, as
    // format_nonce_history needs when it shortens the text.
    keep({s.qr_nonce, now_s});
    for (auto& e : parse_nonce_history(s.qr_prev_nonce, now_s)) keep(std::move(e));
    const std::string history = format_nonce_history(kept);
    const std::string nonce = new_qr_nonce();

    // One changed row means nobody touched the nonce or history since `s` was read. Without that
    // condition two rotations could overwrite each other, and a nonce already shown would be
    // missing from the history.
    if (uow.exec(ROTATE_NONCE, history, nonce, now, s.id, s.qr_nonce, s.qr_prev_nonce) == 1) {
      // The caller's copy is brought in line with the row, so the new nonce can be shown without
      // another read.
      s.qr_prev_nonce = history;
      s.qr_nonce = nonce;
      s.qr_rotated_at = now;
      s.updated_at = now;
      return true;
    }
    // Someone rotated, closed or ended it since `s` was read: take their result.
    auto fresh = session_by_id(uow, s.id);
    if (!fresh) return false;
    s = std::move(*fresh);
  }
  // Both passes lost, yet `s` now holds the row as last read, so the caller still has a stored
  // nonce to show.
  return false;
}

// ---------------------------------------------------------------- lifecycle

ClassSession start_session(core::UnitOfWork& uow, const core::Settings& settings, const models::User& instructor,
                           std::string_view subject_name, std::string_view stage_name, std::string_view session_date,
                           std::string_view study_group) {
  // Trimmed before the lookup, so stray spaces do not turn a repeated start into a second session.
  // The date is used exactly as given.
  const std::string subject(trim(subject_name));
  const std::string stage(trim(stage_name));
  const std::string group(trim(study_group));
  const std::string date(session_date);
  if (subject.empty() || stage.empty()) throw AttendanceError(MSG_PICK_SUBJECT, "invalid");
  // The refusals come before any write, so a mistaken start does not end the lecture that is
  // running.
  if (uow.scalar<int64_t>(COUNT_STAGE_STUDENTS, stage) == 0) throw AttendanceError(MSG_EMPTY_ROSTER, "empty_roster");

  // Looked up before the loop below, which must spare it. Date, subject, stage and group all have
  // to match; a different group is a different session.
  std::optional<ClassSession> same;
  if (auto r = uow.query_one(session_query("instructor_id = ?1 AND is_active = 1 AND session_date = ?2 AND "
                                           "subject_name = ?3 AND stage_name = ?4 AND study_group = ?5 "
                                           "ORDER BY id DESC LIMIT 1"),
                             instructor.id, date, subject, stage, group))
    same = ClassSession::from_row(*r);

  // One active session per instructor: whatever ran before ends now.
  for (auto& other : sessions_of(uow, "instructor_id = ? AND is_active = 1 ORDER BY id", instructor.id)) {
    if (same && other.id == same->id) continue;
    end_session(uow, settings, other, &instructor);
  }

  if (same) {
    ClassSession s = std::move(*same);
    // A resume keeps the uid and join token and adds an audit row; the event carries the resumed
    // flag.
    audit(uow, instructor.username, instructor.role, "session_resume",
          s.uid + " | " + s.subject_name + " — " + s.stage_name + " | " + s.session_date + " | " +
              std::string(RESUME_NOTE));
    emit(uow, settings, EventType::SESSION_STARTED, session_started_payload(s, /*resumed=*/true));
    // Rotate at once: the nonce on the screen joins the history, so a phone
    // that scanned it a moment ago still gets in.
    uow.exec(CLEAR_ROTATED_AT, core::utcnow(), s.id);
    // rotate_nonce_if_due judges by this copy and not by the row, so it is cleared here as well.
    // If check-in has already closed, nothing rotates.
    s.qr_rotated_at.reset();
    rotate_nonce_if_due(uow, settings, s);
    return s;
  }

  const auto now = core::utcnow();
  const std::string instance = settings.instance_id();
  std::optional<int64_t> stage_id;
  if (auto r = uow.query_one(STAGE_BY_NAME, stage)) stage_id = r->get<int64_t>(0);
  std::optional<int64_t> subject_id;
  // A subject that is not in the table leaves the id NULL, and the session keeps the typed name
  // alone.
  if (auto r = uow.query_one(SUBJECT_BY_NAME, subject, stage_id)) subject_id = r->get<int64_t>(0);
  const std::string instructor_name = instructor.display_name.empty() ? instructor.username : instructor.display_name;
  // The fixed version digit of a version 4 UUID is the 13th, so the first 10 hex digits are all
  // random and carry 40 bits.
  const std::string join_token = core::uuid4_hex().substr(0, 10);

  // The uid starts with the instance id, which keeps sessions of different instances apart.
  uow.exec(INSERT_SESSION, instance + ":" + core::uuid4_hex(), instance, subject_id, subject, stage_id, stage,
           instructor.id, instructor_name, instructor.username, group, date, now, join_token, new_qr_nonce());
  // Read back so that the caller gets the row as stored. last_insert_id must be taken before
  // anything else is inserted.
  auto s = session_by_id(uow, uow.last_insert_id());
  if (!s) throw std::logic_error("the new session was not written");
  emit(uow, settings, EventType::SESSION_STARTED, session_started_payload(*s));
  return std::move(*s);
}

void end_session(core::UnitOfWork& uow, const core::Settings& settings, ClassSession& session,
                 const models::User* ended_by) {
  const auto now = core::utcnow();
  // No row changed means the session had already ended. The copy is refreshed and no second event
  // is emitted.
  if (uow.exec(END_SESSION, now, now, session.id) == 0) {
    refresh(uow, session);
    return;
  }
  // The review and the event below work on the ended row, not on the copy the caller passed in.
  refresh(uow, session);

  std::optional<ReviewDigest> digest;
  // A failed review must not keep the lecture open: the error is logged and the event goes out
  // without a digest.
  try {
    digest = to_outbox_digest(review::digest(review::compute(uow, session, core::all_local_ips())));
  } catch (const std::exception& e) {
    core::log("kiv.attendance")->error("تعذّر حساب خلاصة المراجعة: {}", e.what());
  }
  // A null `ended_by` leaves the name out of the event.
  std::optional<std::string> by;
  if (ended_by) by = ended_by->username;
  emit(uow, settings, EventType::SESSION_ENDED, session_ended_payload(session.uid, now, by, digest, session.merged_groups));
}

// ---------------------------------------------------------------- join codes

JoinCodeMatch resolve_join_code(core::UnitOfWork& uow, const core::Settings& settings, std::string_view typed) {
  // A code typed on an Arabic keyboard is the same code. Decimal digits of
  // other scripts are kept (and then match no code), so such a code is
  // refused as unknown, not as too short.
  const std::string ascii = ascii_digits(typed);
  std::string code;
  std::size_t digits = 0;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(ascii.data());
  auto left = static_cast<utf8proc_ssize_t>(ascii.size());
  // Keeps decimal digits and drops everything else, so "123 456" and "123-456" both become
  // "123456".
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    // An invalid UTF-8 byte is skipped alone, and decoding resumes at the next byte.
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_ND) {
      code.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      // Counts characters, not bytes, since a digit of another script takes more than one byte in
      // `code`.
      ++digits;
    }
    p += n;
    left -= n;
  }
  if (digits != static_cast<std::size_t>(JOIN_CODE_DIGITS)) throw AttendanceError(MSG_CODE_DIGITS, "invalid");

  const auto now = core::utcnow();
  std::vector<JoinCodeMatch> hits;
  for (const auto& s : active_sessions(uow)) {
    if (!s.qr_nonce.empty() && short_join_code(s.join_token, s.qr_nonce) == code) {
      hits.push_back({s.join_token, s.qr_nonce});
      // A session contributes at most one hit, here and at the break below. Two hits therefore
      // mean two different sessions whose codes coincide.
      continue;
    }
    for (const auto& e : parse_nonce_history(s.qr_prev_nonce, whole_seconds(now))) {
      // The same grace rule as verify_nonce, so a retired code works as long as its link does.
      if (e.nonce.empty() || !within_grace(e.retired_at, unix_seconds(now), settings.qr_grace_seconds)) continue;
      if (short_join_code(s.join_token, e.nonce) == code) {
        // The nonce that matched is returned, even a retired one, because the typed code belongs
        // to it and not to the current one.
        hits.push_back({s.join_token, e.nonce});
        break;
      }
    }
  }
  if (hits.empty()) throw AttendanceError(MSG_CODE_UNKNOWN, "invalid");
  if (hits.size() > 1) throw AttendanceError(MSG_CODE_AMBIGUOUS, "invalid");
  return hits.front();
}

// ---------------------------------------------------------------- start-up

int close_stale_sessions(core::UnitOfWork& uow, const core::Settings& settings) {
  const auto now = core::utcnow();
  // A session that started exactly MAX_SESSION_HOURS ago is not yet stale, because the query
  // compares with a strict "<".
  const auto cutoff = now - std::chrono::hours(MAX_SESSION_HOURS);
  int closed = 0;
  for (const auto& r : uow.query(session_query("is_active = 1 AND started_at < ? ORDER BY id"), cutoff)) {
    const auto s = ClassSession::from_row(r);
    // The last real check-in, not the moment of closing: a lecture left open
    // over a weekend must not be recorded as lasting days.
    core::Instant ended_at = s.started_at;
    if (auto last = uow.query_one(LAST_CHECKIN, s.id)) {
      // Without any check-in the start time stands, and the lecture is recorded with no duration.
      if (auto t = last->get<std::optional<core::Instant>>(0)) ended_at = *t;
    }
    // Zero rows means the session was ended in the meantime, so it gets neither an event nor an
    // audit row and is not counted.
    if (uow.exec(END_SESSION, ended_at, now, s.id) == 0) continue;
    emit(uow, settings, EventType::SESSION_ENDED, session_auto_closed_payload(s.uid, ended_at, s.merged_groups));
    audit(uow, SYSTEM_ACTOR, SYSTEM_ROLE, "session_stop", s.uid + " — " + std::string(AUTO_CLOSE_NOTE));
    ++closed;
  }
  if (closed > 0) {
    // One commit covers the whole batch, after each closing has its event and audit row. With
    // nothing closed there is no commit.
    uow.commit();
    core::log("kiv.attendance")->warn("أُغلقت {} جلسة منسيّة تلقائياً", closed);
  }
  return closed;
}

}  // namespace kiv::services
