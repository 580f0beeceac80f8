// The sections router over real HTTP: the registrar's changes on the central
// server with their answers and refusals, and a room that lists sections but
// refuses every change.
#include <optional>
#include <string>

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

// The two refusals are kept apart because they come from different checks: this one arrives with
// 409 on a room without pairing, the next one with 403 on a paired room.
constexpr const char* kRoomReceives = "الشُّعَب تُدار في نسخة التسجيل. هذا الجهاز يستقبل ولا ينشئ.";
constexpr const char* kRosterOwner =
    "شعبة التسجيل هي مصدر الطلبة والمواد — هذا الجهاز يستقبلها ولا يعدّلها. أيّ تعديل هنا يُمحى عند أوّل سحب "
    "للسجلّ من المركز.";

using test::Reply;

// Starts a server in the wanted mode, signs in both roles and seeds one stage with five students.
// Tests change sections through HTTP and then read the stored rows with dump, so an answer and its
// effect are checked separately. The rows are written by SQL because a room refuses changes
// through the API.
class SectionsApi : public ::testing::Test {
 protected:
  explicit SectionsApi(core::AppMode mode = core::AppMode::central, bool paired = false)
      : server_(options(mode, paired)),
        registrar_(test::sign_in_as(app(), "reg", "registrar")),
        instructor_(test::sign_in_as(app(), "ali", "instructor")) {
    // Taken once, so all the seeded rows share one timestamp.
    const auto now = core::utcnow();
    sql("INSERT INTO stages (id, name) VALUES (1, 'الأولى')");
    // Creates 101 to 105. ?1 is used twice, so each full name equals the student number, and
    // import_order follows the same sequence.
    for (int i = 1; i <= 5; ++i)
      sql("INSERT INTO students (student_no, full_name, stage_id, import_order, created_at, updated_at) "
          "VALUES (?1, ?1, 1, ?2, ?3, ?3)",
          "10" + std::to_string(i), i, now);
  }
  static test::AppServerOptions options(core::AppMode mode, bool paired) {
    test::AppServerOptions o;
    o.mode = mode;
    if (paired)
      o.configure = [](core::Settings& s) {
        // p is a local value: the changes reach the settings through set_pairing and not before.
        auto p = s.pairing();
        p.central_url = "http://127.0.0.1:9";
        p.sync_secret = "college-key";
        s.set_pairing(p);
      };
    return o;
  }
  api::App& app() { return server_.app(); }
  Reply call(std::string_view method, std::string_view target, const std::string& token,
             const std::optional<json>& body = std::nullopt) {
    return test::call(server_.port(), method, target, body, token);
  }
  template <class... A>
  void sql(std::string_view s, const A&... args) {
    // Runs in a transaction of its own, so the row is stored before the next request.
    app().db().transact([&](core::UnitOfWork& u) { u.exec(s, args...); });
  }
  // Reads the database file by its path instead of asking the API, so a wrong answer cannot hide a
  // wrong row.
  std::string dump(const std::string& q) { return test::raw_dump(app().settings().db_path(), q); }

  test::AppServer server_;
  test::SignedIn registrar_, instructor_;
};

