/*
 * Exercises the instructor account services against a temporary database: issuing codes,
 * generating passwords, and creating, listing, updating and resetting accounts. The fixture
 * commits its starting accounts directly through create_user, then runs the service calls through
 * attempt, which commits on success and turns a UserError into a status and message. Results are
 * then read back through new read-only units, so the assertions see what was committed and not
 * what a call merely returned. Audit rows are checked next to the account fields, because a
 * refused call must leave none and an accepted update must leave one even when it changes nothing.
 */
#include "services/instructors.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "services/accounts.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

// Result of attempt: the default value means the callback ran and its unit was committed,
// otherwise both fields come from the UserError that stopped it.
struct Outcome {
  int status = 0;  // 0: done
  std::string message;
};

class InstructorsTest : public ::testing::Test {
 protected:
  // Commits the account in a transaction of its own, so later units can see it. The hash
  // "old-hash" and the raised must_change_password flag are deliberate starting values: a reset
  // has to change both, and a refused reset has to leave the hash alone.
  models::User add(const std::string& username, const std::string& role = "instructor",
                   const std::string& display_name = {}) {
    return db_->transact([&](core::UnitOfWork& uow) {
      NewUser u;
      u.username = username;
      u.password_hash = "old-hash";
      u.display_name = display_name;
      u.role = role;
      u.must_change_password = true;
      return create_user(uow, u);
    });
  }
  // Writes the row with plain SQL and takes the code as given, without looking for a matching
  // account. That lets a test store a code in another letter case.
  void timetable(const std::string& code, const std::string& stage, const std::string& subject, int weekday,
                 bool active = true) {
    db_->transact([&](core::UnitOfWork& uow) {
      const auto now = core::utcnow();
      uow.exec(
          "INSERT INTO timetable (weekday, start_time, end_time, subject_name, stage_name, instructor_username, "
          "is_active, created_at, updated_at) VALUES (?, '08:00', '09:00', ?, ?, ?, ?, ?, ?)",
          weekday, subject, stage, code, active, now, now);
    });
  }
  // The commit stands inside the try, so a UserError thrown by the callback skips it and nothing
  // the callback wrote is kept. Other exception types are not caught here and fail the test.
  Outcome attempt(const std::function<void(core::UnitOfWork&)>& fn) {
    auto uow = db_->unit();
    try {
      fn(uow);
      uow.commit();
      return {};
    } catch (const UserError& e) {
      return {e.status(), e.what()};
    }
  }
  // The lookup result is dereferenced unchecked, so the id must belong to an existing account.
  models::User get(int64_t id) {
    auto uow = db_->unit(core::Access::read_only);
    return *find_user_by_id(uow, id);
  }
  // Joins actor and detail into one string per row, in id order, so a single comparison covers who
  // acted, on what, how often and in which order.
  std::vector<std::string> audit_details(std::string_view action) {
    auto uow = db_->unit(core::Access::read_only);
    std::vector<std::string> out;
    for (const auto& r : uow.query("SELECT actor || ' | ' || detail FROM audit_log WHERE action = ? ORDER BY id",
                                   action))
      out.push_back(r.get<std::string>(0));
    return out;
  }

  test::TestDb db_;
  // Must stay declared after db_: members are initialised in declaration order, and this
  // initialiser calls add, which already needs the database.
  models::User registrar_ = add("reg", "registrar", "شعبة");
};

TEST(InstructorCode, AtLeastThreeDigits) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // 999 and 1000 sit on either side of the padding limit: shorter numbers are filled with zeros to
  // three digits, longer ones are written in full and not cut.
  const Case cases[] = {{1, "t001"}, {42, "t042"}, {999, "t999"}, {1000, "t1000"}, {12345, "t12345"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(instructor_code(c.n), c.want);
  }
}

TEST(GeneratedPassword, TenCharactersOfTheAlphabet) {
  for (int i = 0; i < 200; ++i) {
    const std::string p = generate_password();
    ASSERT_EQ(p.size(), 10u);
    for (char ch : p) ASSERT_NE(PASSWORD_ALPHABET.find(ch), std::string_view::npos) << p;
  }
  // The next test relies on this size for its array of counts and for its split into 8 and 23
  // characters.
  EXPECT_EQ(PASSWORD_ALPHABET.size(), 31u);
  // With 31 equally likely characters in ten places, two draws agree by chance about once in 8 *
  // 10^14 runs, so a failure here means the generator repeats itself.
  EXPECT_NE(generate_password(), generate_password());
}

