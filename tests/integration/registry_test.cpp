// The central registry's machine endpoints over real HTTP: what each read
// answers, and the guard in front of every one of them.
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/signing.h"
#include "core/webcall.h"
#include "services/accounts.h"
#include "services/sync_client.h"
#include "support/app_server.h"
#include "support/central_server.h"

namespace kiv {
namespace {

using nlohmann::json;

// Reads the central registry as a paired room would, over signed requests, and checks the guard in
// front of it. One fixture fills the central database with a few rows, which are first read
// endpoint by endpoint and then pulled by a real room server through its own sync client. The
// guard tests start an empty central server and send requests that fail for one chosen reason,
// such as signature, time, reuse, device status or body. Refusals are signed as well, so a reply
// can be verified and still carry an error status.
json body_of(const core::SignedAnswer& a) { return json::parse(a.body, nullptr, false); }

class RegistryReads : public ::testing::Test {
 protected:
  RegistryReads() {
    // The rows are chosen to expose filters and sorting. The stage ids run against their display
    // order, one stage and one student are inactive, and t900 appears in the assignments without
    // having an account. Of the two parallel sections B is inserted before A, and the earliest
    // weekday comes last.
    central_.sql(R"SQL(
      UPDATE institution SET university_name = 'جامعة', college_name = 'كلية' WHERE id = 1;
      INSERT INTO stages (id, name, display_order) VALUES (1, 'الثانية', 1), (2, 'الأولى', 0), (3, 'قديمة', 2);
      UPDATE stages SET is_active = 0 WHERE id = 3;
      INSERT INTO students (student_no, full_name, department, stage_id, import_order, is_active, created_at, updated_at)
        VALUES ('300', 'سارة', 'حاسوب', 1, 2, 1, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000'),
               ('100', 'علي', '', 2, 1, 1, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000'),
               ('200', 'غائب', '', 2, 3, 0, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000');
      INSERT INTO users (username, password_hash, display_name, role, created_at, updated_at)
        VALUES ('t100', 'x', 'د. أحمد', 'instructor', '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000'),
               ('t200', 'x', '', 'instructor', '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000');
      INSERT INTO teaching_assignments (instructor_id, instructor_name, instructor_username, subject_name, stage_name, is_active, created_at, updated_at)
        VALUES (1, 'د. أحمد', 't100', 'جبر', 'الأولى', 1, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000'),
               (NULL, 'د. سعد', 't900', 'فيزياء', 'الثانية', 1, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000');
      INSERT INTO timetable (weekday, start_time, end_time, subject_name, stage_name, instructor_name, instructor_username, study_group, room, is_active, created_at, updated_at)
        VALUES (2, '10:00', '11:00', 'جبر', 'الأولى', 'د. أحمد', 't100', 'B', 'ق2', 1, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000'),
               (2, '10:00', '11:00', 'جبر', 'الأولى', 'د. أحمد', 't100', 'A', 'ق1', 1, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000'),
               (0, '08:00', '09:00', 'فيزياء', 'الثانية', 'د. سعد', '', '', '', 1, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000');
      INSERT INTO synced_events (event_uid, event_type, origin_instance, applied_at)
        VALUES ('e1', 'session.started', 'aaaa', '2026-03-01 10:00:00.000000'),
               ('e2', 'session.started', 'bbbb', '2026-03-02 10:00:00.000000');
    )SQL");
  }

  // Non-fatal expectations are used because this helper returns a value, which fatal gtest
  // assertions do not allow. On a failure the path is printed and the test goes on with whatever
  // could be parsed.
  json read(const std::string& method, const std::string& path, const std::string& body = {}) {
    auto a = central_.call(method, path, body);
    EXPECT_TRUE(a.verified) << path << ": " << a.refusal;
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return body_of(a);
  }

  test::CentralServer central_;
};

TEST_F(RegistryReads, EachEndpointAnswersItsOneQuestion) {
  // Texts that were not set are still returned, as empty strings, so a room finds every field it
  // expects.
  EXPECT_EQ(read("GET", "/api/sync/institution"),
            (json{{"university_name", "جامعة"}, {"college_name", "كلية"}, {"university_logo", ""},
                  {"college_logo", ""}, {"vendor_name", ""}}));

  // An empty stage means all stages. Student 100 comes before 300 although it was inserted second,
  // and the inactive 200 is left out.
  EXPECT_EQ(read("GET", "/api/sync/registry/students?stage="),
            json::parse(R"({"stage": "", "students": [
              {"student_no": "100", "full_name": "علي", "department": "", "stage_name": "الأولى"},
              {"student_no": "300", "full_name": "سارة", "department": "حاسوب", "stage_name": "الثانية"}]})"));
  // The stage name travels as percent-encoded UTF-8 and must be decoded before it is compared.
  EXPECT_EQ(read("GET", "/api/sync/registry/students?stage=%D8%A7%D9%84%D8%AB%D8%A7%D9%86%D9%8A%D8%A9")["students"],
            json::parse(R"([{"student_no": "300", "full_name": "سارة", "department": "حاسوب", "stage_name": "الثانية"}])"));
  // A stage nobody knows is not an error: the decoded name is echoed with an empty list.
  EXPECT_EQ(read("GET", "/api/sync/registry/students?stage=%D8%AE"), json::parse(R"({"stage": "خ", "students": []})"));

  // The inactive stage is missing, and the first stage counts 1 student and not 2, since its other
  // one is inactive.
  EXPECT_EQ(read("GET", "/api/sync/registry/stages"),
            json::parse(R"({"stages": [{"name": "الأولى", "students": 1}, {"name": "الثانية", "students": 1}]})"));

  const json timetable = read("GET", "/api/sync/registry/timetable")["entries"];
  ASSERT_EQ(timetable.size(), 3u);
  // Weekday 0 was inserted last, so its first place shows that the entries are sorted by day.
  EXPECT_EQ(timetable[0]["weekday"], 0);
  // Parallel sections of one stage at one time stay two entries, each with its code.
  EXPECT_EQ(timetable[1]["study_group"], "B");
  // The two sections share weekday and times and are expected in the order they were inserted, B
  // and then A.
  EXPECT_EQ(timetable[2]["study_group"], "A");
  EXPECT_EQ(timetable[2], json::parse(R"({"weekday": 2, "start_time": "10:00", "end_time": "11:00",
      "subject_name": "جبر", "stage_name": "الأولى", "instructor_username": "t100", "instructor_name": "د. أحمد",
      "room": "ق1", "study_group": "A"})"));

  // The spaces around the username must be trimmed before the account is looked up.
  EXPECT_EQ(read("POST", "/api/sync/registry/assignments", R"({"username": " t100 "})"),
            json::parse(R"({"known": true, "instructor_name": "د. أحمد", "assignments": [
              {"stage_name": "الأولى", "subject_name": "جبر", "instructor_name": "د. أحمد"}]})"));
  // This account has an empty display name, so the username is returned in its place. Having no
  // assignments does not make it unknown.
  EXPECT_EQ(read("POST", "/api/sync/registry/assignments", R"({"username": "t200"})"),
            json::parse(R"({"known": true, "instructor_name": "t200", "assignments": []})"));
  // An assignment row exists for this username, but no account does. The account decides, so
  // neither the name nor the assignment is given out.
  EXPECT_EQ(read("POST", "/api/sync/registry/assignments", R"({"username": "t900"})"),
            json::parse(R"({"known": false, "assignments": []})"));

  const json summary = read("GET", "/api/sync/registry/summary");
  EXPECT_EQ(summary["college_name"], "كلية");
  EXPECT_EQ(summary["version"], central_.app().settings().version);
  // Only the two active students are counted. The number of rooms matches the two different
  // origins among the synced events.
  EXPECT_EQ(summary["counts"], json::parse(R"({"students": 2, "sessions": 0, "attendance": 0, "rooms": 2})"));
  // This is the later of the two applied_at values, written in ISO form with its UTC offset.
  EXPECT_EQ(summary["last_sync_at"], "2026-03-02T10:00:00+00:00");
}

TEST_F(RegistryReads, TheRoomsPullsReadTheseAnswers) {
  test::AppServerOptions o;
  o.mode = core::AppMode::room;
  // Pairing is set while the room is being configured, so its sync client has the central address
  // and key from the start. Capturing this is fine here, because the fixture outlives the room.
  o.configure = [this](core::Settings& s) {
    core::PairingValues p;
    p.central_url = central_.url();
    p.sync_secret = test::SYNC_KEY;
    s.set_pairing(p);
  };
  test::AppServer room(o);
  // The room's instance id is known only once the room exists, and the central server answers
  // unapproved devices with 403. The approval therefore belongs between construction and the first
  // call.
  central_.decide(room.app().settings().instance_id(), "approved");
  auto& client = room.app().sync_client();

  EXPECT_TRUE(client.probe().ok);
  // One unit of work spans all three pulls and the new account, so they are committed together.
  auto uow = room.app().db().unit();
  const auto roster = client.pull_roster(uow);
  EXPECT_TRUE(roster.ok) << roster.detail;
  // The inactive student is not offered by the central server, which leaves 2 of 3.
  EXPECT_EQ(roster.inserted, 2);
  const auto timetable = client.pull_timetable(uow);
  EXPECT_TRUE(timetable.ok) << timetable.detail;
  EXPECT_EQ(timetable.count, 3);  // both sections of the same slot
  services::NewUser account;
  account.username = "t100";
  account.password_hash = "!";
  // The assignments are pulled for a given account, so it has to be created first. Its username
  // matches the one the central server knows.
  const auto t100 = services::create_user(uow, account);
  const auto assigned = client.pull_assignments(uow, t100);
  EXPECT_TRUE(assigned.ok) << assigned.detail;
  EXPECT_EQ(assigned.count, 1);
  // The dump below reads the database file by its path, outside this unit, and would not see rows
  // that are still uncommitted.
  uow.commit();
  // The room must keep both sections of the slot as separate rows. The query sorts by section, so
  // the order differs from the one the central server sent.
  EXPECT_EQ(test::raw_dump(room.data_dir() / "kiv_room.db",
                           "SELECT study_group, room FROM timetable WHERE weekday = 2 ORDER BY study_group"),
            "'A'|'ق1'\n'B'|'ق2'\n");
}

// A request signed by the key, its headers then used for another request.
core::WebAnswer replay(const std::string& url, const std::string& method, const std::string& signed_path,
                       const std::string& sent_path, const std::string& signed_body, const std::string& sent_body) {
  // The URL and body are the ones sent, while the headers are built from the signed path and body.
  // Passing different values for a pair creates the mismatch under test; the method is the same on
  // both sides.
  core::WebRequest rq;
  rq.method = method;
  rq.url = url + sent_path;
  rq.body = sent_body;
  for (auto& [n, v] : core::signing::build_headers(test::SYNC_KEY, test::ROOM_ID, signed_body, method, signed_path))
    rq.headers.emplace_back(n, v);
  return core::webcall(rq);
}

TEST(RegistryGuard, RefusesWhatIsNotASignedRequestOfAnApprovedRoom) {
  test::CentralServer central;
  const std::string stage_a = "/api/sync/registry/students?stage=A";
  const std::string stage_b = "/api/sync/registry/students?stage=B";

  // Each row holds an answer that was already received: requests go out while the list is being
  // filled, and the loop only compares.
  struct Case {
    const char* name;
    core::WebAnswer answer;
    int status;
    std::string detail;
  };
  core::WebRequest unsigned_rq;
  unsigned_rq.url = central.url() + "/api/sync/registry/stages";
  std::vector<Case> cases;
  cases.push_back({"no signature", core::webcall(unsigned_rq), 401, "طلب غير موقّع"});
  // Only the query differs between the two paths, so the signature has to cover the query string
  // and not just the route.
  cases.push_back({"signed for stage A, sent for stage B", replay(central.url(), "GET", stage_a, stage_b, "", ""),
                   401, "توقيع غير صحيح"});
  // Method and path agree in this row. What differs is the body, signed as empty but sent with a
  // username, so the signature has to cover it as well.
  cases.push_back({"a GET signature on a POST", replay(central.url(), "POST", "/api/sync/registry/assignments",
                                                       "/api/sync/registry/assignments", "", R"({"username":"x"})"),
                   401, "توقيع غير صحيح"});
  {
    // The right key on an approved device, but a clock six minutes behind.
    core::WebRequest late;
    late.url = central.url() + "/api/sync/institution";
    // The time is set 360 seconds back and the signature is made over that same time, so the
    // signature itself is valid and only the age is at fault. The headers are written by hand
    // because build_headers takes no timestamp.
    const std::string ts = std::to_string(core::signing::unix_now() - 360);
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    late.headers = {{"X-KIV-Timestamp", ts},
                    {"X-KIV-Instance", test::ROOM_ID},
                    {"X-KIV-Nonce", nonce},
                    {"X-KIV-Signature", core::signing::sign(test::SYNC_KEY, "GET", "/api/sync/institution", ts,
                                                            nonce, "", test::ROOM_ID)}};
    cases.push_back({"clock six minutes off", core::webcall(late), 401, "طابع زمني خارج النافذة المسموحة"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status);
    EXPECT_EQ(json::parse(c.answer.body, nullptr, false).value("detail", ""), c.detail);
  }

  // The same signed request twice: the second is a replay.
  core::WebRequest once;
  once.url = central.url() + "/api/sync/registry/stages";
  // The headers are built once and kept, so both calls carry the same nonce. The first call uses
  // it up.
  for (auto& [n, v] : core::signing::build_headers(test::SYNC_KEY, test::ROOM_ID, "", "GET", "/api/sync/registry/stages"))
    once.headers.emplace_back(n, v);
  EXPECT_EQ(core::webcall(once).status, 200);
  const auto again = core::webcall(once);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(json::parse(again.body).value("detail", ""), "طلب مُعاد — رقم الاستعمال مستهلك");

  // Another key: refused, and a room cannot believe the answer either.
  auto wrong_key = central.call("GET", "/api/sync/institution", "", test::ROOM_ID, "another-college-key-99");
  EXPECT_EQ(wrong_key.status, 401);
  EXPECT_FALSE(wrong_key.verified);
}

TEST(RegistryGuard, AnUnknownDeviceIsRecordedAndRefused) {
  test::CentralServer central;
  const std::string newcomer = "fedcba9876543210fedcba9876543210";
  // The first request records the device and the second finds it already there. Both get the same
  // answer, so asking again does not bring approval.
  for (const char* path : {"/api/sync/institution", "/api/sync/registry/timetable"}) {
    SCOPED_TRACE(path);
    auto a = central.call("GET", path, "", newcomer);
    EXPECT_TRUE(a.verified);  // a refusal is signed too: the room shows the central server's own words
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(json::parse(a.body).value("detail", ""), services::room_devices::PENDING_MESSAGE);
  }
  // A single row in pending state is what an administrator's decision then acts on.
  EXPECT_EQ(central.scalar("SELECT status FROM room_devices WHERE instance_id = '" + newcomer + "'"), "pending");

  // The decision takes effect on the next request, and the device is told that it is blocked and
  // no longer that it is waiting.
  central.decide(newcomer, "blocked");
  auto blocked = central.call("POST", "/api/sync/registry/verify", R"({"username":"a","password":"b"})", newcomer);
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(json::parse(blocked.body).value("detail", ""), services::room_devices::BLOCKED_MESSAGE);
}

TEST(RegistryGuard, MachineBodies) {
  test::CentralServer central;
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The last body is one byte over the limit: 512 × 1024 + 1 = 524289. Spaces alone are not JSON
  // either, so 413 instead of 400 shows that the size is judged before parsing.
  const Case cases[] = {
      {"not JSON", "{", 400},
      {"not an object", "[1, 2]", 400},
      {"over 512 KiB", std::string(524289, ' '), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = central.call("POST", "/api/sync/registry/assignments", c.body);
    EXPECT_EQ(a.status, c.status);
  }
  // This body is a proper object, so it passes the checks above and is refused for the missing
  // list.
  auto missing = central.call("POST", "/api/sync/registry/accounts-status", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json::parse(missing.body).value("detail", ""), "قائمة الأسماء ناقصة");
}

TEST(RegistryGuard, ARoomServesNoRegistry) {
  test::AppServerOptions o;
  o.mode = core::AppMode::room;
  test::AppServer room(o);
  // The call is assembled by hand because the target is a room, which the central test helper does
  // not cover.
  core::SignedCall c;
  c.central_url = "http://127.0.0.1:" + std::to_string(room.port());
  c.key = test::SYNC_KEY;
  c.instance = test::ROOM_ID;
  c.path = "/api/sync/registry/stages";
  auto a = core::signed_webcall(c);
  // The room was given no pairing, yet the reply speaks of the mode and not of the signature. The
  // 400 and its text tell a wrongly addressed caller what is the matter, which a plain 404 would
  // not.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json::parse(a.body).value("detail", ""), "هذا المسار يعمل في وضع المركز فقط");
}

}  // namespace
}  // namespace kiv
