/*
 * Checks how sections of a stage are created, filled and listed, first through the two pure
 * helpers bulk_codes and day_before, then against a real database. The database tests start from a
 * fresh TestDb holding two stages; students and sections have to be added before anyone can be
 * assigned. Service calls that write run in a unit of work through run, and the outcome is then
 * compared as a text dump of section_members, stage_sections or audit_log. Refusals are expected
 * as SectionError with an exact status and message.
 */
#include "services/sections.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/db.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

const Actor kRegistrar{"reg1", "registrar"};

// Names are split at commas, Arabic commas and line breaks, then trimmed, with empties and repeats
// dropped. Only when nothing is left does the count matter: it numbers upwards from start_at, so
// prefix " G ", count 2 and start 9 give "G 9" and "G 10".
TEST(SectionsBulkCodes, SplitsNamesOrNumbersCodes) {
  struct Case {
    const char* name;
    std::string names;
    int count;
    std::string prefix;
    int start_at;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Arabic comma, comma and a repeat", "A، B,A", 0, "مجموعة", 1, {"A", "B"}},
      {"line breaks of every kind", "A\nB\r\nC\rD", 0, "", 1, {"A", "B", "C", "D"}},
      {"empties dropped", " ,، \n,", 0, "مجموعة", 1, {}},
      {"numbered with the prefix", "", 3, "مجموعة", 1, {"مجموعة 1", "مجموعة 2", "مجموعة 3"}},
      {"prefix trimmed, later start", "", 2, " G ", 9, {"G 9", "G 10"}},
      {"empty prefix gives bare numbers", "", 3, "", 1, {"1", "2", "3"}},
      {"blank prefix gives bare numbers", "", 1, "   ", 0, {"0"}},
      {"names win over a count", "X", 5, "مجموعة", 1, {"X"}},
      {"blank names fall back to the count", " , ", 2, "ش", 1, {"ش 1", "ش 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bulk_codes(c.names, c.count, c.prefix, c.start_at), c.want);
  }
}

// Gives the last day of a membership that ends because another starts. The input must be a real,
// zero-padded year-month-day date: 30 February and "2026-3-15" give no value. The same holds for
// 0001-01-01, whose previous day would fall in year 0. The two cases for 1 March cover a common
// and a leap year.
TEST(SectionsDayBefore, OnlyForRealDates) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"2026-03-15", "2026-03-14"}, {"2026-03-01", "2026-02-28"}, {"2024-03-01", "2024-02-29"},
      {"2026-01-01", "2025-12-31"}, {"2026-02-30", std::nullopt}, {"2026-3-15", std::nullopt},
      {"15-03-2026", std::nullopt}, {"abc", std::nullopt},        {"", std::nullopt},
      {"0001-01-01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(day_before(c.in), c.want);
  }
}

