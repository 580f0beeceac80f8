// The instructor's session API over real HTTP: start with the assignment rule,
// the live view, stop, the roster labels, exceptions, removals, merged
// sections, the check-in window, freeing a device, the summary and deleting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "support/lecture_server.h"

namespace kiv {
namespace {

using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;

// Starts a lecture through the API, acts on it with the instructor's or the registrar's token,
// then checks the reply together with the audit log and the tables behind it. The view returned by
// the start call links the steps: its uid builds the later addresses, and its token and nonce are
// what a phone would use. Helpers insert check-ins and sections with plain SQL, so a test can skip
// the student's side. Time moves when a test advances the clock, which makes exact comparisons
// with the current time possible. Order matters, since a lecture must be started before most calls
// and stopped before it can be deleted.
class SessionsApi : public ::testing::Test {
 protected:
  test::LectureServer s;
  // Needs a view that has a uid: reading a missing key from a const json object is undefined, so a
  // failed start must not be passed in.
  std::string path(const json& view, const std::string& rest = {}) {
    return "/api/sessions/" + view["uid"].get<std::string>() + rest;
  }
  // Returns the newest entry for that action by id, so a test can check the same action again
  // after each request.
  std::string last_audit(const std::string& action) {
    return s.scalar<std::string>("SELECT detail FROM audit_log WHERE action = ?1 ORDER BY id DESC LIMIT 1", action);
  }
  // Writes an attendance row without going through a phone or a ticket. The event uid is made of
  // the student number and the lecture's uid, so use it once per student and lecture.
  void check_in_directly(const json& view, const std::string& no, const std::string& device = "dev-x") {
    s.exec("INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at, device_fingerprint, source_ip) "
           "VALUES (?1, (SELECT id FROM class_sessions WHERE uid = ?2), (SELECT id FROM students WHERE student_no = ?3), "
           "?4, ?5, '10.0.0.9')",
           "e-" + no + view["uid"].get<std::string>(), view["uid"].get<std::string>(), no, core::utcnow(), device);
  }
  // Puts 1001 in section A and 1002 and 1003 in section B. A lecture for A therefore starts with 1
  // student and reaches 3 once B is merged.
  void add_sections() {
    s.exec("INSERT INTO stage_sections (stage_id, stage_name, code, display_order, is_active, created_at, updated_at) "
           "VALUES (1, 'الأولى', 'A', 0, 1, ?1, ?1), (1, 'الأولى', 'B', 1, 1, ?1, ?1)",
           core::utcnow());
    const char* members[][2] = {{"A", "1001"}, {"B", "1002"}, {"B", "1003"}};
    for (auto& m : members)
      s.exec("INSERT INTO section_members (stage_name, code, student_id, student_no, created_at, updated_at) "
             "VALUES ('الأولى', ?1, (SELECT id FROM students WHERE student_no = ?2), ?2, ?3, ?3)",
             m[0], m[1], core::utcnow());
  }
};

TEST_F(SessionsApi, StartAnswersTheSessionViewAndASecondStartResumes) {
  auto view = s.start();
  EXPECT_EQ(view["subject_name"], "برمجة");
  EXPECT_EQ(view["instructor_name"], "د. ليلى");
  // The lecture's day is the local date, which differs from the UTC date for a few hours around
  // midnight.
  EXPECT_EQ(view["session_date"], core::local_date_text(core::utcnow()));
  EXPECT_EQ(view["is_active"], true);
  EXPECT_TRUE(view["ended_at"].is_null());
  EXPECT_EQ(view["qr_rotate_seconds"], 30);
  EXPECT_EQ(view["roster_count"], 3);
  EXPECT_EQ(view["present_count"], 0);
  EXPECT_EQ(view["checkin_open"], true);
  EXPECT_EQ(view["join_code"].get<std::string>().size(), 6u);
  // The link ends with the token and then the nonce, so it changes whenever the nonce does. The
  // short link ends in a fixed /j and is used with the six-character code.
  const std::string url = view["join_url"];
  EXPECT_TRUE(url.ends_with("/s/" + view["join_token"].get<std::string>() + "/" + view["qr_nonce"].get<std::string>()))
      << url;
  EXPECT_TRUE(view["join_short_url"].get<std::string>().ends_with("/j"));
  // The test server listens on 127.0.0.1: no phone could open that link.
  EXPECT_EQ(view["network_warning"], "الخادم يستمع على هذا الجهاز وحده — لن تصل هواتف الطلبة إلى الرابط ولا إلى الرمز");
  EXPECT_EQ(last_audit("session_start"), "برمجة | الأولى");
  // Compared as raw text, so the exact form of the reply is fixed and not just its value.
  EXPECT_EQ(s.call("GET", "/api/sessions/defaults", s.instructor.token).raw.text(), R"({"checkin_window_minutes":15})");

  // The order on the wire is checked on the raw text of the second start.
  auto raw = s.call("POST", "/api/sessions/start", s.instructor.token,
                    json{{"subject_name", "برمجة"}, {"stage_name", "الأولى"}});
  // A second start for the same subject and stage also answers 201, but with the first lecture's
  // uid: it resumes and doesn't open another.
  EXPECT_EQ(raw.status, 201);
  EXPECT_EQ(raw.body["uid"], view["uid"]);
  const std::string text = raw.raw.text();
  // The quotes are part of each search text, so a key can't match inside a longer name.
  const char* order[] = {"\"uid\"", "\"subject_name\"", "\"stage_name\"", "\"instructor_name\"", "\"session_date\"",
                         "\"is_active\"", "\"started_at\"", "\"ended_at\"", "\"join_token\"", "\"qr_nonce\"",
                         "\"qr_rotate_seconds\"", "\"study_group\"", "\"group_label\"", "\"audience_wide\"",
                         "\"group_warning\"", "\"join_url\"", "\"join_short_url\"", "\"join_code\"",
                         "\"checkin_open\"", "\"checkin_closes_at\"", "\"present_count\"", "\"roster_count\"",
                         "\"network_warning\""};
  // Holds the position of the previous key. Each key's first occurrence must not come before it,
  // which proves the order without comparing the changing values.
  std::size_t at = 0;
  for (const char* k : order) {
    SCOPED_TRACE(k);
    auto next = text.find(k);
    // Has to stop the test here: a key that isn't found would give the largest possible position
    // and make the order check pass.
    ASSERT_NE(next, std::string::npos);
    EXPECT_GE(next, at);
    at = next;
  }
}

TEST_F(SessionsApi, StartRefusals) {
  // An empty detail means that only the status is compared.
  struct Case {
    const char* name;
    json body;
    int status;
    std::string detail;
  };
  // The first two bodies are malformed, a day-first date and a group of 25 characters, and get
  // 422. The third is well formed but names a stage without students, so it gets 400 and a message
  // for the instructor.
  const Case cases[] = {
      {"bad date", json{{"subject_name", "x"}, {"stage_name", "الأولى"}, {"session_date", "10-03-2026"}}, 422, ""},
      {"group too long", json{{"subject_name", "x"}, {"stage_name", "الأولى"}, {"study_group", std::string(25, 'a')}},
       422, ""},
      {"empty stage", json{{"subject_name", "x"}, {"stage_name", "لا أحد"}}, 400,
       "لا يوجد طلبة في هذه المرحلة. استورد قائمة الطلبة أولاً."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.call("POST", "/api/sessions/start", s.instructor.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.text();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  // The body is the one with the bad date, yet the answer is 401 and not 422: the missing token is
  // noticed before the body is judged.
  EXPECT_EQ(s.call("POST", "/api/sessions/start", {}, cases[0].body).status, 401);
}

// With no assignments in the table an instructor may start any subject. One row is enough to
// switch the rule on, and the same request is then refused.
TEST_F(SessionsApi, AssignmentsRestrictInstructorsOnceAnyExists) {
  auto body = json{{"subject_name", "شبكات"}, {"stage_name", "الأولى"}, {"session_date", "2026-03-10"}};
  ASSERT_EQ(s.call("POST", "/api/sessions/start", s.instructor.token, body).status, 201);
  // Assigns inst1 to one subject. The lecture started above for the other subject is still open,
  // so the refusal below also shows that the rule applies before an open lecture is resumed.
  s.exec("INSERT INTO teaching_assignments (instructor_name, instructor_username, subject_name, stage_name, is_active, "
         "created_at, updated_at) VALUES ('د. ليلى', 'inst1', 'برمجة', 'الأولى', 1, ?1, ?1)",
         core::utcnow());
  auto refused = s.call("POST", "/api/sessions/start", s.instructor.token, body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.detail(), "لست مكلَّفاً بمادة «شبكات» لـ«الأولى». راجع شعبة التسجيل إن كان التكليف ناقصاً.");
  body["subject_name"] = "برمجة";
  EXPECT_EQ(s.call("POST", "/api/sessions/start", s.instructor.token, body).status, 201);
  // Back to the subject the instructor was refused: the registrar isn't bound by assignments.
  body["subject_name"] = "شبكات";
  EXPECT_EQ(s.call("POST", "/api/sessions/start", s.registrar.token, body).status, 201);
}

TEST_F(SessionsApi, CurrentRotatesWhenDueAndStopEnds) {
  // Having no open lecture is a normal answer, 200 with a null body, not a 404.
  auto none = s.call("GET", "/api/sessions/current", s.instructor.token);
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.body.is_null());
  auto view = s.start();
  EXPECT_EQ(s.call("GET", "/api/sessions/current", s.instructor.token).body["qr_nonce"], view["qr_nonce"]);
  // Exactly the 30 seconds of qr_rotate_seconds: the nonce is due at the limit, not after it. The
  // read just before, with no time passed, must return the old one.
  s.clock.advance(seconds(30));
  auto rotated = s.call("GET", "/api/sessions/current", s.instructor.token);
  EXPECT_NE(rotated.body["qr_nonce"], view["qr_nonce"]);
  EXPECT_EQ(rotated.body["uid"], view["uid"]);

  // Stop takes no uid; it ends the caller's open lecture. With none open, the second call gets
  // 404.
  EXPECT_EQ(s.call("POST", "/api/sessions/stop", s.instructor.token).status, 204);
  EXPECT_EQ(last_audit("session_stop"), view["uid"]);
  auto again = s.call("POST", "/api/sessions/stop", s.instructor.token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.detail(), "لا توجد جلسة مفتوحة");
  EXPECT_TRUE(s.call("GET", "/api/sessions/current", s.instructor.token).body.is_null());
}

// Makes each call twice: another instructor on a real lecture must get 403, and the owner on an
// unknown uid must get 404.
TEST_F(SessionsApi, OwnershipIsCheckedOnEverySessionEndpoint) {
  auto view = s.start();
  auto other = test::sign_in_as(s.app(), "inst2", "instructor", "د. سامي");
  const std::pair<const char*, std::string> calls[] = {
      {"GET", "/roster"},        {"GET", "/attendance-summary"}, {"GET", "/review"},
      {"GET", "/presence"},      {"POST", "/rebind"},            {"POST", "/checkin-window"},
      {"POST", "/override"},     {"PATCH", "/groups"},           {"DELETE", "/attendance/1001"},
  };
  for (const auto& [method, rest] : calls) {
    SCOPED_TRACE(rest);
    // One body carries the fields of several endpoints, so that a complaint about missing input
    // doesn't hide the ownership answer. The window call needs minutes instead.
    json body = rest == "/checkin-window" ? json{{"minutes", 5}} : json{{"student_no", "1001"}, {"codes", json::array()}};
    auto r = s.call(method, path(view, rest), other.token, body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), "هذه الجلسة ليست لك");
    auto unknown = s.call(method, "/api/sessions/nothere" + rest, s.instructor.token, body);
    EXPECT_EQ(unknown.status, 404);
  }
  // The registrar didn't start this lecture either but may read its roster, so the rule restricts
  // instructors.
  EXPECT_EQ(s.call("GET", path(view, "/roster"), s.registrar.token).status, 200);
}

// Three students cover three cases: a check-in with an exception on top, a plain check-in, and an
// exception with no check-in.
TEST_F(SessionsApi, RosterLabelsLetAnExceptionWinOverACheckIn) {
  auto view = s.start();
  check_in_directly(view, "1001");
  check_in_directly(view, "1002", "dev-y");
  auto ov = s.call("POST", path(view, "/override"), s.instructor.token,
                   json{{"student_no", "1001"}, {"status", "excused"}, {"note", "مرض"}});
  ASSERT_EQ(ov.status, 204) << ov.raw.text();
  EXPECT_EQ(last_audit("override_set"), "1001 | excused | " + view["uid"].get<std::string>() + " | مرض");
  ASSERT_EQ(s.call("POST", path(view, "/override"), s.instructor.token,
                   json{{"student_no", "1003"}, {"status", "manual"}})
                .status,
            204);
  auto roster = s.call("GET", path(view, "/roster"), s.instructor.token);
  ASSERT_EQ(roster.status, 200);
  ASSERT_EQ(roster.body.size(), 3u);
  // The last field says whether a check-in time is expected, separately from the status shown.
  struct Row {
    const char* no;
    const char* status;
    const char* note;
    bool checked;
  };
  // 1001 is shown as excused and still has its check-in time: the exception covers the record and
  // doesn't erase it. 1003 is present by hand and has no time.
  const Row rows[] = {{"1001", "إجازة رسمية", "مرض", true}, {"1002", "حاضر", "", true}, {"1003", "حاضر يدوياً", "", false}};
  // The fixed bound of 3 relies on the size check above, which ends the test if the roster is
  // shorter.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].no);
    EXPECT_EQ(roster.body[i]["student_no"], rows[i].no);
    EXPECT_EQ(roster.body[i]["status"], rows[i].status);
    EXPECT_EQ(roster.body[i]["note"], rows[i].note);
    EXPECT_EQ(roster.body[i]["checked_in_at"].is_string(), rows[i].checked);
  }

  auto summary = s.call("GET", path(view, "/attendance-summary"), s.instructor.token);
  // 1002 and 1003 count as present. The excused 1001 is neither present nor absent, which leaves 0
  // absent, and 2 of 3 gives 66.7.
  EXPECT_EQ(summary.body["present"], 2);
  EXPECT_EQ(summary.body["roster"], 3);
  EXPECT_EQ(summary.body["absent"], 0);
  EXPECT_EQ(summary.body["overrides"], 2);
  EXPECT_EQ(summary.body["present_pct"], 66.7);
  EXPECT_EQ(summary.body["devices_expected"], 18);

  // Clearing is written with an empty status field.
  ASSERT_EQ(s.call("POST", path(view, "/override"), s.instructor.token, json{{"student_no", "1003"}, {"status", nullptr}})
                .status,
            204);
  // The cleared status leaves an empty place between the bars, and with no note the last part is
  // dropped altogether.
  EXPECT_EQ(last_audit("override_set"), "1003 |  | " + view["uid"].get<std::string>());
  auto bad = s.call("POST", path(view, "/override"), s.instructor.token, json{{"student_no", "1003"}, {"status", "x"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "حالة غير معروفة");
  auto nobody = s.call("POST", path(view, "/override"), s.instructor.token, json{{"student_no", "5555"}, {"status", "manual"}});
  EXPECT_EQ(nobody.detail(), "الطالب غير موجود");
}

// Three outcomes: the record is removed, there is no record left to remove, and the student number
// is unknown. The last two have different messages.
TEST_F(SessionsApi, RemovingACheckIn) {
  auto view = s.start();
  check_in_directly(view, "1001");
  EXPECT_EQ(s.call("DELETE", path(view, "/attendance/1001"), s.instructor.token).status, 204);
  EXPECT_EQ(last_audit("attendance_delete"), "1001 | " + view["uid"].get<std::string>());
  auto none = s.call("DELETE", path(view, "/attendance/1001"), s.instructor.token);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.detail(), "لا يوجد تسجيل حضور");
  EXPECT_EQ(s.call("DELETE", path(view, "/attendance/5555"), s.instructor.token).detail(), "غير موجود");
}

TEST_F(SessionsApi, MergingSections) {
  add_sections();
  // Started without a section, so it already covers the whole stage and there is nothing to merge
  // into it.
  auto shared = s.start();
  auto r = s.call("PATCH", path(shared, "/groups"), s.instructor.token, json{{"codes", {"B"}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "المحاضرة مشترَكة أصلاً — لكل طلبة المرحلة.");

  auto view = s.start("برمجة", "الأولى", "A");
  EXPECT_EQ(view["roster_count"], 1);
  auto unknown = s.call("PATCH", path(view, "/groups"), s.instructor.token, json{{"codes", {"B", "Z", "Y"}}});
  EXPECT_EQ(unknown.status, 400);
  // The unknown codes are named in the order they were sent, Z before Y, and the known B is not
  // among them.
  EXPECT_EQ(unknown.detail(), "مجاميع غير معروفة: Z · Y");

  // Codes are trimmed, and the lecture's own section and empty entries are dropped, so this list
  // comes down to B. The roster grows from 1 to 3.
  auto merged = s.call("PATCH", path(view, "/groups"), s.instructor.token, json{{"codes", {" B ", "A", ""}}});
  ASSERT_EQ(merged.status, 200) << merged.raw.text();
  EXPECT_EQ(merged.body["merged"], json({"B"}));
  EXPECT_EQ(merged.body["live"], true);
  EXPECT_EQ(merged.body["roster"], 3);
  EXPECT_EQ(last_audit("session_merge_groups"), "برمجة · " + view["session_date"].get<std::string>() + " · B");
  auto stored = json::parse(s.scalar<std::string>("SELECT merged_groups FROM class_sessions WHERE uid = ?1",
                                                  view["uid"].get<std::string>()));
  // Each merged section is stored as an object that also records who merged it, not as a bare
  // code.
  EXPECT_EQ(stored[0]["code"], "B");
  EXPECT_EQ(stored[0]["by"], "inst1");

  // The list replaces the earlier one and isn't added to it, so an empty list undoes the merge and
  // the roster is 1 again.
  auto undone = s.call("PATCH", path(view, "/groups"), s.instructor.token, json{{"codes", json::array()}});
  EXPECT_EQ(undone.body["roster"], 1);
  EXPECT_EQ(last_audit("session_merge_groups"), "برمجة · " + view["session_date"].get<std::string>() + " · فُكّ الضمّ");
}

// Minutes are added to the time that remains, or counted from now if the window has already
// closed. Zero closes it at once.
TEST_F(SessionsApi, CheckinWindowExtendsFromWhatRemainsAndClosesAtOnce) {
  auto view = s.start();
  const std::string uid = view["uid"];
  // Reads the column afresh on each call, so it can be compared after every request. The
  // comparisons are exact because the clock stands still between steps.
  auto closes = [&] {
    return core::from_db_text(
               s.scalar<std::string>("SELECT checkin_closes_at FROM class_sessions WHERE uid = ?1", uid))
        .value();
  };
  // There is one lecture in the table, so the update needs no condition. 3 minutes left plus 10
  // gives 13.
  s.exec("UPDATE class_sessions SET checkin_closes_at = ?1", core::utcnow() + minutes(3));
  ASSERT_EQ(s.call("POST", path(view, "/checkin-window"), s.instructor.token, json{{"minutes", 10}}).status, 204);
  EXPECT_EQ(closes(), core::utcnow() + minutes(13));
  EXPECT_EQ(last_audit("checkin_window"), uid + " · فُتح التسجيل 10 دقيقة");

  // Closed an hour ago. Adding 10 to that time would leave the window shut for another 50 minutes,
  // so the count must start from now.
  s.exec("UPDATE class_sessions SET checkin_closes_at = ?1", core::utcnow() - minutes(60));
  ASSERT_EQ(s.call("POST", path(view, "/checkin-window"), s.instructor.token, json{{"minutes", 10}}).status, 204);
  EXPECT_EQ(closes(), core::utcnow() + minutes(10));

  ASSERT_EQ(s.call("POST", path(view, "/checkin-window"), s.instructor.token, json{{"minutes", 0}}).status, 204);
  EXPECT_EQ(closes(), core::utcnow());
  EXPECT_EQ(last_audit("checkin_window"), uid + " · أُغلق التسجيل");
  // While the window is closed the lecture stays current, but its nonce and code are empty, so
  // there is nothing for the projector to show.
  auto closed = s.call("GET", "/api/sessions/current", s.instructor.token).body;
  EXPECT_EQ(closed["qr_nonce"], "");
  EXPECT_EQ(closed["join_code"], "");
  EXPECT_EQ(closed["checkin_open"], false);
  // The code that was on the projector no longer opens anything.
  auto page = s.page(view["join_token"], view["qr_nonce"]);
  EXPECT_EQ(page.boot["ok"], false);

  // Reopening brings back a nonce of eight characters and leaves the lecture itself running.
  ASSERT_EQ(s.call("POST", path(view, "/checkin-window"), s.instructor.token, json{{"minutes", 5}}).status, 204);
  auto reopened = s.call("GET", "/api/sessions/current", s.instructor.token).body;
  EXPECT_EQ(reopened["qr_nonce"].get<std::string>().size(), 8u);
  EXPECT_EQ(reopened["checkin_open"], true);

  // 181 minutes is over the limit and counts as bad input, while a valid number for a stopped
  // lecture, below, is a 404.
  EXPECT_EQ(s.call("POST", path(view, "/checkin-window"), s.instructor.token, json{{"minutes", 181}}).status, 422);
  ASSERT_EQ(s.call("POST", "/api/sessions/stop", s.instructor.token).status, 204);
  auto ended = s.call("POST", path(view, "/checkin-window"), s.instructor.token, json{{"minutes", 5}});
  EXPECT_EQ(ended.status, 404);
  EXPECT_EQ(ended.detail(), "لا توجد جلسة مفتوحة");
}

TEST_F(SessionsApi, RebindRevokesEveryBindingOfTheStudent) {
  auto view = s.start();
  const auto now = core::utcnow();
  // One binding is valid for another hour and the other expired an hour ago. Both must be revoked,
  // so the count is 2 and not 1.
  s.exec("INSERT INTO device_bindings (student_id, fingerprint, first_seen_at, expires_at) VALUES "
         "((SELECT id FROM students WHERE student_no = '1001'), 'd1', ?1, ?2), "
         "((SELECT id FROM students WHERE student_no = '1001'), 'd2', ?1, ?3)",
         now, now + minutes(60), now - minutes(60));
  ASSERT_EQ(s.call("POST", path(view, "/rebind"), s.instructor.token, json{{"student_no", "1001"}}).status, 204);
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM device_bindings WHERE revoked_at IS NOT NULL"), 2);
  EXPECT_EQ(last_audit("device_rebind"), "1001 · أحمد علي · فُكّ 2 ارتباطاً من جلسة برمجة");

  // A student with no bindings is no error: the call succeeds and is still audited, with a count
  // of 0.
  ASSERT_EQ(s.call("POST", path(view, "/rebind"), s.instructor.token, json{{"student_no", "1002"}}).status, 204);
  EXPECT_EQ(last_audit("device_rebind"), "1002 · سارة حسن · فُكّ 0 ارتباطاً من جلسة برمجة");

  // 2001 exists but belongs to another stage, so the instructor may not free that device from this
  // lecture. An unknown number has its own message.
  auto other = s.call("POST", path(view, "/rebind"), s.instructor.token, json{{"student_no", "2001"}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.detail(), "هذا الطالب ليس من مرحلة هذه الجلسة");
  EXPECT_EQ(s.call("POST", path(view, "/rebind"), s.instructor.token, json{{"student_no", "5555"}}).detail(),
            "رقم غير مسجَّل");
}

TEST_F(SessionsApi, DeletingAnEndedSessionTakesItsRecordsAndIsQueued) {
  auto view = s.start();
  check_in_directly(view, "1001");
  // The registrar is allowed to delete but is stopped by the open lecture. The instructor gets 403
  // for the same lecture, so the role is judged before its state.
  auto active = s.call("DELETE", path(view), s.registrar.token);
  EXPECT_EQ(active.status, 400);
  EXPECT_EQ(active.detail(), "أنهِ الجلسة قبل حذفها");
  EXPECT_EQ(s.call("DELETE", path(view), s.instructor.token).status, 403);

  ASSERT_EQ(s.call("POST", "/api/sessions/stop", s.instructor.token).status, 204);
  ASSERT_EQ(s.call("DELETE", path(view), s.registrar.token).status, 204);
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM class_sessions"), 0);
  // The check-in inserted above must go with its lecture and not stay behind as an orphan.
  EXPECT_EQ(s.scalar<int64_t>("SELECT COUNT(*) FROM attendance"), 0);
  // The deletion is also queued as an event that carries the lecture's uid, since the row itself
  // can no longer be looked up.
  auto payload = json::parse(s.scalar<std::string>("SELECT payload_json FROM outbox WHERE event_type = 'session.deleted'"));
  EXPECT_EQ(payload["session_uid"], view["uid"]);
  // The audit entry spells out the subject, stage, date and number of removed check-ins, because
  // after the deletion nothing else could supply them.
  EXPECT_EQ(last_audit("session_delete"), view["uid"].get<std::string>() + " | برمجة — الأولى | " +
                                              view["session_date"].get<std::string>() + " | حُذف معها 1 تسجيل حضور");
  EXPECT_EQ(s.call("DELETE", path(view), s.registrar.token).detail(), "جلسة غير معروفة");
}

TEST_F(SessionsApi, ReviewAnswersTheRecord) {
  auto view = s.start();
  // Obtains one ticket for the lecture, and that is the single device the review must count as
  // minted.
  s.ticket_for(view);
  auto r = s.call("GET", path(view, "/review"), s.instructor.token);
  ASSERT_EQ(r.status, 200) << r.raw.text();
  EXPECT_EQ(r.body["uid"], view["uid"]);
  EXPECT_EQ(r.body["devices_minted"], 1);
  EXPECT_EQ(r.body["roster"], 3);
}

}  // namespace
}  // namespace kiv
