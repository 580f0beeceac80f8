// Transfer by file under /api/sync/transfer: a room exports its pending
// events to a signed file and imports the central server's receipt; the
// central server imports the file and answers with the receipt to carry back.
// For the administrator and the registrar.
#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/logging.h"
#include "core/settings.h"
#include "http/errors.h"
#include "http/multipart.h"
#include "http/router.h"
#include "services/audit.h"
#include "services/transfer.h"

namespace kiv::api {

namespace {

namespace transfer = services::transfer;
using nlohmann::ordered_json;

// Shown when an export is asked for before a key is set, since the file is signed with it.
constexpr std::string_view kNoKey = "اضبط مفتاح المزامنة أولاً — الملف يُوقَّع به";
constexpr std::string_view kImportCentralOnly = "الاستيراد يعمل في وضع المركز فقط";
constexpr std::string_view kReceiptRoomOnly = "الإيصال يُستورد في وضع القاعة";
constexpr std::string_view kFileTooLarge = "الملف أكبر من ٣٠ ميغابايت";
constexpr std::string_view kReceiptTooLarge = "ملفٌّ أكبر من الحدّ";
constexpr std::string_view kImportNotSaved = "تعذّر حفظ الملف في المركز — لم يُطبَّق منه شيء، أعد الاستيراد";
// Room for the form's framing around a file of the largest size allowed.
constexpr std::size_t kFraming = 64 * 1024;

// An event is pending as long as synced_at is null; status and import_receipt both report this
// count.
constexpr const char* kPendingCount = "SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL";

void audit_action(Ctx& c, std::string_view action, const std::string& detail) {
  const auto& u = current_user(c);
  services::audit(c.db(), u.username, u.role, action, detail);
}

int64_t pending(Ctx& c) { return c.db().scalar<int64_t>(kPendingCount); }

// The order matters: the file is built first, then mark_exported and the audit count work from
// that finished file, so both describe exactly what it holds and not the queue as it stands
// afterwards.
http::Response export_file(Ctx& c) {
  const auto& settings = c.app.settings();
  // Checked before anything is read or marked, so a refused export leaves the queue unchanged.
  if (settings.sync_secret().empty()) throw http::ApiError(400, std::string(kNoKey));
  const bool include_synced = query_flag(c.req, "include_synced");
  const std::string file = transfer::export_pending(c.db(), settings, transfer::MAX_EXPORT_EVENTS, include_synced);
  transfer::mark_exported(c.db(), file);
  audit_action(c, "transfer_export", std::to_string(transfer::event_count(file)) + " حدثاً إلى ملف");
  http::Response r = http::text(200, file, "application/json");
  r.headers.set("Content-Disposition",
                "attachment; filename=\"" + transfer::suggested_filename(settings.instance_id()) + "\"");
  return r;
}

// Tells whether a key is set without revealing it, and suggests the same file name as the export.
http::Response status(Ctx& c) {
  const auto& s = c.app.settings();
  ordered_json out;
  out["pending"] = pending(c);
  out["mode"] = s.is_room() ? "room" : "central";
  out["secret_set"] = !s.sync_secret().empty();
  out["filename"] = transfer::suggested_filename(s.instance_id());
  return http::json(200, out);
}

// Works in three stages: verify the envelope, apply its events in a transaction, then build the
// receipt. A file that fails verification is refused with 400 before the database is written.
http::Response import_file(Ctx& c) {
  if (c.app.settings().is_room()) throw http::ApiError(400, std::string(kImportCentralOnly));
  const auto parts = http::parse_multipart(c.req);
  const auto& file = uploaded_file(parts, "file", transfer::MAX_FILE_BYTES, kFileTooLarge);
  nlohmann::json body;
  try {
    body = transfer::verify_envelope(file.data, c.app.settings().sync_secret());
  } catch (const transfer::TransferError& e) {
    throw http::ApiError(400, e.what());
  }
  transfer::ImportResult result;
  try {
    result = transfer::import_body(c.db(), body);
    // The audit row belongs to the same transaction as the events, so neither is kept without the
    // other. The sender is cut to 8 characters here and to 12 in the answer.
    audit_action(c, "transfer_import",
                 file.filename.value_or("") + " | من قاعة " + result.sender.substr(0, 8) + " | طُبّق " +
                     std::to_string(result.applied) + " | مكرّر " + std::to_string(result.duplicates));
    // Committed inside the try so that a failing commit is rolled back and answered with 503, like
    // a failing write.
    c.db().commit();
  } catch (const core::DbError& e) {
    c.db().rollback();
    core::log("kiv.transfer")->error("تعذّر حفظ ملف النقل: {}", e.what());
    throw http::ApiError(503, std::string(kImportNotSaved));
  }
  // Built only after the commit, from the settled events. A receipt made earlier could let a room
  // clear events that the central server then failed to keep.
  const std::string receipt = transfer::build_receipt(c.app.settings().sync_secret(), result.settled);
  ordered_json out;
  out["ok"] = true;
  out["instance_id"] = result.sender.substr(0, 12);
  out["total"] = result.total;
  out["applied"] = result.applied;
  out["duplicates"] = result.duplicates;
  out["errors"] = std::move(result.errors);
  out["receipt_name"] = transfer::receipt_filename(result.sender);
  // The receipt travels inside the JSON answer as base64 text, with its file name beside it, so
  // one response carries both the counts and the file to take back.
  out["receipt_b64"] = core::base64_encode(receipt);
  return http::json(200, out);
}

// The room's half of the exchange: the receipt is checked with the room's own sync key, and one
// that is refused answers 400 before the audit row is written.
http::Response import_receipt(Ctx& c) {
  if (!c.app.settings().is_room()) throw http::ApiError(400, std::string(kReceiptRoomOnly));
  const auto parts = http::parse_multipart(c.req);
  const auto& file = uploaded_file(parts, "file", transfer::MAX_RECEIPT_BYTES, kReceiptTooLarge);
  int cleared = 0;
  try {
    cleared = transfer::apply_receipt(c.db(), c.app.settings().sync_secret(), file.data);
  } catch (const transfer::TransferError& e) {
    throw http::ApiError(400, e.what());
  }
  audit_action(c, "transfer_receipt", "شُطب " + std::to_string(cleared) + " حدثاً");
  ordered_json out;
  out["ok"] = true;
  out["cleared"] = cleared;
  // Counted again after the receipt is applied, so the answer shows what is still waiting.
  out["pending"] = pending(c);
  return http::json(200, out);
}

}  // namespace

// The registrar guard sits on the group, so all four routes inherit it and a route added here does
// too.
void mount_transfer(http::Router& r, App&) {
  auto g = r.group("/api/sync/transfer", require_registrar);
  // Marked as writing although it is a GET, because an export marks its events and adds an audit
  // row.
  g.get("/export", handler(export_file))
      .writes()
      .query("include_synced", http::QueryParam::Kind::flag, "المرفوعة أيضاً")
      .summary("تصدير الأحداث المعلّقة إلى ملف");
  g.get("/status", handler(status)).summary("حالة النقل بملف");
  g.post("/import", handler(import_file))
      .writes()
      .upload("file", "ملف النقل (.kivx)")
      .max_body(transfer::MAX_FILE_BYTES + kFraming, std::string(kFileTooLarge))
      .summary("استيراد ملف نقل في المركز");
  g.post("/receipt", handler(import_receipt))
      .writes()
      .upload("file", "ملف الإيصال (.kivr)")
      .max_body(transfer::MAX_RECEIPT_BYTES + kFraming, std::string(kReceiptTooLarge))
      .summary("استيراد إيصال ملف في القاعة");
}

}  // namespace kiv::api
