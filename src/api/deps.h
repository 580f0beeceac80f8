#pragma once
// The request guards. Each is declared on a route or on its whole router, never
// checked inside a handler, so no endpoint can be left open by oversight:
//
//   auto g = r.group("/api/auth");
//   g.get("/me", current_user_guard, handler(me));
//
// The router's guard runs first, then the route's own; the signed-in account
// is resolved once per request and kept in the request's Ctx.
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/router.h"
#include "models/user.h"

namespace kiv::core {
class UnitOfWork;
struct PairingValues;
}  // namespace kiv::core
namespace kiv::models {
struct ClassSession;
}

namespace kiv::api {

class Ctx;

// Any signed-in account with a valid token (and no pending temporary password,
// outside the few paths a temporary password may still use).
extern const http::Guard current_user_guard;
extern const http::Guard require_admin;      // admin
extern const http::Guard require_registrar;  // admin, registrar
extern const http::Guard require_staff;      // admin, registrar, dept_head
// Any signed-in account, central mode only.
extern const http::Guard require_central;
// Writing the roster: a registrar, and on a room only while it is not paired.
extern const http::Guard require_roster_owner;

// The account a guard resolved for this request. A route declared without a
// signed-in guard gets std::logic_error (a 500): handlers never resolve it.
const models::User& current_user(Ctx& c);

// The one ownership check for a lecture session, by account id: an instructor
// their own sessions, a head of department those of their department, admin and
// registrar every one. Throws ApiError 403.
void own_or_staff(core::UnitOfWork& uow, const models::ClassSession& session, const models::User& user);
void own_or_staff(core::UnitOfWork& uow, std::optional<int64_t> session_instructor_id, const models::User& user);

// The socket's peer is this machine itself: exactly "::1", "127.0.0.1",
// "::ffff:127.0.0.1" or "localhost". A forwarded header never counts.
bool from_machine_itself(const http::Request& req);

// A room is paired when a sync key is set and either a central address or both
// a relay address and a relay token are.
bool room_is_paired(const core::PairingValues& p);

inline constexpr std::string_view MSG_SIGN_IN_REQUIRED = "يلزم تسجيل الدخول";
inline constexpr std::string_view MSG_SESSION_EXPIRED = "جلسة منتهية — سجّل الدخول من جديد";
inline constexpr std::string_view MSG_ACCOUNT_INACTIVE = "الحساب غير مفعّل";
inline constexpr std::string_view MSG_PASSWORD_CHANGED = "تغيّرت كلمة مرور هذا الحساب — سجّل الدخول من جديد";
inline constexpr std::string_view MSG_TEMPORARY_PASSWORD = "غيّر كلمة المرور المؤقّتة أولاً قبل استعمال البرنامج";
inline constexpr std::string_view MSG_ROLE = "صلاحية غير كافية";
inline constexpr std::string_view MSG_CENTRAL_ONLY =
    "هذه الشاشة تعمل على جهاز المركز في شعبة التسجيل، لا على جهاز القاعة.";
inline constexpr std::string_view MSG_ROSTER_OWNER =
    "شعبة التسجيل هي مصدر الطلبة والمواد — هذا الجهاز يستقبلها ولا يعدّلها. أيّ تعديل هنا يُمحى عند أوّل سحب "
    "للسجلّ من المركز.";
inline constexpr std::string_view MSG_NOT_YOUR_SESSION = "هذه الجلسة ليست لك";
inline constexpr std::string_view MSG_NO_DEPARTMENT = "لم يُحدَّد قسمك بعد — راجع مدير النظام لضبطه";
inline constexpr std::string_view MSG_OUTSIDE_DEPARTMENT = "هذه الجلسة خارج قسمك";

}  // namespace kiv::api
