// The history router over real HTTP: who sees which lectures (by account id,
// never by display name), the list's order, filters and counts, the activity
// timeline, the audit trail, and the bounds of the query.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/college_rows.h"
#include "support/json_api.h"

namespace kiv {
namespace {

using nlohmann::json;
using test::Reply;

// Checks the history routes over HTTP against one small college seeded afresh for each test. The
// fixture starts a server, signs in five accounts and writes four lectures with check-ins and an
// exception straight into its database; tests then send GET requests with an account's token and
// compare the answers with those rows. The lectures are spread over owners, stages, subjects and
// days so that each scope or filter picks a different subset. Expected strings throughout depend
// on this seed, so changing a row here means retracing them. A derived fixture repeats the setup
// with the application in room mode.
class HistoryApi : public ::testing::Test {
 protected:
  explicit HistoryApi(core::AppMode mode = core::AppMode::central)
      : server_(test::in_mode(mode)),
        rows_(server_.app().db()),
        registrar_(test::sign_in_as(app(), "reg", "registrar")),
        ali_(test::sign_in_as(app(), "ali", "instructor", "د. علي", "حاسبات")),
        // The same display name as ali's, in another department.
        omar_(test::sign_in_as(app(), "omar", "instructor", "د. علي", "فيزياء")),
        head_(test::sign_in_as(app(), "head", "dept_head", "رئيس", "حاسبات")),
        headless_(test::sign_in_as(app(), "nohead", "dept_head", "رئيس بلا قسم", "")) {
    // s1, s2 and s3 belong to the first stage, s4 to the second. s3 gets a start but no end, so it
    // is the open lecture, and s4 names no instructor. s4 is written last yet is the oldest, which
    // tells ordering by time apart from ordering by insertion.
    const int64_t first = rows_.stage("الأولى");
    a_ = rows_.student("1001", "أحمد علي", first);
    b_ = rows_.student("1002", "سارة حسن", first);
    s1_ = rows_.session(test::lecture("s1").in_stage(first).by("د. علي", ali_.user.id));
    s2_ = rows_.session(test::lecture("s2").of("فيزياء").by("د. علي", omar_.user.id));
    rows_.session(test::lecture("s3").of("رياضيات").by("د. علي", ali_.user.id).on("2026-03-11", "2026-03-11 06:00:00"));
    rows_.session(
        test::lecture("s4").of("برمجة", "الثانية").on("2026-03-09", "2026-03-09 06:00:00", "2026-03-09 07:00:00"));
    // Student a_ attends both s1 and s2, so the two namesakes share a student and only the
    // lecture's account can separate their data. b_ checks in to s1 and then leaves early, giving
    // that lecture two check-ins and one exception.
    rows_.checkin(s1_, a_, "2026-03-10 05:40:00");
    rows_.checkin(s1_, b_, "2026-03-10 05:41:00");
    rows_.exception(s1_, b_, "left_early", "موعد طبيب", "2026-03-10 06:30:00");
    rows_.checkin(s2_, a_, "2026-03-10 05:45:00");
  }
  api::App& app() { return server_.app(); }
  Reply get(std::string_view target, const std::string& token) {
    return test::call(server_.port(), "GET", target, std::nullopt, token);
  }
  // Joins the uids in the order received, each followed by a space, so one comparison covers both
  // membership and order: "s3 s1 " for two rows, "" for none. Check the status first, since this
  // reads a uid from each element of the body.
  static std::string uids(const Reply& r) {
    std::string out;
    for (const auto& s : r.body) out += s["uid"].get<std::string>() + " ";
    return out;
  }