TEST(GeneratedPassword, EveryCharacterEquallyLikely) {
  // A byte taken modulo 31 would favour the first eight characters by 9 to 8;
  // over a million draws that is about 3900 extra each, fifty standard
  // deviations of a fair draw, so the bound below separates the two for good.
  std::array<int64_t, 31> counts{};
  for (int i = 0; i < 100'000; ++i)
    for (char ch : generate_password()) ++counts[PASSWORD_ALPHABET.find(ch)];
  // A byte has 256 values, and 256 = 8 * 31 + 8. Under a plain modulo the first eight characters
  // would each come from nine byte values and the other 23 from eight, hence the two groups.
  double first = 0, rest = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) (i < 8 ? first : rest) += static_cast<double>(counts[i]);
  // The groups differ in size, so their averages per character are compared and not their sums.
  const double first_mean = first / 8, rest_mean = rest / 23;
  EXPECT_LT(std::abs(first_mean - rest_mean), 1000.0) << first_mean << " vs " << rest_mean;
  // A fair share is 1,000,000 / 31, about 32,258 draws. This floor also catches a single neglected
  // character, which the two averages could hide.
  for (auto n : counts) EXPECT_GT(n, 30'000);
}

TEST_F(InstructorsTest, NextCodeIsTheLowestFree) {
  struct Case {
    const char* name;
    std::vector<std::string> codes;
    const char* want;
  };
  // The gap case shows that the lowest free number is wanted and not the highest plus one: with
  // t001 and t003 taken the answer is t002, not t004. T001 blocks t001, while t1 and t01 do not,
  // so case is ignored but padding is significant.
  const Case cases[] = {
      {"none yet", {}, "t001"},
      {"a gap", {"t001", "t003"}, "t002"},
      {"other letter case counts", {"T001"}, "t002"},
      {"an unpadded code is another code", {"t1", "t01"}, "t001"},
      {"other names do not count", {"admin", "tom", "x001"}, "t001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty database, otherwise codes from earlier cases would still be taken.
    test::TestDb fresh;
    // The unit is never committed: the search runs in the same unit as the inserts and has to see
    // them.
    auto uow = fresh->unit();
    for (const auto& code : c.codes) {
      NewUser u;
      u.username = code;
      u.password_hash = "h";
      u.display_name = code;
      create_user(uow, u);
    }
    EXPECT_EQ(next_instructor_code(uow), c.want);
  }
}

TEST_F(InstructorsTest, NextCodeGrowsPastThreeDigits) {
  db_->transact([&](core::UnitOfWork& uow) {
    // Fills t001 to t999 without a gap, so the only possible answer has four digits. Plain inserts
    // are enough here because only the stored codes matter.
    for (int n = 1; n <= 999; ++n)
      uow.exec("INSERT INTO users (username, password_hash, display_name, created_at, updated_at) "
               "VALUES (?, 'h', ?, ?, ?)",
               instructor_code(n), "name " + std::to_string(n), core::utcnow(), core::utcnow());
  });
  auto uow = db_->unit(core::Access::read_only);
  EXPECT_EQ(next_instructor_code(uow), "t1000");
}

TEST_F(InstructorsTest, CreateIssuesTheCodeAndKeepsThePasswordPermanent) {
  // Occupies the first code, so the new account has to receive t002.
  add("t001");
  InstructorRow row;
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) {
              row = create_instructor(uow, registrar_, "  د. علي حسن  ", " الحاسبات ", "gen-hash");
            }).status,
            0);
  EXPECT_EQ(row.user.username, "t002");
  EXPECT_EQ(row.subjects, 0);
  const models::User u = get(row.user.id);
  EXPECT_EQ(u.role, "instructor");
  EXPECT_EQ(u.display_name, "د. علي حسن");
  EXPECT_EQ(u.department, "الحاسبات");
  EXPECT_EQ(u.password_hash, "gen-hash");
  // Unlike the accounts made by add, a created instructor is not forced to change the issued
  // password.
  EXPECT_FALSE(u.must_change_password);
  // The detail holds the issued code and the trimmed name, not the text as it was passed in.
  EXPECT_EQ(audit_details("instructor_create"), (std::vector<std::string>{"reg | t002 — د. علي حسن"}));
}

