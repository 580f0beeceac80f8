/*
 * Checks how a central server's records are turned into one JSON document, how that document is
 * fingerprinted, and how a room's database takes it over. Most tests seed a database with raw SQL,
 * then build or apply a snapshot through a unit of work, and read the outcome back as plain text
 * from the file. The data flows from the central database through the document into the room, and
 * a few tests start from a handwritten document to reach damaged or partial input. What they pin
 * down is that applying is repeatable, that missing parts leave local data alone, and that
 * students are not removed.
 */
#include "services/snapshot.h"

#include <string>

#include <gtest/gtest.h>

#include "core/canonical_json.h"
#include "core/crypto.h"
#include "core/db.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

using nlohmann::json;

void exec(test::TestDb& t, const std::string& sql) { test::raw_sql(t.file(), sql); }

// A central server with a bit of everything, and records that must stay out
// of the snapshot (an inactive student, section, membership and assignment).
void fill_central(test::TestDb& c) {
  // The student ids follow the insertion order on an empty table, so '300' gets id 1 and '100'
  // gets id 2; the memberships rely on this with student_id 2. Rows are inserted out of their
  // expected order, and the display order of the stages is the reverse of their ids, so that the
  // ordering checks can tell these orders apart.
  exec(c, R"SQL(
    INSERT INTO institution (id, university_name, college_name, vendor_name, created_at, updated_at)
      VALUES (1, 'جامعة', 'كلية', 'مورد', '2026-01-01', '2026-01-01');
    INSERT INTO stages (id, name, display_order) VALUES (1, 'الثانية', 1), (2, 'الأولى', 0);
    INSERT INTO subjects (name) VALUES ('جبر'), ('فيزياء');
    INSERT INTO students (student_no, full_name, department, stage_id, import_order, is_active, created_at, updated_at)
      VALUES ('300', 'سارة', 'حاسوب', 1, 2, 1, '2026-01-01', '2026-01-01'),
             ('100', 'علي', '', 2, 1, 1, '2026-01-01', '2026-01-01'),
             ('200', 'غائب', '', NULL, 3, 0, '2026-01-01', '2026-01-01'),
             ('400', 'بلا مرحلة', '', NULL, 4, 1, '2026-01-01', '2026-01-01');
    INSERT INTO stage_sections (stage_id, stage_name, code, title, display_order, is_active, created_at, updated_at)
      VALUES (2, 'الأولى', 'B', '', 1, 1, '2026-01-01', '2026-01-01'),
             (2, 'الأولى', 'A', 'صباحي', 0, 1, '2026-01-01', '2026-01-01'),
             (2, 'الأولى', 'Z', '', 2, 0, '2026-01-01', '2026-01-01');
    INSERT INTO section_members (stage_name, code, student_id, student_no, from_date, to_date, is_active, created_at, updated_at)
      VALUES ('الأولى', 'A', 2, '100', '', '', 1, '2026-01-01', '2026-01-01'),
             ('الأولى', 'B', 2, '100', '2026-01-01', '2026-02-01', 0, '2026-01-01', '2026-01-01');
    INSERT INTO teaching_assignments (instructor_name, instructor_username, subject_name, stage_name, is_active, created_at, updated_at)
      VALUES ('د. أحمد', 't100', 'جبر', 'الأولى', 1, '2026-01-01', '2026-01-01'),
             ('د. قديم', '', 'فيزياء', 'الأولى', 0, '2026-01-01', '2026-01-01');
    INSERT INTO name_changes (kind, old_name, new_name, created_at, updated_at)
      VALUES ('stage', 'اولى', 'الأولى', '2026-01-01', '2026-01-01');
    INSERT INTO timetable (weekday, start_time, end_time, subject_name, stage_name, instructor_name, instructor_username, study_group, room, is_active, created_at, updated_at)
      VALUES (2, '10:00', '11:00', 'جبر', 'الأولى', 'د. أحمد', 't100', 'A', 'ق1', 1, '2026-01-01', '2026-01-01'),
             (2, '10:00', '11:00', 'جبر', 'الأولى', 'د. أحمد', 't100', 'B', 'ق2', 1, '2026-01-01', '2026-01-01'),
             (0, '08:00', '09:00', 'فيزياء', 'الثانية', 'د. سعد', '', '', '', 1, '2026-01-01', '2026-01-01');
  )SQL");
}

// The unit is dropped without a commit because building is used here to read. Each call opens a
// new unit and thus sees the changes made by raw SQL in between.
json build(test::TestDb& t) {
  auto uow = t->unit();
  return build_snapshot(uow);
}

