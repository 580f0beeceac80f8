// The students router over real HTTP: guards (a paired room included), adding
// with the number normalised, the listing each role sees, editing by number,
// deleting and clearing, the spreadsheet import with its size limit and the
// template download.
#include <gtest/gtest.h>
#include <zip.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "core/settings.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/http_client.h"
#include "support/test_db.h"
#include "support/zip_builder.h"

namespace kiv {
namespace {

using nlohmann::json;

// Starts an application server for each test and drives the student endpoints with real requests,
// checking both the answers and what ends up in the database. The fixture signs in a registrar and
// an instructor and creates two stages before a test body runs. Requests go through call or upload
// into send, which opens a client and returns a Reply with the status, the parsed JSON and the raw
// response. Direct SQL helpers prepare starting states and check rows and audit entries
// afterwards. Two derived fixtures run the same server in room mode, with and without pairing
// values.
constexpr std::size_t kFiveMiB = 5 * 1024 * 1024;
constexpr const char* kTooLarge = "الملف أكبر من 5 ميغابايت";
// Has to be the same text in the Content-Type header and in the body's delimiter lines, so both
// are built from this constant. It must not occur inside an uploaded file's content.
constexpr const char* kBoundary = "kiv-test-boundary-7d1";

// One answer in two forms: body for looking up fields, raw for comparing exact text, headers or
// binary content. When the response isn't JSON, body is a discarded value and not an object.
struct Reply {
  int status = 0;
  json body;
  test::HttpResponse raw;
  // Gives an empty string when detail is missing or isn't a string. Validation errors carry an
  // array there, so tests of status 422 read body directly.
  std::string detail() const {
    return body.is_object() && body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>()
                                                                                     : std::string();
  }
};

// Builds a form with a single file part. The closing delimiter is the boundary with two dashes on
// both sides, and the CRLF before it belongs to the delimiter, not to the file, so the content
// arrives with its exact byte count.
std::string multipart_file(const std::string& file_name, const std::string& content,
                           const std::string& field = "file") {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

// The defaults describe an unpaired central server. A derived fixture can name the mode alone and
// leave both pairing values empty.
struct ServerSetup {
  core::AppMode mode = core::AppMode::central;
  std::string central_url{};
  std::string sync_secret{};
};

class StudentsApi : public ::testing::Test {
 protected:
  // Signing in needs a running server, so server_ has to be initialised before the two accounts;
  // the declaration order of the members guarantees that.
  explicit StudentsApi(ServerSetup setup = {})
      : server_(options(setup)),
        registrar_(test::sign_in_as(app(), "reg", "registrar", "المسجّل")),
        instructor_(test::sign_in_as(app(), "ali", "instructor", "د. علي حسن")) {
    // The display order is the reverse of the id order, so a result sorted by id can't pass for
    // one sorted by display order.
    sql("INSERT INTO stages (id, name, display_order) VALUES (1, 'الأولى', 2), (2, 'الثانية', 1)");
  }

  // Static because it runs in the initialiser list, before any member exists.
  static test::AppServerOptions options(const ServerSetup& setup) {
    test::AppServerOptions o;
    o.mode = setup.mode;
    // Captures setup by value, so the callback doesn't depend on how long the caller's object
    // lives. It changes two fields of the current pairing values and leaves the others as they
    // were.
    o.configure = [setup](core::Settings& s) {
      core::PairingValues p = s.pairing();
      p.central_url = setup.central_url;
      p.sync_secret = setup.sync_secret;
      s.set_pairing(p);
    };
    return o;
  }
  api::App& app() { return server_.app(); }

  // An empty token or content type leaves its header out altogether, which is how the anonymous
  // requests are made.
  Reply send(std::string_view method, std::string_view target, const std::string& token, const std::string& payload,
             const std::string& content_type) {
    test::HttpClient::HeaderList headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    test::HttpClient client(server_.port());
    auto r = client.request(method, target, headers, payload);
    // Parsing without exceptions lets the same path serve the workbook download, whose bytes
    // aren't JSON.
    Reply out{r.status, json::parse(r.text(), nullptr, /*allow_exceptions=*/false), r};
    return out;
  }
  // Leaving body out sends no payload and no Content-Type, whereas an empty JSON object is sent as
  // {} and reaches body validation.
  Reply call(std::string_view method, std::string_view target, const std::string& token,
             const std::optional<json>& body = std::nullopt) {
    return send(method, target, token, body ? body->dump() : "", body ? "application/json" : "");
  }
  // The query is appended as it stands, so it must bring its own question mark. An empty token
  // means the registrar, so anonymous uploads can't be made through this helper.
  Reply upload(const std::string& query, const std::string& file_name, const std::string& content,
               const std::string& token = {}) {
    return send("POST", "/api/students/import" + query, token.empty() ? registrar_.token : token,
                multipart_file(file_name, content), std::string("multipart/form-data; boundary=") + kBoundary);
  }
  // An empty stage name is accepted and gives a student without a stage, which the listing test
  // relies on.
  Reply add(const std::string& no, const std::string& name, const std::string& stage = "الأولى") {
    return call("POST", "/api/students", registrar_.token,
                json{{"student_no", no}, {"full_name", name}, {"stage_name", stage}});
  }

  // Runs one statement in its own transaction, past the HTTP guards and validation. Arguments bind
  // to the numbered placeholders, so ?1 used twice takes one value.
  template <class... A>
  void sql(std::string_view statement, const A&... args) {
    app().db().transact([&](core::UnitOfWork& uow) { uow.exec(statement, args...); });
  }
  // The query must yield a single integer; it runs in a read-only unit.
  int64_t count(const std::string& query) {
    auto uow = app().db().unit(core::Access::read_only);
    return uow.scalar<int64_t>(query);
  }
  // Entries come back as user|role|detail, for example reg|registrar|2021055.
  std::vector<std::string> audits(const std::string& action) { return test::audit_trail(app().db(), action); }

  // Keep this member first: the two sign-ins below call app(), which reaches into it.
  test::AppServer server_;
  test::SignedIn registrar_;
  test::SignedIn instructor_;
};

// Sends the same empty object to every endpoint. The instructor gets 403 from clear, where the
// registrar would get 422 for the missing confirm field, so the role is checked before the body.
TEST_F(StudentsApi, GuardsOfEachEndpoint) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    // True where an instructor must be turned away with 403, false where being signed in is
    // enough.
    bool owner_only;
  };
  const Case cases[] = {
      {"list", "GET", "/api/students", false},
      {"stages", "GET", "/api/students/stages", false},
      {"template", "GET", "/api/students/import/template", false},
      {"add", "POST", "/api/students", true},
      {"bulk move", "POST", "/api/students/bulk-stage", true},
      {"edit", "PUT", "/api/students/1", true},
      {"delete", "DELETE", "/api/students/1", true},
      {"clear", "POST", "/api/students/clear", true},
      {"import", "POST", "/api/students/import", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto anonymous = call(c.method, c.target, "", json::object());
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.detail(), "يلزم تسجيل الدخول");
    auto as_instructor = call(c.method, c.target, instructor_.token, json::object());
    if (c.owner_only) {
      EXPECT_EQ(as_instructor.status, 403);
      EXPECT_EQ(as_instructor.detail(), "صلاحية غير كافية");
    } else {
      EXPECT_EQ(as_instructor.status, 200);
    }
  }
  // Refused requests must have had no effect, not just the right status.
  EXPECT_EQ(count("SELECT COUNT(*) FROM students"), 0);
}

class PairedRoomStudentsApi : public StudentsApi {
 protected:
  // Room mode together with a central address and a shared key is what makes the roster read-only;
  // the lone room below has the mode without the other two.
  PairedRoomStudentsApi() : StudentsApi({core::AppMode::room, "http://central.example:8600", "shared-key"}) {}
};

// Both ways of writing, a single add and an import, are refused even for the registrar, while
// reading the list still works.
TEST_F(PairedRoomStudentsApi, RosterIsReadOnlyHere) {
  auto r = add("1", "علي");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.detail(),
            "شعبة التسجيل هي مصدر الطلبة والمواد — هذا الجهاز يستقبلها ولا يعدّلها. أيّ تعديل هنا يُمحى عند أوّل "
            "سحب للسجلّ من المركز.");
  EXPECT_EQ(upload("?default_stage=الأولى", "r.csv", "id,name\n1,a\n").status, 403);
  EXPECT_EQ(call("GET", "/api/students", registrar_.token).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM students"), 0);
}

class LoneRoomStudentsApi : public StudentsApi {
 protected:
  // Gives the mode only, so the central address and the key stay empty.
  LoneRoomStudentsApi() : StudentsApi({core::AppMode::room}) {}
};

TEST_F(LoneRoomStudentsApi, KeepsItsOwnRoster) { EXPECT_EQ(add("1", "علي").status, 201); }

// The number is sent in Arabic-Indic digits with a space on either side and is stored as 2021055.
// Comparing the raw text also fixes the key order and shows that an omitted department comes back
// as an empty string.
TEST_F(StudentsApi, AddAnswersTheStudentAsStored) {
  auto r = call("POST", "/api/students", registrar_.token,
                json{{"student_no", " \u0662\u0660\u0662\u0661\u0660\u0665\u0665 "},
                     {"full_name", "علي حسن"},
                     {"stage_name", "الأولى"},
                     {"enrolled_from", "2026-02-01"}});
  ASSERT_EQ(r.status, 201) << r.raw.body;
  EXPECT_EQ(
      r.raw.body,
      R"({"enrolled_from":"2026-02-01","student_no":"2021055","full_name":"علي حسن","department":"","stage_name":"الأولى"})");
  // Sending the plain digits now clashes, which proves that uniqueness is judged on the normalised
  // number and not on the text as typed.
  auto again = add("2021055", "آخر");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.detail(), "الرقم الجامعي مسجّل مسبقاً");
  // One entry for two attempts: the refused duplicate leaves no audit trace.
  EXPECT_EQ(audits("student_create"), std::vector<std::string>{"reg|registrar|2021055"});
}

