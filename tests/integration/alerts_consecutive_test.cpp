// The consecutive-absence list over real HTTP: what ends a run, the order,
// the bounds of `min`, the role scope of the alert list and the room's
// refusal.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/college_db.h"
#include "support/json_api.h"

namespace kiv {
namespace {

using nlohmann::json;
using test::Reply;

// Checks which runs of missed lectures the server reports for a small college. The fixture starts
// a server and signs in four accounts; the long test then writes students, lectures and marks
// straight to the database, so only the questions go over HTTP. Rows are reduced to short strings
// that keep the answer's order, which lets one comparison check content and sorting together. A
// derived fixture repeats the set-up in room mode, and a separate test reads the endpoint's query
// parameters from the API description.
class ConsecutiveApi : public ::testing::Test {
 protected:
  explicit ConsecutiveApi(core::AppMode mode = core::AppMode::central)
      : server_(options(mode)),
        college_(server_.app().db()),
        registrar_(test::sign_in_as(server_.app(), "reg", "registrar")),
        instructor_(test::sign_in_as(server_.app(), "ali", "instructor")),
        head_(test::sign_in_as(server_.app(), "head", "dept_head", "", "رياضيات")),
        lost_head_(test::sign_in_as(server_.app(), "lost", "dept_head")) {}
  // Static because the initializer list calls it to build server_, before any member exists.
  static test::AppServerOptions options(core::AppMode mode) {
    test::AppServerOptions o;
    o.mode = mode;
    return o;
  }
  Reply get(const std::string& target, const test::SignedIn& who) {
    return test::call(server_.port(), "GET", target, std::nullopt, who.token);
  }
  // "student_no/subject/run_length" of each row, in the answer's order.
  static std::vector<std::string> runs(const Reply& r) {
    // Needs an answer that carries a rows array, since operator[] on a const json requires the key
    // to exist.
    std::vector<std::string> out;
    for (const auto& row : r.body["rows"])
      out.push_back(row["student_no"].get<std::string>() + "/" + row["subject"].get<std::string>() + "/" +
                    std::to_string(row["run_length"].get<int>()));
    return out;
  }

