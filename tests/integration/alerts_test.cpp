// The alerts router over real HTTP: the policy with its checks and audit
// line, the alert list under each role's scope, and the room's refusal.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/college_db.h"
#include "support/json_api.h"
#include "support/test_db.h"

namespace kiv {
namespace {

using nlohmann::json;
using test::Reply;

// Reads and changes the alert policy and reads the alert list through a running test server,
// comparing the answers with hand-worked figures and the audit trail. The fixture signs in four
// accounts so that the same lectures can be seen under different roles. The policy test is one
// sequence whose closing checks depend on its single accepted change, while the list test writes
// students, lectures and check-ins straight to the database. A derived fixture sends the same
// reads to a room server.
class AlertsApi : public ::testing::Test {
 protected:
  explicit AlertsApi(core::AppMode mode = core::AppMode::central)
      : server_(options(mode)),
        college_(server_.app().db()),
        registrar_(test::sign_in_as(app(), "reg", "registrar")),
        instructor_(test::sign_in_as(app(), "ali", "instructor")),
        head_(test::sign_in_as(app(), "head", "dept_head", "", "رياضيات")),
        lost_head_(test::sign_in_as(app(), "lost", "dept_head")) {}
  static test::AppServerOptions options(core::AppMode mode) {
    test::AppServerOptions o;
    o.mode = mode;
    return o;
  }
  api::App& app() { return server_.app(); }
  // Takes the bare token, while the hand-built request further down needs the full Authorization
  // value from bearer().
  Reply call(std::string_view method, std::string_view target, const std::string& token,
             const std::optional<json>& body = std::nullopt) {
    return test::call(server_.port(), method, target, body, token);
  }

