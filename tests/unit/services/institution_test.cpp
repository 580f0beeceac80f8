/*
 * Checks how an institution's names, logos, stages and subjects are validated, stored and pulled
 * from a central server. The rules for logos and name lists run as plain functions over tables of
 * cases, while the rest needs a test database. A typical database test seeds rows, calls the
 * service inside a unit of work, commits, and then reads the tables back. Stage and subject lists
 * go through one function that must tell a rename from a removal plus an addition, because class
 * sessions refer to both by name.
 */
#include "services/institution.h"

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "core/db.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

// Both fields come back as actor and actor_role in the audit rows that the update test compares.
const Actor kRegistrar{"reg1", "registrar"};

std::string logo_of(std::string_view kind, std::size_t total_length) {
  std::string v = "data:image/" + std::string(kind) + ";base64,";
  // Pads with 'A', a valid base64 character, up to the wanted total. For "png" the prefix is 22
  // characters, so 400000 takes 399978 of them. A total no longer than the prefix still gets one,
  // so the value never ends at the marker.
  v.append(total_length > v.size() ? total_length - v.size() : 1, 'A');
  return v;
}

TEST(InstitutionLogoRule, FormatFirstThenSize) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string_view> want;
  };
  // The limit covers the whole value, prefix included, and 400000 itself still passes. The last
  // row breaks both rules and expects the format message, which pins the order of the two checks.
  const Case cases[] = {
      {"png", "data:image/png;base64,iVBORw0KGgo=", std::nullopt},
      {"jpeg", "data:image/jpeg;base64,/9j/4AAQ+w==", std::nullopt},
      {"jpg", "data:image/jpg;base64,abc", std::nullopt},
      {"gif", "data:image/gif;base64,R0lG", std::nullopt},
      {"webp", "data:image/webp;base64,UklG", std::nullopt},
      {"svg", "data:image/svg+xml;base64,PHN2Zz4=", MSG_LOGO_FORMAT},
      {"upper-case kind", "data:image/PNG;base64,abc", MSG_LOGO_FORMAT},
      {"no data after the marker", "data:image/png;base64,", MSG_LOGO_FORMAT},
      {"a blank in the data", "data:image/png;base64,ab c", MSG_LOGO_FORMAT},
      {"a line end after the data", "data:image/png;base64,abc\n", MSG_LOGO_FORMAT},
      {"not base64-marked", "data:image/png,abc", MSG_LOGO_FORMAT},
      {"a plain address", "https://example.org/logo.png", MSG_LOGO_FORMAT},
      {"exactly 400000 characters", logo_of("png", 400000), std::nullopt},
      {"400001 characters", logo_of("png", 400001), MSG_LOGO_SIZE},
      {"too long and of the wrong format", logo_of("svg+xml", 400001), MSG_LOGO_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logo_problem(c.value), c.want);
  }
}

TEST(InstitutionNameList, TrimsDropsEmptiesAndRefusesRepeats) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::optional<std::vector<std::string>> want;
  };
  // Repeats are looked for after trimming, so "أ" and " أ " clash. A refusal is nullopt, which
  // callers can tell from the valid empty list that an empty input gives.
  const Case cases[] = {
      {"trimmed, empties dropped, order kept", {" ب ", "", "أ", "   "}, std::vector<std::string>{"ب", "أ"}},
      {"equal after trimming", {"أ", " أ "}, std::nullopt},
      {"plain repeat", {"x", "y", "x"}, std::nullopt},
      {"empty list", {}, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_name_list(c.in), c.want);
  }
}