// Commits before it returns, so that the raw reads of the database file which follow in the tests
// see the applied state.
SnapshotCounts apply_to(test::TestDb& t, const json& doc) {
  auto uow = t->unit();
  auto counts = apply_snapshot(uow, doc);
  uow.commit();
  return counts;
}

// The room's data as text, without ids and times, for before/after comparisons.
std::string room_state(test::TestDb& t) {
  // Each branch yields four columns and a letter that marks its table, as UNION ALL needs equal
  // column counts; subjects are padded with an empty string. For students the last column joins
  // import_order and is_active without a separator, so order 1 and active 1 read as '11'.
  return test::raw_dump(t.file(),
                        "SELECT 'i', university_name, college_name, vendor_name FROM institution "
                        "UNION ALL SELECT 'g', name, display_order, is_active FROM stages "
                        "UNION ALL SELECT 'u', name, is_active, '' FROM subjects "
                        "UNION ALL SELECT 's', student_no || '/' || full_name || '/' || department, "
                        "  COALESCE((SELECT name FROM stages WHERE id = stage_id), '-'), import_order || is_active "
                        "  FROM students "
                        "UNION ALL SELECT 'c', stage_name || '/' || code, title, display_order FROM stage_sections "
                        "UNION ALL SELECT 'm', stage_name || '/' || code, student_no, from_date || '..' || to_date "
                        "  FROM section_members "
                        "UNION ALL SELECT 'a', stage_name || '/' || subject_name, instructor_name, instructor_username "
                        "  FROM teaching_assignments "
                        "UNION ALL SELECT 't', weekday || ' ' || start_time || '-' || end_time, "
                        "  stage_name || '/' || subject_name || '/' || study_group, instructor_name || '/' || room "
                        "  FROM timetable");
}

TEST(SnapshotBuild, ListsTheCentralRecordsInTheirFixedOrders) {
  test::TestDb central;
  fill_central(central);
  const json doc = build(central);

  EXPECT_EQ(doc["kind"], "kiv-snapshot-v1");
  // The seed sets no logos, yet both keys are present as empty strings. The braces hold pairs that
  // start with a string, which nlohmann::json turns into an object; the two plain strings of the
  // next check become an array.
  EXPECT_EQ(doc["institution"], (json{{"university_name", "جامعة"}, {"college_name", "كلية"}, {"university_logo", ""},
                                      {"college_logo", ""}, {"vendor_name", "مورد"}}));
  EXPECT_EQ(doc["stages"], (json{"الثانية", "الأولى"}));  // record order, not display order
  EXPECT_EQ(doc["subjects"], (json{"جبر", "فيزياء"}));
  // '100' comes before '300' although it was inserted after it, so this is not record order. The
  // inactive '200' is missing, and the active student without a stage is kept with an empty
  // stage_name instead of null.
  EXPECT_EQ(doc["students"],
            json::parse(R"([{"student_no":"100","full_name":"علي","department":"","stage_name":"الأولى"},
                            {"student_no":"300","full_name":"سارة","department":"حاسوب","stage_name":"الثانية"},
                            {"student_no":"400","full_name":"بلا مرحلة","department":"","stage_name":""}])"));
  EXPECT_EQ(doc["sections"], json::parse(R"([{"stage_name":"الأولى","code":"A","title":"صباحي"},
                                              {"stage_name":"الأولى","code":"B","title":""}])"));
  EXPECT_EQ(doc["section_members"],
            json::parse(R"([{"stage_name":"الأولى","code":"A","student_no":"100","from_date":"","to_date":""}])"));
  EXPECT_EQ(doc["assignments"], json::parse(R"([{"instructor_username":"t100","instructor_name":"د. أحمد",
                                                 "subject_name":"جبر","stage_name":"الأولى"}])"));
  EXPECT_EQ(doc["renames"], json::parse(R"([{"kind":"stage","from":"اولى","to":"الأولى"}])"));
  // The entry for weekday 0 was inserted last and comes first. The other two agree in day, time,
  // subject and stage, so their group settles the order, A before B; a fixed order matters because
  // the fingerprint depends on the order of lists.
  ASSERT_EQ(doc["timetable"].size(), 3u);
  EXPECT_EQ(doc["timetable"][0]["weekday"], 0);
  EXPECT_EQ(doc["timetable"][1]["study_group"], "A");
  EXPECT_EQ(doc["timetable"][2]["study_group"], "B");
}