// Covers fields that are too long, blank, malformed or missing. The edit cases name student 1
// although the table is empty, and still get 422 rather than 404, so the body is validated before
// the student is looked up.
TEST_F(StudentsApi, BodiesOutsideTheirLimits) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    json body;
    // The field expected as the second element of loc, after "body".
    const char* field;
  };
  const Case cases[] = {
      {"number too long",
       "POST",
       "/api/students",
       {{"student_no", std::string(61, '1')}, {"full_name", "a"}},
       "student_no"},
      {"blank name", "POST", "/api/students", {{"student_no", "1"}, {"full_name", "   "}}, "full_name"},
      {"date not a date",
       "POST",
       "/api/students",
       {{"student_no", "1"}, {"full_name", "a"}, {"enrolled_from", "1/2/2026"}},
       "enrolled_from"},
      {"edit date neither a date nor empty", "PUT", "/api/students/1", {{"enrolled_from", "soon"}}, "enrolled_from"},
      {"edit name too long", "PUT", "/api/students/1", {{"full_name", std::string(251, 'x')}}, "full_name"},
      {"move without a target", "POST", "/api/students/bulk-stage", {{"from_stage", "الأولى"}}, "to_stage"},
      {"move of too many numbers",
       "POST",
       "/api/students/bulk-stage",
       {{"student_nos", std::vector<std::string>(5001, "1")}, {"to_stage", "الأولى"}},
       "student_nos"},
      {"clear without confirmation", "POST", "/api/students/clear", json::object(), "confirm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.target, registrar_.token, c.body);
    EXPECT_EQ(r.status, 422);
    // Must stop the test here, since the next line indexes into the array.
    ASSERT_TRUE(r.body["detail"].is_array()) << r.raw.body;
    EXPECT_EQ(r.body["detail"][0]["loc"], (json{"body", c.field}));
  }
}

