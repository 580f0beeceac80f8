// The teaching assignments router over real HTTP: guards, the registrar's
// additions and removals with their audit rows, the lists each role sees,
// the session-start choices and the repair of links.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/http_client.h"
#include "support/json_api.h"
#include "support/test_db.h"

namespace kiv {
namespace {

using nlohmann::json;

using test::Reply;

// Drives the assignments routes through a server started afresh for each test, with a registrar
// and an instructor already signed in. Requests go out under one of their tokens, or under none,
// and the tests compare the replies with the audit rows and tables behind them. State these routes
// cannot create is prepared beside them: timetable rows go straight into the database, and a
// further account comes from the sign-in helper. A derived fixture repeats a short run with the
// server in room mode.
class AssignmentsApi : public ::testing::Test {
 protected:
  // The mode has a default because TEST_F must be able to construct the fixture without arguments;
  // the room fixture passes its own.
  explicit AssignmentsApi(core::AppMode mode = core::AppMode::central)
      : server_(options(mode)),
        registrar_(test::sign_in_as(app(), "reg", "registrar", "المسجّل")),
        instructor_(test::sign_in_as(app(), "ali", "instructor", "د. علي حسن")) {}

  static test::AppServerOptions options(core::AppMode mode) {
    test::AppServerOptions o;
    o.mode = mode;
    return o;
  }
  api::App& app() { return server_.app(); }

  Reply call(std::string_view method, std::string_view target, const std::string& token,
             const std::optional<json>& body = std::nullopt) {
    return test::call(server_.port(), method, target, body, token);
  }
  // Posts as the registrar and sends the names untouched, so a test can pass surrounding blanks.
  // The status is not checked here; callers that need the row assert 201 themselves.
  Reply add(const std::string& stage, const std::string& subject, const std::string& instructor) {
    return call("POST", "/api/assignments", registrar_.token,
                json{{"stage_name", stage}, {"subject_name", subject}, {"instructor_name", instructor}});
  }

  template <class... A>
  void sql(std::string_view statement, const A&... args) {
    app().db().transact([&](core::UnitOfWork& uow) { uow.exec(statement, args...); });
  }
  // "actor|role|detail" of every audit row with this action, in order.
  std::vector<std::string> audits(const std::string& action) { return test::audit_trail(app().db(), action); }
  // Takes the account's username, whereas an assignment is added under a person's name. Rows
  // always land on weekday 0 from 08:00 to 09:00, so two calls for one user overlap, and the
  // history test relies on both being stored.
  void timetable(const std::string& stage, const std::string& subject, const std::string& username) {
    const auto now = core::utcnow();
    sql("INSERT INTO timetable (weekday, start_time, end_time, subject_name, stage_name, instructor_username, "
        "created_at, updated_at) VALUES (0, '08:00', '09:00', ?, ?, ?, ?, ?)",
        subject, stage, username, now, now);
  }

  // Must stay the first member: members are built in declaration order, whatever the initialiser
  // list says, and both sign-ins need the running App.
  test::AppServer server_;
  test::SignedIn registrar_;
  test::SignedIn instructor_;
};

TEST_F(AssignmentsApi, GuardsOfEachEndpoint) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    bool registrar_only;
  };
  // DELETE names id 1 while the table is empty, and the instructor still gets 403 rather than 404:
  // the role is checked before the row is looked up.
  const Case cases[] = {
      {"list", "GET", "/api/assignments", false},
      {"mine", "GET", "/api/assignments/mine", false},
      {"add", "POST", "/api/assignments", true},
      {"remove", "DELETE", "/api/assignments/1", true},
      {"unmatched", "GET", "/api/assignments/unmatched", true},
      {"relink", "POST", "/api/assignments/relink", true},
  };
  // Valid for the add route, so a refusal there comes from the guard and not from body validation.
  const json body{{"stage_name", "S"}, {"subject_name", "M"}, {"instructor_name", "I"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto anonymous = call(c.method, c.target, "", body);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.detail(), "يلزم تسجيل الدخول");
    auto as_instructor = call(c.method, c.target, instructor_.token, body);
    if (c.registrar_only) {
      EXPECT_EQ(as_instructor.status, 403);
      EXPECT_EQ(as_instructor.detail(), "صلاحية غير كافية");
    } else {
      EXPECT_EQ(as_instructor.status, 200);
    }
  }
  // The two refused POSTs, one anonymous and one from the instructor, must have left no row
  // behind.
  auto uow = app().db().unit(core::Access::read_only);
  EXPECT_EQ(uow.scalar<int64_t>("SELECT COUNT(*) FROM teaching_assignments"), 0);
}