  // server_ has to be built first, because college_ and the sign-ins work on its App.
  test::AppServer server_;
  test::CollegeData college_;
  test::SignedIn registrar_, instructor_, head_, lost_head_;
};

TEST_F(AlertsApi, PolicyIsCreatedOnFirstReadAndChangedWithItsChecks) {
  const auto db_file = app().settings().db_path();
  college_.exec("DELETE FROM alert_policy WHERE 1");  // as on a database seeded by an older release
  // With the row gone, the defaults can only come from the read itself, and the count of 1
  // afterwards shows that the read stored them.
  auto first = call("GET", "/api/alerts/policy", instructor_.token);
  ASSERT_EQ(first.status, 200) << first.raw;
  // Compared as raw text because json treats 15 and 15.0 as equal; this also fixes the key order.
  EXPECT_EQ(first.raw, R"({"warning1_pct":15.0,"warning2_pct":25.0,"final_pct":35.0})");
  EXPECT_EQ(test::raw_scalar(db_file, "SELECT COUNT(*) FROM alert_policy"), "1");

  struct Case {
    const char* name;
    json body;
    int status;
  };
  // Refused bodies come first and the accepted one last, so the values it stores are what the
  // closing checks see. The final threshold may be 100 but not 101, and a number sent as a string
  // is refused.
  const Case cases[] = {
      {"equal thresholds", json{{"warning1_pct", 25}, {"warning2_pct", 25}, {"final_pct", 35}}, 422},
      {"zero", json{{"warning1_pct", 0}, {"warning2_pct", 25}, {"final_pct", 35}}, 422},
      {"over 100", json{{"warning1_pct", 10}, {"warning2_pct", 25}, {"final_pct", 101}}, 422},
      {"not a number", json{{"warning1_pct", "10"}, {"warning2_pct", 25}, {"final_pct", 35}}, 422},
      {"accepted", json{{"warning1_pct", 10}, {"warning2_pct", 20}, {"final_pct", 100}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("PUT", "/api/alerts/policy", registrar_.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
  }
  // 30, 20 and 40 are each within range; only their order is wrong, and the answer has to say so.
  auto order = call("PUT", "/api/alerts/policy", registrar_.token,
                    json{{"warning1_pct", 30}, {"warning2_pct", 20}, {"final_pct", 40}});
  EXPECT_NE(order.raw.find("يجب أن يكون: إنذار أول < إنذار ثانٍ < الإنذار النهائي"), std::string::npos) << order.raw;
  // A threshold too large for a double reads as infinity: still refused.
  test::HttpClient client(server_.port());
  // The body is written by hand because the json library writes an infinite number as null, so
  // 1e999 could not be sent through call().
  auto inf = client.request("PUT", "/api/alerts/policy",
                            {{"Authorization", registrar_.bearer()}, {"Content-Type", "application/json"}},
                            R"({"warning1_pct": 10, "warning2_pct": 20, "final_pct": 1e999})");
  EXPECT_EQ(inf.status, 422) << inf.text();

  // An instructor may read the policy but not change it, even with values the registrar could
  // store.
  EXPECT_EQ(call("PUT", "/api/alerts/policy", instructor_.token,
                 json{{"warning1_pct", 10}, {"warning2_pct", 20}, {"final_pct", 30}})
                .status,
            403);
  // Neither the refused bodies nor the instructor's attempt has touched the stored values.
  EXPECT_EQ(call("GET", "/api/alerts/policy", instructor_.token).raw,
            R"({"warning1_pct":10.0,"warning2_pct":20.0,"final_pct":100.0})");
  // Exactly one line under this action, old values before new ones: refused changes leave no
  // entry, and neither does creating the defaults.
  EXPECT_EQ(test::audit_trail(app().db(), "alert_policy_update"),
            std::vector<std::string>{"reg|registrar|15.0/25.0/35.0 → 10.0/20.0/100.0"});
}

TEST_F(AlertsApi, StudentsListKeepsLevelsUnderTheRoleScope) {
  const auto st = college_.stage("الأولى");
  const auto a = college_.student("1", "أحمد", st, "حاسبات");
  const auto b = college_.student("2", "باسم", st, "رياضيات");
  college_.student("3", "جنى", st, "رياضيات");
  test::LectureSpec l;
  l.stage = "الأولى";
  l.subject = "برمجة";
  std::vector<int64_t> ids;
  for (const char* d : {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"}) {
    l.date = d;
    l.instructor_id = instructor_.user.id;
    ids.push_back(college_.lecture(l));
  }
  // This lecture has no instructor, which is what separates the registrar's view from the
  // instructor's.
  l.subject = "شبكات";
  l.instructor_id.reset();
  l.date = "2026-03-01";
  const auto other = college_.lecture(l);
  for (auto id : ids) college_.checkin(id, a);  // 0 %
  for (int i = 0; i < 3; ++i) college_.checkin(ids[i], b);  // 25 %: warning2
  (void)other;  // nobody came: a final row for each of the three

  auto all = call("GET", "/api/alerts/students", registrar_.token);
  ASSERT_EQ(all.status, 200) << all.raw;
  // Counts are rows, not students: جنى in برمجة plus all three in شبكات make 4 final, and باسم in
  // برمجة is the one warning2. أحمد has no row for برمجة, as he missed nothing there.
  EXPECT_EQ(all.body["counts"], (json{{"final", 4}, {"warning2", 1}}));
  EXPECT_EQ(all.body["students"], 3);  // 4 final rows are three students
  ASSERT_EQ(all.body["rows"].size(), 5u);
  // Comes last because the four final rows go before it. باسم missed 1 lecture of 4, which is 25.0
  // %.
  EXPECT_EQ(all.body["rows"][4], (json{{"student_no", "2"},
                                       {"full_name", "باسم"},
                                       {"stage", "الأولى"},
                                       {"subject", "برمجة"},
                                       {"department", "رياضيات"},
                                       {"absent_count", 1},
                                       {"sessions_total", 4},
                                       {"absence_pct", 25.0},
                                       {"alert_level", "warning2"},
                                       {"alert_label", "إنذار ثانوي"}}));

  // Only باسم and جنى are in the head's department, which drops أحمد's final row in شبكات: 4
  // becomes 3.
  auto head = call("GET", "/api/alerts/students", head_.token);
  EXPECT_EQ(head.body["students"], 2);
  EXPECT_EQ(head.body["counts"], (json{{"final", 3}, {"warning2", 1}}));
  auto inst = call("GET", "/api/alerts/students?subject=%D8%B4%D8%A8%D9%83%D8%A7%D8%AA", instructor_.token);
  EXPECT_EQ(inst.body["rows"].size(), 0u);  // not their subject's sessions
  auto mine = call("GET", "/api/alerts/students", instructor_.token);
  // Within برمجة alone, جنى is at final and باسم at warning2.
  EXPECT_EQ(mine.body["counts"], (json{{"final", 1}, {"warning2", 1}}));
  auto lost = call("GET", "/api/alerts/students", lost_head_.token);
  ASSERT_EQ(lost.status, 200);
  EXPECT_EQ(lost.body["rows"].size(), 0u);
  // Levels without rows are not listed as zero: the counts are an empty object.
  EXPECT_EQ(lost.body["counts"], json::object());
  // Well formed, but February has no 30th day, so the calendar is checked as well as the shape.
  EXPECT_EQ(call("GET", "/api/alerts/students?date_from=2026-02-30", registrar_.token).detail(), "تاريخ غير صالح");
}

class AlertsOnRoom : public AlertsApi {
 protected:
  AlertsOnRoom() : AlertsApi(core::AppMode::room) {}
};

// Asks as the registrar, whose alert list is answered with 200 on a central server, so the refusal
// comes from the mode.
TEST_F(AlertsOnRoom, EveryPathIsCentralOnly) {
  for (const char* path : {"/api/alerts/policy", "/api/alerts/students"}) {
    SCOPED_TRACE(path);
    auto r = call("GET", path, registrar_.token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), "هذه الشاشة تعمل على جهاز المركز في شعبة التسجيل، لا على جهاز القاعة.");
  }
}

}  // namespace
}  // namespace kiv
