#pragma once
// Central accounts kept on a room: an account is stored here only once its
// owner has signed in on this laptop (verified by the central server), with a
// hash this room made of the password just typed, so sign-in works without
// network from then on and a stolen laptop holds only the hashes of its own
// users. The central server's answers keep the copies current; accounts made
// on the room itself are never touched by them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "models/user.h"

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

inline constexpr std::string_view NOTICE_ALIAS_LOST =
    "اسمُك المختارُ لم يكن مسجَّلاً في شعبة التسجيل — أعد اختيارَه مرّةً واحدة، وسيتبعك بعدها إلى كلّ جهاز.";
inline constexpr std::string_view NOTICE_PASSWORD_CHANGED_CENTRALLY = "تغيّرت كلمةُ مرورك — ادخل بالكلمة الجديدة.";
inline constexpr std::string_view NOTICE_DEACTIVATED = "أُوقف حسابُك من شعبة التسجيل.";

// Stores (or updates) the account of a central profile that the central
// server has just verified. hash_password is called at most once, before the
// first write, and only when the typed password is to be stored: not while
// the room keeps a password changed here for the same central version.
// Returns nothing (and writes nothing) for a profile without a username, with
// an unknown role, or naming an account made on this room: a central sign-in
// never takes over a local account. Writes, never commits.
std::optional<models::User> cache_account(core::UnitOfWork& uow, const nlohmann::json& profile,
                                          const std::function<std::string()>& hash_password);

// The refresh step for the rows of an accounts-state answer: for each account
// from the central server that this room holds, a newer password version
// erases the local hash (the owner signs in again through the central server)
// and ends open sessions; login name, active state, role and display name
// follow: a central login name takes over (an absent key leaves the local
// one; one used by another local account is taken from it, with a notice;
// one cleared centrally leaves the owner a notice). Returns the number of
// changes.
int apply_account_states(core::UnitOfWork& uow, const nlohmann::json& rows);

// An accounts-state parcel of the relay box (username and is_active only):
// only the active state is taken, never a password version, a role, a name or
// a new account. Deactivating ends open sessions. Returns the number of changes.
int apply_status_parcel(core::UnitOfWork& uow, const nlohmann::json& rows);

}  // namespace kiv::services