// A removal hides the row instead of deleting it: the list turns empty, yet a second DELETE still
// finds the row and a later add brings it back under its old id.
TEST_F(AssignmentsApi, AddRemoveAndAddAgain) {
  auto created = add("  المرحلة الأولى ", "فيزياء", " علي حسن");
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const int64_t id = created.body["id"].get<int64_t>();
  // The reply holds the trimmed names, not the text as sent. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(created.body, (json{{"id", id},
                                {"stage_name", "المرحلة الأولى"},
                                {"subject_name", "فيزياء"},
                                {"instructor_name", "علي حسن"},
                                {"linked", true}}));  // the key of "د. علي حسن"
  EXPECT_EQ(audits("assignment_add"), std::vector<std::string>{"reg|registrar|علي حسن | فيزياء | المرحلة الأولى"});

  // The trailing blank does not make this a new assignment: the duplicate check works on trimmed
  // names.
  auto again = add("المرحلة الأولى", "فيزياء", "علي حسن ");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.detail(), "هذا التكليف موجود سلفاً");

  EXPECT_EQ(call("DELETE", "/api/assignments/" + std::to_string(id), registrar_.token).status, 204);
  EXPECT_EQ(call("GET", "/api/assignments", registrar_.token).body, json::array());
  // Removing a row already removed is answered the same, and audited again.
  EXPECT_EQ(call("DELETE", "/api/assignments/" + std::to_string(id), registrar_.token).status, 204);
  const std::string removed = "reg|registrar|علي حسن | فيزياء | المرحلة الأولى";
  EXPECT_EQ(audits("assignment_remove"), (std::vector<std::string>{removed, removed}));

  auto back = add("المرحلة الأولى", "فيزياء", "علي حسن");
  EXPECT_EQ(back.status, 201);
  EXPECT_EQ(back.body["id"], id);
  EXPECT_EQ(audits("assignment_add").size(), 1u);  // a reactivation is not audited

  // An id that never existed gets 404, unlike a removed one, and an id that is not a number gets
  // 422. Neither attempt adds an audit row, so the count stays at 2.
  auto unknown = call("DELETE", "/api/assignments/999", registrar_.token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail(), "تكليف غير معروف");
  EXPECT_EQ(call("DELETE", "/api/assignments/abc", registrar_.token).status, 422);
  EXPECT_EQ(audits("assignment_remove").size(), 2u);
}