class InstitutionDb : public ::testing::Test {
 protected:
  // Work done in this unit lasts only if the test calls commit() before the unit goes out of
  // scope.
  core::UnitOfWork unit() { return db_->unit(); }
  template <class... A>
  void sql(std::string_view s, const A&... args) {
    db_->transact([&](core::UnitOfWork& u) { u.exec(s, args...); });
  }
  void add_session(std::string_view stage, std::string_view subject) {
    // The counter gives each session of a test its own uid, "u:1", "u:2" and so on. The statement
    // reuses ?1 as the join token and ?4 for all three timestamps.
    const std::string uid = "u:" + std::to_string(++sessions_);
    sql("INSERT INTO class_sessions (uid, stage_name, subject_name, session_date, started_at, join_token, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, '2026-03-01', ?4, ?1, ?4, ?4)",
        uid, stage, subject, core::utcnow());
  }
  // Reads through the database file instead of a unit, one line per row, with columns split by "|"
  // and text in quotes.
  std::string dump(const std::string& query) { return test::raw_dump(db_.file(), query); }
  // A list left as nullopt means none was sent, which is not the same as an empty list: applying
  // an empty one switches every entry off.
  InstitutionUpdate update(std::optional<std::vector<std::string>> stages = std::nullopt,
                           std::optional<std::vector<std::string>> subjects = std::nullopt, bool confirm = false) {
    InstitutionUpdate in;
    in.university_name = "جامعة";
    in.college_name = "كلية";
    in.stages = std::move(stages);
    in.subjects = std::move(subjects);
    in.confirm_rename = confirm;
    return in;
  }
  test::TestDb db_;
  int sessions_ = 0;
};

TEST_F(InstitutionDb, AMissingRowReadsAsEmpty) {
  auto u = unit();
  auto v = institution_view(u);
  EXPECT_EQ(v.identity.university_name, "");
  EXPECT_EQ(v.identity.college_logo, "");
  EXPECT_FALSE(v.configured);
}

TEST_F(InstitutionDb, ViewListsActiveStagesInOrderAndSubjectsByName) {
  // ج and أ share display_order 1 and come back as ids 1 and 3, so a tie does not fall back to the
  // name, which would put أ first. د has the lowest order but is inactive and must not show up.
  sql("INSERT INTO stages (id, name, display_order, is_active) VALUES (1, 'ج', 1, 1), (2, 'ب', 0, 1), "
      "(3, 'أ', 1, 1), (4, 'د', 0, 0)");
  sql("INSERT INTO subjects (name, is_active) VALUES ('z', 1), ('b', 1), ('old', 0), ('a', 1)");
  auto u = unit();
  auto v = institution_view(u);
  EXPECT_EQ(v.stages, (std::vector<std::string>{"ب", "ج", "أ"}));
  EXPECT_EQ(v.subjects, (std::vector<std::string>{"a", "b", "z"}));
}

TEST_F(InstitutionDb, UpdateStoresNamesKeepsOrClearsLogosAndAudits) {
  const std::string logo = "data:image/png;base64,AAAA";
  {
    // Fills both logos first, so that the second update can show one being kept and the other
    // cleared.
    auto u = unit();
    auto in = update();
    in.vendor_name = "مورّد";
    in.university_logo = logo;
    in.college_logo = logo;
    update_institution(u, in, kRegistrar);
    u.commit();
  }
  {
    auto u = unit();
    auto in = update();
    in.college_logo = "";  // university_logo stays null: kept
    update_institution(u, in, kRegistrar);
    u.commit();
  }
  auto u = unit();
  auto v = institution_view(u);
  EXPECT_EQ(v.identity.university_logo, logo);
  EXPECT_EQ(v.identity.college_logo, "");
  EXPECT_EQ(v.identity.vendor_name, "");  // the second update sent none
  EXPECT_TRUE(v.configured);
  EXPECT_EQ(dump("SELECT actor, actor_role, action, detail FROM audit_log ORDER BY id"),
            "'reg1'|'registrar'|'update_institution'|'جامعة - كلية'\n"
            "'reg1'|'registrar'|'update_institution'|'جامعة - كلية'\n");
}