  // Members are built in this order: college_ and the sign-ins use the server's App, so server_
  // has to come first and is destroyed last.
  test::AppServer server_;
  test::CollegeData college_;
  test::SignedIn registrar_, instructor_, head_, lost_head_;
};

TEST_F(ConsecutiveApi, RunsInOrderUnderTheRoleScope) {
  const auto st = college_.stage("الأولى");
  const auto a = college_.student("1", "أحمد", st, "حاسبات");
  const auto b = college_.student("2", "باسم", st, "رياضيات");
  const auto c = college_.student("3", "جنى", st, "رياضيات");
  college_.student("9", "عمر", college_.stage("الثانية"), "رياضيات");  // nothing held for his stage
  test::LectureSpec l;
  l.stage = "الأولى";
  l.subject = "برمجة";
  l.instructor_id = instructor_.user.id;
  std::vector<int64_t> prog;
  for (const char* d : {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"}) {
    l.date = d;
    prog.push_back(college_.lecture(l));
  }
  // Were this lecture counted, باسم would have a برمجة run of 5 instead of 4, and جنى, excused on
  // 4 March, would start a run of 1.
  l.date = "2026-03-09";
  l.ended = false;  // still running: not counted yet
  college_.lecture(l);
  // The same spec is reused, so ended has to be set back and the instructor cleared; lectures
  // without an instructor id stay out of the instructor's own list below.
  l.ended = true;
  l.subject = "شبكات";
  l.instructor_id.reset();
  std::vector<int64_t> net;
  for (const char* d : {"2026-03-05", "2026-03-06", "2026-03-07"}) {
    l.date = d;
    net.push_back(college_.lecture(l));
  }
  college_.checkin(prog[0], a);                   // أحمد, برمجة: the last three missed
  college_.exception(net[2], a, "left_early");    // أحمد, شبكات: left early at the latest counts as there
  college_.exception(net[0], b, "manual");        // باسم, شبكات: two missed after a manual mark
  // Runs are counted back from the latest lecture: جنى missed the first three برمجة lectures, but
  // the excused fourth leaves nothing to report.
  college_.exception(prog[3], c, "excused");      // جنى, برمجة: an excused latest lecture, no run

  auto all = get("/api/alerts/consecutive", registrar_);
  ASSERT_EQ(all.status, 200) << all.raw;
  // Longest run first. The default minimum of 3 hides باسم's run of 2 in شبكات, which appears once
  // min is 2.
  EXPECT_EQ(runs(all), (std::vector<std::string>{"2/برمجة/4", "1/برمجة/3", "3/شبكات/3"}));
  // أحمد came on 1 March, so his run starts on the 2nd and ends on the 4th, the last ended برمجة
  // lecture: 3 lectures.
  EXPECT_EQ(all.body["rows"][1], (json{{"student_no", "1"},
                                       {"full_name", "أحمد"},
                                       {"stage", "الأولى"},
                                       {"subject", "برمجة"},
                                       {"run_length", 3},
                                       {"since", "2026-03-02"},
                                       {"last_lecture_date", "2026-03-04"}}));
  EXPECT_EQ(all.body["min"], 3);
  EXPECT_EQ(runs(get("/api/alerts/consecutive?min=2", registrar_)),
            (std::vector<std::string>{"2/برمجة/4", "1/برمجة/3", "3/شبكات/3", "2/شبكات/2"}));
  EXPECT_EQ(runs(get("/api/alerts/consecutive?min=2&subject=%D8%B4%D8%A8%D9%83%D8%A7%D8%AA", registrar_)),
            (std::vector<std::string>{"3/شبكات/3", "2/شبكات/2"}));
  EXPECT_EQ(runs(get("/api/alerts/consecutive?stage=%D8%A7%D9%84%D8%AB%D8%A7%D9%86%D9%8A%D8%A9", registrar_)),
            std::vector<std::string>{});
  EXPECT_EQ(runs(get("/api/alerts/consecutive?min=20", registrar_)), std::vector<std::string>{});

  // The alert list's scope: the department head's department, the
  // instructor's own lectures, nothing for a head without a department.
  EXPECT_EQ(runs(get("/api/alerts/consecutive", head_)), (std::vector<std::string>{"2/برمجة/4", "3/شبكات/3"}));
  // Only the برمجة lectures carry this instructor's id, so جنى's شبكات run is left out.
  EXPECT_EQ(runs(get("/api/alerts/consecutive", instructor_)), (std::vector<std::string>{"2/برمجة/4", "1/برمجة/3"}));
  // A head without a department gets 200 with an empty list, not a refusal.
  auto lost = get("/api/alerts/consecutive", lost_head_);
  ASSERT_EQ(lost.status, 200) << lost.raw;
  EXPECT_EQ(lost.body["rows"], json::array());

  // Both neighbours of the range 2 to 20 are here, with a negative, a word, an empty value and a
  // fraction; each must give 422 instead of falling back to the default.
  for (const char* bad : {"1", "21", "-3", "three", "", "3.5"}) {
    SCOPED_TRACE(bad);
    auto r = get(std::string("/api/alerts/consecutive?min=") + bad, registrar_);
    EXPECT_EQ(r.status, 422) << r.raw;
  }
  // An empty token means no sign-in, which gives 401.
  EXPECT_EQ(test::call(server_.port(), "GET", "/api/alerts/consecutive", std::nullopt, "").status, 401);
}

// Switches the description on, then reads it without a token. Comparing name and place as a list
// fixes the parameters' order too, and a fourth parameter would fail the test.
TEST(ConsecutiveDocs, QueryParametersAreInTheApiDocument) {
  test::AppServerOptions o;
  o.mode = core::AppMode::central;
  o.api_docs = true;
  test::AppServer server(o);
  auto doc = test::call(server.port(), "GET", "/api/openapi.json", std::nullopt, "");
  ASSERT_EQ(doc.status, 200) << doc.raw;
  std::vector<std::string> names;
  for (const auto& p : doc.body["paths"]["/api/alerts/consecutive"]["get"]["parameters"])
    names.push_back(p["name"].get<std::string>() + ":" + p["in"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"min:query", "stage:query", "subject:query"}));
}

class ConsecutiveOnRoom : public ConsecutiveApi {
 protected:
  ConsecutiveOnRoom() : ConsecutiveApi(core::AppMode::room) {}
};

// The registrar is allowed on a central server, so the 403 here comes from the mode and not from
// the role.
TEST_F(ConsecutiveOnRoom, IsCentralOnly) {
  auto r = get("/api/alerts/consecutive", registrar_);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.detail(), "هذه الشاشة تعمل على جهاز المركز في شعبة التسجيل، لا على جهاز القاعة.");
}

}  // namespace
}  // namespace kiv
