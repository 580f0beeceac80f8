// Control characters in one-line texts: refused by body validation (422 with
// the field) and reported as a problem row by the imports, never stored.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/schemas/assignments.h"
#include "api/schemas/auth.h"
#include "api/schemas/institution.h"
#include "api/schemas/parse.h"
#include "api/schemas/public.h"
#include "api/schemas/sections.h"
#include "api/schemas/sessions.h"
#include "api/schemas/students.h"
#include "api/schemas/timetable.h"
#include "services/roster_import.h"
#include "services/timetable_import.h"

namespace kiv::api {
namespace {

// The field of the 422's first entry, or "" when the body was accepted.
template <class T>
std::string refused_field(const nlohmann::json& body) {
  // Goes through the real body parser. dump() writes characters below U+0020 as JSON escapes,
  // since raw ones inside a string would be invalid JSON and never reach the field checks.
  http::Request req;
  req.body = body.dump();
  try {
    (void)parse_body<T>(req);
  } catch (const http::ValidationError& e) {
    // The second part of the location names the field. For a list it is the list's own name, and
    // whatever follows it is ignored here.
    const auto& loc = e.errors.at(0).loc;
    // A refusal for some other reason fails the test here, even if it names the expected field.
    EXPECT_EQ(e.errors.at(0).type, schema::kControlCharacterType);
    return std::get<std::string>(loc.at(1));
  }
  return "";
}

// One text field of one request type. `refused` builds a body with the given text placed in that
// field, so the same characters can be tried on every case.
struct BodyCase {
  const char* name;
  std::function<std::string(const std::string& text)> refused;  // the refused field, for this text
  const char* field;
  bool one_line;  // false: a text of several lines, which takes line breaks
};

const std::vector<BodyCase>& body_cases() {
  // The other fields hold fixed, acceptable values, so a refusal can come only from the inserted
  // text. The test checks this first with an empty text.
  static const std::vector<BodyCase> cases = {
      {"student number",
       [](const std::string& t) { return refused_field<StudentCreateRequest>({{"student_no", "77" + t}, {"full_name", "علي"}}); },
       "student_no", true},
      {"student name",
       [](const std::string& t) { return refused_field<StudentCreateRequest>({{"student_no", "77"}, {"full_name", "علي" + t + "حسن"}}); },
       "full_name", true},
      {"check-in number",
       [](const std::string& t) {
         return refused_field<CheckinIn>({{"token", "tok"}, {"ticket", std::string(20, 't')}, {"student_no", "5" + t}});
       },
       "student_no", true},
      {"login name",
       [](const std::string& t) { return refused_field<LoginRequest>({{"username", "admin" + t}, {"password", "x"}}); },
       "username", true},
      {"section code",
       [](const std::string& t) { return refused_field<SectionCreateRequest>({{"stage_name", "الأولى"}, {"code", "A" + t}}); },
       "code", true},
      {"stage name of a session",
       [](const std::string& t) { return refused_field<SessionStart>({{"subject_name", "فيزياء"}, {"stage_name", t + "الأولى"}}); },
       "stage_name", true},
      {"subject name of an assignment",
       [](const std::string& t) {
         return refused_field<AssignmentIn>({{"stage_name", "الأولى"}, {"subject_name", "فيزياء" + t}, {"instructor_name", "م"}});
       },
       "subject_name", true},
      {"display name",
       [](const std::string& t) {
         return refused_field<SetupRequest>({{"username", "sara"}, {"password", "longenough"}, {"display_name", "سارة" + t}});
       },
       "display_name", true},
      {"the institution's stage names",
       [](const std::string& t) {
         // The text sits in the second stage name, so this also shows that items after the first
         // are checked.
         return refused_field<InstitutionUpdateRequest>(
             {{"university_name", "ج"}, {"college_name", "ك"}, {"stages", {"الأولى", "الثانية" + t + "x"}}});
       },
       "stages", true},
      {"student numbers of a section",
       [](const std::string& t) {
         // Again the second item of a list, with the list's own name expected as the refused
         // field.
         return refused_field<SectionAssignRequest>({{"stage_name", "الأولى"}, {"code", "A"}, {"student_nos", {"1", "2" + t}}});
       },
       "student_nos", true},
      {"section names, one a line",
       [](const std::string& t) { return refused_field<SectionBulkRequest>({{"stage_name", "الأولى"}, {"names", "A" + t + "B"}}); },
       "names", false},
      {"override note",
       [](const std::string& t) { return refused_field<OverrideRequest>({{"student_no", "1"}, {"status", nullptr}, {"note", "x" + t}}); },
       "note", false},
  };
  return cases;
}

TEST(ControlCharacters, OneLineTextsRefuseThemAndNotesTakeOnlyLineBreaks) {
  // The NUL is built by length, because "\0" as a literal would become an empty string. 0x1f is
  // the last code below the space, and 0x7f is DEL.
  const std::vector<std::string> controls = {std::string(1, '\0'), "\x01", "\x1b", "\x1f", "\x7f"};
  // Tab, line feed and carriage return are control codes too, but whether they are refused depends
  // on the kind of field.
  const std::vector<std::string> breaks = {"\t", "\n", "\r"};
  for (const auto& c : body_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.refused(""), "");  // the body is valid without them
    // The code is printed as a number because the character itself would not show in a failure
    // message.
    for (const auto& t : controls) EXPECT_EQ(c.refused(t), c.field) << static_cast<int>(t[0]);
    // A one-line field refuses these like the others, while a field of several lines accepts them,
    // which refused_field reports as "".
    for (const auto& t : breaks) EXPECT_EQ(c.refused(t), c.one_line ? c.field : "") << static_cast<int>(t[0]);
    // Letters beyond ASCII are not control characters (U+0085 is C1, not refused here).
    EXPECT_EQ(c.refused("\u00e9\u0627"), "");
  }
}

TEST(ControlCharacters, PasswordsAreTakenAsTyped) {
  // The explicit length of 5 keeps the NUL and the c after it; without it the string would end at
  // "a\tb".
  EXPECT_EQ(refused_field<LoginRequest>({{"username", "admin"}, {"password", std::string("a\tb\0c", 5)}}), "");
  EXPECT_EQ(refused_field<SetupRequest>({{"username", "sara"}, {"password", "long\x01enough"}}), "");
}

TEST(ControlCharacters, ImportsReportTheRowInsteadOfStoringIt) {
  using services::roster_import::MSG_CONTROL_CHARACTER;
  // A std::string, so joining it to the literals below keeps the NUL as a byte of the row.
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string row;
  } roster_cases[] = {
      {"number", "77" + nul + ",علي,,"},
      {"name", "78,علي\x1b[31m,,"},
      {"department", "79,علي,فيزياء\x7f,"},
      {"stage", "80,علي,,الأو\tلى"},
  };
  // Each row spoils a different column, and the stage case uses a tab, so tabs inside a cell are
  // refused as well.
  for (const auto& c : roster_cases) {
    SCOPED_TRACE(c.name);
    auto r = services::roster_import::parse("r.csv", "id,name,department,stage\n1,حسن,,\n" + c.row + "\n", "");
    // The good row before it is still returned: one bad row does not reject the file.
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].student_no, "1");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "سطر 3: " + std::string(MSG_CONTROL_CHARACTER));
  }
  // Here the file is fine and the default stage carries the line break. No row is returned, and
  // the single error names no line, as the fault lies in none of them.
  auto stage = services::roster_import::parse("r.csv", "id,name\n1,حسن\n", "الأولى\n");
  EXPECT_TRUE(stage.rows.empty());
  EXPECT_EQ(stage.errors, std::vector<std::string>{std::string(services::roster_import::MSG_DEFAULT_STAGE_CONTROL_CHARACTER)});

  const std::string head = "day,start,end,subject,stage,instructor,room\nmon,08:00,09:00,فيزياء,الأولى,,\n";
  // The three rows spoil subject, instructor and room in turn. The std::string wrappers give the
  // braced list one element type, which the loop needs to deduce it.
  for (const std::string& row : {"tue,08:00,09:00,فيزياء" + nul + ",الأولى,,", std::string("tue,08:00,09:00,فيزياء,الأولى,م\x01,"),
                                 std::string("tue,08:00,09:00,فيزياء,الأولى,,قاعة\x7f")}) {
    auto t = services::timetable_import::parse("t.csv", head + row + "\n");
    ASSERT_EQ(t.rows.size(), 1u);
    ASSERT_EQ(t.errors.size(), 1u);
    EXPECT_EQ(t.errors[0], "سطر 3: " + std::string(services::timetable_import::MSG_CONTROL_CHARACTER));
  }
}

}  // namespace
}  // namespace kiv::api