TEST_F(InstitutionDb, StageListSetsOrderReactivatesAndDeactivates) {
  // The new list names id 3 and then id 1. Id 3 is switched back on in its old row with order 0,
  // id 1 moves to order 1, and id 2 is only deactivated, keeping its old order 1.
  sql("INSERT INTO stages (id, name, display_order, is_active) VALUES (1, 'الأولى', 0, 1), (2, 'الثانية', 1, 1), "
      "(3, 'الثالثة', 2, 0)");
  {
    auto u = unit();
    // One gone and none new: nothing to ask.
    apply_name_list(u, NameKind::stage, {"الثالثة", "الأولى"}, false);
    u.commit();
  }
  EXPECT_EQ(dump("SELECT id, name, display_order, is_active FROM stages ORDER BY id"),
            "1|'الأولى'|1|1\n2|'الثانية'|1|0\n3|'الثالثة'|0|1\n");
  {
    auto u = unit();
    // An empty list is a real instruction, not "no change": it leaves no stage active.
    apply_name_list(u, NameKind::stage, {}, false);
    u.commit();
  }
  EXPECT_EQ(dump("SELECT COUNT(*) FROM stages WHERE is_active = 1"), "0\n");
}

TEST_F(InstitutionDb, RenameWithHistoryNeedsConfirmation) {
  sql("INSERT INTO stages (id, name) VALUES (1, 'الخامسة'), (2, 'الرابعة')");
  add_session("الخامسة", "رياضيات");
  add_session("الخامسة", "فيزياء");
  {
    auto u = unit();
    // Caught by hand instead of with EXPECT_THROW, because both the status and the full message
    // are checked.
    try {
      update_institution(u, update(std::vector<std::string>{"الرابعة", "المرحلة الخامسة"}), kRegistrar);
      FAIL() << "a rename with history went through unasked";
    } catch (const InstitutionError& e) {
      EXPECT_EQ(e.status(), 409);
      EXPECT_STREQ(e.what(),
                   "«الخامسة» له سجلٌّ من محاضراتٍ وحضور، و«المرحلة الخامسة» جديد. أهذا تصحيحُ اسمٍ أم استبدالُ "
                   "مادّةٍ بأخرى؟ اختر من الشاشة — فالتخمينُ يُفسد كشوف الغياب في الحالتين.");
    }
  }  // rolled back: the names stored before the refusal go too
  EXPECT_EQ(dump("SELECT COUNT(*) FROM institution WHERE university_name <> ''"), "0\n");
  EXPECT_EQ(dump("SELECT COUNT(*) FROM audit_log"), "0\n");

  {
    auto u = unit();
    // The same lists with confirm set. Id 1 keeps its row and takes the new name, its position in
    // the list gives it order 1, both sessions move to the new name, and the change is logged in
    // name_changes.
    update_institution(u, update(std::vector<std::string>{"الرابعة", "المرحلة الخامسة"}, std::nullopt, true),
                       kRegistrar);
    u.commit();
  }
  EXPECT_EQ(dump("SELECT id, name, display_order, is_active FROM stages ORDER BY id"),
            "1|'المرحلة الخامسة'|1|1\n2|'الرابعة'|0|1\n");
  EXPECT_EQ(dump("SELECT DISTINCT stage_name FROM class_sessions"), "'المرحلة الخامسة'\n");
  EXPECT_EQ(dump("SELECT kind, old_name, new_name FROM name_changes"), "'stage'|'الخامسة'|'المرحلة الخامسة'\n");
}

TEST_F(InstitutionDb, SubjectWithoutHistoryIsRenamedInPlaceUnasked) {
  // One name gone and one new makes a rename, so id 7 is kept. No session uses the old name, so no
  // confirmation is needed, yet the change is still logged.
  sql("INSERT INTO subjects (id, name) VALUES (7, 'رياضيات'), (8, 'كيمياء')");
  add_session("الأولى", "كيمياء");  // history of another subject does not matter
  {
    auto u = unit();
    apply_name_list(u, NameKind::subject, {"الرياضيات", "كيمياء"}, false);
    u.commit();
  }
  EXPECT_EQ(dump("SELECT id, name, is_active FROM subjects ORDER BY id"), "7|'الرياضيات'|1\n8|'كيمياء'|1\n");
  EXPECT_EQ(dump("SELECT COUNT(*) FROM name_changes"), "1\n");
}

