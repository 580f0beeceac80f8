// The phone's side over real HTTP: the code-entry page, the student page with
// its boot object and device cookie, and the five public endpoints with their
// throttles and neutral refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tickets.h"
#include "services/sessions.h"
#include "support/lecture_server.h"
#include "support/log_capture.h"

namespace kiv {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Plays the student's phone against a lecture server. Starting a lecture yields a view with its
// join token, current QR nonce and uid; loading the page with the first two gives a boot object
// with a ticket and a device cookie, and the ticket is then spent on check-in, renewal, ping and
// summary. The replies are compared with what the database holds afterwards, and some tests edit
// rows directly to reach a state quickly. Two clocks are moved by hand: one for the lecture's
// codes and presence, the other for the throttle waits. The constants are refusal texts expected
// from several places.
constexpr const char* kNeutral = "تعذّر تسجيل حضورك من هذا الجهاز — راجع التدريسي.";
constexpr const char* kNonceExpired = "انتهت صلاحية الرمز. امسح الرمز المعروض على الشاشة الآن.";
constexpr const char* kNonceRequired = "يجب مسح رمز QR من شاشة القاعة. الرابط وحده لا يكفي.";
constexpr const char* kWindowClosed = "انتهت مدّة التسجيل في هذه المحاضرة — راجع التدريسي.";
constexpr const char* kCheckInFirst = "سجّل حضورك أولاً من هذا الجهاز لترى سجلّك";

// Each test gets its own server, so the row counts below can be exact and no test depends on
// another.
class PublicApi : public ::testing::Test {
 protected:
  test::LectureServer s;
};

// ---- the student page

TEST_F(PublicApi, StudentPageHandsOverATicketAndTheDeviceCookie) {
  auto view = s.start();
  auto p = s.page(view["join_token"], view["qr_nonce"]);
  ASSERT_EQ(p.status, 200);
  ASSERT_TRUE(p.boot.value("ok", false)) << p.boot.dump();
  EXPECT_EQ(p.boot["subject"], "برمجة");
  EXPECT_EQ(p.boot["stage"], "الأولى");
  EXPECT_EQ(p.boot["date"], view["session_date"]);
  EXPECT_EQ(p.raw.header("Cache-Control").value_or(""), "no-store, must-revalidate");
  const auto set_cookie = p.raw.header("Set-Cookie").value_or("");
  // The cookie lasts 90 days: 90 × 86400 = 7776000 seconds.
  EXPECT_NE(set_cookie.find("Max-Age=7776000"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  ASSERT_FALSE(p.cookie.empty());

  // The ticket names the cookie's device and this lecture.
  const std::string secret = s.app().settings().secret_key;
  // The cookie is decoded with the server's own key. The result is optional and must be checked
  // before it is dereferenced below.
  auto device = core::tickets::read_cookie(secret, p.cookie);
  ASSERT_TRUE(device);
  EXPECT_EQ(core::tickets::read(secret, p.boot["ticket"].get<std::string>(), view["uid"].get<std::string>()), *device);
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM session_devices"), 1);

  // A reload with the cookie keeps the device and adds no row.
  auto again = s.page(view["join_token"], view["qr_nonce"], p.cookie);
  // Devices are compared and not cookie texts, so the server is free to issue the cookie anew on
  // each load.
  EXPECT_EQ(core::tickets::read_cookie(secret, again.cookie), device);
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM session_devices"), 1);
  // A forged cookie is not believed: a new device is minted.
  auto forged = s.page(view["join_token"], view["qr_nonce"], *device + ".forged");
  // The forged value carries the real device id with a wrong ending, so it shows that the id alone
  // is not enough.
  EXPECT_NE(core::tickets::read_cookie(secret, forged.cookie), device);
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM session_devices"), 2);
}

// A refusal is still a normal page with status 200; the reason travels in the boot object. The
// cookie is handed out, but no device row is stored for a page that gave no ticket.
TEST_F(PublicApi, StudentPageRefusalsStillSetTheCookie) {
  auto view = s.start();
  struct Case {
    const char* name;
    std::string token, nonce, reason;
  };
  // Each row spoils one value and keeps the other valid, so the reason can be traced to that
  // value.
  const Case cases[] = {
      {"stale nonce", view["join_token"], "AAAAAAAA", kNonceExpired},
      {"unknown token", "0123456789", view["qr_nonce"], "لا توجد محاضرة مفتوحة بهذا الرمز"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = s.page(c.token, c.nonce);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.boot, (json{{"ok", false}, {"reason", c.reason}}));
    EXPECT_FALSE(p.cookie.empty());
  }
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM session_devices"), 0);
}

TEST_F(PublicApi, ClosedWindowWinsOverACurrentNonce) {
  auto view = s.start();
  // Only the closing time moves, one second into the past. The nonce stays current, so the answer
  // shows which check takes precedence.
  s.exec("UPDATE class_sessions SET checkin_closes_at = ?1", core::utcnow() - seconds(1));
  auto p = s.page(view["join_token"], view["qr_nonce"]);
  EXPECT_EQ(p.boot, (json{{"ok", false}, {"reason", kWindowClosed}}));
}

TEST_F(PublicApi, TheLinkWithoutItsNonceIsStillTheStudentPage) {
  auto view = s.start();
  const std::string token = view["join_token"];
  // Open window: the page's refusal for a missing nonce; then the same paths
  // once check-in has closed, which is when `join_url` loses its nonce.
  for (const auto& [closed, reason] : {std::pair{false, std::string(kNonceRequired)}, {true, std::string(kWindowClosed)}}) {
    // Closing is not undone, so the open round has to run first.
    if (closed) s.exec("UPDATE class_sessions SET checkin_closes_at = ?1", core::utcnow() - seconds(1));
    // The nonce can be missing in two forms, with the trailing slash and without it; both must
    // reach the student page.
    for (const std::string& path : {"/s/" + token + "/", "/s/" + token}) {
      SCOPED_TRACE(path + (closed ? " closed" : " open"));
      auto p = s.page_at(path);
      EXPECT_EQ(p.status, 200);
      EXPECT_EQ(p.boot, (json{{"ok", false}, {"reason", reason}}));
      EXPECT_FALSE(p.cookie.empty());
    }
  }
  // An unknown token is reported as such even when the nonce is missing too.
  EXPECT_EQ(s.page_at("/s/0123456789").boot, (json{{"ok", false}, {"reason", "لا توجد محاضرة مفتوحة بهذا الرمز"}}));
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM session_devices"), 0);
}

TEST_F(PublicApi, SubjectCannotEndTheScriptElement) {
  // The argument becomes the subject name, which the page embeds inside its boot script.
  auto view = s.start("</script><b>x");
  auto p = s.page(view["join_token"], view["qr_nonce"]);
  const std::string html = p.raw.text();
  // Escaping the opening bracket is enough to keep the browser from seeing a closing tag; the
  // closing bracket may stay. The boot object read back below still holds the original text, so
  // nothing is lost.
  EXPECT_NE(html.find("\\u003c/script>\\u003cb>x"), std::string::npos) << html;
  EXPECT_EQ(p.boot["subject"], "</script><b>x");
  // Both searches must give the same position, which means the boot script directly follows the
  // root element.
  EXPECT_EQ(html.find("<div id=\"root\"></div>\n<script>window.__KIV_BOOT__="), html.find("<div id=\"root\">"));
}

TEST_F(PublicApi, ASlowedMintIsCommittedBeforeItsHeldPageLeaves) {
  auto view = s.start();
  // Five addresses seen, three devices already from this one: the next waits 2 s.
  const char* ips[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  // Numbers the device ids old0 to old6, so the seven rows belong to distinct devices.
  int k = 0;
  for (const char* ip : ips)
    s.exec("INSERT INTO session_devices (session_id, device_id, minted_at, mint_ip, over_budget) "
           "VALUES ((SELECT id FROM class_sessions), ?1, ?2, ?3, 0)",
           "old" + std::to_string(k++), core::utcnow() - seconds(60), ip);
  // The page request blocks for as long as the server holds it, so it runs on its own thread. If
  // an assertion ends the test early, the future's destructor still waits for the request, and
  // view outlives it because it was declared first.
  auto held = std::async(std::launch::async, [&] { return s.page(view["join_token"], view["qr_nonce"]); });
  bool row_seen = false;
  // Polls for at most 1000 × 5 ms, about five seconds plus query time, and stops as soon as the
  // row shows.
  for (int i = 0; i < 1000 && !row_seen; ++i) {
    // Seven rows were inserted above, so the eighth is the held page's own device.
    row_seen = s.scalar<int64_t>("SELECT COUNT(*) FROM session_devices") == 8;
    if (!row_seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(row_seen);
  // A zero wait only asks whether the page has returned. It must not have, although its row can
  // already be read: the mint was committed before the delay and no transaction stays open through
  // it.
  EXPECT_NE(held.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // Other requests are served meanwhile.
  EXPECT_EQ(s.call("GET", "/api/health").status, 200);
  auto p = held.get();
  EXPECT_TRUE(p.boot.value("ok", false));
  // The mint is marked as over budget, yet the page above was ok: the phone was slowed and not
  // refused.
  EXPECT_EQ(s.scalar<int64_t>("SELECT over_budget FROM session_devices ORDER BY id DESC LIMIT 1"), 1);
}

// ---- the code-entry page

TEST_F(PublicApi, JoinPageEmptyAndRefused) {
  struct Case {
    const char* name;
    std::string target, message, value;
  };
  // In the escaped row the code decodes to a quote and a bracket that would close the value
  // attribute, followed by a tag. The page must echo it as entities.
  const Case cases[] = {
      {"no code", "/j", "", ""},
      {"empty code", "/j?code=", "", ""},
      {"five digits", "/j?code=1234", "الرقم ستّة أرقام.", "1234"},
      {"escaped echo", "/j?code=%22%3E%3Cb%3E", "الرقم ستّة أرقام.", "&quot;&gt;&lt;b&gt;"},
      {"no such code", "/j?code=000000", "", "000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::http_request(s.port(), "GET", c.target);
    EXPECT_EQ(r.status, 200);
    const std::string html = r.text();
    EXPECT_NE(html.find("<title>تسجيل الحضور</title>"), std::string::npos);
    EXPECT_NE(html.find("value=\"" + c.value + "\""), std::string::npos);
    // An empty message leaves the error area unchecked for that row; only the row without a code
    // also demands that no error is shown.
    if (!c.message.empty()) {
      EXPECT_NE(html.find("<div class=\"error\">" + c.message + "</div>"), std::string::npos);
    }
    if (std::string(c.name) == "no code") {
      EXPECT_EQ(html.find("class=\"error\""), std::string::npos);
    }
  }
}

TEST_F(PublicApi, RetiredCodeRedirectsToItsOwnNonceWhichStillWorks) {
  auto first = s.start();
  const std::string old_nonce = first["qr_nonce"];
  const std::string old_code = first["join_code"];
  // After 31 seconds the code and nonce on the screen have changed, which the next request
  // confirms.
  s.clock.advance(seconds(31));
  auto now = s.call("GET", "/api/sessions/current", s.instructor.token);
  ASSERT_NE(now.body["qr_nonce"], old_nonce);
  // That makes 60 seconds since the start, well after the first code was replaced.
  s.clock.advance(seconds(29));

  // The code is sent in two groups, 123456 as 123-456, so the lookup has to ignore the dash.
  auto r = test::http_request(s.port(), "GET", "/j?code=" + old_code.substr(0, 3) + "-" + old_code.substr(3));
  ASSERT_EQ(r.status, 303);
  // The redirect carries the nonce that belonged to the old code and not the current one, and the
  // page must still accept it.
  EXPECT_EQ(r.header("Location").value_or(""), "/s/" + first["join_token"].get<std::string>() + "/" + old_nonce);
  auto p = s.page(first["join_token"], old_nonce);
  EXPECT_TRUE(p.boot.value("ok", false)) << p.boot.dump();
}

TEST(PublicPagesWithoutInterface, NeitherPageExistsButTheEndpointsDo) {
  test::AppServer server;  // no index.html
  EXPECT_EQ(test::http_request(server.port(), "GET", "/j").status, 404);
  EXPECT_EQ(test::http_request(server.port(), "GET", "/s/abc/def").status, 404);
  EXPECT_EQ(test::http_request(server.port(), "GET", "/api/public/session/abc").status, 404);
  // The empty object lacks both token and ticket. The 400 comes from the endpoint itself, where an
  // absent route would give 404.
  auto r = test::http_request(server.port(), "POST", "/api/public/ping", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 400);
}

// ---- the JSON endpoints

TEST_F(PublicApi, SessionLookupNeedsTheNonce) {
  auto view = s.start();
  const std::string base = "/api/public/session/" + view["join_token"].get<std::string>();
  auto ok = s.call("GET", base + "?nonce=" + view["qr_nonce"].get<std::string>());
  ASSERT_EQ(ok.status, 200);
  // Comparing the whole object also proves that no further field, such as an internal id, is given
  // out.
  EXPECT_EQ(ok.body, (json{{"subject_name", "برمجة"}, {"stage_name", "الأولى"}, {"session_date", view["session_date"]}}));
  auto none = s.call("GET", base);
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.detail(), kNonceRequired);
  // With an unknown token the answer is 404 even though a nonce was sent; a known token without
  // one gives 403.
  auto unknown = s.call("GET", "/api/public/session/nothere?nonce=x");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail(), "لا توجد جلسة مفتوحة");
}

TEST_F(PublicApi, CheckinRecordsOnceAndRepeatsAreSuccesses) {
  auto view = s.start();
  const std::string ticket = s.ticket_for(view);
  auto r = s.checkin(view, ticket, "1001");
  ASSERT_EQ(r.status, 200) << r.raw.text();
  EXPECT_EQ(r.body, (json{{"student_no", "1001"}, {"full_name", "أحمد علي"}, {"already_recorded", false}}));
  // The same phone repeats the same number, as it would after losing the first reply. It gets a
  // success with the flag set, not an error.
  auto again = s.checkin(view, ticket, "1001");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["already_recorded"], true);
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM attendance"), 1);
  // The repeat must not queue a second event either, or the attendance would be sent on twice.
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM outbox WHERE event_type = 'attendance.recorded'"), 1);
}

TEST_F(PublicApi, RefusalsAreNeutralExceptForARescan) {
  auto view = s.start();
  const std::string ticket = s.ticket_for(view);
  // A valid check-in from another device supplies the single attendance row that the last line
  // counts, so the refusals must add none.
  ASSERT_EQ(s.checkin(view, s.ticket_for(view), "1002").status, 200);
  test::LogCapture log;
  struct Case {
    const char* name;
    std::string ticket, number, detail, logged;
  };
  std::string tampered = ticket;
  // Swapping between two letters guarantees a change whatever the last character was.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // The first number hides a right-to-left override character between its digits. The log must
  // show plain 9999, because the raw character would reorder the line for its reader. An empty
  // logged text means the log is not checked for that row.
  const Case cases[] = {
      {"unknown number", ticket, "99\u202e" "99", kNeutral, "رُفض تسجيل: unknown_student · 9999 · 127.0.0.1"},
      {"other stage", ticket, "2001", kNeutral, "رُفض تسجيل: wrong_stage · 2001 · "},
      {"tampered ticket", tampered, "1001", "تذكرة غير صالحة — امسح الرمز المعروض على الشاشة من جديد.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves past any wait left by the previous row, so that each refusal shows its own reason and
    // not a 429.
    s.advance_throttle_clock(100);
    auto r = s.checkin(view, c.ticket, c.number);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), c.detail);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
  }
  // The ticket itself never reaches the log.
  EXPECT_FALSE(log.contains(ticket.substr(0, 40)));
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM attendance"), 1);
}

TEST_F(PublicApi, FiveRefusalsFromOnePhoneThenTheThrottleAnswers) {
  auto view = s.start();
  const std::string ticket = s.ticket_for(view);
  // Each of the first five refusals is answered normally; the wait begins after the fifth.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.checkin(view, ticket, "9999").status, 403);
  const std::string wait_prefix = "محاولات كثيرة من هذا الجهاز — أعد المحاولة بعد ";
  // This number is valid for the lecture, so only the throttle can be holding it back. The empty
  // attendance table below confirms that it was stopped before recording.
  auto blocked = s.checkin(view, ticket, "1001");
  EXPECT_EQ(blocked.status, 429);
  // Searching from position 0 makes this a test for the beginning of the text. The number of
  // seconds between prefix and ending is left open.
  EXPECT_EQ(blocked.detail().rfind(wait_prefix, 0), 0u) << blocked.detail();
  EXPECT_TRUE(blocked.detail().ends_with(" ثانية"));
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM attendance"), 0);

  // The sixth refusal doubles the wait to 4 seconds.
  s.advance_throttle_clock(2);
  // The first wait of 2 seconds is over, so the number is examined again and refused for itself:
  // failure number six.
  EXPECT_EQ(s.checkin(view, ticket, "9999").status, 403);
  // Half a second short of the 4 second wait, so even a valid number is still held back.
  s.advance_throttle_clock(3.5);
  EXPECT_EQ(s.checkin(view, ticket, "1001").status, 429);

  // Another phone of the same hall is not held back by this one.
  EXPECT_EQ(s.checkin(view, s.ticket_for(view), "1002").status, 200);
  // A success clears the phone's own failures.
  s.advance_throttle_clock(0.5);
  // 3.5 + 0.5 = 4 seconds have passed since the sixth refusal. The blocked attempt in between did
  // not prolong the wait.
  EXPECT_EQ(s.checkin(view, ticket, "1001").status, 200);
  // If the earlier failures still counted, this would be the seventh and the next call would be
  // held back. After the reset it is the first and brings no wait.
  EXPECT_EQ(s.checkin(view, ticket, "9999").status, 403);
  EXPECT_EQ(s.checkin(view, ticket, "1001").status, 200);
}

TEST_F(PublicApi, RenewKeepsTheDeviceAndNeedsALiveSession) {
  auto view = s.start();
  const std::string ticket = s.ticket_for(view);
  const std::string secret = s.app().settings().secret_key;
  auto r = s.call("POST", "/api/public/renew", {}, json{{"ticket", ticket}});
  ASSERT_EQ(r.status, 200) << r.raw.text();
  // The renewed ticket may differ as text, so the devices inside are compared. Reading it with the
  // lecture's uid also checks that it belongs to this lecture.
  EXPECT_EQ(core::tickets::read(secret, r.body["ticket"].get<std::string>(), view["uid"].get<std::string>()),
            core::tickets::read(secret, ticket));

  struct Case {
    const char* name;
    json body;
    int status;
    std::string detail;
  };
  // The first ticket fails on its length. The second is 20 characters long, enough to pass that
  // check, and is refused only when its parts are split.
  const Case cases[] = {
      {"too short", json{{"ticket", "short"}}, 422, ""},
      {"no dot", json{{"ticket", std::string(20, 'a')}}, 403, "تذكرة ناقصة"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = s.call("POST", "/api/public/renew", {}, c.body);
    EXPECT_EQ(x.status, c.status);
    if (!c.detail.empty()) {
      EXPECT_EQ(x.detail(), c.detail);
    }
  }
  ASSERT_EQ(s.call("POST", "/api/sessions/stop", s.instructor.token).status, 204);
  // This ticket was renewed successfully above; the only change is that the lecture has stopped.
  auto ended = s.call("POST", "/api/public/renew", {}, json{{"ticket", ticket}});
  EXPECT_EQ(ended.status, 404);
  EXPECT_EQ(ended.detail(), "لا توجد جلسة مفتوحة");
}

TEST_F(PublicApi, SelfSummaryOnlyForThePhoneThatCheckedIn) {
  auto view = s.start();
  const std::string mine = s.ticket_for(view);
  // Each ticket_for call stands for a new phone, so the two tickets name different devices.
  const std::string other = s.ticket_for(view);
  ASSERT_EQ(s.checkin(view, mine, "1001").status, 200);
  ASSERT_EQ(s.checkin(view, other, "1002").status, 200);
  const std::string base = "/api/public/summary/" + view["join_token"].get<std::string>() + "/";

  auto ok = s.call("GET", base + "1001?ticket=" + mine);
  ASSERT_EQ(ok.status, 200) << ok.raw.text();
  EXPECT_EQ(ok.body["student_no"], "1001");
  EXPECT_EQ(ok.body["full_name"], "أحمد علي");
  // One lecture was held and attended: 1 session, 1 present, 0 absent, hence an absence of 0.0
  // percent.
  EXPECT_EQ(ok.body["sessions_total"], 1);
  EXPECT_EQ(ok.body["present"], 1);
  EXPECT_EQ(ok.body["absent"], 0);
  EXPECT_EQ(ok.body["partial"], false);
  EXPECT_EQ(ok.body["absence_pct"], 0.0);

  // One number was checked in from another phone and the other two were not checked in at all. All
  // three get the same reply, so a phone cannot find out who attended.
  for (const std::string& target : {base + "1002?ticket=" + mine, base + "7777?ticket=" + mine,
                                   base + "1003?ticket=" + mine}) {
    SCOPED_TRACE(target);
    auto r = s.call("GET", target);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), kCheckInFirst);
  }
  // A missing ticket and an unknown lecture have their own messages, since neither reveals
  // anything about a student.
  EXPECT_EQ(s.call("GET", base + "1001").detail(), "تذكرة ناقصة");
  EXPECT_EQ(s.call("GET", "/api/public/summary/nothere/1001?ticket=" + mine).detail(), "جلسة غير معروفة");
}

TEST_F(PublicApi, PingStoresPresenceAndNamesTheStudentOfThatDevice) {
  auto view = s.start();
  const std::string ticket = s.ticket_for(view);
  const std::string token = view["join_token"];
  EXPECT_EQ(s.call("POST", "/api/public/ping", {}, json{{"token", token}}).detail(), "بيانات ناقصة");
  EXPECT_EQ(s.call("POST", "/api/public/ping", {}, json{{"token", "nothere"}, {"ticket", ticket}}).status, 404);

  // The token is sent with spaces around it, which must be trimmed before the lookup.
  auto r = s.call("POST", "/api/public/ping", {}, json{{"token", " " + token + " "}, {"ticket", ticket}});
  ASSERT_EQ(r.status, 200) << r.raw.text();
  EXPECT_EQ(r.body, (json{{"ok", true}}));
  // The column is read as an optional, so a NULL student becomes nullopt: the device is present
  // but nobody is named.
  EXPECT_TRUE(s.scalar<std::optional<int64_t>>("SELECT student_id FROM student_presence") == std::nullopt);

  // A number the device did not check in is not attached to it.
  s.call("POST", "/api/public/ping", {}, json{{"token", token}, {"ticket", ticket}, {"student_no", "1001"}});
  EXPECT_TRUE(s.scalar<std::optional<int64_t>>("SELECT student_id FROM student_presence") == std::nullopt);
  ASSERT_EQ(s.checkin(view, ticket, "1001").status, 200);
  // The same ping as before the check-in now names the student, because the attendance row links
  // this device to the number.
  s.call("POST", "/api/public/ping", {}, json{{"token", token}, {"ticket", ticket}, {"student_no", "1001"}});
  // Three accepted pings leave one row: a device's later pings update its row and do not add to
  // it.
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM student_presence"), 1);
  EXPECT_EQ(s.scalar<std::string>("SELECT s.student_no FROM student_presence p JOIN students s ON s.id = p.student_id"),
            "1001");

  auto presence = s.call("GET", "/api/sessions/" + view["uid"].get<std::string>() + "/presence", s.instructor.token);
  EXPECT_EQ(presence.body, (json{{"online_devices", 1}, {"online_identified", 1}, {"seen_total", 1}}));
  // With no ping for 121 seconds the device no longer counts as online, but it stays in the total
  // of those seen.
  s.clock.advance(seconds(121));
  presence = s.call("GET", "/api/sessions/" + view["uid"].get<std::string>() + "/presence", s.instructor.token);
  EXPECT_EQ(presence.body, (json{{"online_devices", 0}, {"online_identified", 0}, {"seen_total", 1}}));
}

TEST_F(PublicApi, PingNamesOnlyTheStudentWhoCheckedInFromThatDevice) {
  auto view = s.start();
  const std::string token = view["join_token"];
  const std::string mine = s.ticket_for(view);
  const std::string other = s.ticket_for(view);
  ASSERT_EQ(s.checkin(view, mine, "1001").status, 200);
  ASSERT_EQ(s.checkin(view, other, "1002").status, 200);
  struct Case {
    const char* name;
    std::string ticket, number;
    std::optional<std::string> named;  // the number attached to the pinging device afterwards
  };
  // The two crossed or unknown numbers must be ignored; the last two rows show that each device
  // can still name its own student.
  const std::vector<Case> cases = {
      {"a number checked in from another device", mine, "1002", std::nullopt},
      {"an unknown number", mine, "9999", std::nullopt},
      {"the device's own check-in", mine, "1001", "1001"},
      {"the other device's own check-in", other, "1002", "1002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Presence is emptied before each row, so a name attached by an earlier ping cannot satisfy a
    // later case.
    s.exec("DELETE FROM student_presence WHERE 1");
    auto r = s.call("POST", "/api/public/ping", {}, json{{"token", token}, {"ticket", c.ticket}, {"student_no", c.number}});
    ASSERT_EQ(r.status, 200) << r.raw.text();
    EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM student_presence"), 1);
    // The left join keeps a presence row whose student is NULL and returns it as nullopt. An inner
    // join would return no row for it.
    EXPECT_EQ(s.scalar<std::optional<std::string>>(
                  "SELECT s.student_no FROM student_presence p LEFT JOIN students s ON s.id = p.student_id"),
              c.named);
  }
}

TEST_F(PublicApi, PingFromAnUnseenDeviceStoresNothingOnceRosterPlusThirtyAreSeen) {
  auto view = s.start();
  // Stage one has 3 active students: 33 rows fill the room.
  for (int i = 0; i < 33; ++i)
    s.exec("INSERT INTO student_presence (session_id, fingerprint, last_seen) VALUES ((SELECT id FROM class_sessions), ?1, ?2)",
           "dev" + std::to_string(i), core::utcnow());
  // The ticket comes from a new phone whose device is not among the 33 inserted rows, so storing
  // it would make 34.
  auto r = s.call("POST", "/api/public/ping", {},
                  json{{"token", view["join_token"]}, {"ticket", s.ticket_for(view)}});
  EXPECT_EQ(r.status, 200);
  // The phone gets the usual answer and is not told that its ping was dropped.
  EXPECT_EQ(r.body, (json{{"ok", true}}));
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM student_presence"), 33);
}

}  // namespace
}  // namespace kiv
