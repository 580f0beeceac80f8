#include "services/remote_login.h"

#include "core/settings.h"

namespace kiv::services {

namespace {
constexpr const char* kNoDirectPath =
    "كليّتُك تعمل بصندوق البريد، وتغييرُ الاعتماد يحتاج اتصالاً مباشراً بحاسوب شعبة التسجيل. لم يتغيّر شيء — "
    "راجعْهم.";

// This build has no signed central client yet, so no central path is acceptable.
bool central_path_acceptable(const core::Settings&) { return false; }
}  // namespace

// With no acceptable central path there is no one to ask: the local answer stands.
std::optional<models::User> try_remote_login(core::UnitOfWork&, const core::Settings&, std::string_view,
                                             std::string_view) {
  return std::nullopt;
}

bool arbitrated(const core::Settings& settings, const models::User& account) {
  return settings.is_room() && account.origin_central && central_path_acceptable(settings);
}

CentralCredentials arbitrate_and_apply(const core::Settings&, const models::User&, std::string_view,
                                       const std::optional<std::string>&, const std::optional<std::string>&) {
  throw CredentialError(503, kNoDirectPath);
}

}  // namespace kiv::services
