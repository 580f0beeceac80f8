// The weekly timetable router over real HTTP: guards, entries with their
// conflicts and the forced ones, validation, the listing order, the caller's
// current lecture and the day's coverage in local time, and imports with
// their size limit and the files people really send.
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
#include "support/zip_builder.h"

namespace kiv {
namespace {

using nlohmann::json;

// All the ways to exceed the limit must end in this same sentence, whether the size shows in the
// file, the declared length or the running total.
constexpr const char* kTooLarge = "الملف أكبر من ٢ ميغابايت";
// Must not occur in any uploaded data, or the form would end there and the file be cut short.
constexpr const char* kBoundary = "kivTimetableBoundary";

using test::Reply;
using test::reply_of;

// Builds a form with the single field "file". The line break before the closing boundary belongs
// to the boundary and not to the file, so the data arrives byte for byte; the test of the exact
// size limit depends on that.
std::string form_with_file(const std::string& filename, const std::string& data) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

// extra is merged last, so it can add optional fields such as room and would also replace a field
// of the same name.
json entry(int weekday, const std::string& start, const std::string& end, const std::string& subject,
           const std::string& stage, const json& extra = json::object()) {
  json j{{"weekday", weekday}, {"start_time", start}, {"end_time", end}, {"subject_name", subject}, {"stage_name", stage}};
  j.update(extra);
  return j;
}

// One real server per test with a registrar, who may edit, and an instructor, who may only read.
// server_ has to be declared first because both sign-ins use it. The instructor's full name
// matters as well: several tests link entries to the account ali through it.
class TimetableApi : public ::testing::Test {
 protected:
  TimetableApi()
      : registrar_(test::sign_in_as(app(), "reg", "registrar", "المسجّل")),
        instructor_(test::sign_in_as(app(), "ali", "instructor", "علي حسن")) {}

  api::App& app() { return server_.app(); }

