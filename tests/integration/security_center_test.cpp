// The security center over real HTTP on a central server: bound devices and
// unbinding, lectures flagged by their room's review, devices shared between
// students, the audit center, its export and archive, and the backups.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/college_rows.h"
#include "support/json_api.h"
#include "support/lecture_db.h"
#include "support/test_db.h"

namespace kiv {
namespace {

using nlohmann::json;
using test::Reply;
namespace fs = std::filesystem;

// Seeds rows straight into the database, sends requests under a role's token, and compares the
// replies, the tables and the files on disk with exact expected text. The fixture pins the clock
// at 2026-09-05 08:00:00, so expiry, day windows and cut-off dates come out the same on each run.
// gtest builds a new fixture for each test, so seeded rows don't carry over from one test to the
// next. The constant here is the UTF-8 byte order mark, which the CSV export and the archive copy
// are both expected to start with.
const std::string BOM = "\xEF\xBB\xBF";

// Holds one server, three students of the same stage and one signed-in account per role. Tests
// pick the account by what they check: mostly the registrar for ordinary use, the admin for
// archiving, the instructor for a refusal.
class SecurityApi : public ::testing::Test {
 protected:
  // The mode is a parameter so that a derived fixture can run the same setup on a room server.
  // Calling app() inside the initialiser list works because server_ is declared, and so built,
  // before the three accounts.
  explicit SecurityApi(core::AppMode mode = core::AppMode::central)
      : clock_(core::from_db_text("2026-09-05 08:00:00").value()),
        server_(test::in_mode(mode)),
        rows_(server_.app().db()),
        admin_(test::sign_in_as(app(), "boss", "admin")),
        registrar_(test::sign_in_as(app(), "reg", "registrar")),
        instructor_(test::sign_in_as(app(), "ali", "instructor")) {
    const int64_t first = rows_.stage("الأولى");
    a_ = rows_.student("1001", "أحمد علي", first);
    b_ = rows_.student("1002", "سارة حسن", first);
    c_ = rows_.student("1003", "زيد كريم", first);
  }
  api::App& app() { return server_.app(); }
  // Takes the token before the body, the reverse of test::call, so that the many requests without
  // a body can leave the last argument out.
  Reply call(std::string_view method, std::string_view target, const std::string& token,
             const std::optional<json>& body = std::nullopt) {
    return test::call(server_.port(), method, target, body, token);
  }
  // Reads the database file by its path instead of asking the API, so a test can see what was
  // stored. The text has one row per line, quoted strings and a bar between columns, as in
  // 'login'|'قديم'.
  std::string dump(const std::string& q) { return test::raw_dump(app().settings().db_path(), q); }
  fs::path backups_dir() { return app().settings().data_dir / "backups"; }