// One continuous story in which each step needs the one before: create, bulk, distribute, move,
// list, retire. Changing an early step shifts the counts and member lists expected later.
TEST_F(SectionsApi, RegistrarBuildsAStagesSections) {
  auto created = call("POST", "/api/sections", registrar_.token, json{{"stage_name", "الأولى"}, {"code", "أ"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  const int64_t id = created.body["id"].get<int64_t>();
  // The raw text pins key order and number form, which a json comparison would ignore.
  EXPECT_EQ(created.raw, R"({"id":)" + std::to_string(id) + R"(,"stage_name":"الأولى","code":"أ","title":"","members":0})");

  // The repeat must be refused and must leave no audit entry; the last check of this test relies
  // on that.
  auto again = call("POST", "/api/sections", registrar_.token, json{{"stage_name", "الأولى"}, {"code", "أ"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.detail(), "هذه الشعبة موجودة");

  auto bulk = call("POST", "/api/sections/bulk", registrar_.token, json{{"stage_name", "الأولى"}, {"count", 2}});
  ASSERT_EQ(bulk.status, 200) << bulk.raw;
  // Both figures count the names asked for, not the sections of the stage, which are now three
  // with أ.
  EXPECT_EQ(bulk.body, json({{"created", 2}, {"total", 2}}));

  auto placed = call("POST", "/api/sections/distribute", registrar_.token,
                     json{{"stage_name", "الأولى"}, {"mode", "roundrobin"}});
  ASSERT_EQ(placed.status, 200) << placed.raw;
  // Round robin deals the five students in turn: أ gets 101 and 104, مجموعة 1 gets 102 and 105,
  // مجموعة 2 gets 103.
  EXPECT_EQ(placed.body, json({{"placed", 5}, {"sections", 3}}));

  auto moved = call("POST", "/api/sections/assign", registrar_.token,
                    json{{"stage_name", "الأولى"}, {"code", "مجموعة 1"}, {"student_nos", {"101", "999"}},
                         {"from_date", "2026-03-15"}});
  ASSERT_EQ(moved.status, 200) << moved.raw;
  // 999 is no student. It is skipped without failing the request, so 1 of the 2 numbers is
  // assigned.
  EXPECT_EQ(moved.body, json({{"assigned", 1}}));

  auto list = call("GET", "/api/sections", instructor_.token);
  ASSERT_EQ(list.status, 200);
  std::string got;
  // The counts add up to 6 for five students because a closed membership is still counted.
  for (const auto& s : list.body) got += s["code"].get<std::string>() + "=" + std::to_string(s["members"].get<int>()) + " ";
  // 101 keeps its closed membership of أ and gains one in مجموعة 1.
  EXPECT_EQ(got, "أ=2 مجموعة 1=3 مجموعة 2=1 ");

  // The members of the stage: 101's closed slice of أ beside its open one in مجموعة 1; the instructor may not read them.
  auto members = call("GET", "/api/sections/members?stage=%D8%A7%D9%84%D8%A3%D9%88%D9%84%D9%89", registrar_.token);
  ASSERT_EQ(members.status, 200) << members.raw;
  std::string seen;
  for (const auto& m : members.body)
    seen += m["code"].get<std::string>() + ":" + m["student_no"].get<std::string>() + "[" +
            m["from_date"].get<std::string>() + ".." + m["to_date"].get<std::string>() + "] ";
  // An empty date is an open end. Moving 101 from 15 March closes the old membership on the 14th,
  // so the two slices neither overlap nor leave a gap.
  EXPECT_EQ(seen,
            "أ:101[..2026-03-14] أ:104[..] مجموعة 1:101[2026-03-15..] مجموعة 1:102[..] مجموعة 1:105[..] "
            "مجموعة 2:103[..] ");
  EXPECT_EQ(members.body[0]["full_name"], "101");
  // An unknown stage is an empty list for the registrar, while the instructor is refused for the
  // same query.
  EXPECT_EQ(call("GET", "/api/sections/members?stage=x", registrar_.token).body, json::array());
  EXPECT_EQ(call("GET", "/api/sections/members?stage=x", instructor_.token).status, 403);

  auto gone = call("DELETE", "/api/sections/" + std::to_string(id), registrar_.token);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.raw, "");
  EXPECT_EQ(call("GET", "/api/sections", instructor_.token).body.size(), 2u);
  // One entry for each change that succeeded, in order. The refused duplicate and the reads leave
  // no trace.
  EXPECT_EQ(dump("SELECT action FROM audit_log ORDER BY id"),
            "'section_create'\n'section_bulk'\n'section_distribute'\n'section_assign'\n'section_remove'\n");
}

// Runs against a stage with no sections, which several cases depend on. It ends by proving that no
// refused request left a section or an audit entry behind.
TEST_F(SectionsApi, RefusalsAndLimits) {
  struct Case {
    const char* name;
    std::string method, path;
    json body;
    int status;
    std::string detail;  // empty: not checked
  };
  // 422 answers input of the wrong form or size, such as 201 groups or a non-numeric id. 400 and
  // 404 answer well-formed input that does not fit the stored data or asks for nothing.
  const Case cases[] = {
      {"unknown stage", "POST", "/api/sections", {{"stage_name", "العاشرة"}, {"code", "أ"}}, 400, "مرحلة غير معروفة"},
      {"code too long", "POST", "/api/sections", {{"stage_name", "الأولى"}, {"code", std::string(25, 'x')}}, 422, ""},
      {"bulk with nothing", "POST", "/api/sections/bulk", {{"stage_name", "الأولى"}}, 400, "لا أسماء ولا عدد"},
      {"bulk count above 200", "POST", "/api/sections/bulk", {{"stage_name", "الأولى"}, {"count", 201}}, 422, ""},
      {"assign to an unknown section", "POST", "/api/sections/assign",
       {{"stage_name", "الأولى"}, {"code", "ز"}, {"student_nos", {"101"}}}, 404, "شعبة غير معروفة"},
      {"assign without numbers", "POST", "/api/sections/assign", {{"stage_name", "الأولى"}, {"code", "ز"}}, 422, ""},
      {"distribute without sections", "POST", "/api/sections/distribute", {{"stage_name", "الأولى"}}, 400,
       "لا شُعَب لهذه المرحلة بعد"},
      {"retire an unknown id", "DELETE", "/api/sections/999", nullptr, 404, "شعبة غير معروفة"},
      {"retire a non-number", "DELETE", "/api/sections/abc", nullptr, 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null body in the table means the request is sent without one, as the DELETE cases need,
    // instead of sending the JSON word null.
    auto r = call(c.method, c.path, registrar_.token, c.body.is_null() ? std::nullopt : std::optional<json>(c.body));
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  // The payload is valid for the registrar, so the role alone causes the 403.
  auto instructor = call("POST", "/api/sections", instructor_.token, json{{"stage_name", "الأولى"}, {"code", "أ"}});
  EXPECT_EQ(instructor.status, 403);
  EXPECT_EQ(dump("SELECT COUNT(*) FROM stage_sections"), "0\n");
  EXPECT_EQ(dump("SELECT COUNT(*) FROM audit_log"), "0\n");
}

// A room that is not paired with a central server, so its own refusal is the one that answers.
class SectionsRoomApi : public SectionsApi {
 protected:
  SectionsRoomApi() : SectionsApi(core::AppMode::room) {}
};

TEST_F(SectionsRoomApi, ListsButRefusesEveryChange) {
  // Inserted directly, since the room would refuse to create it. It gives the list something to
  // show and the DELETE case a real target.
  sql("INSERT INTO stage_sections (id, stage_id, stage_name, code, created_at, updated_at) "
      "VALUES (1, 1, 'الأولى', 'أ', ?1, ?1)",
      core::utcnow());
  auto list = call("GET", "/api/sections", instructor_.token);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.size(), 1u);

  struct Case {
    std::string method, path;
    json body;
  };
  // The bodies are well-formed and the DELETE target exists, so the 409 cannot be mistaken for a
  // validation error or a missing section.
  const Case cases[] = {
      {"POST", "/api/sections", {{"stage_name", "الأولى"}, {"code", "ب"}}},
      {"POST", "/api/sections/bulk", {{"stage_name", "الأولى"}, {"count", 2}}},
      {"POST", "/api/sections/assign", {{"stage_name", "الأولى"}, {"code", "أ"}, {"student_nos", {"101"}}}},
      {"POST", "/api/sections/distribute", {{"stage_name", "الأولى"}}},
      {"DELETE", "/api/sections/1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call(c.method, c.path, registrar_.token, c.body.is_null() ? std::nullopt : std::optional<json>(c.body));
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.detail(), kRoomReceives);
  }
  // The answers alone do not prove that nothing happened: the section must still be active and no
  // member may have been added.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM stage_sections WHERE is_active = 1"), "1\n");
  EXPECT_EQ(dump("SELECT COUNT(*) FROM section_members"), "0\n");
}

// Differs from the room above only in having pairing settings.
class SectionsPairedRoomApi : public SectionsApi {
 protected:
  SectionsPairedRoomApi() : SectionsApi(core::AppMode::room, /*paired=*/true) {}
};

// The same request gets 409 on an unpaired room. With pairing set, the roster guard answers before
// the sections router does, so both the status and the text change.
TEST_F(SectionsPairedRoomApi, TheRosterOwnerGuardSpeaksFirst) {
  auto r = call("POST", "/api/sections", registrar_.token, json{{"stage_name", "الأولى"}, {"code", "ب"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.detail(), kRosterOwner);
}

}  // namespace
}  // namespace kiv