  // Members are initialised in declaration order, whatever the initialiser list says: rows_ and
  // the sign-ins use the running server's app, so server_ must stay first. Destruction runs in
  // reverse, so the server outlives them.
  test::AppServer server_;
  test::CollegeRows rows_;
  test::SignedIn registrar_, ali_, omar_, head_, headless_;
  int64_t a_ = 0, b_ = 0, s1_ = 0, s2_ = 0;
};

TEST_F(HistoryApi, EachRoleSeesItsOwnScope) {
  struct Case {
    const char* name;
    const test::SignedIn* who;
    std::string sessions;
    json filters;
    // Status expected for s1, a lecture of ali's: 200 where the account's scope includes it, 404
    // where it does not.
    int detail_of_s1;
  };
  const Case cases[] = {
      {"registrar: everything", &registrar_, "s3 s2 s1 s4 ",
       {{"stages", {"الأولى", "الثانية"}}, {"subjects", {"برمجة", "رياضيات", "فيزياء"}}, {"instructors", {"د. علي"}}},
       200},
      {"instructor: own lectures only, not a namesake's", &ali_, "s3 s1 ",
       {{"stages", {"الأولى"}}, {"subjects", {"برمجة", "رياضيات"}}, {"instructors", {"د. علي"}}}, 200},
      {"the namesake", &omar_, "s2 ",
       {{"stages", {"الأولى"}}, {"subjects", {"فيزياء"}}, {"instructors", {"د. علي"}}}, 404},
      {"head of department: the department's accounts", &head_, "s3 s1 ",
       {{"stages", {"الأولى"}}, {"subjects", {"برمجة", "رياضيات"}}, {"instructors", {"د. علي"}}}, 200},
      {"head without a department: nothing", &headless_, "",
       {{"stages", json::array()}, {"subjects", json::array()}, {"instructors", json::array()}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = get("/api/history/sessions", c.who->token);
    ASSERT_EQ(list.status, 200) << list.raw;
    EXPECT_EQ(uids(list), c.sessions);
    // Compares whole arrays, so values must be distinct and in order: the registrar sees برمجة
    // once although s1 and s4 both teach it. The choices come from the account's own lectures, so
    // ali is not offered the second stage.
    EXPECT_EQ(get("/api/history/filters", c.who->token).body, c.filters);
    auto one = get("/api/history/sessions/s1", c.who->token);
    EXPECT_EQ(one.status, c.detail_of_s1) << one.raw;
    // A lecture outside the scope is answered as unknown, not as forbidden, so the reply does not
    // reveal that it exists.
    if (c.detail_of_s1 == 404) {
      EXPECT_EQ(one.detail(), "جلسة غير معروفة");
    }
  }
  EXPECT_EQ(get("/api/history/sessions/nope", registrar_.token).status, 404);
}

TEST_F(HistoryApi, SessionRowsCarryTheirCountsAndFilterByText) {
  auto one = get("/api/history/sessions/s1", registrar_.token);
  ASSERT_EQ(one.status, 200);
  // Comparing the raw text also fixes the field order and the time format: a stored "2026-03-10
  // 05:30:00" comes out with a T and +00:00. The student who left early still counts as present,
  // hence 2 beside one exception.
  EXPECT_EQ(one.raw,
            R"({"uid":"s1","subject_name":"برمجة","stage_name":"الأولى","instructor_name":"د. علي",)"
            R"("session_date":"2026-03-10","is_active":false,"started_at":"2026-03-10T05:30:00+00:00",)"
            R"("ended_at":"2026-03-10T07:00:00+00:00","present_count":2,"override_count":1})");
  auto open = get("/api/history/sessions/s3", registrar_.token);
  EXPECT_TRUE(open.body["ended_at"].is_null());
  EXPECT_EQ(open.body["is_active"], true);

  struct Case {
    std::string query, sessions;
  };
  // Both date bounds are inclusive: 2026-03-10 as either one keeps s1 and s2. A limit keeps the
  // newest rows, and 1000 is the largest accepted here, as 1001 is refused.
  const Case cases[] = {
      {"stage=الثانية", "s4 "},
      {"subject=فيزياء", "s2 "},
      {"instructor=د.%20علي", "s3 s2 s1 "},
      {"date_from=2026-03-10", "s3 s2 s1 "},
      {"date_to=2026-03-10", "s2 s1 s4 "},
      {"date_from=2026-03-10&date_to=2026-03-10", "s2 s1 "},
      {"limit=2", "s3 s2 "},
      {"limit=1000", "s3 s2 s1 s4 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/api/history/sessions?" + c.query, registrar_.token);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(uids(r), c.sessions);
  }
}

TEST_F(HistoryApi, QueryBoundsAreRefused) {
  struct Case {
    std::string target;
    int status;
  };
  // The first date has the right shape but names a day that does not exist, the second has the
  // wrong order and the third lacks zero padding. Each limit is tried at 0 and at a value just
  // past that route's maximum.
  const Case cases[] = {
      {"/api/history/sessions?date_from=2026-02-30", 400},
      {"/api/history/sessions?date_to=10-03-2026", 400},
      {"/api/history/sessions?date_to=2026-3-1", 400},
      {"/api/history/sessions?limit=0", 422},
      {"/api/history/sessions?limit=1001", 422},
      {"/api/history/sessions?limit=ten", 422},
      {"/api/history/activity?limit=0", 422},
      {"/api/history/activity?limit=501", 422},
      {"/api/history/audit?limit=0", 422},
      {"/api/history/audit?limit=2001", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target, registrar_.token);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 400) {
      EXPECT_EQ(r.detail(), "تاريخ غير صالح");
    } else {
      // A refused limit carries a list of errors locating the parameter, whereas a refused date
      // carries a plain message.
      EXPECT_EQ(r.body["detail"][0]["loc"], json({"query", "limit"}));
    }
  }
  EXPECT_EQ(get("/api/history/sessions", "").status, 401);
}

TEST_F(HistoryApi, TheTimelineMergesStartsEndsCheckinsAndExceptions) {
  auto all = get("/api/history/activity", registrar_.token);
  ASSERT_EQ(all.status, 200) << all.raw;
  std::vector<std::string> got;
  for (const auto& r : all.body)
    got.push_back(r["at"].get<std::string>() + " " + r["kind"].get<std::string>() + " " + r["label"].get<std::string>() +
                  " " + r["detail"].get<std::string>());
  // Equal times keep the order they were gathered in (lectures newest first);
  // the open lecture has its start and nothing else.
  const std::vector<std::string> expected = {
      "2026-03-11T06:00:00+00:00 session_start بدء جلسة رياضيات — الأولى (2026-03-11)",
      "2026-03-10T07:00:00+00:00 session_stop إنهاء جلسة فيزياء — الأولى",
      "2026-03-10T07:00:00+00:00 session_stop إنهاء جلسة برمجة — الأولى",
      "2026-03-10T06:30:00+00:00 override استثناء سارة حسن — left_early · موعد طبيب",
      "2026-03-10T05:45:00+00:00 checkin تسجيل حضور 1001 — أحمد علي · فيزياء",
      "2026-03-10T05:41:00+00:00 checkin تسجيل حضور 1002 — سارة حسن · برمجة",
      "2026-03-10T05:40:00+00:00 checkin تسجيل حضور 1001 — أحمد علي · برمجة",
      "2026-03-10T05:30:00+00:00 session_start بدء جلسة فيزياء — الأولى (2026-03-10)",
      "2026-03-10T05:30:00+00:00 session_start بدء جلسة برمجة — الأولى (2026-03-10)",
      "2026-03-09T07:00:00+00:00 session_stop إنهاء جلسة برمجة — الثانية",
      "2026-03-09T06:00:00+00:00 session_start بدء جلسة برمجة — الثانية (2026-03-09)",
  };
  EXPECT_EQ(got, expected);

  auto five = get("/api/history/activity?limit=5", registrar_.token);
  // The limit applies to the merged timeline, not to each kind: one start, two ends and the
  // exception come first, so the fifth entry is the 05:45 check-in.
  EXPECT_EQ(five.body.size(), 5u);
  EXPECT_EQ(five.body[4]["kind"], "checkin");

  // An instructor's timeline holds nothing of the namesake's lecture.
  const auto own = get("/api/history/activity", ali_.token);
  // The subject فيزياء belongs to s2 alone and appears in the detail of its start, end and
  // check-in, so finding it would reveal a leaked entry.
  for (const auto& r : own.body)
    EXPECT_EQ(r["detail"].get<std::string>().find("فيزياء"), std::string::npos) << r.dump();
}

TEST_F(HistoryApi, TheAuditTrailIsForStaffNewestFirst) {
  rows_.audit("2026-03-10 05:00:00", "reg", "registrar", "login");
  rows_.audit("2026-03-10 05:01:00", "", "", "backup_create", "kiv_central_x.db");
  rows_.audit("2026-03-10 05:02:00", "reg", "registrar", "login", "ثانية");

  auto all = get("/api/history/audit", head_.token);
  ASSERT_EQ(all.status, 200) << all.raw;
  // Exactly three also means that the fixture's own sign-ins leave no entries in the trail.
  ASSERT_EQ(all.body.size(), 3u);
  EXPECT_EQ(all.body[0], json({{"at", "2026-03-10T05:02:00+00:00"},
                               {"actor", "reg"},
                               {"actor_role", "registrar"},
                               {"action", "login"},
                               {"detail", "ثانية"}}));
  EXPECT_EQ(all.body[1]["action"], "backup_create");

  // Two entries match the action; the limit keeps the newer one, told apart by its detail.
  auto logins = get("/api/history/audit?action=login&limit=1", registrar_.token);
  ASSERT_EQ(logins.body.size(), 1u);
  EXPECT_EQ(logins.body[0]["detail"], "ثانية");

  EXPECT_EQ(get("/api/history/audit", ali_.token).status, 403);
}

TEST_F(HistoryApi, IllFormedStoredTextIsReplacedNotAnError) {
  // The byte C3 opens a two-byte UTF-8 sequence, but the next letter starts with D9, which cannot
  // continue it. The cast from a blob puts the byte into the text column unchanged.
  rows_.exec("UPDATE class_sessions SET subject_name = 'بر' || CAST(X'C3' AS TEXT) || 'مجة' WHERE uid = 's1'");
  auto r = get("/api/history/sessions/s1", registrar_.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  // The stray byte alone becomes U+FFFD, written here as EF BF BD, and the letters on both sides
  // survive.
  EXPECT_EQ(r.body["subject_name"], "بر\xEF\xBF\xBDمجة");
  // The timeline and the filters read the same subject name, so they must cope with the bad byte
  // too.
  EXPECT_EQ(get("/api/history/activity", registrar_.token).status, 200);
  EXPECT_EQ(get("/api/history/filters", registrar_.token).status, 200);
}

class HistoryRoomApi : public HistoryApi {
 protected:
  // The mode has to reach the base constructor, because the server is started there, before this
  // body runs.
  HistoryRoomApi() : HistoryApi(core::AppMode::room) {}
};

TEST_F(HistoryRoomApi, AnInstructorListsTheirOwnLecturesOnTheLaptop) {
  auto r = get("/api/history/sessions", ali_.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  // The same scope as in central mode: the namesake's s2 stays out.
  EXPECT_EQ(uids(r), "s3 s1 ");
  EXPECT_EQ(get("/api/history/sessions/s1", ali_.token).body["present_count"], 2);
  EXPECT_EQ(get("/api/history/audit", registrar_.token).status, 200);
}

}  // namespace
}  // namespace kiv
