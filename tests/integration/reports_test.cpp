// The reports router over real HTTP: the absence list and its level filter,
// the CSV byte for byte, the stage spreadsheet read back by an independent
// reader, the session list, the ready reports with their windows, the two
// administrative orders, the date checks and the room's refusal.
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "support/app_server.h"
#include "support/auth_helpers.h"
#include "support/college_db.h"
#include "support/http_client.h"
#include "support/json_api.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using nlohmann::json;
using test::Reply;

// Shared by every fixture lecture here and by most student seeding, so lectures and students meet
// in one stage. The spreadsheet test passes the same name percent-encoded in its query.
const std::string kStage = "الأولى";
const std::string kFixtures = std::string(KIV_SOURCE_DIR) + "/tests/fixtures/reports/";

// Binary mode keeps line endings and the byte order mark as stored, which a byte-for-byte
// comparison needs. A file that cannot be opened yields an empty string, so the comparison then
// fails instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The spreadsheet as the standard library of Python reads it.
json xlsx_dump(const std::string& bytes) {
  // Declared first so that the directory outlives both the write and the reader process.
  test::TempDir dir;
  const auto file = dir.path() / "sheet.xlsx";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the
  // reader started below finds a complete file.
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string cmd = "python3 " + kFixtures + "xlsx_dump.py " + file.string();
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  // With exceptions off, unreadable output becomes a discarded value rather than a throw. The
  // caller can then test is_object() and report that the reader failed.
  return json::parse(out, nullptr, false);
}

// Each test gets its own server, writes its college straight into that server's database through
// college_, and then asks for reports over HTTP with one of three tokens. The seeding helpers run
// before the requests, because the reports are computed from what is stored. The registrar may
// read the reports, ali owns the lectures by default, and sami stands for an instructor who owns
// none.
class ReportsApi : public ::testing::Test {
 protected:
  // Members are built in declaration order: the server first, then the seeder bound to its
  // database, then the sign-ins that need a running app. Moving server_ below the others would
  // make them use an object that does not exist yet.
  explicit ReportsApi(core::AppMode mode = core::AppMode::central)
      : server_(options(mode)),
        college_(server_.app().db()),
        registrar_(test::sign_in_as(app(), "reg", "registrar")),
        instructor_(test::sign_in_as(app(), "ali", "instructor")),
        other_(test::sign_in_as(app(), "sami", "instructor")) {}
  // Static because it runs inside the initializer of server_, before the fixture has any usable
  // state.
  static test::AppServerOptions options(core::AppMode mode) {
    test::AppServerOptions o;
    o.mode = mode;
    return o;
  }
  api::App& app() { return server_.app(); }
  // For answers examined as JSON: status, body, raw text and the error detail.
  Reply call(std::string_view target, const std::string& token) {
    return test::call(server_.port(), "GET", target, std::nullopt, token);
  }
  // For downloads and pages, where the headers and the exact bytes matter. Each request opens its
  // own client.
  test::HttpResponse get(std::string_view target, const std::string& token) {
    test::HttpClient client(server_.port());
    return client.get(target, {{"Authorization", "Bearer " + token}});
  }
  // Without an explicit instructor the lecture belongs to ali. The session list test relies on
  // this when it expects ali to be served and sami to be refused.
  int64_t lecture(const std::string& date, const std::string& subject = "برمجة", const std::string& group = "",
                  std::optional<int64_t> instructor = std::nullopt) {
    test::LectureSpec l;
    l.stage = kStage;
    l.subject = subject;
    l.date = date;
    l.group = group;
    l.instructor_id = instructor.value_or(instructor_.user.id);
    return college_.lecture(l);
  }