TEST(SnapshotFingerprint, DependsOnTheContentNotOnTheOrderOfKeys) {
  const json a = json::parse(R"({"kind":"kiv-snapshot-v1","stages":["أ","ب"],"institution":{"college_name":"ك","university_name":"ج"}})");
  const json b = json::parse(R"({"institution":{"university_name":"ج","college_name":"ك"},"stages":["أ","ب"],"kind":"kiv-snapshot-v1"})");
  // ordered_json keeps the keys in the order of the text, so its dump still has b's order. Parsing
  // that dump again as plain json shows that a document which travelled with other key positions
  // gets the same fingerprint.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(b.dump());
  EXPECT_EQ(snapshot_fingerprint(a), snapshot_fingerprint(b));
  EXPECT_EQ(snapshot_fingerprint(a), snapshot_fingerprint(json::parse(ordered.dump())));
  EXPECT_EQ(snapshot_fingerprint(a).size(), 32u);
  // The fingerprint is the first 32 of the 64 hex digits of a SHA-256 over the canonical text,
  // which is 128 bits. Both sides have to use the same canonical form, or equal snapshots would
  // look different.
  EXPECT_EQ(snapshot_fingerprint(a), core::sha256_hex(core::canonical(a)).substr(0, 32));
  // Lists keep their order: the same names in another order are another snapshot.
  json swapped = a;
  swapped["stages"] = json{"ب", "أ"};
  EXPECT_NE(snapshot_fingerprint(a), snapshot_fingerprint(swapped));
}

TEST(SnapshotFingerprint, TheSameRecordsGiveTheSameFingerprint) {
  test::TestDb central;
  fill_central(central);
  const auto first = snapshot_fingerprint(build(central));
  // Two builds from unchanged records must agree, so nothing that varies from one build to the
  // next, such as the time of building, may enter the fingerprinted content.
  EXPECT_EQ(snapshot_fingerprint(build(central)), first);
  exec(central, "UPDATE students SET full_name = 'علي حسن' WHERE student_no = '100'");
  EXPECT_NE(snapshot_fingerprint(build(central)), first);
}

TEST(SnapshotApply, BringsTheRoomToTheCentralStateAndTwiceChangesNothing) {
  test::TestDb central, room;
  fill_central(central);
  const json doc = build(central);

  const auto counts = apply_to(room, doc);
  EXPECT_EQ(counts.students, 3);
  EXPECT_EQ(counts.stages, 2);
  EXPECT_EQ(counts.subjects, 2);
  EXPECT_EQ(counts.assignments, 1);
  EXPECT_EQ(counts.sections, 2);
  EXPECT_EQ(counts.timetable, 3);
  const std::string after_first = room_state(room);
  // Student '100' has import order 1 and is active, hence '11'. The stage appears by name, because
  // the room's ids need not equal those of the central server.
  EXPECT_NE(after_first.find("'s'|'100/علي/'|'الأولى'|'11'"), std::string::npos) << after_first;
  EXPECT_NE(after_first.find("'m'|'الأولى/A'|'100'"), std::string::npos) << after_first;
  EXPECT_NE(after_first.find("'t'|'2 10:00-11:00'|'الأولى/جبر/B'"), std::string::npos) << after_first;

  const auto again = apply_to(room, doc);
  // The counts differ in meaning: stages and subjects count what was added, so a repeat gives 0,
  // while students count each row that was inserted or updated and stay at 3. The proof that
  // nothing changed is the comparison of the dumps.
  EXPECT_EQ(again.stages, 0);
  EXPECT_EQ(again.subjects, 0);
  EXPECT_EQ(again.students, 3);  // counted as updated
  EXPECT_EQ(room_state(room), after_first);
  // The room applies names only: its timetable rows are not linked to its records.
  EXPECT_EQ(test::raw_scalar(room.file(), "SELECT COUNT(*) FROM timetable WHERE stage_id IS NOT NULL"), "0");
}