// Student 3 has no stage, and the instructor is assigned only to the second stage, so he should
// see student 2 and nobody else.
TEST_F(StudentsApi, ListingAndStagesAsEachRoleSeesThem) {
  add("1", "a", "الأولى");
  add("2", "b", "الثانية");
  add("3", "c", "");
  // The assignment names the instructor's account and the stage; without this row there would be
  // nothing to tie him to student 2.
  sql("INSERT INTO teaching_assignments (instructor_name, instructor_username, subject_name, stage_name, is_active, "
      "created_at, updated_at) VALUES ('د. علي حسن', 'ali', 'فيزياء', 'الثانية', 1, ?1, ?1)",
      core::utcnow());

  // Keeps the server's order, so the comparisons below check the sorting as well as the
  // membership.
  auto numbers = [&](const std::string& target, const std::string& token) {
    std::vector<std::string> out;
    for (const auto& s : call("GET", target, token).body) out.push_back(s["student_no"].get<std::string>());
    return out;
  };
  EXPECT_EQ(numbers("/api/students", registrar_.token), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(numbers("/api/students?stage=%D8%A7%D9%84%D8%A3%D9%88%D9%84%D9%89", registrar_.token),
            std::vector<std::string>{"1"});
  EXPECT_EQ(numbers("/api/students", instructor_.token), std::vector<std::string>{"2"});
  // Asking for a stage he doesn't teach gives an empty list, not an error: the filter narrows his
  // view and can't widen it.
  EXPECT_TRUE(numbers("/api/students?stage=%D8%A7%D9%84%D8%A3%D9%88%D9%84%D9%89", instructor_.token).empty());

  // The stage counts aren't narrowed to the instructor's own stages. They follow display order,
  // with the students who have no stage last under an empty name.
  auto stages = call("GET", "/api/students/stages", instructor_.token);
  EXPECT_EQ(stages.raw.body,
            R"([{"name":"الثانية","students":1},{"name":"الأولى","students":1},{"name":"","students":1}])");
}

// Each step depends on the ones before it: student 100 becomes 101 and changes stage, which leaves
// 200 alone in the first stage.
TEST_F(StudentsApi, EditDeleteAndMoveByNumber) {
  add("100", "علي", "الأولى");
  add("200", "زينب", "الأولى");
  auto edited =
      call("PUT", "/api/students/100", registrar_.token, json{{"student_no", "101"}, {"stage_name", "الثانية"}});
  ASSERT_EQ(edited.status, 200) << edited.raw.body;
  EXPECT_EQ(edited.body["student_no"], "101");
  EXPECT_EQ(edited.body["stage_name"], "الثانية");
  // The message names the holder of the number, so the registrar can see who is in the way.
  auto clash = call("PUT", "/api/students/101", registrar_.token, json{{"student_no", "200"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.detail(), "الرقم 200 مسجَّلٌ لطالبٍ آخر (زينب).");
  // The old number stops working once it has been edited. The empty object is a valid edit, so the
  // 404 comes from the lookup.
  EXPECT_EQ(call("PUT", "/api/students/100", registrar_.token, json::object()).status, 404);

  // Moves one student, 200, because 101 already left the source stage through the edit above.
  auto moved = call("POST", "/api/students/bulk-stage", registrar_.token,
                    json{{"from_stage", "الأولى"}, {"to_stage", "الثانية"}});
  EXPECT_EQ(moved.raw.body, R"({"moved":1,"to_stage":"الثانية"})");
  // With neither a source stage nor a list of numbers, the request is refused instead of moving
  // the whole roster.
  auto unscoped = call("POST", "/api/students/bulk-stage", registrar_.token, json{{"to_stage", "الثانية"}});
  EXPECT_EQ(unscoped.status, 400);
  EXPECT_EQ(unscoped.detail(), "حدّد طلبة أو مرحلة مصدر — النقل بلا نطاق مرفوض");

  // The row is removed for good because this student has no attendance, hence removed 1 and
  // deactivated 0. A second delete finds nothing and gets 404.
  auto removed = call("DELETE", "/api/students/200", registrar_.token);
  EXPECT_EQ(removed.raw.body, R"({"removed":1,"deactivated":0,"detail":"حُذف نهائياً — لا سجل حضور له"})");
  EXPECT_EQ(call("DELETE", "/api/students/200", registrar_.token).status, 404);

  // A deactivated student leaves the roster and is listed behind the filter.
  sql("UPDATE students SET is_active = 0 WHERE student_no = '101'");
  auto numbers = [&](const std::string& target) {
    std::vector<std::string> out;
    for (const auto& s : call("GET", target, registrar_.token).body) out.push_back(s["student_no"]);
    return out;
  };
  EXPECT_EQ(numbers("/api/students"), std::vector<std::string>{});
  EXPECT_EQ(numbers("/api/students?inactive=true"), std::vector<std::string>{"101"});
  // The two filters combine: 101 is inactive but belongs to the other stage, so nothing matches.
  EXPECT_EQ(numbers("/api/students?inactive=true&stage=%D8%A7%D9%84%D8%A3%D9%88%D9%84%D9%89"), std::vector<std::string>{});
}

// While no college name is set, no confirmation can match, so the request is refused with its own
// message. Afterwards a part of the name isn't enough, but blanks around the full name are
// ignored.
TEST_F(StudentsApi, ClearNeedsTheCollegeName) {
  add("1", "a");
  auto early = call("POST", "/api/students/clear", registrar_.token, json{{"confirm", "x"}});
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.detail(), "أكمل هوية المؤسسة أولاً — التأكيد يعتمد على اسم الكلية");
  sql("UPDATE institution SET college_name = 'كلية العلوم' WHERE id = 1");
  EXPECT_EQ(call("POST", "/api/students/clear", registrar_.token, json{{"confirm", "كلية"}}).status, 400);
  auto done = call("POST", "/api/students/clear", registrar_.token, json{{"confirm", " كلية العلوم "}});
  EXPECT_EQ(done.raw.body, R"({"removed":1,"deactivated":0,"detail":"كل المراحل: حُذف 1 وعُطّل 0"})");
  // Two refusals and one success leave one entry, so refused attempts aren't audited here.
  EXPECT_EQ(audits("students_clear"), std::vector<std::string>{"reg|registrar|كل المراحل | حُذف 1 | عُطّل 0"});
}

TEST_F(StudentsApi, ImportOverHttp) {
  sql("INSERT INTO students (student_no, full_name, stage_id, import_order, created_at, updated_at) "
      "VALUES ('900', 'قديم', 2, 1, ?1, ?1)",
      core::utcnow());
  auto r = upload("?default_stage=%D8%A7%D9%84%D8%A3%D9%88%D9%84%D9%89&replace=true", "roster.csv",
                  "Student_No,Name\n1,علي\n1,مكرر\n2,زينب\n");
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(r.raw.body,
            R"({"inserted":2,"updated":0,"skipped":0,"deactivated":1,"errors":["سطر 3: الرقم 1 مكرّر في الملف"],)"
            R"("columns_found":{"student_no":"Student_No","full_name":"Name"},"unchanged":0,"rejected":1,"missing":[]})");
  EXPECT_EQ(audits("roster_import"), std::vector<std::string>{"reg|registrar|roster.csv | جديد 2 | محدَّث 0 | معطَّل 1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM students WHERE is_active = 1"), 2);

  // Neither the file nor the query gives a stage, so the whole import is refused instead of
  // storing rows without one.
  auto no_stage = upload("", "roster.csv", "id,name\n3,a\n");
  EXPECT_EQ(no_stage.status, 400);
  // A reverse search limited to position 0 is a prefix test, which leaves the rest of the message
  // free to vary.
  EXPECT_EQ(no_stage.detail().rfind("الملفّ فيه صفوفٌ بلا مرحلة.", 0), 0u);
}

// Walks through the ways an upload can be unusable, from a wrong extension to a header that isn't
// on the first row. The header must be on that row: a title line above it is enough for a refusal.
TEST_F(StudentsApi, ImportRefusesBadUploadsWithTheirMessages) {
  struct Case {
    const char* name;
    // Owning strings, because one case takes its content from a workbook built on the spot.
    std::string query, file_name, content;
    int status;
    // Compared as a prefix, since some messages go on with details that the test doesn't fix.
    std::string detail_prefix;
  };
  const Case cases[] = {
      {"not a spreadsheet", "?default_stage=x", "roster.pdf", "%PDF", 400, "صيغة غير مدعومة — استعمل xlsx أو csv"},
      {"a workbook that is not one", "?default_stage=x", "roster.xlsx", "PK\x03\x04 broken", 400,
       "تعذّرت قراءة الملف: "},
      {"an empty file", "?default_stage=x", "roster.csv", "", 400, "الملف فارغ"},
      {"a header in the wrong row", "?default_stage=x", "roster.csv", "قائمة الطلبة\nالرقم,الاسم\n1,a\n", 400,
       "لم يُعثر على عمودَي"},
      {"a workbook whose header is in the wrong row", "?default_stage=x", "roster.xlsx",
       test::mini_workbook({.sheet_data = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>عنوان</t></is></c></row>)"}), 400,
       "لم يُعثر على عمودَي"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(c.query, c.file_name, c.content);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    EXPECT_EQ(r.detail().rfind(c.detail_prefix, 0), 0u) << r.detail();
  }
  // A replace value that isn't a boolean and a form without the file field fail validation with
  // 422; a body that isn't a form at all gets 400.
  EXPECT_EQ(upload("?replace=maybe", "r.csv", "id,name\n").status, 422);
  auto no_file = send("POST", "/api/students/import", registrar_.token, multipart_file("r.csv", "id,name\n", "other"),
                      std::string("multipart/form-data; boundary=") + kBoundary);
  EXPECT_EQ(no_file.status, 422);
  auto not_a_form = send("POST", "/api/students/import", registrar_.token, "id,name\n", "text/csv");
  EXPECT_EQ(not_a_form.status, 400);
  // None of these uploads may leave an import entry.
  EXPECT_TRUE(audits("roster_import").empty());
}

TEST_F(StudentsApi, FiveMebibytesIsTheLimit) {
  // One student whose name cell is padded with blanks up to the exact size.
  const std::string head = "id,name\n1,a";
  // The head is 11 bytes and the newline 1, so 5242880 - 12 = 5242868 blanks fill the gap. The
  // multipart framing comes on top, so this also shows that the limit applies to the file and not
  // to the whole request.
  std::string exact = head + std::string(kFiveMiB - head.size() - 1, ' ') + "\n";
  ASSERT_EQ(exact.size(), kFiveMiB);
  auto accepted = upload("?default_stage=%D8%A7%D9%84%D8%A3%D9%88%D9%84%D9%89", "big.csv", exact);
  EXPECT_EQ(accepted.status, 200) << accepted.raw.body;
  EXPECT_EQ(accepted.body["inserted"], 1);

  // A single extra byte tips it over, which pins the limit as inclusive.
  auto one_more = upload("?default_stage=%D8%A7%D9%84%D8%A3%D9%88%D9%84%D9%89", "big.csv", exact + " ");
  EXPECT_EQ(one_more.status, 413);
  EXPECT_EQ(one_more.detail(), kTooLarge);

  // Far beyond: refused on the declared length, or while a chunked body
  // streams in, with the same words and without reading the rest.
  const std::string head_lines = "POST /api/students/import HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                 registrar_.token + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                                 "\r\n";
  test::HttpClient declared(server_.port());
  declared.connect();
  // Declares 5242880 + 204800 = 5447680 bytes but sends 4096 of them. Getting an answer at all
  // shows that the server decides from the header and doesn't wait for the rest.
  declared.send_raw(head_lines + "Content-Length: " + std::to_string(kFiveMiB + 200 * 1024) + "\r\n\r\n" +
                    std::string(4096, 'x'));
  auto huge = declared.read_response();
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(json::parse(huge.text())["detail"], kTooLarge);

  test::HttpClient chunked(server_.port());
  chunked.connect();
  chunked.send_raw(head_lines + "Transfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(1024 * 1024, 'x');
  // Hexadecimal 100000 is 1048576, matching the chunk's length, so these five add up to exactly 5
  // MiB. The 20000 of the last one is 131072 bytes.
  for (int i = 0; i < 5; ++i) chunked.send_raw("100000\r\n" + chunk + "\r\n");
  // This one passes the limit; the terminating chunk is never sent.
  chunked.send_raw("20000\r\n" + std::string(128 * 1024, 'x') + "\r\n");
  auto streamed = chunked.read_response();
  EXPECT_EQ(streamed.status, 413);
  EXPECT_EQ(json::parse(streamed.text())["detail"], kTooLarge);
  // The one entry belongs to the upload that was accepted at the start.
  EXPECT_EQ(audits("roster_import").size(), 1u);
}

// Uses the instructor's token, since the template is open to any signed-in role tested here, and
// unpacks the workbook to look at the text inside.
TEST_F(StudentsApi, TemplateDownload) {
  sql("UPDATE institution SET college_name = 'كلية العلوم' WHERE id = 1");
  auto r = call("GET", "/api/students/import/template", instructor_.token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.raw.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // A missing header turns into an empty string, so the check fails normally instead of throwing
  // on an empty optional.
  EXPECT_NE(r.raw.header("Content-Disposition").value_or("").find("attachment"), std::string::npos);
  EXPECT_NE(r.raw.header("Content-Disposition").value_or("").find("kiv-students-template.xlsx"), std::string::npos);

  const std::string bytes = r.raw.text();
  zip_error_t error;
  zip_error_init(&error);
  // The zero means that libzip neither copies nor frees the buffer, so bytes has to stay alive and
  // unchanged until the archive is closed.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  ASSERT_NE(z, nullptr);
  // A workbook can keep its cell text in this shared table, so searching it covers the sheets
  // without parsing them.
  zip_file_t* f = zip_fopen(z, "xl/sharedStrings.xml", 0);
  ASSERT_NE(f, nullptr);
  std::string strings;
  char buf[4096];
  // Signed on purpose: zip_fread returns 0 at the end and -1 on an error, and both end the loop.
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) strings.append(buf, static_cast<std::size_t>(n));
  zip_fclose(f);
  zip_close(z);
  // The college name in the sample rows; the first stage by display order as
  // their stage, and every stage in the guidance.
  EXPECT_NE(strings.find("<t>كلية العلوم</t>"), std::string::npos);
  // The second stage has display order 1, so it fills the sample rows. The first one must not
  // appear as a whole cell, only as an indented line in the guidance.
  EXPECT_NE(strings.find("<t>الثانية</t>"), std::string::npos);
  EXPECT_EQ(strings.find("<t>الأولى</t>"), std::string::npos);
  EXPECT_NE(strings.find("    · الأولى"), std::string::npos);
  EXPECT_NE(strings.find("    · الثانية"), std::string::npos);
}

}  // namespace
}  // namespace kiv