  // Three students of one stage over four lectures: names and numbers that
  // a spreadsheet would run as formulas, a comma, quotes and line breaks.
  void small_college() {
    // The stage row comes first because the students refer to its id.
    stage_ = college_.stage(kStage);
    const auto late = college_.student("=1+2", "سعد, \"المتأخر\"", stage_, "-رياضيات");
    const auto some = college_.student("@3", "+جنى\nالثانية", stage_, "حاسبات");
    const auto good = college_.student("1", "أحمد\rعلي", stage_, "حاسبات");
    (void)late;
    // Ids are kept in date order, so ids_[0] is the lecture of 1 March.
    for (const char* d : {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"}) ids_.push_back(lecture(d));
    // The three outcomes over four lectures: late has no record at all and is absent 4 of 4, 100
    // %; some attends the first and misses three, 75 %; good is excused from the first and attends
    // the rest, so 3 lectures count and 0 % is absent.
    college_.checkin(ids_[0], some);
    college_.exception(ids_[0], good, "excused");
    for (int i = 1; i < 4; ++i) college_.checkin(ids_[i], good);
  }

  test::AppServer server_;
  test::CollegeData college_;
  test::SignedIn registrar_, instructor_, other_;
  int64_t stage_ = 0;
  std::vector<int64_t> ids_;
};

// Walks from the shape of the answer to one complete row, then through the level filter, and
// finally to a damaged name. The row order matters: the worst absence comes first, so good is
// rows[2].
TEST_F(ReportsApi, AbsenceListWithLevelFilter) {
  small_college();
  auto all = call("/api/reports/absence", registrar_.token);
  ASSERT_EQ(all.status, 200) << all.raw;
  EXPECT_EQ(test::sent_keys(all), (std::vector<std::string>{"rows", "policy", "sessions_considered"}));
  EXPECT_EQ(all.body["sessions_considered"], 4);
  ASSERT_EQ(all.body["rows"].size(), 3u);
  // Plain json sorts its keys, which would hide the order the server sent. The raw text is parsed
  // again into ordered_json to keep it.
  const auto first = nlohmann::ordered_json::parse(all.raw)["rows"][2];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"student_no", "full_name", "department", "stage", "subject",
                                            "sessions_total", "stage_sessions", "present_count", "excused_count",
                                            "absent_count", "absence_pct", "alert_level", "alert_label"}));
  // Comparing dumps checks key order and number form together: 0.0 and 0 are equal as json values
  // but differ as text. The excused lecture leaves sessions_total at 3 while stage_sessions stays
  // 4.
  EXPECT_EQ(first.dump(), nlohmann::ordered_json({{"student_no", "1"},
                                                  {"full_name", "أحمد\rعلي"},
                                                  {"department", "حاسبات"},
                                                  {"stage", "الأولى"},
                                                  {"subject", "برمجة"},
                                                  {"sessions_total", 3},
                                                  {"stage_sessions", 4},
                                                  {"present_count", 3},
                                                  {"excused_count", 1},
                                                  {"absent_count", 0},
                                                  {"absence_pct", 0.0},
                                                  {"alert_level", ""},
                                                  {"alert_label", "لا يوجد"}})
                              .dump());

  struct Case {
    const char* query;
    std::size_t rows;
  };
  // The rows at 100 % and 75 % are both final, so warning2 finds none. An unknown level matches
  // nothing and is no error here, unlike on the ratio order, and an empty level means no filter.
  const Case cases[] = {{"?level=final", 2}, {"?level=warning2", 0}, {"?level=foo", 0}, {"?level=", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = call(std::string("/api/reports/absence") + c.query, registrar_.token);
    EXPECT_EQ(r.body["rows"].size(), c.rows);
    // The filter drops rows, not lectures: the count stays 4 even when no row is left.
    EXPECT_EQ(r.body["sessions_considered"], 4);
  }
  // A stored name that is not valid UTF-8 is repaired, not a 500.
  college_.exec("UPDATE students SET full_name = CAST(X'41FF42' AS TEXT) WHERE student_no = '1'");
  auto broken = call("/api/reports/absence", registrar_.token);
  ASSERT_EQ(broken.status, 200);
  // The byte FF cannot occur in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The literal is
  // split because a B directly after \xBD would be read as one more hex digit.
  EXPECT_EQ(broken.body["rows"][2]["full_name"], "A\xEF\xBF\xBD" "B");
}

