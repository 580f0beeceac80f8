// The dashboard over real HTTP on a central server whose local zone is UTC+3,
// on Tuesday 2026-03-10 at 12:00 local time: the window rule, the headline
// figures against the absence engine, charts, the weekday × hour map, the
// instructors, the roster statistics, the health checks and today's panel.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/college_rows.h"
#include "support/json_api.h"
#include "support/lecture_db.h"
#include "support/local_zone.h"

namespace kiv {
namespace {

using nlohmann::json;
using test::Reply;

// Checks the dashboard's figures against one small college whose numbers can be worked out by
// hand. The constructor fixes the local zone and the clock, starts the server, then writes
// students, lectures, check-ins and one exception straight to the database. The tests ask over
// HTTP as the registrar or an instructor and often compare whole answers. Some add rows of their
// own, which does not disturb the others because each test gets a new fixture. An empty college
// and a room server have fixtures of their own at the end.
class AnalyticsApi : public ::testing::Test {
 protected:
  // A POSIX zone string gives the offset with its sign reversed, so -3 means UTC+3. The clock is
  // given in UTC: 09:00 there is 12:00 local time.
  explicit AnalyticsApi(core::AppMode mode = core::AppMode::central)
      : zone_("<+03>-3"),
        clock_(core::from_db_text("2026-03-10 09:00:00").value()),
        server_(test::in_mode(mode)),
        rows_(server_.app().db()),
        registrar_(test::sign_in_as(app(), "reg", "registrar")),
        ali_(test::sign_in_as(app(), "ali", "instructor", "د. علي")),
        omar_(test::sign_in_as(app(), "omar", "instructor", "د. عمر")) {
    first_ = rows_.stage("الأولى");
    const int64_t second = rows_.stage("الثانية");
    s1001_ = rows_.student("1001", "أحمد علي", first_);
    s1002_ = rows_.student("1002", "سارة حسن", first_);
    // Enrolled after every lecture of the window: rows with no lecture at all.
    s1003_ = rows_.student("1003", "زيد كريم", first_, "حاسبات", "2026-03-20");
    rows_.student("2001", "ليث مهدي", second);
    // No stage and an empty department, which the grouped lists have to show under labels of their
    // own.
    s9001_ = rows_.student("9001", "بلا مرحلة", std::nullopt, "");
    // An inactive student, so the roster has 6 in total but 5 active.
    rows_.exec("INSERT INTO students (student_no, full_name, is_active, created_at, updated_at) "
               "VALUES ('1009', 'قديم', 0, ?1, ?1)",
               core::utcnow());

    // Two Monday lectures at 08:30 local, a Tuesday one, an open one, and one
    // that started late on Wednesday UTC, which is early Thursday locally.
    const int64_t l1 = rows_.session(test::lecture("L1").in_stage(first_).by("د. علي", ali_.user.id).on(
        "2026-03-02", "2026-03-02 05:30:00", "2026-03-02 07:00:00"));
    const int64_t l2 = rows_.session(test::lecture("L2").in_stage(first_).by("د. علي", ali_.user.id).on(
        "2026-03-09", "2026-03-09 05:30:00", "2026-03-09 07:00:00"));
    const int64_t l3 = rows_.session(test::lecture("L3").of("شبكات", "الأولى", first_).by("د. عمر", omar_.user.id).on(
        "2026-03-03", "2026-03-03 06:00:00", "2026-03-03 07:00:00"));
    // No end time, so L4 stays open: it counts as a lecture, but 2001 is not yet taken as absent
    // from it.
    rows_.session(test::lecture("L4").of("رياضيات", "الثانية", second).by("د. عمر", omar_.user.id).on(
        "2026-03-04", "2026-03-04 08:00:00"));
    // Has neither stage nor instructor. It starts at 22:00 UTC on 4 March, which is 01:00 on the
    // 5th locally, and the stored date is the local one.
    const int64_t l5 = rows_.session(
        test::lecture("L5").of("ندوة", "").on("2026-03-05", "2026-03-04 22:00:00", "2026-03-04 23:00:00"));
    // Outside the default window.
    rows_.session(test::lecture("old").on("2026-01-05", "2026-01-05 05:30:00", "2026-01-05 07:00:00"));

    rows_.checkin(l1, s1001_, "2026-03-02 05:35:00");
    rows_.checkin(l2, s1001_, "2026-03-09 05:35:00");
    // The excuse takes L2 out of 1002's برمجة count, leaving L1 as 1 missed of 1, still 100 %.
    rows_.exception(l2, s1002_, "excused", "", "2026-03-09 06:00:00");
    rows_.checkin(l3, s1001_, "2026-03-03 06:05:00");
    rows_.checkin(l5, s9001_, "2026-03-04 22:05:00");
  }
  api::App& app() { return server_.app(); }
  Reply get(std::string_view target, const std::string& token) {
    return test::call(server_.port(), "GET", target, std::nullopt, token);
  }
  // Uses EXPECT because the fatal ASSERT macros only work in functions returning void; a failed
  // request is reported with its path and the reply is still returned.
  Reply ok(std::string_view target, const std::string& token) {
    auto r = get(target, token);
    EXPECT_EQ(r.status, 200) << target << " " << r.raw;
    return r;
  }