  // Members are built in this order and it matters: the clock is set before the server starts and
  // before the accounts sign in, and the row helper needs the server's open database.
  test::ManualClock clock_;
  test::AppServer server_;
  test::CollegeRows rows_;
  test::SignedIn admin_, registrar_, instructor_;
  int64_t a_ = 0, b_ = 0, c_ = 0;
};

// Seeds four bindings, one per case: no expiry, expired, revoked, and expiring tomorrow. Unbinding
// is then tried twice on the last one, to pin down what a repeated request does.
TEST_F(SecurityApi, BoundDevicesShowTheirStateAndUnbindOnce) {
  rows_.binding(a_, "abcdefghijklmnopqrstuvwxyz", "2026-09-01 07:00:00");
  // Expires exactly now: already over.
  rows_.binding(b_, "bbbbbbbbbbbbbbbbbbbb", "2026-09-02 07:00:00", "2026-09-05 08:00:00");
  // Revoked a day ago, so the plain list must leave it out; it shows up further down once
  // include_revoked is passed.
  rows_.binding(c_, "cccccccccccccccccccc", "2026-09-03 07:00:00", std::nullopt, "2026-09-04 07:00:00");
  const int64_t later = rows_.binding(a_, "dddddddddddddddddddd", "2026-09-04 07:00:00", "2026-09-06 08:00:00");

  auto list = call("GET", "/api/security/devices", registrar_.token);
  ASSERT_EQ(list.status, 200) << list.raw;
  // Folds each row into one line of text, so a single comparison checks the order, the state and
  // the shortened fingerprint together. The newest binding comes first, and fingerprints are cut
  // to 12 characters plus an ellipsis.
  std::string got;
  for (const auto& d : list.body)
    got += d["student_no"].get<std::string>() + " " + d["fingerprint"].get<std::string>() + " " +
           d["state"].get<std::string>() + "\n";
  EXPECT_EQ(got,
            "1001 dddddddddddd… فعّال\n"
            "1002 bbbbbbbbbbbb… منتهٍ\n"
            "1001 abcdefghijkl… فعّال\n");
  // The stored text has no zone; the reply must carry it as UTC with an explicit +00:00.
  EXPECT_EQ(list.body[0]["expires_at"], "2026-09-06T08:00:00+00:00");
  EXPECT_TRUE(list.body[0]["revoked_at"].is_null());

  auto with_revoked = call("GET", "/api/security/devices?include_revoked=true&student_no=1003", registrar_.token);
  ASSERT_EQ(with_revoked.body.size(), 1u);
  EXPECT_EQ(with_revoked.body[0]["state"], "مفكوك");
  EXPECT_EQ(call("GET", "/api/security/devices?student_no=1001", registrar_.token).body.size(), 2u);

  const std::string unbind = "/api/security/devices/" + std::to_string(later) + "/unbind";
  EXPECT_EQ(call("POST", unbind, registrar_.token, json::object()).status, 204);
  // A repeated unbind still answers 204 but changes nothing: the audit trail below holds just the
  // first request, with the placeholder text for a missing reason, and the reason given here is
  // not recorded.
  EXPECT_EQ(call("POST", unbind, registrar_.token, json{{"reason", "هاتف جديد"}}).status, 204);
  EXPECT_EQ(test::audit_trail(app().db(), "device_unbind"),
            std::vector<std::string>{"reg|registrar|1001 — بلا سبب مذكور"});
  // Unbinding marks the row as revoked and keeps it, which is what lets include_revoked list it
  // later.
  EXPECT_EQ(dump("SELECT revoked_at IS NOT NULL FROM device_bindings WHERE id = " + std::to_string(later)), "1\n");

  auto unknown = call("POST", "/api/security/devices/999/unbind", registrar_.token, json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail(), "ارتباط غير معروف");
  // This binding is already unbound, yet a reason of 301 characters gets 422, not the quiet 204 of
  // a repeat, so the length is checked first.
  EXPECT_EQ(call("POST", unbind, registrar_.token, json{{"reason", std::string(301, 'x')}}).status, 422);
  EXPECT_EQ(call("POST", "/api/security/devices/x/unbind", registrar_.token, json::object()).status, 422);
  EXPECT_EQ(call("GET", "/api/security/devices", instructor_.token).status, 403);
}

// Three lectures carry review figures: one just under the burst limit, one exactly on it, and one
// that trips five reasons at once.
TEST_F(SecurityApi, FlaggedLecturesListTheirReasonsInOrder) {
  // Inserts a lecture, then writes its review columns from the given SQL fragment. Columns the
  // fragment doesn't name stay unset, and the burst5 case depends on that.
  const auto digest = [&](const std::string& uid, const std::string& date, const std::string& set) {
    rows_.session(test::lecture(uid).by("د. ليلى").on(date, date + " 05:00:00", date + " 06:00:00"));
    rows_.exec("UPDATE class_sessions SET " + set + " WHERE uid = ?1", uid);
  };
  // A burst of 4 with 50 devices against 59 expected gives no reason at all, so this lecture must
  // be missing from the reply. The next one differs in having a burst of 5, which is enough.
  digest("burst4", "2026-09-01",
         "rv_devices_minted = 50, rv_devices_expected = 59, rv_burst = 4, rv_distinct_ips = 9, rv_top_count = 3, "
         "rv_concentration = 'normal', rv_unusual = 0, rv_outside = 0");
  digest("burst5", "2026-09-02", "rv_devices_minted = 50, rv_devices_expected = 59, rv_burst = 5");
  digest("all", "2026-09-03",
         "rv_devices_minted = 70, rv_devices_expected = 59, rv_burst = 12, rv_distinct_ips = 6, rv_top_count = 40, "
         "rv_concentration = 'crowded', rv_unusual = 2, rv_outside = 3");
  // No digest at all (an older room): never listed, whatever its figures would be.
  rows_.session(test::lecture("plain").on("2026-09-04", "2026-09-04 05:00:00", "2026-09-04 06:00:00"));

  auto r = call("GET", "/api/security/session-anomalies", registrar_.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body.size(), 2u);
  EXPECT_EQ(r.body[0]["uid"], "all");
  // The reasons have a fixed order: burst, crowded address, more devices than expected, unusual
  // devices, outside the room's network. The figures come from the digest, so rv_top_count 40 and
  // rv_devices_minted 70 become "40 of 70".
  EXPECT_EQ(r.body[0]["reasons"], json({"12 جهازاً سُجّلت بسرعةٍ لا يبلغها صفٌّ من الطلبة",
                                        "عنوانٌ واحد حمل 40 جهازاً من 70",
                                        "أجهزةٌ أكثر من المتوقَّع (70 من 59)",
                                        "2 سجّلوا من جهازٍ غير المعتاد — قرينةٌ لا حكم",
                                        "3 تسجيلاً من خارج شبكة القاعة — غالباً إعدادُ شبكة"}));
  // Compares the whole object, so an extra or missing key fails too. Figures that were never set
  // come back as null, while an unset concentration comes back as an empty string.
  EXPECT_EQ(r.body[1].dump(),
            json::parse(R"({"uid":"burst5","session_date":"2026-09-02","subject_name":"برمجة",
              "stage_name":"الأولى","instructor_name":"د. ليلى","devices_minted":50,"devices_expected":59,
              "burst":5,"distinct_ips":null,"top_count":null,"concentration":"","unusual":null,"outside":null,
              "reasons":["5 جهازاً سُجّلت بسرعةٍ لا يبلغها صفٌّ من الطلبة"]})")
                .dump());