TEST_F(ReportsApi, DatesInQueriesAreRealDates) {
  small_college();
  // Each query breaks the date in its own way: a day February lacks, missing zero padding, a word,
  // month 13, a trailing letter, and slashes. Together they cover the list, the CSV, the ready
  // report and both orders, which must all give the same answer.
  for (const char* q : {"/api/reports/absence?date_from=2026-02-30", "/api/reports/absence?date_to=2026-3-1",
                        "/api/reports/absence/export.csv?date_from=tomorrow", "/api/reports/ready?anchor=2026-13-01",
                        "/api/reports/admin-order/daily-absence/print?day=2026-03-01x",
                        "/api/reports/admin-order/absence-ratio/print?date_to=03/01/2026"}) {
    SCOPED_TRACE(q);
    auto r = call(q, registrar_.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "تاريخ غير صالح");
  }
  // 29 February 2024 exists, so a leap day has to pass. The upper bound is inclusive: the lectures
  // of 1 and 2 March count, the two later ones do not.
  EXPECT_EQ(call("/api/reports/absence?date_from=2024-02-29&date_to=2026-03-02", registrar_.token)
                .body["sessions_considered"],
            2);
}

// The names seeded by small_college hold commas, quotes, line breaks and formula signs, so the
// fixture file pins the escaping as well as the column order. A deliberate change of format must
// update absence.csv too.
TEST_F(ReportsApi, AbsenceCsvByteForByte) {
  small_college();
  auto r = get("/api/reports/absence/export.csv", registrar_.token);
  ASSERT_EQ(r.status, 200) << r.text();
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"kiv-absence.csv\"");
  EXPECT_EQ(r.text(), read_file(kFixtures + "absence.csv"));
}

TEST_F(ReportsApi, StageSpreadsheetReadBackIndependently) {
  small_college();
  // char(1) puts a control character inside the name. XML 1.0 does not allow it, so leaving it in
  // would make the sheet unreadable to a strict parser.
  college_.exec("UPDATE students SET full_name = 'سعد' || char(1) || 'المتأخر' WHERE student_no = '=1+2'");
  college_.exec("UPDATE institution SET university_name = 'جامعة بغداد', college_name = 'كلية العلوم' WHERE id = 1");
  // The encoded value is the stage name in kStage.
  auto r = get("/api/reports/stage.xlsx?stage=" + std::string("%D8%A7%D9%84%D8%A3%D9%88%D9%84%D9%89"),
               registrar_.token);
  ASSERT_EQ(r.status, 200) << r.text();
  EXPECT_EQ(r.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"kiv-stage.xlsx\"");
  const auto x = xlsx_dump(r.text());
  ASSERT_TRUE(x.is_object()) << "the reader failed";
  EXPECT_EQ(x["sheets"], json::array({"كشف الغياب"}));
  EXPECT_TRUE(x["rtl"]);
  // Four rows stay fixed while scrolling: title, scope, a blank row and the header. Data therefore
  // starts at row 5, which is also the top cell of the moving pane.
  EXPECT_EQ(x["pane"]["ySplit"], "4");
  EXPECT_EQ(x["pane"]["topLeftCell"], "A5");
  EXPECT_EQ(x["pane"]["state"], "frozen");
  const double widths[] = {5, 16, 30, 18, 14, 20, 9, 9, 9, 9, 10, 14};
  ASSERT_EQ(x["cols"].size(), 12u);
  for (int i = 0; i < 12; ++i) {
    // Spreadsheet writers store the width with the font's padding added.
    EXPECT_NEAR(x["cols"][i]["width"].get<double>(), widths[i] + 0.71, 0.01) << i;
  }
  const auto& cells = x["cells"];
  EXPECT_EQ(cells["A1"]["value"], "جامعة بغداد - كلية العلوم");
  EXPECT_EQ(cells["A2"]["value"], "المرحلة: الأولى   |   الجلسات المحسوبة: 4");
  // The spacer row is truly absent from the cells, not filled with an empty string.
  EXPECT_FALSE(cells.contains("A3"));
  const char* header[] = {"ت",      "الرقم الجامعي", "الاسم",   "القسم",  "المرحلة",  "المادة",
                          "الجلسات", "الحضور",        "الإجازات", "الغياب", "النسبة %", "الإنذار"};
  for (int c = 0; c < 12; ++c) {
    // The column letter comes from the index: 0 gives A4 and 11 gives L4.
    const std::string ref = std::string(1, static_cast<char>('A' + c)) + "4";
    SCOPED_TRACE(ref);
    EXPECT_EQ(cells[ref]["value"], header[c]);
    EXPECT_EQ(cells[ref]["style"]["bold"], true);
    EXPECT_EQ(cells[ref]["style"]["pattern"], "solid");
    EXPECT_EQ(cells[ref]["style"]["fill"], "FFE2E8F0");
    EXPECT_EQ(cells[ref]["style"]["horizontal"], "center");
    EXPECT_EQ(cells[ref]["style"]["vertical"], "center");
  }
  // Column A is a running number, not the student number. The reader reports numbers as floating
  // point, hence 1.0.
  EXPECT_EQ(cells["A5"], (json{{"type", "number"}, {"value", 1.0}}));
  EXPECT_EQ(cells["B5"], (json{{"type", "text"}, {"value", "=1+2"}}));  // the number is text, never a formula
  EXPECT_EQ(cells["C5"]["value"], "سعدالمتأخر");                          // control character removed
  EXPECT_EQ(cells["G5"], (json{{"type", "number"}, {"value", 4.0}}));
  // Row 5 is the student with no record: 4 lectures counted, 4 missed, 100 %.
  EXPECT_EQ(cells["K5"], (json{{"type", "number"}, {"value", 100.0}}));
  EXPECT_EQ(cells["L5"]["value"], "إنذار نهائي");
  // Row 6 missed 3 of 4. Row 7 is the excused student, whose one excuse shows in column I.
  EXPECT_EQ(cells["K6"]["value"], 75.0);
  EXPECT_EQ(cells["I7"]["value"], 1.0);
  EXPECT_EQ(cells["A7"]["value"], 3.0);

  // An empty selection keeps the title, the scope, the header and the panes.
  auto none = get("/api/reports/stage.xlsx?date_from=2030-01-01", registrar_.token);
  const auto e = xlsx_dump(none.text());
  // 2030 lies after every seeded lecture, so the count is 0. No stage was given either, and the
  // scope line then names all stages.
  EXPECT_EQ(e["cells"]["A2"]["value"], "المرحلة: الكل   |   الجلسات المحسوبة: 0");
  EXPECT_EQ(e["cells"]["L4"]["value"], "الإنذار");
  EXPECT_FALSE(e["cells"].contains("A5"));
  EXPECT_EQ(e["pane"]["topLeftCell"], "A5");
}