TEST(SnapshotApply, AbsentPartsAreKeptAndEmptyListsEmpty) {
  test::TestDb central;
  fill_central(central);
  const json full = build(central);

  struct Case {
    const char* name;
    const char* key;
    bool remove;  // else: an empty array
    const char* table;
    const char* remaining;
  };
  // A missing key means that the sender says nothing about this part, so the room keeps its rows;
  // an empty list means that there are none, so the rows go. The roster is the exception and
  // survives an empty list. A value that is not a list is treated like a missing key.
  const Case cases[] = {
      {"no timetable key", "timetable", true, "timetable", "3"},
      {"empty timetable", "timetable", false, "timetable", "0"},
      {"no assignments key", "assignments", true, "teaching_assignments", "1"},
      {"empty assignments", "assignments", false, "teaching_assignments", "0"},
      {"no sections key", "sections", true, "stage_sections", "2"},
      {"empty sections", "sections", false, "stage_sections", "0"},
      {"timetable not a list", "timetable", false, "timetable", "3"},
      {"no students key", "students", true, "students", "4"},
      {"empty roster keeps students", "students", false, "students", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestDb room;
    apply_to(room, full);
    // A student known to the room alone joins the three from the snapshot, so the expected count
    // of 4 shows that neither the local student nor the delivered ones were lost.
    exec(room,
         "INSERT INTO students (student_no, full_name, import_order, created_at, updated_at) "
         "VALUES ('900', 'محلي', 9, '2026-01-01', '2026-01-01')");
    json doc = full;
    if (c.remove)
      doc.erase(c.key);
    else if (std::string(c.name).find("not a list") != std::string::npos)
      doc[c.key] = "x";
    else
      doc[c.key] = json::array();
    apply_to(room, doc);
    EXPECT_EQ(test::raw_scalar(room.file(), std::string("SELECT COUNT(*) FROM ") + c.table), c.remaining);
  }
}

TEST(SnapshotApply, RosterAddsAndUpdatesButNeverRemoves) {
  test::TestDb room;
  exec(room, R"SQL(
    INSERT INTO stages (id, name) VALUES (1, 'قديمة');
    INSERT INTO students (student_no, full_name, department, stage_id, import_order, is_active, created_at, updated_at)
      VALUES ('100', 'اسم محلي', 'قسم', 1, 5, 0, '2026-01-01', '2026-01-01'),
             ('900', 'ليس في المركز', '', 1, 6, 1, '2026-01-01', '2026-01-01');
  )SQL");
  // The first row is '100' in Arabic-Indic digits with blanks around it and must find the existing
  // student. The second has no number and is skipped. The last two are new, one with an empty
  // stage_name and one without the key, and both end up without a stage.
  const json rows = json::parse(R"([
    {"student_no": " ١٠٠ ", "full_name": "", "department": "", "stage_name": "جديدة"},
    {"student_no": "", "full_name": "بلا رقم"},
    {"student_no": "101", "full_name": " طالب جديد ", "stage_name": ""},
    {"student_no": "102", "full_name": "آخر"}
  ])");
  auto uow = room->unit();
  // The document holds the roster alone, without even a kind, and is still applied. The stage
  // named in the first row is not listed anywhere else, so the roster itself has to create it.
  const auto counts = apply_snapshot(uow, json{{"students", rows}});
  uow.commit();
  EXPECT_EQ(counts.students, 3);  // 2 inserted, 1 updated
  // For '100' the empty name and department leave the local values in place, while the stage
  // changes and the inactive student becomes active again; import order 5 is kept. New students
  // continue after the highest existing order, 6, and get 7 and 8. '900' is not in the list and
  // stays as it was.
  EXPECT_EQ(test::raw_dump(room.file(),
                           "SELECT st.student_no, full_name, department, COALESCE(sg.name, '-'), import_order, "
                           "st.is_active FROM students st LEFT JOIN stages sg ON sg.id = st.stage_id ORDER BY st.id"),
            "'100'|'اسم محلي'|'قسم'|'جديدة'|5|1\n"
            "'900'|'ليس في المركز'|''|'قديمة'|6|1\n"
            "'101'|'طالب جديد'|''|'-'|7|1\n"
            "'102'|'آخر'|''|'-'|8|1\n");
}

TEST(SnapshotApply, SectionMembersOfUnknownStudentsAreSkipped) {
  test::TestDb room;
  exec(room,
       "INSERT INTO students (student_no, full_name, created_at, updated_at) VALUES ('100', 'علي', '2026-01-01', "
       "'2026-01-01')");
  // The second membership names a student the room does not have. It is dropped alone: the section
  // and the first membership are applied, and the call does not fail.
  const json doc = json::parse(R"({"kind": "kiv-snapshot-v1",
    "sections": [{"stage_name": "الأولى", "code": "A", "title": ""}],
    "section_members": [{"stage_name": "الأولى", "code": "A", "student_no": "100", "from_date": "", "to_date": ""},
                        {"stage_name": "الأولى", "code": "A", "student_no": "555", "from_date": "", "to_date": ""}]})");
  apply_to(room, doc);
  EXPECT_EQ(test::raw_dump(room.file(), "SELECT stage_name, code, student_no FROM section_members"),
            "'الأولى'|'A'|'100'\n");
}