  // zone_ and clock_ come before server_ so that both are set up when it starts and stay until it
  // has been destroyed.
  test::LocalZone zone_;
  test::ManualClock clock_;
  test::AppServer server_;
  test::CollegeRows rows_;
  test::SignedIn registrar_, ali_, omar_;
  int64_t first_ = 0, s1001_ = 0, s1002_ = 0, s1003_ = 0, s9001_ = 0;
};

TEST_F(AnalyticsApi, TheSummaryAgreesWithTheEngine) {
  // Engine rows with a lecture: 1001 0 % twice, 1002 100 % twice (one lecture
  // excused, the other missed), 9001 0 %; 1003's two rows have no lecture and
  // stay out of the mean. One student is alerted, in two subjects.
  auto all = ok("/api/analytics/summary", registrar_.token);
  // The mean absence over the five rows is (0 + 0 + 100 + 100 + 0) / 5 = 40, hence 60.0
  // attendance. Comparing the raw text also fixes the key order and the decimal point.
  EXPECT_EQ(all.raw,
            R"({"students_active":5,"sessions_total":5,"sessions_active":1,"attendance_records":4,)"
            R"("overrides_total":1,"avg_attendance_pct":60.0,"alerted_students":1,)"
            R"("date_from":"2026-02-09","date_to":"2026-03-10"})");

  // Only the instructor's own lectures and rows; the roster stays college-wide.
  auto own = ok("/api/analytics/summary", ali_.token);
  EXPECT_EQ(own.body["students_active"], 5);
  EXPECT_EQ(own.body["sessions_total"], 2);
  EXPECT_EQ(own.body["sessions_active"], 0);
  EXPECT_EQ(own.body["attendance_records"], 2);
  EXPECT_EQ(own.body["overrides_total"], 1);
  // Only L1 and L2 count here: 1001 at 0 % and 1002 at 100 % absence average to 50.0.
  EXPECT_EQ(own.body["avg_attendance_pct"], 50.0);
  EXPECT_EQ(own.body["alerted_students"], 1);
}

// With today at 10 March 2026 the default window holds 30 days, both ends included: 29 days back
// is 9 February.
TEST_F(AnalyticsApi, TheWindowRule) {
  struct Case {
    std::string query, from, to;
  };
  const Case cases[] = {
      {"", "2026-02-09", "2026-03-10"},
      // Only the end given: the start is still 29 days before today.
      {"?date_to=2026-03-01", "2026-02-09", "2026-03-01"},
      {"?date_from=2026-01-01", "2026-01-01", "2026-03-10"},
      {"?date_from=2026-01-01&date_to=2026-01-31", "2026-01-01", "2026-01-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = ok("/api/analytics/summary" + c.query, registrar_.token);
    EXPECT_EQ(r.body["date_from"], c.from);
    EXPECT_EQ(r.body["date_to"], c.to);
  }
  // Only the January lecture lies in this window, so the dates really select lectures and are not
  // just echoed.
  EXPECT_EQ(ok("/api/analytics/summary?date_from=2026-01-01&date_to=2026-01-31", registrar_.token)
                .body["sessions_total"],
            1);
  // 2026 is not a leap year, the month needs two digits, and a word is not a date.
  for (const char* bad : {"?date_from=2026-02-29", "?date_to=2026-3-10", "?date_from=yesterday"}) {
    SCOPED_TRACE(bad);
    auto r = get(std::string("/api/analytics/charts") + bad, registrar_.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "تاريخ غير صالح");
  }
}

TEST_F(AnalyticsApi, Charts) {
  auto r = ok("/api/analytics/charts", registrar_.token);
  // Days without lectures are left out rather than shown as zero. L5 appears on 5 March, its
  // stored date, although it began on the 4th in UTC, and the open L4 counts with nobody present.
  EXPECT_EQ(r.body["daily"], json::parse(R"([{"date":"2026-03-02","sessions":1,"present":1},
      {"date":"2026-03-03","sessions":1,"present":1},{"date":"2026-03-04","sessions":1,"present":0},
      {"date":"2026-03-05","sessions":1,"present":1},{"date":"2026-03-09","sessions":1,"present":1}])"));
  // The stage with the most lectures comes first; the dash gathers lectures without a stage.
  EXPECT_EQ(r.body["by_stage"], json::parse(R"([{"name":"الأولى","sessions":3,"present":3},
      {"name":"الثانية","sessions":1,"present":0},{"name":"—","sessions":1,"present":1}])"));
  // Subjects with one lecture each stay in the order they first occurred: L3, L4, L5.
  EXPECT_EQ(r.body["by_subject"], json::parse(R"([{"name":"برمجة","sessions":2,"present":2},
      {"name":"شبكات","sessions":1,"present":1},{"name":"رياضيات","sessions":1,"present":0},
      {"name":"ندوة","sessions":1,"present":1}])"));
  // Students are counted once each: 1002 is at the final level in two subjects and still adds 1.
  EXPECT_EQ(r.body["alert_breakdown"],
            json::parse(R"([{"label":"إنذار نهائي","count":1},{"label":"لا يوجد","count":3}])"));
}

TEST_F(AnalyticsApi, ChartAndRosterListsAreCut) {
  // With the four subjects and two departments already there, this makes 18 subjects and 16
  // departments, above the limits of 12 and 15 seen below.
  for (int i = 0; i < 14; ++i) {
    const std::string n = std::to_string(i);
    rows_.session(test::lecture("x" + n).of("مادة " + n, "الثانية").on("2026-03-06", "2026-03-06 06:00:00"));
    rows_.student("50" + n, "طالب " + n, std::nullopt, "قسم " + n);
  }
  auto charts = ok("/api/analytics/charts", registrar_.token);
  ASSERT_EQ(charts.body["by_subject"].size(), 12u);
  EXPECT_EQ(charts.body["by_subject"][0]["name"], "برمجة");  // the only subject with two lectures
  EXPECT_EQ(charts.body["by_subject"][4]["name"], "مادة 0");  // then equal counts in first-seen order
  auto stats = ok("/api/analytics/students-stats", registrar_.token);
  ASSERT_EQ(stats.body["by_department"].size(), 15u);
  // The cut keeps the largest group: 1001, 1002, 1003 and 2001 are in حاسبات, while each new
  // department has one student.
  EXPECT_EQ(stats.body["by_department"][0], json({{"name", "حاسبات"}, {"count", 4}}));
}

TEST_F(AnalyticsApi, TheHeatmapCountsInLocalTime) {
  auto r = ok("/api/analytics/heatmap", registrar_.token);
  // Weekday 0 is Monday. L1 and L2 began at 05:30 UTC, 08:30 local, and share the cell for hour 8.
  // L5 lands on Thursday at hour 1, where UTC would have put it on Wednesday at 22.
  EXPECT_EQ(r.body["cells"], json::parse(R"([
      {"weekday":0,"weekday_label":"الاثنين","hour":8,"value":2},
      {"weekday":1,"weekday_label":"الثلاثاء","hour":9,"value":1},
      {"weekday":2,"weekday_label":"الأربعاء","hour":11,"value":1},
      {"weekday":3,"weekday_label":"الخميس","hour":1,"value":1}])"));
  // Only hours with a lecture are listed, in ascending order.
  EXPECT_EQ(r.body["hours"], json({1, 8, 9, 11}));
  EXPECT_EQ(r.body["max_value"], 2);
  EXPECT_EQ(r.body["weekdays"], json({"الاثنين", "الثلاثاء", "الأربعاء", "الخميس", "الجمعة", "السبت", "الأحد"}));

  // With no lecture in the window the hours fall back to 8 to 15, so the map still has an axis;
  // all seven weekdays are listed either way.
  auto none = ok("/api/analytics/heatmap?date_from=2025-01-01&date_to=2025-01-31", registrar_.token);
  EXPECT_EQ(none.raw, R"({"cells":[],"weekdays":["الاثنين","الثلاثاء","الأربعاء","الخميس","الجمعة","السبت","الأحد"],)"
                      R"("hours":[8,9,10,11,12,13,14,15],"max_value":0})");
  // The two lectures in the fullest cell, L1 and L2, are both this instructor's own.
  EXPECT_EQ(ok("/api/analytics/heatmap", ali_.token).body["max_value"], 2);
}

TEST_F(AnalyticsApi, InstructorsAreComparedByTheirLectures) {
  auto r = ok("/api/analytics/instructors", registrar_.token);
  // The average divides by all lectures, open ones too: د. عمر has 1 present over L3 and L4, so
  // 0.5. The excuse entered on L2 is the one override, and the last row holds L5, which has no
  // instructor.
  EXPECT_EQ(r.body, json::parse(R"([
      {"instructor":"د. علي","sessions":2,"present_total":2,"avg_present_per_session":1.0,"overrides":1,
       "last_session_date":"2026-03-09","unclosed_sessions":0},
      {"instructor":"د. عمر","sessions":2,"present_total":1,"avg_present_per_session":0.5,"overrides":0,
       "last_session_date":"2026-03-04","unclosed_sessions":1},
      {"instructor":"—","sessions":1,"present_total":1,"avg_present_per_session":1.0,"overrides":0,
       "last_session_date":"2026-03-05","unclosed_sessions":0}])"));
  // Unlike the summary, which narrows to their own lectures, these three are closed to instructors
  // altogether.
  EXPECT_EQ(get("/api/analytics/instructors", ali_.token).status, 403);
  EXPECT_EQ(get("/api/analytics/students-stats", ali_.token).status, 403);
  EXPECT_EQ(get("/api/analytics/system-health", ali_.token).status, 403);
}

TEST_F(AnalyticsApi, StudentStatistics) {
  auto r = ok("/api/analytics/students-stats", registrar_.token);
  // The lists count active students, so each adds up to 5. Three of those have no check-in, yet
  // never_attended is 1: 1003 has no lecture since enrolment and 2001 only the open L4, which
  // leaves 1002. The two with perfect attendance are 1001 and 9001.
  EXPECT_EQ(r.body, json::parse(R"({"total":6,"active":5,"inactive":1,
      "by_stage":[{"name":"الأولى","count":3},{"name":"الثانية","count":1},{"name":"بلا مرحلة","count":1}],
      "by_department":[{"name":"حاسبات","count":4},{"name":"—","count":1}],
      "never_attended":1,"perfect_attendance":2})"));
}

TEST_F(AnalyticsApi, HealthChecks) {
  auto first = ok("/api/analytics/system-health", registrar_.token);
  ASSERT_EQ(first.body["checks"].size(), 7u);
  // Folds each check into a line of name, mark, message and hint, so one comparison covers the
  // order and the wording of all seven.
  std::string got;
  for (const auto& c : first.body["checks"])
    got += c["name"].get<std::string>() + (c["ok"].get<bool>() ? " ✓ " : " ✗ ") + c["message"].get<std::string>() +
           " | " + c["hint"].get<std::string>() + "\n";
  // The database message contains a size that can differ between runs, so its text is taken from
  // the answer and only its unit is checked.
  const std::string db_line = first.body["checks"][5]["message"];
  EXPECT_NE(db_line.find(" ميغابايت"), std::string::npos);
  EXPECT_EQ(got,
            "هوية المؤسسة ✗ غير مكتملة | أكملها من الإعدادات قبل طباعة أي ورقة رسمية\n"
            "سجل الطلبة ✓ 5 طالباً فعّالاً | \n"
            "جلسات مفتوحة ✓ 1 جلسة مفتوحة | \n"
            "استقبال المزامنة ✓ 0 قاعة معروفة · كلها ترفع | \n"
            "كلمات المرور ✓ كل الحسابات غيّرت كلمتها الأولى | \n"
            "قاعدة البيانات ✓ " + db_line + " | \n"
            "سجل التدقيق ✗ فارغ | لا نشاط مسجَّل حديثاً — تأكّد أن العمل يجري على هذا الجهاز\n");
  EXPECT_EQ(first.body["healthy"], false);

  // From here each check that is compared again gets new data: identity, open lectures, rooms,
  // passwords and the audit log.
  rows_.exec("UPDATE institution SET university_name = 'جامعة بغداد', college_name = 'كلية العلوم' WHERE id = 1");
  rows_.session(test::lecture("open2").on("2026-03-10", "2026-03-10 06:00:00"));
  // Last heard from one hour before the clock, so only room-b, at 24 hours and 1 second, counts as
  // silent.
  rows_.synced("room-a", "2026-03-10 08:00:00");
  rows_.synced("room-b", "2026-03-09 08:59:59");  // just over a day
  rows_.exec("UPDATE users SET must_change_password = 1 WHERE username = 'ali'");
  rows_.audit("2026-02-08 09:00:01", "reg", "registrar", "login");  // 29 whole days and a bit
  auto second = ok("/api/analytics/system-health", registrar_.token);
  const auto& c = second.body["checks"];
  EXPECT_EQ(c[0], json({{"name", "هوية المؤسسة"}, {"ok", true}, {"message", "جامعة بغداد — كلية العلوم"}, {"hint", ""}}));
  EXPECT_EQ(c[2]["message"], "2 جلسة مفتوحة");
  // A single open lecture came without a hint above; with two, the hint appears.
  EXPECT_EQ(c[2]["hint"], "أنهِ الجلسات القديمة — المفتوحة تقبل تسجيلاً بعد انتهاء المحاضرة");
  EXPECT_EQ(c[3]["message"], "2 قاعة معروفة · 1 صامتة منذ يوم");
  EXPECT_EQ(c[3]["hint"], "افتح المزامنة ← المزامنة حسب المصدر لمعرفة أيّها");
  EXPECT_EQ(c[4]["message"], "1 حساباً لم يغيّر كلمته الأولى");
  EXPECT_EQ(c[6], json({{"name", "سجل التدقيق"}, {"ok", true}, {"message", "آخر قيد 2026-02-08"}, {"hint", ""}}));

  // The check goes by the latest entry, so the newer one has to be removed before the older can be
  // judged. The two lie 2 seconds apart, on either side of exactly 30 days before the clock: 29
  // whole days pass, 30 do not.
  rows_.exec("DELETE FROM audit_log WHERE 1");
  rows_.audit("2026-02-08 08:59:59", "reg", "registrar", "login");  // 30 whole days
  EXPECT_EQ(ok("/api/analytics/system-health", registrar_.token).body["checks"][6]["ok"], false);
}

TEST_F(AnalyticsApi, TodaysPanelCountsTheAudienceOncePerLecture) {
  // Gets no check-in and no exception anywhere, so 1004 is the one expected absentee.
  const int64_t s1004 = rows_.student("1004", "منى كاظم", first_);
  rows_.section("الأولى", "أ");
  rows_.section("الأولى", "ب");
  rows_.member("الأولى", "أ", s1001_);
  rows_.member("الأولى", "ب", s1002_);
  rows_.member("الأولى", "ب", s1004);
  // A shared lecture restarted after a crash: one lecture, two records.
  const int64_t t1 = rows_.session(test::lecture("T1").in_stage(first_).by("د. علي", ali_.user.id).on(
      "2026-03-10", "2026-03-10 06:00:00", "2026-03-10 06:20:00"));
  const int64_t t2 = rows_.session(
      test::lecture("T2").in_stage(first_).by("د. علي", ali_.user.id).on("2026-03-10", "2026-03-10 06:30:00"));
  // Section أ only: 1001 (excused) and 1003, who has no section but is not enrolled yet.
  const int64_t t3 = rows_.session(test::lecture("T3").of("شبكات", "الأولى", first_).by("د. عمر", omar_.user.id)
                                       .on("2026-03-10", "2026-03-10 07:00:00")
                                       .group("أ"));
  // 1001 came only to T1 and 1002 only to T2. Judged per record, each would be absent once; joined
  // as one lecture, only 1004 is.
  rows_.checkin(t1, s1001_, "2026-03-10 06:05:00");
  rows_.checkin(t2, s1002_, "2026-03-10 06:35:00");
  rows_.exception(t3, s1001_, "excused", "", "2026-03-10 07:05:00");

  // Before 21:00 UTC yesterday is before local midnight.
  rows_.synced("room-aaaaaaaaaaaaaaaa", "2026-03-09 22:00:00");
  // 20:59:59 UTC is 23:59:59 local on the 9th, so this room has not reported today; the one above,
  // at 22:00 UTC, did so at 01:00 local on the 10th.
  rows_.synced("room-bbbbbbbbbbbbbbbb", "2026-03-09 20:59:59");
  rows_.synced("", "2026-03-08 10:00:00");

  auto all = ok("/api/analytics/today", registrar_.token);
  // sessions counts records, so T1 and T2 are two of the three, and T2 and T3 are open. In
  // stale_rooms the long source name is cut to 12 characters, and an empty one is shown as a
  // question mark.
  EXPECT_EQ(all.raw,
            R"({"date":"2026-03-10","sessions":3,"sessions_open":2,"checkins":2,"students_absent":1,)"
            R"("rooms_known":3,"rooms_reported":1,"stale_rooms":["?","room-bbbbbbb"]})");

  auto own = ok("/api/analytics/today", ali_.token);
  EXPECT_EQ(own.body["sessions"], 2);
  EXPECT_EQ(own.body["sessions_open"], 1);
  EXPECT_EQ(own.body["checkins"], 2);
  EXPECT_EQ(own.body["students_absent"], 1);  // 1004, once
  // The section of T3 holds 1001, who is excused, and 1003, not enrolled until 20 March, so nobody
  // is absent.
  EXPECT_EQ(ok("/api/analytics/today", omar_.token).body["students_absent"], 0);
}

TEST_F(AnalyticsApi, IllFormedStoredNamesAreReplaced) {
  // The byte 0xFF never occurs in UTF-8. The cast lets SQLite keep it as text, and the answer has
  // to carry U+FFFD in its place, written below as its three bytes.
  rows_.exec("UPDATE class_sessions SET instructor_name = 'د. ' || CAST(X'FF' AS TEXT) WHERE uid = 'L5'");
  auto r = ok("/api/analytics/instructors", registrar_.token);
  EXPECT_EQ(r.body[2]["instructor"], "د. \xEF\xBF\xBD");
}

// A server with one account and no college data. No ManualClock is set, so the checks avoid dates
// and rest only on there being nothing to count.
class EmptyAnalyticsApi : public ::testing::Test {
 protected:
  EmptyAnalyticsApi() : registrar_(test::sign_in_as(server_.app(), "reg", "registrar")) {}
  test::AppServer server_;
  test::SignedIn registrar_;
};

TEST_F(EmptyAnalyticsApi, AnEmptyCollege) {
  auto summary = test::call(server_.port(), "GET", "/api/analytics/summary", std::nullopt, registrar_.token);
  ASSERT_EQ(summary.status, 200) << summary.raw;
  EXPECT_EQ(summary.body["students_active"], 0);
  EXPECT_EQ(summary.body["sessions_total"], 0);
  EXPECT_EQ(summary.body["alerted_students"], 0);
  // With no rows to average, the figure is 100.0 and not 0.
  EXPECT_EQ(summary.body["avg_attendance_pct"], 100.0);
  // The parsed comparison would also accept 100; the raw text makes sure it is written as a
  // decimal.
  EXPECT_NE(summary.raw.find(R"("avg_attendance_pct":100.0)"), std::string::npos);

  auto health = test::call(server_.port(), "GET", "/api/analytics/system-health", std::nullopt, registrar_.token);
  EXPECT_EQ(health.body["healthy"], false);
  std::string failing;
  for (const auto& c : health.body["checks"])
    if (!c["ok"].get<bool>()) failing += c["name"].get<std::string>() + ";";
  // Having no open lectures, no known rooms and no pending passwords counts as in order, so only
  // these three fail.
  EXPECT_EQ(failing, "هوية المؤسسة;سجل الطلبة;سجل التدقيق;");

  auto today = test::call(server_.port(), "GET", "/api/analytics/today", std::nullopt, registrar_.token);
  EXPECT_EQ(today.body["sessions"], 0);
  EXPECT_EQ(today.body["stale_rooms"], json::array());
}

// Only the mode differs from the central fixture; the college is the same, so the data cannot
// explain a refusal.
class RoomAnalyticsApi : public AnalyticsApi {
 protected:
  RoomAnalyticsApi() : AnalyticsApi(core::AppMode::room) {}
};

TEST_F(RoomAnalyticsApi, TheDashboardIsCentralOnly) {
  // The registrar gets 200 from each of these seven paths on a central server, which leaves the
  // mode as the reason for the 403.
  for (const char* path : {"/api/analytics/summary", "/api/analytics/charts", "/api/analytics/heatmap",
                           "/api/analytics/instructors", "/api/analytics/students-stats",
                           "/api/analytics/system-health", "/api/analytics/today"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path, registrar_.token).status, 403);
  }
}

}  // namespace
}  // namespace kiv