// Same data, but the institution's names are left as the new database has them, so the title cell
// shows the generic report name.
TEST_F(ReportsApi, StageSpreadsheetTitleFallsBack) {
  small_college();
  const auto x = xlsx_dump(get("/api/reports/stage.xlsx", registrar_.token).text());
  EXPECT_EQ(x["cells"]["A1"]["value"], "كشف نِسَب الغياب");
}

// One student for each way to stand in a lecture: checked in, left early, marked by hand, excused,
// and no record at all. The last one must still be listed, since the list covers the stage and not
// just those with a record.
TEST_F(ReportsApi, SessionListCoversTheAudience) {
  // Check-ins are stored in UTC and printed in local time. The server runs in this process, so
  // setting TZ here makes the stored 05:10 print as 08:10 on whatever machine runs the test.
  setenv("TZ", "Asia/Baghdad", 1);  // UTC+3 all year
  tzset();
  stage_ = college_.stage(kStage);
  const auto present = college_.student("11", "حاضر ومجاز", stage_);
  const auto early = college_.student("12", "خارج", stage_);
  const auto manual = college_.student("13", "يدوي", stage_);
  const auto excused = college_.student("14", "مجاز", stage_);
  college_.student("15", "غائب تماماً", stage_);
  const auto id = lecture("2026-03-10");
  college_.checkin(id, present, core::from_db_text("2026-03-10 05:10:00.000000"));
  // This student has both a check-in and an excuse. The check-in decides the status, while the
  // note of the excuse is still printed.
  college_.exception(id, present, "excused", "مرض");
  // A note that starts with an equals sign comes out with a leading apostrophe, so a spreadsheet
  // shows it as text.
  college_.exception(id, early, "left_early", "=موعد");
  college_.exception(id, manual, "manual");
  // The comma in the note forces quotes around that field.
  college_.exception(id, excused, "excused", "سفر, رسمي");
  const std::string uid = college_.uid_of(id);

  auto r = get("/api/reports/session/" + uid + "/export.csv", instructor_.token);
  ASSERT_EQ(r.status, 200) << r.text();
  // The uid contains a colon, which the extended filename form carries as %3A.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename*=utf-8''kiv-session-test%3A1.csv");
  // The file opens with the UTF-8 byte order mark, and the last row has no line break after it.
  // Only the real check-in has a time; the manual mark leaves that column empty.
  EXPECT_EQ(r.text(),
            "\xEF\xBB\xBF"
            "الرقم الجامعي,الاسم,الحالة,وقت التسجيل,ملاحظة\n"
            "11,حاضر ومجاز,حاضر,08:10,مرض\n"
            "12,خارج,خرج مبكر,,'=موعد\n"
            "13,يدوي,حاضر يدوياً,,\n"
            "14,مجاز,إجازة رسمية,,\"سفر, رسمي\"\n"
            "15,غائب تماماً,غائب,,");
  // Being an instructor is not enough: the lecture must be one's own.
  EXPECT_EQ(call("/api/reports/session/" + uid + "/export.csv", other_.token).detail(), "هذه الجلسة ليست لك");
  auto missing = call("/api/reports/session/nope/export.csv", registrar_.token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "جلسة غير معروفة");
  // TZ belongs to the process and not to the fixture, so it is cleared by hand, and tzset makes
  // the C library read it again.
  unsetenv("TZ");
  tzset();
}