TEST_F(InstructorsTest, CreateRefusesANameOfTheSameKey) {
  add("t001", "instructor", "علي حسن");
  add("Sara");  // no display name: the code is its name
  struct Case {
    const char* name;
    std::string full_name;
  };
  // The first name becomes equal to the stored one once its title is cut and its blanks collapse.
  // The second matches an account that has only a username, in another letter case and with blanks
  // around it.
  const Case cases[] = {{"title and extra blanks", "أ.د.  علي   حسن"}, {"another account's code", " sara "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check refuses by itself, before any create is tried. The create is then called without
    // it and must refuse as well, so it does not depend on the caller having checked first.
    auto checked = attempt([&](core::UnitOfWork& uow) { check_instructor_create(uow, c.full_name); });
    EXPECT_EQ(checked.status, 409);
    auto out = attempt([&](core::UnitOfWork& uow) { create_instructor(uow, registrar_, c.full_name, "", "h"); });
    EXPECT_EQ(out.status, 409);
    EXPECT_EQ(out.message, MSG_INSTRUCTOR_NAME_TAKEN);
  }
  EXPECT_TRUE(audit_details("instructor_create").empty());
}

TEST_F(InstructorsTest, ListHoldsInstructorsByNameWithTheirSubjects) {
  // Added before the two accounts that sort ahead of it, so a list in id order would fail.
  const models::User b = add("t002", "instructor", "ب");
  const models::User a = add("t001", "instructor", "أ");
  const models::User a_too = add("t003", "instructor", "أ");  // same name: the id decides
  // Holds another role, so it must be missing from the list.
  add("head", "dept_head", "آ");
  timetable("t001", "الأولى", "برمجة", 0);
  timetable("t001", "الأولى", "برمجة", 2);   // the same pair twice
  timetable("t001", "الثانية", "برمجة", 1);  // same subject, another stage
  timetable("t001", "الأولى", "شبكات", 3, /*active=*/false);
  timetable("T001", "الأولى", "رياضيات", 4);  // the code compared exactly
  auto uow = db_->unit(core::Access::read_only);
  std::vector<int64_t> ids, subjects;
  for (const auto& r : list_instructors(uow)) {
    ids.push_back(r.user.id);
    subjects.push_back(r.subjects);
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{a.id, a_too.id, b.id}));
  // Five rows give the first instructor 2: one subject in two stages makes two pairs, the repeated
  // pair counts once, and the inactive row and the one under T001 do not count. Instructors
  // without rows are still listed, with 0.
  EXPECT_EQ(subjects, (std::vector<int64_t>{2, 0, 0}));
}

TEST_F(InstructorsTest, UpdateSetsTheGivenFieldsAndAuditsEveryCall) {
  const models::User t1 = add("t001", "instructor", "علي");
  add("t002", "instructor", "سارة");
  const models::User head = add("head", "dept_head", "رئيس");
  struct Case {
    const char* name;
    int64_t id;
    InstructorPatch patch;
    int status;
    std::string_view message;
  };
  // An existing account of another role gets the same 404 as an unknown id. The clashing name
  // differs from the stored one only in its last letter, teh marbuta against heh, which the name
  // key treats as equal.
  const Case refusals[] = {
      {"no such id", 999, {}, 404, MSG_UNKNOWN_INSTRUCTOR},
      {"not an instructor", head.id, {.department = "x"}, 404, MSG_UNKNOWN_INSTRUCTOR},
      {"another account's name", t1.id, {.full_name = "ساره"}, 409, MSG_INSTRUCTOR_NAME_TAKEN_SHORT},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto out = attempt([&](core::UnitOfWork& uow) { update_instructor(uow, registrar_, c.id, c.patch); });
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, c.message);
  }
  InstructorRow row;
  // Three updates share one unit: a name with blanks around it, an empty patch, and a patch
  // without a name. The name must survive the later two, since a field that is not given stays as
  // it is.
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) {
              update_instructor(uow, registrar_, t1.id, {.full_name = " علي "});  // its own name is no clash
              update_instructor(uow, registrar_, t1.id, {});
              row = update_instructor(uow, registrar_, t1.id, {.department = " الرياضيات ", .is_active = false});
            }).status,
            0);
  const models::User u = get(t1.id);
  EXPECT_EQ(u.display_name, "علي");
  EXPECT_EQ(u.department, "الرياضيات");
  EXPECT_FALSE(u.is_active);
  // The returned row already carries the new value, so a caller need not read the account again.
  EXPECT_FALSE(row.user.is_active);
  // Three equal rows, one for each call: the empty patch is audited too.
  EXPECT_EQ(audit_details("instructor_update"), (std::vector<std::string>(3, "reg | t001")));
}

TEST_F(InstructorsTest, ResetReplacesThePasswordAndRaisesTheVersion) {
  const models::User t1 = add("t001", "instructor", "علي");
  const models::User head = add("head", "dept_head", "رئيس");
  // An unknown id and an account of another role must be refused alike, both by the reset and by
  // the separate check.
  for (int64_t id : {int64_t{999}, head.id}) {
    auto out = attempt([&](core::UnitOfWork& uow) { reset_instructor_password(uow, registrar_, id, "h"); });
    EXPECT_EQ(out.status, 404);
    EXPECT_EQ(out.message, MSG_UNKNOWN_INSTRUCTOR);
    EXPECT_EQ(attempt([&](core::UnitOfWork& uow) { check_instructor(uow, id); }).status, 404);
  }
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) { reset_instructor_password(uow, registrar_, t1.id, "new-hash"); })
                .status,
            0);
  const models::User u = get(t1.id);
  EXPECT_EQ(u.password_hash, "new-hash");
  EXPECT_FALSE(u.must_change_password);
  // t1 is the copy taken before the reset, so this compares the stored version with its earlier
  // value.
  EXPECT_EQ(u.token_version, t1.token_version + 1);
  // The refused reset in the loop above must not have touched this account.
  EXPECT_EQ(get(head.id).password_hash, "old-hash");
  EXPECT_EQ(audit_details("instructor_reset_pw"), (std::vector<std::string>{"reg | t001"}));
}

}  // namespace
}  // namespace kiv::services