// Gives each test its own database and the helpers to fill and dump it.
class SectionsDb : public ::testing::Test {
 protected:
  // Kept apart from fresh_database so that a table-driven test can also reset the data between its
  // cases.
  void SetUp() override { fresh_database(); }
  // Two stages and nothing else.
  void fresh_database() {
    db_ = std::make_unique<test::TestDb>();
    // The ids are fixed because add_students refers to stages by id, while the service calls use
    // the names.
    sql("INSERT INTO stages (id, name) VALUES (1, 'الأولى'), (2, 'الثانية')");
  }
  // Each call is a transaction of its own, committed before the next statement of the test.
  template <class... A>
  void sql(std::string_view s, const A&... args) {
    (*db_)->transact([&](core::UnitOfWork& u) { u.exec(s, args...); });
  }
  // Runs fn in a unit of work and commits when it returns.
  template <class F>
  decltype(auto) run(F&& fn) {
    return (*db_)->transact(std::forward<F>(fn));
  }
  // Numbers students S<stage>-<i> and gives them import_order n - i. With n = 3, S1-1 gets 2 and
  // S1-3 gets 0, so the last one inserted is first in the roster.
  void add_students(int n, int64_t stage_id = 1) {
    for (int i = 1; i <= n; ++i) {
      const auto now = core::utcnow();
      // Listed in reverse import order, so the roster's own order must be used.
      sql("INSERT INTO students (student_no, full_name, stage_id, import_order, created_at, updated_at) "
          "VALUES (?1, ?1, ?2, ?3, ?4, ?4)",
          "S" + std::to_string(stage_id) + "-" + std::to_string(i), stage_id, n - i, now);
    }
  }
  // Rows come back one per line with columns joined by "|" and text in single quotes, so '' is an
  // empty string and an empty result is "".
  std::string dump(const std::string& q) { return test::raw_dump(db_->file(), q); }
  // Ordered by id, so the rows appear in the order they were inserted, and a revived row keeps its
  // old place.
  std::string memberships() {
    return dump("SELECT student_no, code, from_date, to_date, is_active FROM section_members ORDER BY id");
  }
  std::string audits() { return dump("SELECT action, detail FROM audit_log ORDER BY id"); }
  // The exception has to leave run, so the refused work goes through the same transaction path as
  // successful work. Returning normally is reported as a failure; an exception of another type is
  // not caught here and fails the test.
  void expect_refused(int status, std::string_view message, const std::function<void(core::UnitOfWork&)>& fn) {
    try {
      run(fn);
      ADD_FAILURE() << "not refused";
    } catch (const SectionError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.what(), std::string(message));
    }
  }
  std::unique_ptr<test::TestDb> db_;
};

TEST_F(SectionsDb, CreateAuditsRevivesSilentlyAndRefusesAnActiveCode) {
  auto a = run([](core::UnitOfWork& u) { return create_section(u, " الأولى ", " أ ", " صباحي ", kRegistrar); });
  EXPECT_EQ(a.stage_name, "الأولى");
  EXPECT_EQ(a.code, "أ");
  EXPECT_EQ(a.title, "صباحي");
  EXPECT_EQ(a.members, 0);
  // The first section of a stage starts at display order 0.
  EXPECT_EQ(dump("SELECT stage_id, display_order, is_active FROM stage_sections"), "1|0|1\n");

  // The code is still active at this point, which makes it a conflict; after the retirement below,
  // the same call succeeds.
  expect_refused(409, MSG_SECTION_EXISTS, [](auto& u) { create_section(u, "الأولى", "أ", "", kRegistrar); });
  expect_refused(400, MSG_UNKNOWN_STAGE, [](auto& u) { create_section(u, "العاشرة", "أ", "", kRegistrar); });

  run([&](core::UnitOfWork& u) { retire_section(u, a.id, kRegistrar); });
  auto again = run([](core::UnitOfWork& u) { return create_section(u, "الأولى", "أ", "", kRegistrar); });
  // Reviving reuses the row, so the id stays valid for whatever refers to it. The audit log
  // checked below has no entry for the revival or for the two refusals.
  EXPECT_EQ(again.id, a.id);
  EXPECT_EQ(dump("SELECT is_active FROM stage_sections"), "1\n");
  EXPECT_EQ(audits(), "'section_create'|'الأولى · أ'\n'section_remove'|'الأولى · أ'\n");
}

TEST_F(SectionsDb, BulkCountsOnlyWhatItCreatesOrRevives) {
  // A is active and B retired, so one request meets all three situations: skip, revive and create.
  sql("INSERT INTO stage_sections (stage_id, stage_name, code, display_order, is_active, created_at, updated_at) "
      "VALUES (1, 'الأولى', 'A', 0, 1, ?1, ?1), (1, 'الأولى', 'B', 1, 0, ?1, ?1)",
      core::utcnow());
  auto r = run([](core::UnitOfWork& u) {
    return bulk_create_sections(u, "الأولى", "A،B,C\nD", 0, "مجموعة", 1, kRegistrar);
  });
  EXPECT_EQ(r.created, 3);  // B revived, C and D new; A left alone
  // Four codes were asked for, including A, which is not counted as created.
  EXPECT_EQ(r.total, 4);
  // New codes go after every existing section of the stage, in the asked order.
  EXPECT_EQ(dump("SELECT code, display_order, is_active FROM stage_sections ORDER BY id"),
            "'A'|0|1\n'B'|1|1\n'C'|4|1\n'D'|5|1\n");
  EXPECT_EQ(audits(), "'section_bulk'|'الأولى · 3 شعبة'\n");
}