// The limits are 120 characters for the stage and 200 for the subject and the instructor. They
// apply before trimming: 120 letters and one blank make 121 characters and are refused, though
// trimming would bring them back to 120.
TEST_F(AssignmentsApi, BodyBoundsHoldForTheTextAsSent) {
  const std::string s120(120, 's'), m200(200, 'm');
  std::string a200;
  // This letter takes two bytes in UTF-8, so the string has 200 characters but 400 bytes; a limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 200; ++i) a200 += "ع";
  struct Case {
    const char* name;
    json body;
    int status;
    std::string failed_field;
  };
  const std::vector<Case> cases = {
      {"longest names", {{"stage_name", s120}, {"subject_name", m200}, {"instructor_name", m200}}, 201, ""},
      {"stage empty", {{"stage_name", ""}, {"subject_name", "M"}, {"instructor_name", "I"}}, 422, "stage_name"},
      {"stage too long", {{"stage_name", s120 + "s"}, {"subject_name", "M"}, {"instructor_name", "I"}}, 422,
       "stage_name"},
      {"a blank beyond the bound counts", {{"stage_name", s120 + " "}, {"subject_name", "M"}, {"instructor_name", "I"}},
       422, "stage_name"},
      {"Arabic letters count once each", {{"stage_name", "S"}, {"subject_name", "M"}, {"instructor_name", a200}}, 201,
       ""},
      {"subject too long", {{"stage_name", "S"}, {"subject_name", m200 + "m"}, {"instructor_name", "I"}}, 422,
       "subject_name"},
      {"instructor missing", {{"stage_name", "S"}, {"subject_name", "M"}}, 422, "instructor_name"},
      {"instructor not text", {{"stage_name", "S"}, {"subject_name", "M"}, {"instructor_name", 5}}, 422,
       "instructor_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/assignments", registrar_.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 422) {
      // A validation error carries a list in detail, where the other refusals carry plain text. A
      // failed ASSERT ends the whole test, since the next check indexes into that list.
      ASSERT_TRUE(r.body["detail"].is_array());
      EXPECT_EQ(r.body["detail"][0]["loc"], (json{"body", c.failed_field}));
    }
  }
}

// Rows are added out of order to show that the lists are sorted by stage and then subject. The
// second name ends in ى instead of ي and still reaches the same instructor, so his list has three
// rows and the registrar's has four.
TEST_F(AssignmentsApi, EachRoleSeesItsList) {
  ASSERT_EQ(add("b", "x", "علي حسن").status, 201);
  ASSERT_EQ(add("a", "y", "على حسن").status, 201);
  ASSERT_EQ(add("a", "x", "عمر").status, 201);
  ASSERT_EQ(add("a", "w", "علي حسن").status, 201);
  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& a : list)
      out.push_back(a["stage_name"].get<std::string>() + "/" + a["subject_name"].get<std::string>());
    return out;
  };
  EXPECT_EQ(names(call("GET", "/api/assignments", instructor_.token).body),
            (std::vector<std::string>{"a/w", "a/y", "b/x"}));
  EXPECT_EQ(names(call("GET", "/api/assignments", registrar_.token).body),
            (std::vector<std::string>{"a/w", "a/x", "a/y", "b/x"}));
  // Index 1 is a/x in the order just checked. No account carries this name, so the assignment is
  // stored but stays unlinked.
  auto omar = call("GET", "/api/assignments", registrar_.token).body[1];
  EXPECT_EQ(omar["instructor_name"], "عمر");
  EXPECT_EQ(omar["linked"], false);
}

// Timetable rows replace assignments rather than being merged with them: once one exists, S1 and
// S2 vanish from the answer and only S3 remains.
TEST_F(AssignmentsApi, MineAsksTheTimetableFirst) {
  auto none = call("GET", "/api/assignments/mine", instructor_.token);
  EXPECT_EQ(none.body,
            (json{{"matched", false}, {"pairs", json::array()}, {"stages", json::array()}, {"subjects", json::array()}}));
  // Comparing json objects ignores key order, so the order on the wire needs its own check. It
  // depends on the outcome: subjects precede stages here and follow them once something matches.
  EXPECT_EQ(test::sent_keys(none), (std::vector<std::string>{"matched", "pairs", "subjects", "stages"}));

  ASSERT_EQ(add("S2", "كيمياء", "علي حسن").status, 201);
  ASSERT_EQ(add("S1", "فيزياء", "علي حسن").status, 201);
  EXPECT_EQ(call("GET", "/api/assignments/mine", instructor_.token).body,
            (json{{"matched", true},
                  {"pairs", {{{"stage_name", "S1"}, {"subject_name", "فيزياء"}},
                             {{"stage_name", "S2"}, {"subject_name", "كيمياء"}}}},
                  {"stages", {"S1", "S2"}},
                  {"subjects", {"فيزياء", "كيمياء"}}}));
  EXPECT_EQ(test::sent_keys(call("GET", "/api/assignments/mine", instructor_.token)),
            (std::vector<std::string>{"matched", "pairs", "stages", "subjects"}));

  timetable("S3", "أحياء", "ali");
  EXPECT_EQ(call("GET", "/api/assignments/mine", instructor_.token).body,
            (json{{"matched", true},
                  {"pairs", {{{"stage_name", "S3"}, {"subject_name", "أحياء"}}}},
                  {"stages", {"S3"}},
                  {"subjects", {"أحياء"}}}));
}