TEST_F(InstitutionDb, OneRemovedTwoAddedIsNoRename) {
  // With two candidates for one removed name there is no pair to ask about, even though the old
  // name has a session. The old row is deactivated, the new names get rows of their own, and no
  // name change is logged.
  sql("INSERT INTO stages (id, name) VALUES (1, 'قديمة')");
  add_session("قديمة", "x");
  {
    auto u = unit();
    apply_name_list(u, NameKind::stage, {"جديدة١", "جديدة٢"}, false);
    u.commit();
  }
  EXPECT_EQ(dump("SELECT id, name, is_active FROM stages ORDER BY id"),
            "1|'قديمة'|0\n2|'جديدة١'|1\n3|'جديدة٢'|1\n");
  EXPECT_EQ(dump("SELECT COUNT(*) FROM name_changes"), "0\n");
}

RegistryAnswer answer_of(int status, nlohmann::json body, std::string server_text, std::string error) {
  RegistryAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.server_text = std::move(server_text);
  a.error = std::move(error);
  return a;
}

TEST(InstitutionPull, TurnsTheCentralAnswerIntoAResult) {
  struct Case {
    const char* name;
    RegistryAnswer answer;
    PullResult want;
  };
  // Status 0 reports the transport error, and a refusal shows the server's text or, without one,
  // the status number. A 200 whose body holds no names, or is no object at all, counts as an
  // identity not yet set.
  const Case cases[] = {
      {"unreachable", answer_of(0, nullptr, "", "لا اتصال بالمركز"), {false, "تعذّر الوصول: لا اتصال بالمركز"}},
      {"refused with the server's text", answer_of(403, nullptr, "الجهاز غير معتمد", ""), {false, "الجهاز غير معتمد"}},
      {"refused without text", answer_of(500, nullptr, "", ""), {false, "المركز ردّ 500"}},
      {"no identity on the central server", answer_of(200, nlohmann::json::object(), "", ""),
       {false, "المركز لم يضبط هوية المؤسسة بعد"}},
      {"an answer that is no object", answer_of(200, nlohmann::json::array({1}), "", ""),
       {false, "المركز لم يضبط هوية المؤسسة بعد"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per row, so the transaction check below cannot be affected by an earlier
    // case.
    test::TestDb db;
    auto u = db->unit();
    auto got = pull_institution(u, [&] { return c.answer; });
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.detail, c.want.detail);
    EXPECT_FALSE(u.in_transaction()) << "a failed pull wrote something";
  }
}

TEST_F(InstitutionDb, PullCopiesTheNonEmptyFieldsAndStampsTheTime) {
  // Local values differ from the central ones, so the checks can tell a copied field from a kept
  // one.
  sql("INSERT INTO institution (id, university_name, college_name, vendor_name, created_at, updated_at) "
      "VALUES (1, 'محلية', 'كلية محلية', 'مورّد محلي', ?1, ?1)",
      core::utcnow());
  const auto at = core::utcnow();
  // Freezes the clock at a known value, so synced_at can be compared exactly.
  core::set_test_clock([at] { return at; });
  const RegistryAnswer answer = answer_of(200,
                                          {{"university_name", "جامعة المركز"},
                                           {"college_name", "كلية المركز"},
                                           {"university_logo", "data:image/png;base64,AAAA"},
                                           {"college_logo", ""},
                                           {"vendor_name", 5}},
                                          "", "");
  PullResult got;
  {
    auto u = unit();
    got = pull_institution(u, [&] { return answer; });
    u.commit();
  }
  // The test clock is set outside the fixture, so it has to be lifted here or it would outlast
  // this test.
  core::set_test_clock(nullptr);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.detail, "جامعة المركز — كلية المركز");
  auto u = unit();
  auto inst = load_institution(u);
  EXPECT_EQ(inst.university_logo, "data:image/png;base64,AAAA");
  EXPECT_EQ(inst.college_logo, "");
  // The answer carried the number 5 here, not text, so the local vendor name stays.
  EXPECT_EQ(inst.vendor_name, "مورّد محلي");
  EXPECT_EQ(inst.synced_at, at);
}

}  // namespace
}  // namespace kiv::services