TEST(SnapshotApply, RenamesFollowIntoTheRoomsCopiesOrChangeNothing) {
  // The last two renames are malformed, one by an unknown kind and one by an empty old name. Both
  // would lead to 'W', so its absence from the results below shows that they were ignored.
  const json doc = json::parse(R"({"kind": "kiv-snapshot-v1",
    "renames": [{"kind": "stage", "from": "X", "to": "Y"}, {"kind": "subject", "from": "س", "to": "ص"},
                {"kind": "other", "from": "X", "to": "W"}, {"kind": "stage", "from": "", "to": "W"}]})");
  {
    SCOPED_TRACE("the room has no stage X");
    test::TestDb room;
    exec(room, "INSERT INTO stages (name) VALUES ('Z')");
    apply_to(room, doc);
    EXPECT_EQ(test::raw_dump(room.file(), "SELECT name FROM stages"), "'Z'\n");
    // A rename that finds nothing to rename is not recorded either, so the room's list of name
    // changes holds what really happened there.
    EXPECT_EQ(test::raw_scalar(room.file(), "SELECT COUNT(*) FROM name_changes"), "0");
  }
  {
    SCOPED_TRACE("the room has stage X with a session and a timetable entry");
    test::TestDb room;
    exec(room, R"SQL(
      INSERT INTO stages (name) VALUES ('X');
      INSERT INTO subjects (name) VALUES ('س');
      INSERT INTO class_sessions (uid, stage_name, subject_name, session_date, started_at, join_token, created_at, updated_at)
        VALUES ('u1', 'X', 'س', '2026-09-05', '2026-09-05', 'j', '2026-09-05', '2026-09-05');
      INSERT INTO timetable (weekday, start_time, end_time, stage_name, subject_name, created_at, updated_at)
        VALUES (0, '08:00', '09:00', 'X', 'س', '2026-01-01', '2026-01-01');
    )SQL");
    // Sessions and timetable rows hold the names as text of their own, so renaming the record
    // alone would leave them pointing to a name that no longer exists. Both the stage and the
    // subject have to change in all these places.
    apply_to(room, doc);
    EXPECT_EQ(test::raw_dump(room.file(), "SELECT name FROM stages"), "'Y'\n");
    EXPECT_EQ(test::raw_dump(room.file(), "SELECT stage_name, subject_name FROM class_sessions"), "'Y'|'ص'\n");
    EXPECT_EQ(test::raw_dump(room.file(), "SELECT stage_name, subject_name FROM timetable"), "'Y'|'ص'\n");
  }
}

TEST(SnapshotApply, ARenameOntoATakenNameIsSkippedAlone) {
  test::TestDb room;
  exec(room, "INSERT INTO stages (name) VALUES ('X'), ('Y'), ('P')");
  const json doc = json::parse(R"({"kind": "kiv-snapshot-v1", "stages": ["N"],
    "renames": [{"kind": "stage", "from": "X", "to": "Y"}, {"kind": "stage", "from": "P", "to": "Q"}]})");
  apply_to(room, doc);
  // X cannot become Y because Y exists, so both stay. P becomes Q in the same row, which is why Q
  // appears in third place by id, and N is added as a new last row. One refused rename thus stops
  // neither the later rename nor the stage list.
  EXPECT_EQ(test::raw_dump(room.file(), "SELECT name FROM stages ORDER BY id"), "'X'\n'Y'\n'Q'\n'N'\n");
  EXPECT_EQ(test::raw_dump(room.file(), "SELECT old_name, new_name FROM name_changes"), "'P'|'Q'\n");
}

TEST(SnapshotApply, IdentityTakesOnlyNonEmptyFields) {
  test::TestDb room;
  // With the row removed, the first apply has to create one and not just update it. The unknown
  // key in that document is ignored.
  exec(room, "DELETE FROM institution");
  apply_to(room, json::parse(R"({"institution": {"college_name": "كلية", "university_name": "", "unknown": "x"}})"));
  EXPECT_EQ(test::raw_dump(room.file(), "SELECT university_name, college_name FROM institution"), "''|'كلية'\n");
  // The empty college name must not erase the stored one. The two documents therefore add up: each
  // fills the field it carries, and the final row has both names.
  apply_to(room, json::parse(R"({"institution": {"college_name": "", "university_name": "جامعة"}})"));
  EXPECT_EQ(test::raw_dump(room.file(), "SELECT university_name, college_name FROM institution"), "'جامعة'|'كلية'\n");
}

}  // namespace
}  // namespace kiv::services