TEST_F(AssignmentsApi, RelinkAfterTheMissingAccountExists) {
  ASSERT_EQ(add("S1", "فيزياء", "هدى").status, 201);
  ASSERT_EQ(add("S1", "كيمياء", "Bilal").status, 201);
  ASSERT_EQ(add("S1", "أحياء", "علي حسن").status, 201);
  EXPECT_EQ(call("GET", "/api/assignments/unmatched", registrar_.token).body, (json{{"names", {"Bilal", "هدى"}}}));

  auto nothing = call("POST", "/api/assignments/relink", registrar_.token);
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, (json{{"changed", 0}, {"unmatched", {"Bilal", "هدى"}}}));
  EXPECT_TRUE(audits("assignment_relink").empty());

  // The title and the vowel mark are absent from the name in the assignment, yet the two must
  // match.
  test::sign_in_as(app(), "huda", "instructor", "أ. هُدى");
  auto relinked = call("POST", "/api/assignments/relink", registrar_.token);
  EXPECT_EQ(relinked.status, 200);
  // Only the row that gained a link counts: the one for علي حسن was linked when added, and Bilal
  // still has no account.
  EXPECT_EQ(relinked.body, (json{{"changed", 1}, {"unmatched", {"Bilal"}}}));
  EXPECT_EQ(audits("assignment_relink"), std::vector<std::string>{"reg|registrar|1 تكليفاً"});
}

TEST_F(AssignmentsApi, HistoryOfANameCountsEveryCopy) {
  ASSERT_EQ(add("S1", "فيزياء", "هدى").status, 201);
  timetable("S1", "فيزياء", "ali");
  timetable("S2", "فيزياء", "ali");
  struct Case {
    std::string target;
    int status;
    int64_t count;
  };
  // Assignments and timetable rows are added up: stage S1 has one of each, so 2, and the subject
  // has one assignment and two timetable rows, so 3. An unused name is a plain 0, not an error.
  // The -1 is never compared, because counts are read only on 200.
  const std::vector<Case> cases = {
      {"/api/assignments/history?kind=stage&name=S1", 200, 2},
      {"/api/assignments/history?kind=subject&name=%D9%81%D9%8A%D8%B2%D9%8A%D8%A7%D8%A1", 200, 3},
      {"/api/assignments/history?kind=stage&name=S9", 200, 0},
      {"/api/assignments/history?kind=room&name=S1", 422, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call("GET", c.target, registrar_.token);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.body["count"].get<int64_t>(), c.count);
    }
  }
  EXPECT_EQ(call("GET", "/api/assignments/history?kind=stage&name=S1", instructor_.token).status, 403);
}

// Inherits the helpers and both signed-in accounts, and changes nothing but the mode the server
// starts in.
class AssignmentsApiOnRoom : public AssignmentsApi {
 protected:
  AssignmentsApiOnRoom() : AssignmentsApi(core::AppMode::room) {}
};

TEST_F(AssignmentsApiOnRoom, OpenInRoomModeToo) {
  EXPECT_EQ(add("S1", "فيزياء", "علي حسن").status, 201);
  auto list = call("GET", "/api/assignments", instructor_.token);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.size(), 1u);
}

}  // namespace
}  // namespace kiv