  Reply call(std::string_view method, std::string_view target, const std::string& token,
             const std::optional<json>& body = std::nullopt) {
    return test::call(server_.port(), method, target, body, token);
  }
  // An empty token stands for the registrar's, so this helper cannot be used to send an upload
  // without signing in.
  Reply upload(const std::string& target, const std::string& filename, const std::string& data,
               const std::string& token = {}) {
    test::HttpClient client(server_.port());
    // The boundary in the header must be the one form_with_file writes, otherwise the server finds
    // no parts.
    return reply_of(client.request("POST", target,
                                   {{"Authorization", "Bearer " + (token.empty() ? registrar_.token : token)},
                                    {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                                   form_with_file(filename, data)));
  }
  // Reads in a read-only unit, so a check can never change the rows it is counting.
  int64_t scalar(const std::string& sql) {
    auto uow = app().db().unit(core::Access::read_only);
    return uow.scalar<int64_t>(sql);
  }
  std::vector<std::string> audits(const std::string& action) { return test::audit_trail(app().db(), action); }

  test::AppServer server_;
  test::SignedIn registrar_;
  test::SignedIn instructor_;
};

TEST_F(TimetableApi, GuardsOfEachEndpoint) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    bool registrar_only;
  };
  // The edit and delete cases name an id that does not exist. A 403 there, and not a 404, shows
  // that the role is checked before the entry is looked up.
  const Case cases[] = {
      {"list", "GET", "/api/timetable", false},
      {"today", "GET", "/api/timetable/today", false},
      {"now", "GET", "/api/timetable/now", false},
      {"add", "POST", "/api/timetable", true},
      {"edit", "PUT", "/api/timetable/1", true},
      {"delete", "DELETE", "/api/timetable/1", true},
      {"import", "POST", "/api/timetable/import", true},
  };
  // A valid entry goes along with every request, so a refusal can only come from the guard and not
  // from validation.
  const json body = entry(0, "08:00", "09:00", "M", "S");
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
  // Neither the anonymous nor the instructor's attempts to add or import wrote anything.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timetable"), 0);
}

TEST_F(TimetableApi, AddEditDeleteWithConflictsForceAndAudit) {
  // Only the username is given; the reply fills in the full name from the account.
  auto added = call("POST", "/api/timetable", registrar_.token,
                    entry(0, "08:00", "10:00", "رياضيات", "الأولى", {{"instructor_username", "ali"}, {"room", "A1"}}));
  ASSERT_EQ(added.status, 201);
  // The id is left out because the database assigns it; it is read from the reply below. Weekday 0
  // is Monday.
  const json want = {{"weekday", 0},
                     {"weekday_name", "الاثنين"},
                     {"start_time", "08:00"},
                     {"end_time", "10:00"},
                     {"subject_name", "رياضيات"},
                     {"stage_name", "الأولى"},
                     {"instructor_username", "ali"},
                     {"study_group", ""},
                     {"instructor_name", "علي حسن"},
                     {"room", "A1"},
                     {"is_active", true}};
  for (const auto& [key, value] : want.items()) EXPECT_EQ(added.body[key], value) << key;
  const int64_t id = added.body["id"].get<int64_t>();
  EXPECT_EQ(audits("timetable_add"), (std::vector<std::string>{"reg|registrar|الاثنين 08:00 · رياضيات · الأولى"}));

  // 09:00–11:00 overlaps the first lecture in both stage and room, so one reply names the two
  // conflicts, joined by a dot.
  auto clash = call("POST", "/api/timetable", registrar_.token,
                    entry(0, "09:00", "11:00", "كيمياء", "الأولى", {{"room", "A1"}}));
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.detail(), "«الأولى» لها محاضرة رياضيات في 08:00–10:00 · القاعة «A1» محجوزة لـرياضيات في 08:00–10:00");
  // Starting at 10:00, just when the first lecture ends, is no overlap: the end time itself is
  // free.
  EXPECT_EQ(call("POST", "/api/timetable", registrar_.token, entry(0, "10:00", "11:00", "كيمياء", "الأولى")).status,
            201);
  // Overlaps both lectures of the stage, but force lets it through because no other lecture of the
  // stage starts at 09:00.
  auto forced = call("POST", "/api/timetable?force=true", registrar_.token,
                     entry(0, "09:00", "11:00", "أحياء", "الأولى", {{"study_group", "أ"}}));
  EXPECT_EQ(forced.status, 201);

  // Needs no force: shortened to 09:00, the lecture now only touches the forced one that starts
  // then. The body gives the instructor's name without a username.
  auto edited = call("PUT", "/api/timetable/" + std::to_string(id), registrar_.token,
                     entry(0, "08:00", "09:00", "رياضيات", "الأولى", {{"instructor_name", "علي حسن"}}));
  EXPECT_EQ(edited.status, 200);
  EXPECT_EQ(edited.body["end_time"], "09:00");
  EXPECT_EQ(edited.body["instructor_username"], "ali");  // linked by the name now
  EXPECT_EQ(audits("timetable_update"),
            (std::vector<std::string>{"reg|registrar|" + std::to_string(id) + ": رياضيات · الأولى"}));

