#pragma once
// Where a room asks its central server about accounts: the sign-in of an
// account this laptop does not hold (or whose local password failed), the
// periodic refresh of the accounts cached here, and the credential changes
// that the central server must decide first. Every answer is believed only
// when its signature, bound to the request, verifies (the sync client's
// request functions refuse any other).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/user.h"
#include "services/credentials.h"

namespace kiv::core {
class Database;
class PasswordHasher;
class Settings;
class UnitOfWork;
}  // namespace kiv::core

namespace kiv::services {

class SyncClient;

inline constexpr std::string_view VERIFY_PATH = "/api/sync/registry/verify";
inline constexpr std::string_view ACCOUNTS_STATUS_PATH = "/api/sync/registry/accounts-status";
inline constexpr std::string_view CREDENTIALS_PATH = "/api/sync/registry/credentials";

inline constexpr std::string_view MSG_CENTRAL_TOO_OLD =
    "مركزُ كليّتك على إصدارٍ أقدم لا يقبل هذا التغيير — حدِّثه أوّلاً. لم يتغيّر شيء.";
inline constexpr std::string_view MSG_LAPTOP_NOT_APPROVED =
    "هذا اللابتوب لم يعتمده المسجِّلُ بعد، فلا يستطيع مخاطبةَ المركز. اطلب اعتمادَه ثمّ أعد المحاولة.";
inline constexpr std::string_view MSG_REQUEST_REFUSED = "رُفض الطلب";
inline constexpr std::string_view MSG_NO_DIRECT_PATH =
    "كليّتُك تعمل بصندوق البريد، وتغييرُ الاعتماد يحتاج اتصالاً مباشراً بحاسوب شعبة التسجيل. لم يتغيّر شيء — "
    "راجعْهم.";
inline constexpr std::string_view MSG_CENTRAL_UNREACHABLE =
    "تعذّر الوصول إلى المركز — تغييرُ الاعتماد يحتاج اتصالاً به الآن. لم يتغيّر شيء. أعد المحاولة حين يتّصل الجهاز.";

// Room sign-in through the central server: the account, now cached locally in
// the caller's unit of work, or nothing for any failure (the cause is only
// logged, so a sign-in answer never tells an unknown account from an
// unreachable server). The central server matches codes only.
std::optional<models::User> try_remote_login(core::UnitOfWork& uow, const core::Settings& settings,
                                             SyncClient& client, core::PasswordHasher& hasher,
                                             std::string_view username, std::string_view password);

// The refresh the room's worker runs every few minutes: the state of every
// account this laptop holds, asked in one call, applied to those that came
// from the central server. The number of changes (the worker commits when
// positive); an unreachable central server changes nothing.
int refresh_cached(core::UnitOfWork& uow, SyncClient& client);

// Whether a credential change of this account must be decided by the central
// server: a room, an account from the central server, an acceptable central path.
bool arbitrated(const core::Settings& settings, const models::User& account);

// The account's state after the central server made the change.
struct CentralCredentials {
  std::string username;
  std::string login_name;
  int64_t pw_epoch = 0;
  bool must_change_password = false;
};

// Asks the central server to make the change (new_password / new_login_name:
// nullopt leaves it alone, "" clears the login name). Writes nothing of the
// change locally; throws CredentialError (status and message for the caller's
// answer) when it was not made.
//
// The request uid is kept (in its own committed write) until an answer
// arrives: when the answer of a change the central server made is lost, the
// retry carries the same uid, which is what lets the central server recognise
// it. Any answer of the central server ends that request; after a success the
// caller ends it with forget_credential_request in the transaction that
// writes the local change.
CentralCredentials arbitrate_and_apply(core::Database& db, const core::Settings& settings, SyncClient& client,
                                       const models::User& account, std::string_view current_password,
                                       const std::optional<std::string>& new_password,
                                       const std::optional<std::string>& new_login_name);
void forget_credential_request(core::UnitOfWork& uow, int64_t user_id);

}  // namespace kiv::services
