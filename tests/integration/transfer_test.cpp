// Transfer by file over HTTP between a real room and a real central server:
// a lecture's events exported, imported twice (applied once, then every one
// a duplicate, a receipt each time), the receipt clearing the room's outbox
// once, and the refusals of each side.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/json_api.h"
#include "support/lecture_server.h"

namespace kiv::test {
namespace {

using nlohmann::json;

// Both sides of the fixture get this key: the room signs its export with it and the centre checks
// the file against it. A refusal over the signature therefore needs a server with a different key.
const std::string kKey = "college-transfer-key";

// The key is captured by value because the returned function runs after this call has ended. The
// pairing is read, changed in one field and written back, so its other fields keep what they had.
std::function<void(core::Settings&)> keyed(std::string key) {
  return [key](core::Settings& s) {
    auto p = s.pairing();
    p.sync_secret = key;
    s.set_pairing(p);
  };
}

class TransferApi : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and the registrar's sign-in needs the
  // central application running. central_registrar_ must therefore stay declared after central_.
  TransferApi()
      : room_(keyed(kKey)), central_(central_options(kKey)), central_registrar_(sign_in_as(central_.app(), "creg", "registrar")) {}

  static AppServerOptions central_options(const std::string& key) {
    AppServerOptions o;
    o.mode = core::AppMode::central;
    o.configure = keyed(key);
    return o;
  }

  // A lecture on the room with two check-ins, ended: its events wait in the outbox.
  void hold_a_lecture() {
    auto view = room_.start();
    for (const char* no : {"1001", "1002"}) {
      auto r = room_.call("POST", "/api/public/checkin", "",
                          json{{"token", view["join_token"]}, {"ticket", room_.ticket_for(view)}, {"student_no", no}});
      // A fatal assertion leaves this helper, not the test that called it. The test is marked
      // failed but its later steps still run.
      ASSERT_EQ(r.status, 200) << r.raw.text();
    }
    ASSERT_EQ(room_.call("POST", "/api/sessions/stop", room_.instructor.token).status, 204);
  }

  // Opens a new read-only unit for the query and closes it on return, so each count reads what the
  // HTTP requests before it have committed.
  int64_t central_count(const std::string& sql) {
    auto u = central_.app().db().unit(core::Access::read_only);
    return u.scalar<int64_t>(sql);
  }

  LectureServer room_;
  AppServer central_;
  SignedIn central_registrar_;
};

TEST_F(TransferApi, FileToTheCentreAndReceiptBack) {
  hold_a_lecture();
  const int64_t pending = room_.scalar<int64_t>("SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL");
  // The number read before the export is the yardstick for the later counts. The lower bound keeps
  // the test from passing on an empty outbox, where zero would equal zero throughout.
  ASSERT_GE(pending, 4);

  auto exported = room_.call("GET", "/api/sync/transfer/export", room_.registrar.token);
  ASSERT_EQ(exported.status, 200) << exported.raw.text();
  const std::string file = exported.raw.text();
  EXPECT_EQ(exported.raw.header("Content-Type").value_or("").rfind("application/json", 0), 0u);
  EXPECT_NE(exported.raw.header("Content-Disposition").value_or("").find(".kivx\""), std::string::npos);
  EXPECT_EQ(json::parse(file)["count"], pending);
  // Exporting leaves a note in last_error but does not set synced_at. The events stay pending
  // until a receipt comes back, so a lost file can be exported again.
  EXPECT_EQ(room_.scalar<int64_t>("SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL AND last_error LIKE 'صُدّر إلى ملف%'"), pending);

  std::vector<std::string> receipts;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The same bytes go up twice. With 4 events pending, round 0 must report 4 applied and 0
    // duplicates, and round 1 must report 0 and 4. A repeat is a success with status 200, not an
    // error.
    auto imported = upload(central_.port(), "/api/sync/transfer/import", central_registrar_.token, "room.kivx", file);
    ASSERT_EQ(imported.status, 200) << imported.raw;
    EXPECT_EQ(imported.body["total"], pending);
    EXPECT_EQ(imported.body["applied"], round == 0 ? pending : 0);
    EXPECT_EQ(imported.body["duplicates"], round == 0 ? 0 : pending);
    EXPECT_EQ(imported.body["errors"], json::object());
    EXPECT_EQ(imported.body["receipt_name"].get<std::string>().rfind("kiv-receipt-", 0), 0u);
    // The receipt travels as base64 inside the JSON answer and is kept decoded, because the room
    // takes the plain file content.
    receipts.push_back(*core::base64_decode(imported.body["receipt_b64"].get<std::string>()));
    EXPECT_EQ(json::parse(receipts.back())["count"], pending);
  }
  // Two check-ins give two attendance rows even after two imports. The event table likewise holds
  // one row per event, while the audit log has a row for each import, the repeated one included.
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM attendance"), 2);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM synced_events"), pending);
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM audit_log WHERE action = 'transfer_import'"), 2);

  // The first receipt clears the whole outbox. The second, from the import that was all
  // duplicates, then finds nothing pending and clears 0.
  auto cleared = upload(room_.port(), "/api/sync/transfer/receipt", room_.registrar.token, "r.kivr", receipts[0]);
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_EQ(cleared.body, (json{{"ok", true}, {"cleared", pending}, {"pending", 0}}));
  auto again = upload(room_.port(), "/api/sync/transfer/receipt", room_.registrar.token, "r.kivr", receipts[1]);
  EXPECT_EQ(again.body["cleared"], 0);
  auto status = room_.call("GET", "/api/sync/transfer/status", room_.registrar.token);
  EXPECT_EQ(status.body["pending"], 0);
  EXPECT_EQ(status.body["secret_set"], true);
  EXPECT_EQ(status.body["mode"], "room");
}

