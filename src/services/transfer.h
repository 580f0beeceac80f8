#pragma once
// Transfer by file: a room with no network path exports its undelivered
// events into a signed file that a person carries to the registry office;
// the central server applies it through the same exactly-once ledger as the
// network ingest and hands back a signed receipt that marks the events
// delivered on the room. The file's signature has no time window (a file may
// travel for days): replays are harmless because of the ledger. The same
// signed envelope is the upward parcel of the relay box.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::core {
class Settings;
class UnitOfWork;
}  // namespace kiv::core

namespace kiv::services::transfer {

inline constexpr int FORMAT_VERSION = 2;
inline constexpr std::string_view RECEIPT_FORMAT = "kiv-file-receipt-v1";
inline constexpr std::size_t MAX_EXPORT_EVENTS = 20000;
inline constexpr std::size_t MAX_FILE_BYTES = 31457280;
inline constexpr std::size_t MAX_RECEIPT_BYTES = 5242880;
// The request signature's method and path fields for files: no HTTP method
// and no path, so a file signature is never a valid request signature.
inline constexpr std::string_view FILE_SIGN_METHOD = "FILE";
inline constexpr std::string_view FILE_SIGN_PATH = "kiv-transfer";

inline constexpr std::string_view MSG_NOT_TRANSFER = "الملف ليس ملف نقل صالحاً";
inline constexpr std::string_view MSG_NOT_KIV = "هذا الملف ليس من KIV";
inline constexpr std::string_view MSG_OLDER = "الملف من إصدار أقدم من KIV — حدّث برنامج جهاز القاعة ثم صدّر الملف ثانيةً";
inline constexpr std::string_view MSG_NEWER = "الملف من إصدار أحدث من KIV — حدّث برنامج المركز أولاً";
inline constexpr std::string_view MSG_NO_KEY_HERE = "لم يُضبط مفتاح المزامنة على هذا الجهاز";
inline constexpr std::string_view MSG_INCOMPLETE = "الملف ناقص";
inline constexpr std::string_view MSG_BAD_SIGNATURE = "توقيع الملف غير مطابق — مفتاح مختلف أو ملف مُعدَّل";
inline constexpr std::string_view MSG_NO_EVENTS = "لا أحداث في الملف";
inline constexpr std::string_view MSG_NOT_RECEIPT = "هذا ليس ملفَّ إيصال";
inline constexpr std::string_view MSG_BAD_RECEIPT_SIGNATURE = "توقيعُ الإيصال لا يطابق — مفتاحُ المزامنة مختلف";
inline constexpr std::string_view MSG_UNREADABLE_RECEIPT = "تعذّرت قراءة الإيصال: الملف ليس JSON صالحاً";

class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file signature: the request signature keyed with the college key, the
// two fixed labels for method and path, the stamp, no nonce, no instance.
std::string sign_file(std::string_view key, std::string_view stamp, std::string_view canonical_body);

// The undelivered events (or all, with include_synced) of this college,
// oldest first, at most `limit`, as the signed file's bytes. With
// refused_last, events that failed before (the central server refused them)
// come after those that never did, so they never hold back newer ones.
// `offset` skips that many events of the same order (the next batch).
std::string export_pending(core::UnitOfWork& uow, const core::Settings& settings, std::size_t limit = MAX_EXPORT_EVENTS,
                           bool include_synced = false, bool refused_last = false, std::size_t offset = 0);
// The number of events of the file in the envelope (its body's events).
std::size_t event_count(std::string_view file_bytes);
// Notes the export in last_error of the file's events; 0 for an unreadable file.
int mark_exported(core::UnitOfWork& uow, std::string_view file_bytes);

// The file's body once its format and signature check out; TransferError
// with the refusal otherwise.
nlohmann::json verify_envelope(std::string_view bytes, std::string_view key);

// "kiv-" + first 8 of the instance id + "-" + local YYYYMMDD-HHMM + ".kivx".
std::string suggested_filename(std::string_view instance_id);
// "kiv-receipt-" + first 8 of the sender + ".kivr".
std::string receipt_filename(std::string_view sender);

std::string build_receipt(std::string_view key, std::vector<std::string> uids);
// Marks the receipt's undelivered events delivered; how many.
int apply_receipt(core::UnitOfWork& uow, std::string_view key, std::string_view bytes);

struct ImportResult {
  std::string sender;
  std::size_t total = 0;  // elements of events
  int applied = 0;
  int duplicates = 0;
  nlohmann::ordered_json errors = nlohmann::ordered_json::object();  // uid → reason
  std::vector<std::string> settled;  // applied and duplicates, for the receipt
};

// Applies a verified body's events with `apply_event`, each in its own
// savepoint, in the caller's transaction. A database failure propagates (the
// caller rolls back and answers 503).
ImportResult import_body(core::UnitOfWork& uow, const nlohmann::json& body);

}  // namespace kiv::services::transfer