TEST_F(SectionsDb, BulkLimits) {
  std::string names200, names201;
  // Only g201 goes into the second string, which then gets the first 200 names put in front. The
  // trailing commas add no code.
  for (int i = 1; i <= 201; ++i) {
    (i <= 200 ? names200 : names201) += "g" + std::to_string(i) + ",";
  }
  names201 = names200 + names201;
  expect_refused(400, MSG_TOO_MANY_SECTIONS,
                 [&](auto& u) { bulk_create_sections(u, "الأولى", names201, 0, "", 1, kRegistrar); });
  expect_refused(400, MSG_NOTHING_TO_CREATE,
                 [&](auto& u) { bulk_create_sections(u, "الأولى", " ، ", 0, "", 1, kRegistrar); });
  expect_refused(400, MSG_UNKNOWN_STAGE,
                 [&](auto& u) { bulk_create_sections(u, "غيرها", "", 3, "", 1, kRegistrar); });
  // None of the refused calls left a section behind, so the 200 names below start from an empty
  // table.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM stage_sections"), "0\n");
  auto r = run([&](core::UnitOfWork& u) { return bulk_create_sections(u, "الأولى", names200, 0, "", 1, kRegistrar); });
  EXPECT_EQ(r.created, 200);
}

TEST_F(SectionsDb, MoveInMidTermClosesTheOldSectionTheDayBefore) {
  add_students(2);
  run([](core::UnitOfWork& u) {
    create_section(u, "الأولى", "A", "", kRegistrar);
    create_section(u, "الأولى", "B", "", kRegistrar);
  });
  // Student numbers are trimmed, and one that matches nobody is skipped without refusing the rest:
  // three given, two placed.
  EXPECT_EQ(run([](core::UnitOfWork& u) { return assign_students(u, "الأولى", "A", {"S1-1", " S1-2 ", "nobody"}, "", kRegistrar); }),
            2);
  // Kept as a lambda so the identical move can be run twice. The date has spaces around it and is
  // stored without them.
  auto move = [](core::UnitOfWork& u) { return assign_students(u, "الأولى", "B", {"S1-1"}, " 2026-03-15 ", kRegistrar); };
  EXPECT_EQ(run(move), 1);
  const std::string after_move =
      "'S1-1'|'A'|''|'2026-03-14'|1\n'S1-2'|'A'|''|''|1\n'S1-1'|'B'|'2026-03-15'|''|1\n";
  // The end date is inclusive: A ends on 14 March and B starts on 15 March, with no gap or
  // overlap. The closed A row stays active, since it still describes the earlier part of the term.
  EXPECT_EQ(memberships(), after_move);
  // Repeating the move places nobody and leaves the rows alone, but it is still audited, with a
  // count of 0.
  EXPECT_EQ(run(move), 0);
  EXPECT_EQ(memberships(), after_move);
  EXPECT_EQ(dump("SELECT detail FROM audit_log WHERE action = 'section_assign' ORDER BY id"),
            "'الأولى · A · 2 طالباً'\n'الأولى · B · 1 طالباً · من 2026-03-15'\n'الأولى · B · 0 طالباً · من 2026-03-15'\n");
}

