#pragma once
// The central server's side of the outbox: every room event applied exactly
// once to the official records (sessions, check-ins, exceptions), whichever
// carrier brought it (the signed push, the relay box, a transfer file).
//
// Two rules. A uid already in the ledger (synced_events) is answered as
// accepted and changes nothing, because rooms resend whenever an answer was
// lost. And nothing is dropped: a student or stage the central server does not
// know is created rather than losing the check-in.
//
// Events may arrive late or twice, never in a way that undoes a newer fact: a
// removal names the check-in it removes and leaves a tombstone, so the
// check-in arriving after it is not brought back; a session deleted by its
// room leaves one too, so no later event of it creates it again; a session
// that has ended is not reopened by a start event that was sent before the
// end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services::sync_ingest {

inline constexpr std::size_t MAX_INGEST_BYTES = 8388608;
inline constexpr std::size_t MAX_INGEST_EVENTS = 2000;

inline constexpr std::string_view MSG_BAD_PAYLOAD = "حمولة غير صالحة";
inline constexpr std::string_view MSG_NO_EVENTS = "قائمة الأحداث مفقودة";
inline constexpr std::string_view MSG_TOO_MANY_EVENTS = "عدد الأحداث أكبر من الحدّ (2000)";
inline constexpr std::string_view MSG_BATCH_NOT_SAVED = "تعذّر حفظ الدفعة في المركز — لم يُقبل منها شيء، أعد الرفع";

inline constexpr std::string_view MSG_INCOMPLETE = "حدث ناقص";
inline constexpr std::string_view MSG_ALREADY_APPLIED = "مطبَّق مسبقاً";
inline constexpr std::string_view MSG_ALREADY_RECORDED = "مسجَّل مسبقاً";
inline constexpr std::string_view MSG_NO_SESSION_UID = "بلا معرّف جلسة";
inline constexpr std::string_view MSG_NOT_THIS_ROOM = "الجلسة ليست لهذه القاعة";
inline constexpr std::string_view MSG_NO_STUDENT_NO = "بلا رقم جامعي";
inline constexpr std::string_view MSG_SESSION_DELETED = "الجلسة محذوفة في المركز — لا يُطبَّق عليها شيء";
inline constexpr std::string_view MSG_CHECKIN_REMOVED = "هذا التسجيل حُذف لاحقاً — لا يُعاد";
inline constexpr std::string_view MSG_OTHER_CHECKIN =
    "الطالب مسجَّل في هذه الجلسة بتسجيلٍ آخر — يُطبَّق بعد وصول حذف التسجيل السابق";
inline constexpr std::string_view MSG_UID_CLASH = "معرّف الحضور مستعمل لتسجيلٍ آخر";
inline constexpr std::string_view MSG_CONFLICT = "تعذّر تطبيق الحدث: تعارض مع سجلّ موجود";
inline constexpr std::string_view MSG_APPLY_FAILED = "تعذّر تطبيق الحدث";
// "نوع حدث غير معروف: {type}"
std::string unknown_type_message(std::string_view type);

struct Applied {
  bool applied = false;
  // Empty when the event was newly recorded in the ledger; otherwise why it
  // was not applied, or why an applied event wrote nothing new.
  std::string reason;
  bool newly_recorded() const { return applied && reason.empty(); }
};

// One event ({event_uid, event_type, payload}) from the verified sender ("" for
// none). Runs in the caller's open transaction and savepoint; a type's own
// refusal returns without a ledger row. A database failure propagates.
Applied apply_event(core::UnitOfWork& uow, const nlohmann::json& event, std::string_view sender = {});

// ---- A whole batch.

// The refusal of a batch as a whole: its HTTP status and detail.
struct BatchRefused : std::runtime_error {
  BatchRefused(int status, std::string_view detail) : std::runtime_error(std::string(detail)), status(status) {}
  int status;
};

// An ingest body as received, parsed once.
class Batch {
 public:
  // nullopt unless the bytes are UTF-8 JSON whose top level is an object.
  static std::optional<Batch> read(std::string_view bytes);
  // The number of events; BatchRefused 400 when `events` is missing or not an
  // array, 413 beyond MAX_INGEST_EVENTS.
  std::size_t check_events() const;

  Batch(Batch&&) noexcept;
  Batch& operator=(Batch&&) noexcept;
  ~Batch();

 private:
  friend struct BatchResult apply_batch(core::UnitOfWork&, const Batch&, std::string_view);
  struct Doc;
  explicit Batch(std::unique_ptr<Doc> doc);
  std::unique_ptr<Doc> doc_;
};

struct BatchResult {
  std::vector<std::string> accepted;
  nlohmann::ordered_json errors = nlohmann::ordered_json::object();  // uid → reason
  int64_t newly_recorded = 0;  // ledger rows this batch wrote: what its device is credited with
  // Each accepted uid with its reason ("" when newly recorded), in order: a
  // file import tells new events from ones applied before.
  std::vector<std::pair<std::string, std::string>> settled;
};

// Applies every object element in order with the result of applying each in
// its own savepoint: a refused or failing event is undone alone and reported
// under its uid; elements that are not objects are skipped. A database
// failure other than a broken constraint is not one event's fault: it
// propagates, and the caller rolls the whole batch back and answers 503. The
// caller commits. The first form checks the events as check_events does.
BatchResult apply_batch(core::UnitOfWork& uow, const Batch& batch, std::string_view sender);
BatchResult apply_batch(core::UnitOfWork& uow, const nlohmann::json& events, std::string_view sender);

// Links every session without an instructor to the one active account whose
// name matches its instructor name; the number linked. The caller commits.
int backfill_instructor_ids(core::UnitOfWork& uow);

}  // namespace kiv::services::sync_ingest