  // The weekday is free and the entry valid, so the unknown id is the only thing left to refuse.
  EXPECT_EQ(call("PUT", "/api/timetable/9999", registrar_.token, entry(3, "08:00", "09:00", "M", "S")).detail(),
            "محاضرة غير معروفة");
  EXPECT_EQ(call("DELETE", "/api/timetable/9999", registrar_.token).status, 404);
  EXPECT_EQ(call("DELETE", "/api/timetable/" + std::to_string(id), registrar_.token).status, 204);
  EXPECT_EQ(audits("timetable_delete"), (std::vector<std::string>{"reg|registrar|الاثنين 08:00 · رياضيات · الأولى"}));
  // Three entries were added, the forced one among them, and one was deleted.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timetable"), 2);
}

// Force sets aside overlaps, but not two lectures of one stage that start on the same weekday at
// the same time. Here both start at 08:00 on weekday 2, and the different end times do not help.
TEST_F(TimetableApi, AForcedEntryOnATakenStartIsRefusedWithItsOwnSentence) {
  app().db().transact([](core::UnitOfWork& uow) { uow.exec("INSERT INTO stages (name) VALUES ('الأولى')"); });
  ASSERT_EQ(call("POST", "/api/timetable", registrar_.token, entry(2, "08:00", "09:00", "رياضيات", "الأولى")).status,
            201);
  // The flag is also understood as 1, not only as true.
  auto r = call("POST", "/api/timetable?force=1", registrar_.token, entry(2, "08:00", "09:30", "فيزياء", "الأولى"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.detail(),
            "«الأولى» لها محاضرة تبدأ الأربعاء 08:00 سلفاً — لا تُسجَّل محاضرتان تبدآن في الوقت نفسه للمرحلة نفسها "
            "حتى مع التجاوز");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timetable"), 1);
  EXPECT_EQ(audits("timetable_add").size(), 1u);  // the refused one left no audit row behind
}

TEST_F(TimetableApi, ValidationRefusals) {
  struct Case {
    const char* name;
    std::string target;
    json body;
    std::vector<std::string> failed;  // the loc of each failed field, "body.end_time"
  };
  // The time fields want two-digit hours below 24, so 8:00 fails here although an imported file
  // may give a bare 8. Equal start and end fail like a reversed pair. The case with an empty
  // subject and a 121-character room shows that one reply lists every failed field, not just the
  // first.
  const std::vector<Case> cases = {
      {"end before start", "/api/timetable", entry(0, "10:00", "09:30", "M", "S"), {"body.end_time"}},
      {"end equal to start", "/api/timetable", entry(0, "10:00", "10:00", "M", "S"), {"body.end_time"}},
      {"one-digit hour", "/api/timetable", entry(0, "8:00", "09:30", "M", "S"), {"body.start_time"}},
      {"hour 24", "/api/timetable", entry(0, "08:00", "24:00", "M", "S"), {"body.end_time"}},
      {"weekday 7", "/api/timetable", entry(7, "08:00", "09:00", "M", "S"), {"body.weekday"}},
      {"empty subject, long room", "/api/timetable",
       entry(0, "08:00", "09:00", "", "S", {{"room", std::string(121, 'r')}}), {"body.subject_name", "body.room"}},
      {"force that is no yes or no", "/api/timetable?force=maybe", entry(0, "08:00", "09:00", "M", "S"),
       {"query.force"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", c.target, registrar_.token, c.body);
    EXPECT_EQ(r.status, 422);
    std::vector<std::string> failed;
    // The first two parts of loc are the place and the field, joined here as in body.room or
    // query.force. The whole list is compared, so an unexpected extra failure is caught as well.
    for (const auto& d : r.body["detail"]) failed.push_back(d["loc"][0].get<std::string>() + "." + d["loc"][1].get<std::string>());
    EXPECT_EQ(failed, c.failed);
  }
  auto r = call("POST", "/api/timetable", registrar_.token, entry(0, "10:00", "09:30", "M", "S"));
  EXPECT_EQ(r.body["detail"][0]["msg"], "وقت الانتهاء يجب أن يكون بعد البداية");
  // The filter is checked like the field of an entry: 9 is out of range and x is no number, and
  // neither is taken as an empty result.
  EXPECT_EQ(call("GET", "/api/timetable?weekday=9", registrar_.token).status, 422);
  EXPECT_EQ(call("GET", "/api/timetable?weekday=x", registrar_.token).status, 422);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timetable"), 0);
}

TEST_F(TimetableApi, ListingOrderAndFilters) {
  // Added out of order, each subject named after its day, so that the listing cannot be right by
  // order of insertion.
  for (const auto& [day, subject] : std::vector<std::pair<int, std::string>>{
           {4, "جمعة"}, {0, "اثنين"}, {5, "سبت"}, {6, "أحد"}, {3, "خميس"}}) {
    ASSERT_EQ(call("POST", "/api/timetable", registrar_.token, entry(day, "08:00", "09:00", subject, "S")).status, 201);
  }
  // Added last but an hour earlier than the other Monday lecture, so it must be listed before it.
  // Its own stage and instructor make it the single match for the filters below.
  ASSERT_EQ(call("POST", "/api/timetable", registrar_.token,
                 entry(0, "07:00", "08:00", "اثنين باكر", "T", {{"instructor_name", "سارة"}}))
                .status,
            201);
  const auto subjects = [&](const std::string& target) {
    std::vector<std::string> out;
    for (const auto& e : call("GET", target, instructor_.token).body) out.push_back(e["subject_name"]);
    return out;
  };
  // The week runs from Sunday and ends with Friday: weekdays 6, 0, 3, 5, 4. Sorting by the stored
  // number would put Monday first and Sunday last.
  EXPECT_EQ(subjects("/api/timetable"),
            (std::vector<std::string>{"أحد", "اثنين باكر", "اثنين", "خميس", "سبت", "جمعة"}));
  EXPECT_EQ(subjects("/api/timetable?stage=T"), (std::vector<std::string>{"اثنين باكر"}));
  // The name سارة in percent-encoded UTF-8; it is matched against the instructor's name, as this
  // entry was given no username.
  EXPECT_EQ(subjects("/api/timetable?instructor=%D8%B3%D8%A7%D8%B1%D8%A9"), (std::vector<std::string>{"اثنين باكر"}));
  EXPECT_EQ(subjects("/api/timetable?weekday=0&stage=S"), (std::vector<std::string>{"اثنين"}));
  // An empty filter means no filter, not entries whose stage is empty.
  EXPECT_EQ(subjects("/api/timetable?stage="), subjects("/api/timetable"));
}

// The server reads "now" in the process's time zone; these tests fix both.
class TimetableLocalTime : public TimetableApi {
 protected:
  TimetableLocalTime() {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    const char* old = std::getenv("TZ");
    if (old) old_tz_ = old;
    // POSIX writes the offset with the sign turned round, so -3 is three hours ahead of UTC. A
    // fixed offset needs no zone files and has no summer time.
    setenv("TZ", "<+03>-3", 1);
    tzset();
  }
  // Runs after a failed test too, so neither the frozen clock nor the zone leaks into the tests
  // that follow in the same process.
  ~TimetableLocalTime() override {
    core::set_test_clock(nullptr);
    // A variable that was unset is removed again, not left as an empty string.
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Local (UTC+3) wall-clock time on 2026-09-07, a Monday; a fresh token at that time.
  std::string at(int hour, int minute) {
    const auto local = std::chrono::sys_days{std::chrono::year{2026} / 9 / 7} + std::chrono::hours{hour} +
                       std::chrono::minutes{minute};
    // 02:30 on the 7th, for example, becomes 23:30 UTC on the 6th.
    const core::Instant utc = local - std::chrono::hours{3};
    // The instant is captured by value and returned on each call, so time stands still until the
    // next at().
    core::set_test_clock([utc] { return utc; });
    // Issued after the clock has moved, so the token belongs to the set time and not to the real
    // time of the sign-in.
    return test::token_for_user(app(), instructor_.user);
  }
  std::optional<std::string> old_tz_;
};

TEST_F(TimetableLocalTime, TheCallersCurrentLecture) {
  // Called only to set the clock; the token it returns is not needed, as the registrar adds the
  // entry with a token of his own made at that time.
  at(7, 0);
  ASSERT_EQ(call("POST", "/api/timetable", test::token_for_user(app(), registrar_.user),
                 entry(0, "08:00", "09:30", "رياضيات", "الأولى", {{"instructor_username", "ali"}, {"room", "A1"}}))
                .status,
            201);
  struct Case {
    const char* name;
    int hour, minute;
    bool found;
  };
  // The lecture runs 08:00–09:30 and counts as current from 20 minutes before its start to 30
  // minutes after its end, both limits included. 07:40 and 10:00 are therefore in, 07:39 and 10:01
  // out.
  const Case cases[] = {
      {"20 minutes before", 7, 40, true}, {"21 minutes before", 7, 39, false}, {"30 minutes after", 10, 0, true},
      {"31 minutes after", 10, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // at() is evaluated before the request is sent, so the server already sees the time of this
    // case.
    auto r = call("GET", "/api/timetable/now", at(c.hour, c.minute));
    ASSERT_EQ(r.status, 200);
    if (c.found) {
      EXPECT_EQ(r.body, (json{{"found", true},
                              {"subject_name", "رياضيات"},
                              {"stage_name", "الأولى"},
                              {"room", "A1"},
                              {"slot", "08:00–09:30"},
                              {"starts_at", "08:00"}}));
    } else {
      // No current lecture is a normal answer, and found is then the only field.
      EXPECT_EQ(r.body, (json{{"found", false}}));
    }
  }
}

TEST_F(TimetableLocalTime, CoverageOfTheLocalDay) {
  // 23:30 UTC on Sunday is already Monday 02:30 in UTC+3.
  const auto token = at(2, 30);
  const auto reg = test::token_for_user(app(), registrar_.user);
  ASSERT_EQ(call("POST", "/api/timetable", reg, entry(0, "08:00", "09:00", "رياضيات", "الأولى")).status, 201);
  ASSERT_EQ(call("POST", "/api/timetable", reg, entry(0, "10:00", "11:00", "فيزياء", "الأولى", {{"room", "A2"}})).status,
            201);
  // A Sunday lecture as a decoy: if the server took the day from UTC, it would expect this one and
  // not the two of Monday.
  ASSERT_EQ(call("POST", "/api/timetable", reg, entry(6, "10:00", "11:00", "أحد", "الأولى")).status, 201);
  // The first session matches the scheduled mathematics lecture, the second has a subject that is
  // not in the timetable. Their started_at is still the 6th in UTC, while session_date holds the
  // local day, the 7th.
  app().db().transact([](core::UnitOfWork& uow) {
    const auto now = core::utcnow();
    for (const auto& [uid, subject] : std::vector<std::pair<std::string, std::string>>{{"r:1", "رياضيات"},
                                                                                      {"r:2", "خارج الجدول"}})
      uow.exec(
          "INSERT INTO class_sessions (uid, subject_name, stage_name, instructor_name, session_date, started_at, "
          "join_token, created_at, updated_at) VALUES (?, ?, 'الأولى', 'علي حسن', '2026-09-07', ?, 't', ?, ?)",
          uid, subject, now, now, now);
  });
  auto r = call("GET", "/api/timetable/today", token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["date"], "2026-09-07");
  EXPECT_EQ(r.body["weekday"], "الاثنين");
  EXPECT_EQ(r.body["expected"], 2);
  // Counts the day's sessions, the unscheduled one included. It is therefore not expected minus
  // missing, which would give 1 here.
  EXPECT_EQ(r.body["held"], 2);
  // Physics had no session of its own; the session outside the timetable does not make up for it.
  EXPECT_EQ(r.body["missing"], (json::array({json{{"subject", "فيزياء"},
                                                  {"stage", "الأولى"},
                                                  {"instructor", ""},
                                                  {"room", "A2"},
                                                  {"study_group", ""},
                                                  {"slot", "10:00–11:00"}}})));
  EXPECT_EQ(r.body["unscheduled"], (json::array({json{
                                       {"subject", "خارج الجدول"}, {"stage", "الأولى"}, {"instructor", "علي حسن"},
                                       {"uid", "r:2"}}})));
}

TEST_F(TimetableApi, ImportingASpreadsheet) {
  // Inline strings keep the text inside the cell, so the workbook needs no table of shared
  // strings.
  const auto cell = [](const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  };
  test::MiniWorkbook w;
  // Style 1 uses the built-in format 20, a time of day as h:mm; cells without a style fall back to
  // style 0.
  w.styles = "<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"20\"/></cellXfs>";
  // Headings and day names mix Arabic and English. The time in row 2 is a fraction of a day:
  // 0.3333333 × 24 h falls a few milliseconds short of 08:00 and must be rounded, as cutting it
  // off would give 07:59. Row 3 holds 08:30 without a time format. It has another stage but the
  // same teacher and day as row 2, so the two clash. The day in row 4 cannot be read.
  w.sheet_data = "<row r=\"1\">" + cell("A1", "Day") + cell("B1", "من") + cell("C1", "Subject") + cell("D1", "المرحلة") +
                 cell("E1", "Teacher") + "</row>" + "<row r=\"2\">" + cell("A2", "يوم الخميس") +
                 "<c r=\"B2\" s=\"1\"><v>0.3333333</v></c>" + cell("C2", "رياضيات") + cell("D2", "الأولى") +
                 cell("E2", "علي حسن") + "</row>" + "<row r=\"3\">" + cell("A3", "Thu") +
                 "<c r=\"B3\"><v>0.3541666666666667</v></c>" + cell("C3", "فيزياء") + cell("D3", "الثانية") + cell("E3", "علي حسن") +
                 "</row>" + "<row r=\"4\">" + cell("A4", "7") + cell("B4", "8") + cell("C4", "x") + cell("D4", "y") +
                 "</row>";
  auto r = upload("/api/timetable/import", "جدول.xlsx", test::mini_workbook(w));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["inserted"], 1);
  EXPECT_EQ(r.body["skipped"], 1);
  // The unreadable row 4 is named before the clash of row 3: problems of reading come first in the
  // list, conflicts after them.
  EXPECT_EQ(r.body["errors"], (json::array({"سطر 4: يوم غير مفهوم «7»",
                                            "فيزياء (الثانية): علي حسن لديه رياضيات في 08:00–09:00"})));
  auto listed = call("GET", "/api/timetable", registrar_.token).body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["weekday"], 3);
  EXPECT_EQ(listed[0]["start_time"], "08:00");
  // The sheet has no column for the end, so the lecture is given one hour.
  EXPECT_EQ(listed[0]["end_time"], "09:00");
  // The file holds only the teacher's full name; the import finds the account that bears it.
  EXPECT_EQ(listed[0]["instructor_username"], "ali");
  EXPECT_EQ(audits("timetable_import"), (std::vector<std::string>{"reg|registrar|جدول.xlsx | أُضيف 1 | تُخطّي 1"}));

  // replace empties the table first, entries of other stages included.
  r = upload("/api/timetable/import?replace=true", "t.csv", "day,start,subject,stage\nsun,9,كيمياء,الثالثة\n");
  EXPECT_EQ(r.status, 200);
  listed = call("GET", "/api/timetable", registrar_.token).body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["subject_name"], "كيمياء");
}

TEST_F(TimetableApi, ImportRefusalsAreMessagesNeverCrashes) {
  struct Case {
    const char* name;
    std::string filename, data;
    int status;
    std::string detail;  // its start
  };
  // The broken workbook begins with the signature of a zip file, so it gets past a look at its
  // first bytes and fails only on reading. With the header in the second row, all four required
  // columns are reported as missing. When no row can be read, the reasons are joined into one
  // message, with lines counted from the header as 1.
  const std::vector<Case> cases = {
      {"another format", "t.docx", "x", 400, "صيغة غير مدعومة — استعمل xlsx أو csv"},
      {"a broken workbook", "t.xlsx", "PK\x03\x04 not really", 400, "تعذّرت قراءة الملف: "},
      {"a zip that holds no workbook", "t.xlsx", test::make_zip({{"a.txt", std::string(100000, 'a')}}, true),
       400, "تعذّرت قراءة الملف: "},
      {"empty", "t.csv", "", 400, "الملف فارغ"},
      {"a header in the wrong row", "t.csv", "الجدول\nday,start,subject,stage\nmon,8,M,S\n", 400,
       "أعمدة ناقصة: اليوم · من · المادة · المرحلة"},
      {"no readable row", "t.csv", "day,start,subject,stage\nx,8,M,S\nmon,,M,S\n", 400,
       "سطر 2: يوم غير مفهوم «x» · سطر 3: وقت غير صالح"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload("/api/timetable/import", c.filename, c.data);
    EXPECT_EQ(r.status, c.status);
    // Only the start is compared, because the sentence on an unreadable file goes on with a cause
    // that is not fixed here.
    EXPECT_EQ(r.detail().rfind(c.detail, 0), 0u) << r.detail();
  }
  // A form without the file field.
  test::HttpClient client(server_.port());
  // A well-formed form with a field of another name, so the 422 is about the absent file and not
  // about a body that cannot be parsed.
  const std::string form = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--" + kBoundary + "--\r\n";
  auto missing = reply_of(client.request(
      "POST", "/api/timetable/import",
      {{"Authorization", registrar_.bearer()}, {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
      form));
  EXPECT_EQ(missing.status, 422);
  // Only imports that went through are audited.
  EXPECT_TRUE(audits("timetable_import").empty());
}

TEST_F(TimetableApi, ImportsAboveTwoMebibytesAreRefused) {
  // Exactly 2 MiB of file is accepted (one lecture with a long note).
  std::string csv = "day,start,subject,stage,notes\nmon,8,M,S,";
  // Fills up to 2 × 1024 × 1024 = 2097152 bytes. The two lines so far take 40 and the final line
  // break 1, which leaves 2097111 for the note.
  csv += std::string(2097152 - csv.size() - 1, 'n') + "\n";
  auto ok = upload("/api/timetable/import", "t.csv", csv);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["inserted"], 1);

  // One byte more is refused, though the form still fits the body limit.
  auto over = upload("/api/timetable/import", "t.csv", csv + "\n");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.detail(), kTooLarge);

  // A declared length beyond the limit is refused before the body is read.
  test::HttpClient declared(server_.port());
  declared.connect();
  // Declares 3 MiB but sends no byte of it. A server that waited for the body would never answer,
  // so getting a reply at all is part of the check.
  declared.send_raw("POST /api/timetable/import HTTP/1.1\r\nHost: x\r\nAuthorization: " + registrar_.bearer() +
                    "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 3145728\r\n\r\n");
  auto early = reply_of(declared.read_response());
  EXPECT_EQ(early.status, 413);
  EXPECT_EQ(early.detail(), kTooLarge);

  // A chunked upload is cut off once its running total passes the limit.
  test::HttpClient chunked(server_.port());
  chunked.connect();
  chunked.send_raw("POST /api/timetable/import HTTP/1.1\r\nHost: x\r\nAuthorization: " + registrar_.bearer() +
                   "\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Nine chunks of 256 KiB come to 2359296 bytes, above 2 MiB by a quarter. The closing empty
  // chunk is never sent, so the answer can only come from the running total.
  const std::string chunk(256 * 1024, 'z');
  char size_line[32];
  // Chunk sizes are written in hexadecimal: 262144 becomes 40000.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 9; ++i) chunked.send_raw(size_line + chunk + "\r\n");
  auto cut = reply_of(chunked.read_response());
  EXPECT_EQ(cut.status, 413);
  EXPECT_EQ(cut.detail(), kTooLarge);
  // Still only the lecture of the file with exactly 2 MiB; none of the three refused uploads added
  // a row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timetable"), 1);
}

}  // namespace
}  // namespace kiv
