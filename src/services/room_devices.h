#pragma once
// Approval of room installations on the central server: the second layer after
// the sync key, which passes through many hands. Every machine path into the
// central server (ingest, registry reads, credential calls, relay parcels)
// passes `guard` once the signature is verified; the identity is the signed
// X-KIV-Instance header or a parcel's sender, never a value from a body.
//
// An unknown device is recorded as pending and refused, so the registrar has
// something to approve; a refusal loses nothing, since the room keeps its
// outbox and retries. Records are never deleted.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/sync.h"

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services::room_devices {

inline constexpr std::size_t MAX_ID = 40;
inline constexpr std::size_t MAX_IP = 45;
inline constexpr std::size_t MAX_LABEL = 120;
inline constexpr std::size_t MAX_DECIDED_BY = 60;
inline constexpr std::string_view ENROLL_KIND = "kiv-enroll-v1";

inline constexpr std::string_view NO_IDENTITY_MESSAGE = "طلبٌ بلا هُويّة جهاز. حدِّث برنامج القاعة ثمّ أعد المحاولة.";
inline constexpr std::string_view PENDING_MESSAGE =
    "هذا الجهاز غير معتمَد في المركز بعد. اطلب من شعبة التسجيل اعتمادَه من «الحماية والتدقيق ← أجهزة القاعات». "
    "حضورُ محاضراتك محفوظٌ ويُرفع فور الاعتماد.";
inline constexpr std::string_view BLOCKED_MESSAGE =
    "أُوقف هذا الجهاز عن الرفع بقرارٍ من شعبة التسجيل. راجعها — والحضور المسجَّل عليه لم يُحذف.";
inline constexpr std::string_view MSG_NO_SUCH_DEVICE = "لا جهاز بهذه الهُويّة";
inline constexpr std::string_view MSG_UNKNOWN_STATUS = "حالة غير معروفة";
inline constexpr std::string_view ADOPTED_BY = "ترقية";
inline constexpr std::string_view ADOPTED_NOTE =
    "اعتُمد تلقائياً عند الترقية: كان يرفع إلى هذا المركز قبل وجود القائمة.";

// The refusal of the guard: its message is shown to the instructor as it is;
// status_word is "unidentified", "pending" or "blocked".
class DeviceNotAllowed : public std::runtime_error {
 public:
  DeviceNotAllowed(std::string status_word, std::string_view message)
      : std::runtime_error(std::string(message)), status_word(std::move(status_word)) {}
  std::string status_word;
};

// decide's refusals: not_found (404) or unknown status.
class DecisionError : public std::runtime_error {
 public:
  DecisionError(bool not_found, std::string_view message)
      : std::runtime_error(std::string(message)), not_found(not_found) {}
  bool not_found;
};

// The one form of a room identity on the central server: trimmed, first 40
// characters. The ledger, session owners and credential arbitration use it too.
std::string normalize(std::string_view identity);

// Records a sighting (new identity: a pending record); nullopt only for an
// empty identity, and that means nothing was recorded, never "may pass".
std::optional<models::RoomDevice> touch(core::UnitOfWork& uow, std::string_view identity,
                                        std::string_view address = {});

// The record of an approved device, or DeviceNotAllowed. Empty identities and
// identities over 40 characters are "unidentified" (refused, not cut), and
// create nothing. The sighting is written in the caller's unit: a caller that
// refuses commits first, so the pending record survives the refusal.
models::RoomDevice guard(core::UnitOfWork& uow, std::string_view identity, std::string_view address = {});

// Adds count to events_accepted of the device with that identity, when it is
// known and count is positive.
void credit(core::UnitOfWork& uow, std::string_view identity, int64_t count);

// Gives the record a fresh sealing key (64 hex) when it has none, clearing
// enrolled_at and relay_token so the key is delivered afresh; a record with a
// key keeps it. Writes nothing: decide stores the record.
void mint_secret(models::RoomDevice& device);

// The registrar's decision on the identity as given (exact match). A label
// or note that is sent (even empty) replaces the stored one.
models::RoomDevice decide(core::UnitOfWork& uow, std::string_view identity, std::string_view status,
                          std::string_view actor, const std::optional<std::string>& label = std::nullopt,
                          const std::optional<std::string>& note = std::nullopt);

// Approves every ledger sender that has no record yet (rooms that delivered
// before the list existed); the number inserted. The caller commits.
int adopt_known(core::UnitOfWork& uow);

// Pending first, then blocked, then approved; most recently seen first in each.
std::vector<models::RoomDevice> list(core::UnitOfWork& uow);
std::optional<models::RoomDevice> find(core::UnitOfWork& uow, std::string_view identity);

// The first n code points of s (never a broken UTF-8 sequence).
std::string cut(std::string_view s, std::size_t n);

}  // namespace kiv::services::room_devices