  // date_to includes its own day: burst5 on 2026-09-02 stays, and the lecture of 2026-09-03 drops
  // out.
  auto dated = call("GET", "/api/security/session-anomalies?date_to=2026-09-02", registrar_.token);
  ASSERT_EQ(dated.body.size(), 1u);
  EXPECT_EQ(dated.body[0]["uid"], "burst5");
  EXPECT_EQ(call("GET", "/api/security/session-anomalies?date_from=2026-13-01", registrar_.token).status, 400);
}

// A duplicate is one fingerprint used by at least two students inside the same lecture. The seeded
// rows surround that rule with near misses that must not be reported.
TEST_F(SecurityApi, OneDeviceForSeveralStudentsInOneLecture) {
  const int64_t early = rows_.session(test::lecture("early").on("2026-09-01", "2026-09-01 05:00:00"));
  const int64_t late = rows_.session(test::lecture("late").of("شبكات").on("2026-09-02", "2026-09-02 05:00:00"));
  rows_.checkin(early, a_, "2026-09-01 05:01:00", "phone-shared-0123456789", "10.0.0.5");
  rows_.checkin(early, b_, "2026-09-01 05:02:00", "phone-shared-0123456789", "10.0.0.5");
  // An empty fingerprint next to a real pair: the early lecture must still count 2 students, not
  // 3.
  rows_.checkin(early, c_, "2026-09-01 05:03:00", "", "10.0.0.6");
  rows_.checkin(late, a_, "2026-09-02 05:01:00", "phone-three", "10.0.0.5");
  rows_.checkin(late, b_, "2026-09-02 05:02:00", "phone-three", "10.0.0.5");
  rows_.checkin(late, c_, "2026-09-02 05:03:00", "phone-three", "10.0.0.5");
  // One student's own phone in two lectures is no duplicate, and neither are
  // students with no fingerprint at all.
  const int64_t other = rows_.session(test::lecture("other").on("2026-09-02", "2026-09-02 07:00:00"));
  // The same phone again, in another lecture and with one student. Grouping by fingerprint alone
  // would mix this row into the early pair.
  rows_.checkin(other, a_, "2026-09-02 07:01:00", "phone-shared-0123456789");
  rows_.checkin(other, b_, "2026-09-02 07:02:00", "", "10.0.0.9");
  rows_.checkin(other, c_, "2026-09-02 07:03:00", "", "10.0.0.9");

  auto r = call("GET", "/api/security/duplicates", registrar_.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  // The later lecture comes first, and students are listed by number. The fingerprint is cut at 12
  // characters, which leaves "phone-shared"; "phone-three" has 11 and still gets the ellipsis.
  EXPECT_EQ(r.body, json::parse(R"([
      {"fingerprint":"phone-three…","students":["1001 — أحمد علي","1002 — سارة حسن","1003 — زيد كريم"],
       "session_uid":"late","session_date":"2026-09-02","subject_name":"شبكات","count":3},
      {"fingerprint":"phone-shared…","students":["1001 — أحمد علي","1002 — سارة حسن"],
       "session_uid":"early","session_date":"2026-09-01","subject_name":"برمجة","count":2}])"));
  // Equal bounds select that single day, so both ends are inclusive.
  auto dated = call("GET", "/api/security/duplicates?date_from=2026-09-02&date_to=2026-09-02", registrar_.token);
  ASSERT_EQ(dated.body.size(), 1u);
  EXPECT_EQ(dated.body[0]["session_uid"], "late");
}

// With the clock at 2026-09-05, the default window of 30 days holds five of these six rows; the
// January one is there to show which figures respect the window and which don't.
TEST_F(SecurityApi, TheAuditCenterSummarisesTheWindow) {
  rows_.audit("2026-01-01 09:00:00", "reg", "registrar", "user_delete", "قديم");  // outside 30 days
  rows_.audit("2026-09-01 09:00:00", "reg", "registrar", "login");
  rows_.audit("2026-09-02 09:00:00", "reg", "registrar", "login");
  rows_.audit("2026-09-03 09:00:00", "", "", "timetable_add", "بلا تسمية");
  rows_.audit("2026-09-04 09:00:00", "boss", "admin", "user_create", "kareem");
  rows_.audit("2026-09-04 10:00:00", "boss", "admin", "device_unbind", "1001 — سبب");

  auto r = call("GET", "/api/security/audit-center", registrar_.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["total"], 5);
  EXPECT_EQ(r.body["window_days"], 30);
  // login has the highest count, so it is the one entry whose place can be relied on here. The
  // other three actions tie at 1, which is why the next check searches by name.
  EXPECT_EQ(r.body["by_action"][0], json({{"action", "login"}, {"label", "تسجيل دخول"}, {"count", 2}, {"sensitive", false}}));
  EXPECT_EQ(r.body["by_action"].size(), 4u);
  json unlabelled;
  for (const auto& a : r.body["by_action"])
    if (a["action"] == "timetable_add") unlabelled = a;
  // An action without a label of its own falls back to its raw name.
  EXPECT_EQ(unlabelled["label"], "timetable_add");
  // The raw string needs the delimiter j because the text contains a closing bracket followed by a
  // quote, which would end a plain raw string early. The row with no actor is shown under the
  // system's name, and reg counts 2 because the January row is outside the window.
  EXPECT_EQ(r.body["by_actor"], json::parse(R"j([{"actor":"boss","role":"admin","count":2},
      {"actor":"reg","role":"registrar","count":2},{"actor":"(نظام)","role":"","count":1}])j"));
  // Just user_create and device_unbind qualify here, newest first; login and timetable_add do not.
  ASSERT_EQ(r.body["sensitive_recent"].size(), 2u);
  EXPECT_EQ(r.body["sensitive_recent"][0], json({{"at", "2026-09-04T10:00:00+00:00"},
                                                 {"actor", "boss"},
                                                 {"role", "admin"},
                                                 {"action", "device_unbind"},
                                                 {"label", "فكّ ارتباط جهاز"},
                                                 {"detail", "1001 — سبب"}}));
  // The first and last dates describe the whole log, not the window, so January appears here
  // although it is missing from the total.
  EXPECT_EQ(r.body["first_at"], "2026-01-01T09:00:00+00:00");
  EXPECT_EQ(r.body["last_at"], "2026-09-04T10:00:00+00:00");

  // 365 days reach back to 2025-09-05 and take in the January row, giving 6. It also shows that
  // the earlier reads added no entries. The accepted range ends at 365 and excludes 0.
  EXPECT_EQ(call("GET", "/api/security/audit-center?days=365", registrar_.token).body["total"], 6);
  EXPECT_EQ(call("GET", "/api/security/audit-center?days=0", registrar_.token).status, 422);
  EXPECT_EQ(call("GET", "/api/security/audit-center?days=366", registrar_.token).status, 422);
}

// Depends on the fixture's sign-ins leaving no audit rows. An empty log answers 200 with null
// dates, not an error or empty strings.
TEST_F(SecurityApi, TheEmptyAuditCenter) {
  auto r = call("GET", "/api/security/audit-center", registrar_.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["total"], 0);
  EXPECT_TRUE(r.body["first_at"].is_null());
  EXPECT_TRUE(r.body["last_at"].is_null());
}

TEST_F(SecurityApi, TheAuditExportIsTheExactFile) {
  rows_.audit("2025-01-01 09:00:00", "reg", "registrar", "login");  // outside 365 days
  // The 59 seconds are dropped, not rounded: the file says 05:10.
  rows_.audit("2026-03-08 05:10:59", "reg", "registrar", "timetable_add", "الأحد 08:30");
  // A detail that starts with an equals sign would run as a formula in a spreadsheet. The export
  // puts an apostrophe before it, then doubles the inner quotes and wraps the field as CSV
  // requires.
  rows_.audit("2026-03-09 06:00:00", "", "", "user_create", "=HYPERLINK(\"http://x\",\"انقر\")");
  rows_.audit("2026-03-10 07:00:00", "boss", "admin", "login", "سطر\nثانٍ، و, فاصلة");

  auto r = test::reply_of(test::json_request(server_.port(), "GET", "/api/security/audit/export.csv", std::nullopt,
                                             registrar_.token));
  ASSERT_EQ(r.status, 200) << r.raw;
  // Rows run from oldest to newest, and there is no line break after the last one. The line break
  // and the ASCII comma in the last detail force quotes around that field.
  EXPECT_EQ(r.raw, BOM +
                       "التاريخ,المنفّذ,الدور,العملية,التفصيل\n"
                       "2026-03-08 05:10,reg,registrar,timetable_add,الأحد 08:30\n"
                       "2026-03-09 06:00,,,إنشاء مستخدم,\"'=HYPERLINK(\"\"http://x\"\",\"\"انقر\"\")\"\n"
                       "2026-03-10 07:00,boss,admin,تسجيل دخول,\"سطر\nثانٍ، و, فاصلة\"");
  // A longer window brings back the 2025 row that the default of 365 days left out; 3650 is
  // accepted and 3651 is not.
  auto all = call("GET", "/api/security/audit/export.csv?days=3650", registrar_.token);
  EXPECT_NE(all.raw.find("2025-01-01 09:00"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/security/audit/export.csv?days=3651", registrar_.token).status, 422);
}

TEST_F(SecurityApi, TheExportNamesItsFile) {
  // Uses the plain HTTP client because this test is about response headers. A missing header turns
  // into an empty string and fails the comparison.
  test::HttpClient client(server_.port());
  auto r = client.request("GET", "/api/security/audit/export.csv", {{"Authorization", registrar_.bearer()}}, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition").value_or(""), "attachment; filename=\"kiv-audit.csv\"");
}

// Refusals come first, then a run that matches nothing, then a real one. The order matters because
// the row counts and the final log assume that the earlier requests removed and recorded nothing.
TEST_F(SecurityApi, ArchiveKeepsACopyOfWhatItRemoves) {
  rows_.audit("2025-01-01 09:00:00", "reg", "registrar", "login", "قديم ١");
  rows_.audit("2025-02-01 09:00:00", "boss", "admin", "user_create", "-قديم ٢");
  rows_.audit("2026-09-01 09:00:00", "reg", "registrar", "login", "حديث");
  const std::string archive = "/api/security/audit/archive";

  auto unconfirmed = call("POST", archive, admin_.token, json{{"older_than_days", 200}, {"confirm", "نعم"}});
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.detail(), "اكتب «أرشفة» للتأكيد");
  EXPECT_EQ(call("POST", archive, admin_.token, json{{"older_than_days", 179}, {"confirm", "أرشفة"}}).status, 422);
  // The registrar may read and export the log, but removing entries from it is left to the admin.
  EXPECT_EQ(call("POST", archive, registrar_.token, json{{"older_than_days", 200}, {"confirm", "أرشفة"}}).status, 403);

  // Nothing older than 400 days: nothing written at all.
  auto none = call("POST", archive, admin_.token, json{{"older_than_days", 700}, {"confirm", " أرشفة "}});
  ASSERT_EQ(none.status, 200) << none.raw;
  // 700 days before 2026-09-05 is 2024-10-05, earlier than the oldest row, so nothing matches. The
  // spaces around the confirmation word are ignored.
  EXPECT_EQ(none.body, json({{"removed", 0}, {"detail", "لا قيود أقدم من المدة المحدّدة"}}));
  // Still the three seeded rows: a run that removes nothing leaves no audit entry either.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM audit_log"), "3\n");

  auto done = call("POST", archive, admin_.token, json{{"older_than_days", 200}, {"confirm", "أرشفة"}});
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["removed"], 2);
  // 200 days before 2026-09-05 is 2026-02-17, so both 2025 rows go and the September one stays.
  EXPECT_EQ(done.body["detail"], "أُزيل 2 قيداً أقدم من 2026-02-17");
  // The run records itself in the same log, and its entry survives the removal because it is dated
  // now.
  EXPECT_EQ(dump("SELECT detail FROM audit_log ORDER BY id"),
            "'حديث'\n'تُزال 2 قيداً أقدم من 200 يوماً (قبل 2026-02-17) — صدّر السجل قبل التنفيذ'\n");

  // The reply gives a bare file name, which has to be joined to the backups folder.
  const fs::path copy = backups_dir() / done.body["file"].get<std::string>();
  // Same layout as the export, including the apostrophe before a detail that starts with a minus
  // sign. A file that can't be read becomes "<missing>", so the failure is easy to recognise.
  EXPECT_EQ(core::read_text(copy).value_or("<missing>"),
            BOM +
                "التاريخ,المنفّذ,الدور,العملية,التفصيل\n"
                "2025-01-01 09:00,reg,registrar,تسجيل دخول,قديم ١\n"
                "2025-02-01 09:00,boss,admin,إنشاء مستخدم,'-قديم ٢");
  // The copy is no database backup: the backups list never shows it.
  const auto backups = call("GET", "/api/security/backups", registrar_.token);
  for (const auto& b : backups.body["backups"])
    EXPECT_NE(b["name"], copy.filename().string());
}

// The copy must be on disk before any row is deleted. If it can't be written, the request fails
// with 500 and the log stays as it was.
TEST_F(SecurityApi, ArchiveDeletesNothingWhenTheCopyCannotBeWritten) {
  rows_.audit("2025-01-01 09:00:00", "reg", "registrar", "login", "قديم");
  fs::remove_all(backups_dir());
  // With a plain file under the folder's name, nothing can be created inside it. The temporary
  // stream closes at the end of this statement, so the file is in place before the request.
  std::ofstream(backups_dir()) << "a file where the folder should be";

  auto r = call("POST", "/api/security/audit/archive", admin_.token, json{{"older_than_days", 200}, {"confirm", "أرشفة"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.detail(), "تعذّر حفظ القيود في ملفّ قبل حذفها — لم يُحذف شيء");
  // The row was old enough to be removed and is still there, with no archive entry beside it.
  EXPECT_EQ(dump("SELECT action, detail FROM audit_log"), "'login'|'قديم'\n");
}

TEST_F(SecurityApi, AManualBackupIsListedAndAudited) {
  auto made = call("POST", "/api/security/backups", registrar_.token);
  ASSERT_EQ(made.status, 200) << made.raw;
  ASSERT_EQ(made.body["ok"], true) << made.raw;
  const std::string name = made.body["name"];
  // Position 0 means the name starts with this text; the part after the date is left unchecked.
  EXPECT_EQ(name.find("kiv_central_20260905-"), 0u) << name;
  // The audit entry repeats the detail the caller received, so the two can't drift apart.
  EXPECT_EQ(test::audit_trail(app().db(), "backup_create"),
            std::vector<std::string>{"reg|registrar|" + made.body["detail"].get<std::string>()});

  auto list = call("GET", "/api/security/backups", registrar_.token);
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(test::sent_keys(list), (std::vector<std::string>{"backups", "folder", "total_mb", "keep_recent", "keep_days"}));
  EXPECT_EQ(list.body["folder"], backups_dir().string());
  EXPECT_EQ(list.body["keep_recent"], 10);
  EXPECT_EQ(list.body["keep_days"], 30);
  // Adds up the listed sizes to compare with the reported total. The match is allowed to be off by
  // 0.011 instead of having to be exact.
  double total = 0;
  bool listed = false;
  for (const auto& b : list.body["backups"]) {
    total += b["size_mb"].get<double>();
    listed = listed || b["name"] == name;
    EXPECT_EQ(b["created_at"].get<std::string>().find("2026-09-05T"), 0u);
  }
  EXPECT_TRUE(listed);
  EXPECT_NEAR(list.body["total_mb"].get<double>(), total, 0.011);
}

// The same students and accounts on a server in room mode, where these endpoints must be refused.
class SecurityRoomApi : public SecurityApi {
 protected:
  SecurityRoomApi() : SecurityApi(core::AppMode::room) {}
};

TEST_F(SecurityRoomApi, EveryPathIsForTheCentralServer) {
  // The admin's token passes the role checks on the central server, so a 403 here comes from the
  // mode. The exact message confirms it.
  for (const char* path : {"/api/security/devices", "/api/security/session-anomalies", "/api/security/duplicates",
                           "/api/security/audit-center", "/api/security/audit/export.csv", "/api/security/backups"}) {
    SCOPED_TRACE(path);
    auto r = call("GET", path, admin_.token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), "هذه الشاشة تعمل على جهاز المركز في شعبة التسجيل، لا على جهاز القاعة.");
  }
  EXPECT_EQ(call("POST", "/api/security/backups", admin_.token).status, 403);
}

}  // namespace
}  // namespace kiv