TEST_F(ReportsApi, ReadyReportsAndTheirWindows) {
  stage_ = college_.stage(kStage);
  college_.student("1", "أحمد", stage_);
  // The dates sit on both sides of the window edges: 6 and 7 February around the monthly start, 1
  // and 2 March around the weekly start, 8 and 9 March around the anchor.
  for (const char* d : {"2026-02-06", "2026-02-07", "2026-03-01", "2026-03-02", "2026-03-08", "2026-03-09"}) lecture(d);
  struct Case {
    const char* period;
    const char* window;
    int sessions;
    const char* label;
  };
  // Windows end on the anchor and include both ends: 1, 7 and 30 days. The weekly one holds 2 and
  // 8 March; the monthly one adds 7 February and 1 March, which makes 4. The lecture of 9 March is
  // in none of them.
  const Case cases[] = {{"daily", "2026-03-08 ← 2026-03-08", 1, "التقرير اليومي"},
                        {"weekly", "2026-03-02 ← 2026-03-08", 2, "التقرير الأسبوعي"},
                        {"monthly", "2026-02-07 ← 2026-03-08", 4, "التقرير الشهري"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    auto r = call(std::string("/api/reports/ready?anchor=2026-03-08&period=") + c.period, registrar_.token);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(test::sent_keys(r),
              (std::vector<std::string>{"period", "label", "window", "rows", "sessions_considered", "policy"}));
    EXPECT_EQ(r.body["window"], c.window);
    EXPECT_EQ(r.body["label"], c.label);
    EXPECT_EQ(r.body["sessions_considered"], c.sessions);
    // These rows are shorter than those of the absence list, with no department, subject or excuse
    // count. Whole-object equality also fails if an extra key appears.
    EXPECT_EQ(r.body["rows"][0], (json{{"student_no", "1"},
                                       {"full_name", "أحمد"},
                                       {"stage", kStage},
                                       {"sessions_total", c.sessions},
                                       {"present_count", 0},
                                       {"absent_count", c.sessions},
                                       {"absence_pct", 100.0},
                                       {"alert_label", "إنذار نهائي"}}));
  }
  // No period is given, so this also pins weekly as the default. The file is named after the first
  // day of the window, not after the anchor.
  auto csv = get("/api/reports/ready/export.csv?anchor=2026-03-08", registrar_.token);
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"kiv-weekly-2026-03-02.csv\"");
  EXPECT_EQ(csv.text(),
            "\xEF\xBB\xBF"
            "الرقم الجامعي,الاسم,المرحلة,الجلسات,الحضور,الغياب,النسبة%,الإنذار\n"
            "1,أحمد,الأولى,2,0,2,100.0,إنذار نهائي");
  auto html = get("/api/reports/ready/print?anchor=2026-03-08&period=monthly", registrar_.token);
  EXPECT_NE(html.text().find("<title>التقرير الشهري — KIV</title>"), std::string::npos);
  // Each date has its own left-to-right span, which keeps its digits in order inside the Arabic
  // line.
  EXPECT_NE(html.text().find("<span>المدة: <span dir=\"ltr\">2026-02-07</span> ← <span dir=\"ltr\">2026-03-08</span></span>"),
            std::string::npos);
  EXPECT_NE(html.text().find("<td class=\"num\">100.0</td>"), std::string::npos);  // the bare number
  auto bad = call("/api/reports/ready?period=yearly", registrar_.token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "المدة غير معروفة");
}