TEST_F(TransferApi, RefusalsOfEachSide) {
  hold_a_lecture();
  const std::string file = room_.call("GET", "/api/sync/transfer/export", room_.registrar.token).raw.text();
  json tampered = json::parse(file);
  // The event is altered after signing and the signature in the copy stays as exported, so the two
  // no longer match.
  tampered["body"]["events"][0]["event_type"] = "session.deleted";

  // This centre gets the untouched file, so the key is the one thing that differs. It needs its
  // own registrar, as a sign-in belongs to the server that issued it.
  AppServer other_college(central_options("another-college-key"));
  auto other_registrar = sign_in_as(other_college.app(), "oreg", "registrar");
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string target, token, content;
    int status;
    std::string detail;
  };
  // The room gets a correctly signed file, which leaves its mode as the ground for refusal. The
  // two receipt cases send "{}", which is no receipt, so the answers expected show that mode and
  // role are checked before the content.
  const std::vector<Case> cases = {
      {"a changed file", central_.port(), "/api/sync/transfer/import", central_registrar_.token, tampered.dump(), 400,
       "توقيع الملف غير مطابق — مفتاح مختلف أو ملف مُعدَّل"},
      {"another college", other_college.port(), "/api/sync/transfer/import", other_registrar.token, file, 400,
       "توقيع الملف غير مطابق — مفتاح مختلف أو ملف مُعدَّل"},
      {"import on a room", room_.port(), "/api/sync/transfer/import", room_.registrar.token, file, 400,
       "الاستيراد يعمل في وضع المركز فقط"},
      {"receipt on the centre", central_.port(), "/api/sync/transfer/receipt", central_registrar_.token, "{}", 400,
       "الإيصال يُستورد في وضع القاعة"},
      {"an instructor", room_.port(), "/api/sync/transfer/receipt", room_.instructor.token, "{}", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(c.port, c.target, c.token, "f", c.content);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  // The changed file also carried events nobody touched. A count of zero shows that the file is
  // refused as a whole and not applied in part.
  EXPECT_EQ(central_count("SELECT COUNT(*) FROM synced_events"), 0);
  EXPECT_EQ(room_.call("GET", "/api/sync/transfer/export", room_.instructor.token).status, 403);
}

// Built without keyed(), so the room has no sync secret. The export must stop before it writes its
// audit row.
TEST(TransferWithoutKey, ExportIsRefusedAndWritesNothing) {
  LectureServer room;
  auto r = room.call("GET", "/api/sync/transfer/export", room.registrar.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "اضبط مفتاح المزامنة أولاً — الملف يُوقَّع به");
  EXPECT_EQ(room.scalar<int64_t>("SELECT COUNT(*) FROM audit_log WHERE action = 'transfer_export'"), 0);
}

}  // namespace
}  // namespace kiv::test