TEST_F(SectionsDb, PlacingWithoutADateReplacesTheSectionForTheWholeTerm) {
  add_students(1);
  run([](core::UnitOfWork& u) {
    create_section(u, "الأولى", "A", "", kRegistrar);
    create_section(u, "الأولى", "B", "", kRegistrar);
    assign_students(u, "الأولى", "A", {"S1-1"}, "", kRegistrar);
    assign_students(u, "الأولى", "B", {"S1-1"}, "", kRegistrar);
  });
  // Both rows start at the empty date, so there is no earlier day on which A could end. It is
  // deactivated instead of closed, and its end date stays empty.
  EXPECT_EQ(memberships(), "'S1-1'|'A'|''|''|0\n'S1-1'|'B'|''|''|1\n");
  // Back to A: the old slice of the same start comes back instead of a second row.
  EXPECT_EQ(run([](core::UnitOfWork& u) { return assign_students(u, "الأولى", "A", {"S1-1"}, "", kRegistrar); }), 1);
  EXPECT_EQ(memberships(), "'S1-1'|'A'|''|''|1\n'S1-1'|'B'|''|''|0\n");
}

TEST_F(SectionsDb, ASecondMoveNeverReopensAnEndedMembership) {
  add_students(1);
  run([](core::UnitOfWork& u) {
    for (const char* code : {"A", "B", "C"}) create_section(u, "الأولى", code, "", kRegistrar);
    assign_students(u, "الأولى", "A", {"S1-1"}, "", kRegistrar);
    assign_students(u, "الأولى", "B", {"S1-1"}, "2026-02-01", kRegistrar);
    assign_students(u, "الأولى", "C", {"S1-1"}, "2026-04-01", kRegistrar);
  });
  // The move to C may close only the open B row. A must keep 2026-01-31; ending it again on
  // 2026-03-31 would put the student in A and B at the same time.
  EXPECT_EQ(memberships(),
            "'S1-1'|'A'|''|'2026-01-31'|1\n"
            "'S1-1'|'B'|'2026-02-01'|'2026-03-31'|1\n"
            "'S1-1'|'C'|'2026-04-01'|''|1\n");
}

TEST_F(SectionsDb, AssignNeedsAnActiveSection) {
  add_students(1);
  auto s = run([](core::UnitOfWork& u) { return create_section(u, "الأولى", "A", "", kRegistrar); });
  expect_refused(404, MSG_UNKNOWN_SECTION, [](auto& u) { assign_students(u, "الأولى", "Z", {"S1-1"}, "", kRegistrar); });
  run([&](core::UnitOfWork& u) { retire_section(u, s.id, kRegistrar); });
  // A retired section is refused just like one that was never created.
  expect_refused(404, MSG_UNKNOWN_SECTION, [](auto& u) { assign_students(u, "الأولى", "A", {"S1-1"}, "", kRegistrar); });
  expect_refused(404, MSG_UNKNOWN_SECTION, [](auto& u) { retire_section(u, 999, kRegistrar); });
  EXPECT_EQ(memberships(), "");
}