// Three students separate the list from the order: one final with complete figures, one final but
// never placed in a section, and one at warning2. An order names people formally, so it takes only
// rows of its one level whose figures are complete.
TEST_F(ReportsApi, AbsenceRatioOrderKeepsOneLevelAndCompleteFigures) {
  stage_ = college_.stage(kStage);
  college_.section(kStage, "A");
  // Markup in the name shows whether the page escapes it.
  const auto placed = college_.student("1", "أحمد <b>&", stage_);
  college_.student("2", "باسم", stage_);  // split stage, never placed: incomplete figures
  const auto third = college_.student("3", "جنى", stage_);
  college_.member(kStage, "A", placed);
  college_.member(kStage, "A", third);
  for (const char* d : {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"}) {
    const auto id = lecture(d, "برمجة", "A");
    if (std::string(d) != "2026-03-01") college_.checkin(id, third);  // 25 %: warning2
  }
  auto list = call("/api/reports/absence?level=final", registrar_.token);
  EXPECT_EQ(list.body["rows"].size(), 2u);  // the unplaced student is on the list…
  // No level is given: the title checked below shows that the order then takes the final one.
  auto order = get("/api/reports/admin-order/absence-ratio/print", registrar_.token);
  ASSERT_EQ(order.status, 200);
  const std::string html = order.text();
  // rfind at position 0 is a starts-with test, so a charset after the type is accepted. A missing
  // header becomes an empty string and fails.
  EXPECT_EQ(order.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
  EXPECT_NE(html.find("أحمد &lt;b&gt;&amp;"), std::string::npos);
  EXPECT_EQ(html.find("باسم"), std::string::npos);  // …but not on the order
  EXPECT_EQ(html.find("جنى"), std::string::npos);   // a warning2 row is not on a final order
  EXPECT_NE(html.find("<title>أمر إداري — الإنذار النهائي — KIV</title>"), std::string::npos);
  EXPECT_NE(get("/api/reports/admin-order/absence-ratio/print?level=warning2", registrar_.token).text().find("جنى"),
            std::string::npos);
  // The list answers an unknown level with no rows, but an order must not be printed for a level
  // that does not exist.
  auto bad = call("/api/reports/admin-order/absence-ratio/print?level=foo", registrar_.token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "مستوى إنذار غير معروف");
  EXPECT_EQ(call("/api/reports/admin-order/absence-ratio/print", instructor_.token).status, 403);
}

// Absence is judged per lecture and not per record, and against the section a student belonged to
// on that day. Two records of one lecture, an excuse, a late enrolment and a change of section
// each test one part of that rule.
TEST_F(ReportsApi, DailyOrderFollowsTheCountingRule) {
  stage_ = college_.stage(kStage);
  college_.section(kStage, "A");
  college_.section(kStage, "B");
  const auto a1 = college_.student("1", "علي", stage_);
  const auto a2 = college_.student("2", "باسل", stage_);
  const auto b1 = college_.student("3", "تقى", stage_);
  college_.student("4", "جديد", stage_, "حاسبات", "2026-03-11");  // enrolled after the day
  const auto moved = college_.student("5", "منقول", stage_);
  college_.member(kStage, "A", a1);
  college_.member(kStage, "A", a2);
  college_.member(kStage, "B", b1);
  // Membership in A ends on the 9th and in B starts on the 10th, so on the day of the order this
  // student belongs to B alone.
  college_.member(kStage, "A", moved, "", "2026-03-09");
  college_.member(kStage, "B", moved, "2026-03-10");
  const auto first = lecture("2026-03-10", "برمجة", "A");
  const auto restarted = lecture("2026-03-10", "برمجة", "A");  // the same lecture after a crash
  lecture("2026-03-10", "شبكات", "B");
  lecture("2026-03-11", "برمجة", "A");  // another day
  college_.checkin(restarted, a1);     // present in one record: not absent
  // The excuse is on the first record and nothing is on the second. One excuse covers the lecture,
  // so باسل is not absent.
  college_.exception(first, a2, "excused");
  (void)moved;

  auto r = get("/api/reports/admin-order/daily-absence/print?day=2026-03-10", registrar_.token);
  ASSERT_EQ(r.status, 200) << r.text();
  const std::string html = r.text();
  // Counts occurrences instead of testing for one, so a student listed twice for the restarted
  // lecture would show. The needles include the cell tags and match whole cells.
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<td>علي</td>"), 0u);
  EXPECT_EQ(count("<td>باسل</td>"), 0u);
  EXPECT_EQ(count("<td>جديد</td>"), 0u);
  EXPECT_EQ(count("<td>تقى</td>"), 1u);    // B's lecture
  EXPECT_EQ(count("<td>منقول</td>"), 1u);  // in B from this day: B's lecture only, not A's
  // The two are تقى and منقول, both missing from B's lecture.
  EXPECT_NE(html.find("<span>عدد حالات الغياب: 2</span>"), std::string::npos);
  // The restarted lecture is named once although two records exist for it, and the lecture of the
  // 11th is left out.
  EXPECT_NE(html.find("الجلسات المنعقدة: برمجة (الأولى) · شبكات (الأولى)"), std::string::npos);
  EXPECT_NE(html.find("ليوم <b><span dir=\"ltr\">2026-03-10</span></b>"), std::string::npos);

  // A day without lectures still prints a full page, with a single cell across all six columns in
  // place of the rows.
  auto empty = get("/api/reports/admin-order/daily-absence/print?day=2026-04-01", registrar_.token);
  EXPECT_NE(empty.text().find("لا جلسات"), std::string::npos);
  EXPECT_NE(empty.text().find("<td class=\"empty\" colspan=\"6\">لا غياب مسجَّل في هذا اليوم</td>"),
            std::string::npos);
  EXPECT_EQ(call("/api/reports/admin-order/daily-absence/print", instructor_.token).status, 403);
}

// The same college and the same sign-ins; the mode is what changes.
class ReportsOnRoom : public ReportsApi {
 protected:
  ReportsOnRoom() : ReportsApi(core::AppMode::room) {}
};

TEST_F(ReportsOnRoom, OnlyTheSessionListAnswers) {
  stage_ = college_.stage(kStage);
  college_.student("1", "أحمد", stage_);
  const auto id = lecture("2026-03-10");
  // The instructor needs this list in the room, so it must keep working there.
  EXPECT_EQ(get("/api/reports/session/" + college_.uid_of(id) + "/export.csv", instructor_.token).status, 200);
  // The registrar asks, a role these reports accept on the central server, so the refusal comes
  // from the mode and not from the role.
  for (const char* path : {"/api/reports/absence", "/api/reports/absence/print", "/api/reports/absence/export.csv",
                           "/api/reports/stage.xlsx", "/api/reports/ready", "/api/reports/ready/print",
                           "/api/reports/ready/export.csv", "/api/reports/admin-order/daily-absence/print",
                           "/api/reports/admin-order/absence-ratio/print"}) {
    SCOPED_TRACE(path);
    auto r = call(path, registrar_.token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.detail(), "هذه الشاشة تعمل على جهاز المركز في شعبة التسجيل، لا على جهاز القاعة.");
  }
}

}  // namespace
}  // namespace kiv