// Ten students over three sections do not divide evenly. Sequential blocks give the extra student
// to the first section, so the sizes are 4, 3 and 3; taking turns gives A the 1st, 4th, 7th and
// 10th. An unknown mode acts as sequential.
TEST_F(SectionsDb, DistributeSequentiallyOrInTurn) {
  struct Case {
    const char* mode;
    std::string want;  // section of each student, in roster order
  };
  const Case cases[] = {
      {"sequential", "AAAABBBCCC"},
      {"roundrobin", "ABCABCABCA"},
      {"anything else", "AAAABBBCCC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Without a reset, the sections and placements of the previous case would still be there.
    fresh_database();
    add_students(10);
    add_students(2, 2);  // another stage's students stay out
    run([](core::UnitOfWork& u) {
      // Display order, not creation order, decides which section is first.
      bulk_create_sections(u, "الأولى", "B,C", 0, "", 1, kRegistrar);
      create_section(u, "الأولى", "A", "", kRegistrar);
      // Creation order is B, C, A; this makes the display order A, B, C.
      u.exec("UPDATE stage_sections SET display_order = CASE code WHEN 'A' THEN 0 WHEN 'B' THEN 1 ELSE 2 END");
    });
    auto r = run([&](core::UnitOfWork& u) { return distribute_stage(u, "الأولى", c.mode, "", true, kRegistrar); });
    EXPECT_EQ(r.placed, 10);
    EXPECT_EQ(r.sections, 3);
    std::string got;
    // Keeps only the section letters and drops the quotes and line breaks of the dump. The query
    // is not limited to a stage, so a placed student of the second stage would add a letter and
    // fail the comparison.
    for (char ch : dump("SELECT m.code FROM section_members m JOIN students s ON s.id = m.student_id "
                        "ORDER BY s.import_order"))
      if (ch >= 'A' && ch <= 'C') got += ch;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(dump("SELECT detail FROM audit_log WHERE action = 'section_distribute'"), "'الأولى · 10 طالباً على 3 شعبة'\n");
  }
}

TEST_F(SectionsDb, DistributingAgainPlacesNobodyByDefault) {
  add_students(4);
  run([](core::UnitOfWork& u) { bulk_create_sections(u, "الأولى", "", 2, "ش", 1, kRegistrar); });
  auto first = run([](core::UnitOfWork& u) { return distribute_stage(u, "الأولى", "sequential", "2026-03-01", true, kRegistrar); });
  EXPECT_EQ(first.placed, 4);
  // The true argument leaves out students who already have a section. Everyone has one after the
  // first run, so nobody is placed and, unlike an assignment that places nobody, no audit entry is
  // written.
  auto second = run([](core::UnitOfWork& u) { return distribute_stage(u, "الأولى", "sequential", "", true, kRegistrar); });
  EXPECT_EQ(second.placed, 0);
  EXPECT_EQ(second.sections, 2);
  EXPECT_EQ(dump("SELECT COUNT(*) FROM audit_log WHERE action = 'section_distribute'"), "1\n");
  // Without the default, the same placements again meet their own slices instead of failing.
  auto third = run([](core::UnitOfWork& u) { return distribute_stage(u, "الأولى", "sequential", "2026-03-01", false, kRegistrar); });
  // placed counts the students handled, not new rows: the table still holds four memberships.
  EXPECT_EQ(third.placed, 4);
  EXPECT_EQ(dump("SELECT COUNT(*), MIN(from_date) FROM section_members"), "4|'2026-03-01'\n");
  expect_refused(400, MSG_STAGE_HAS_NO_SECTIONS,
                 [](auto& u) { distribute_stage(u, "الثانية", "sequential", "", true, kRegistrar); });
}

TEST_F(SectionsDb, ListCountsActiveMembersWhateverTheirDates) {
  add_students(3);
  run([](core::UnitOfWork& u) {
    create_section(u, "الثانية", "Z", "", kRegistrar);
    bulk_create_sections(u, "الأولى", "B,A", 0, "", 1, kRegistrar);
    assign_students(u, "الأولى", "B", {"S1-1", "S1-2", "S1-3"}, "", kRegistrar);
    // Moving S1-1 from May closes its B row on 30 April but leaves it active, so the student
    // counts in both sections.
    assign_students(u, "الأولى", "A", {"S1-1"}, "2026-05-01", kRegistrar);  // B closed, still counted
    assign_students(u, "الأولى", "A", {"S1-2"}, "", kRegistrar);            // B deactivated
  });
  auto gone = run([](core::UnitOfWork& u) { return create_section(u, "الأولى", "C", "", kRegistrar); });
  run([&](core::UnitOfWork& u) { retire_section(u, gone.id, kRegistrar); });
  auto u = (*db_)->unit();
  std::string got;
  for (const auto& s : list_sections(u)) got += s.stage_name + "/" + s.code + "=" + std::to_string(s.members) + " ";
  // B counts S1-1 and S1-3, and A counts S1-1 and S1-2: four memberships for three students.
  // Stages come in their own order although Z was created first, B precedes A as requested, and
  // the retired C is not listed.
  EXPECT_EQ(got, "الأولى/B=2 الأولى/A=2 الثانية/Z=0 ");
}

}  // namespace
}  // namespace kiv::services
