/*
 * Tests account creation, update, removal, listing and profile editing against a test database.
 * Accounts are seeded through create_user, which writes no audit rows, so rows found later come
 * from the operation under test. Operations run through attempt, which turns a refusal into a
 * status and message that tables of cases can compare. Stored results are read back in separate
 * read-only units, because the user objects a test holds are snapshots that do not follow later
 * writes.
 */
#include "services/users.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "services/accounts.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

struct Outcome {
  int status = 0;  // 0: done
  std::string message;
};

// The defaulted comparison covers all three fields, which lets a test compare the whole log with
// an expected list in one check.
struct AuditRow {
  std::string actor, action, detail;
  bool operator==(const AuditRow&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print rows readably when a
// comparison fails.
void PrintTo(const AuditRow& r, std::ostream* os) { *os << r.actor << " / " << r.action << " / " << r.detail; }

// Each operation runs in a unit of its own, committed on success and rolled
// back on a refusal, as a request's unit is.
class UsersTest : public ::testing::Test {
 protected:
  // Seeds an account and returns it as stored. An empty display name falls back to the username,
  // which matters for the name-clash cases. The inactive state is set by a separate update, so the
  // account is read again afterwards to return the final row.
  models::User add(const std::string& username, const std::string& role = "instructor",
                   const std::string& display_name = {}, bool active = true) {
    return db_->transact([&](core::UnitOfWork& uow) {
      NewUser u;
      u.username = username;
      u.password_hash = "old-hash";
      u.display_name = display_name.empty() ? username : display_name;
      u.role = role;
      auto created = create_user(uow, u);
      if (!active) uow.exec("UPDATE users SET is_active = 0 WHERE id = ?", created.id);
      return *find_user_by_id(uow, created.id);
    });
  }
  // The counter gives each session its own uid and join token, so one instructor can be given
  // several. The instructor id is what ties the session to the account for counting and for
  // deletion.
  void add_session(int64_t instructor_id) {
    const std::string n = std::to_string(++sessions_);
    db_->transact([&](core::UnitOfWork& uow) {
      const auto now = core::utcnow();
      uow.exec(
          "INSERT INTO class_sessions (uid, session_date, started_at, join_token, instructor_id, created_at, "
          "updated_at) VALUES (?, '2026-09-05', ?, ?, ?, ?, ?)",
          "room:" + n, now, "tok" + n, instructor_id, now, now);
    });
  }
  // Status 0 means fn returned and the commit succeeded. On a UserError the commit is skipped and
  // the unit ends with the function. Other exceptions pass through and fail the test.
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
  // Dereferences the lookup directly, so the account must exist. Tests that are unsure check
  // exists first.
  models::User get(int64_t id) {
    auto uow = db_->unit(core::Access::read_only);
    return *find_user_by_id(uow, id);
  }
  bool exists(int64_t id) {
    auto uow = db_->unit(core::Access::read_only);
    return find_user_by_id(uow, id).has_value();
  }
  // Ordering by id gives the rows in the order they were written, which the tests rely on when an
  // operation leaves more than one.
  std::vector<AuditRow> audit_rows() {
    auto uow = db_->unit(core::Access::read_only);
    std::vector<AuditRow> out;
    for (const auto& r : uow.query("SELECT actor, action, detail FROM audit_log ORDER BY id"))
      out.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2)});
    return out;
  }

  test::TestDb db_;
  int sessions_ = 0;
};

TEST(UsersRoles, LabelsInTheirOrder) {
  std::vector<std::string> order;
  for (const auto& [value, label] : ROLE_LABELS) order.emplace_back(value);
  EXPECT_EQ(order, (std::vector<std::string>{"admin", "registrar", "dept_head", "instructor"}));
  EXPECT_EQ(role_label("dept_head"), "رئيس قسم");
  // A value without a label is returned as it is, and role names are matched with their letter
  // case, so "Admin" is unknown.
  EXPECT_EQ(role_label("student"), "student");
  EXPECT_FALSE(is_known_role("Admin"));
}

// The seeded accounts are there to be collided with: the code "ali", a name with a title and
// diacritics, and "Sara" as the display name of x1.
TEST_F(UsersTest, CreationRefusals) {
  add("ali", "instructor", "د. عليّ حسن");
  add("x1", "instructor", "Sara");
  const models::User boss = add("boss", "admin");
  struct Case {
    const char* name;
    UserCreate in;
    int status;
    std::string_view message;
  };
  // ALI with the role root breaks two rules, and the 400 shows that the role is checked first. In
  // the last case the empty name becomes the code "sara", which clashes with x1's "Sara" although
  // the codes and roles differ.
  const Case cases[] = {
      {"unknown role", {"omar", "عمر", "student", ""}, 400, MSG_UNKNOWN_ROLE},
      {"role checked before the code", {"ALI", "عمر", "root", ""}, 400, MSG_UNKNOWN_ROLE},
      {"code in other letter case", {"Ali", "عمر", "instructor", ""}, 409, MSG_USERNAME_TAKEN},
      {"same name without title and diacritics", {"ali2", "علي حسن", "instructor", ""}, 409, MSG_NAME_CLASH},
      {"empty display name: the code is the name", {"sara", "", "registrar", ""}, 409, MSG_NAME_CLASH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = attempt([&](core::UnitOfWork& uow) { create_user_account(uow, boss, c.in, "h"); });
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_TRUE(audit_rows().empty());
}

// The password arrives already hashed and is stored unchanged, with the flag set that asks for a
// new one. The audit row gives the role's label, not its stored value.
TEST_F(UsersTest, CreatesATemporaryPasswordAccountAndAuditsIt) {
  const models::User boss = add("boss", "admin");
  UserRow row;
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) {
              row = create_user_account(uow, boss, {"Omar.K", "", "dept_head", "الحاسبات"}, "new-hash");
            }).status,
            0);
  // Read again by id to check what was committed, apart from the row the call returned.
  const models::User u = get(row.user.id);
  EXPECT_EQ(u.username, "Omar.K");  // kept as given
  EXPECT_EQ(u.display_name, "Omar.K");
  EXPECT_EQ(u.role, "dept_head");
  EXPECT_EQ(u.department, "الحاسبات");
  EXPECT_EQ(u.password_hash, "new-hash");
  EXPECT_TRUE(u.must_change_password);
  EXPECT_EQ(row.sessions_count, 0);
  EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{{"boss", "user_create", "Omar.K (رئيس قسم)"}}));
}

TEST_F(UsersTest, UpdateRefusals) {
  const models::User boss = add("boss", "admin");
  const models::User registrar = add("reg", "registrar");
  const models::User other = add("ali", "instructor", "علي حسن");
  add("sara", "instructor", "سارة");
  // The actor is a pointer to an account declared above, which must outlive the table. Fields left
  // out of changes stay unset and mean no change.
  struct Case {
    const char* name;
    const models::User* actor;
    int64_t target;
    UserChanges changes;
    int status;
    std::string_view message;
  };
  // Cases with two faults fix the order: a change of one's own role is refused before a name
  // clash, and a name clash before an unknown role. The names ending in ه and ة count as the same
  // name.
  const Case cases[] = {
      {"no such account", &boss, 999, {.display_name = "x"}, 404, MSG_UNKNOWN_USER},
      {"own role", &boss, boss.id, {.role = "registrar"}, 400, MSG_OWN_ROLE},
      {"own deactivation", &boss, boss.id, {.is_active = false}, 400, MSG_OWN_DEACTIVATION},
      {"own role before a clashing name", &boss, boss.id, {.display_name = "سارة", .role = "instructor"}, 400,
       MSG_OWN_ROLE},
      {"clashing name", &boss, other.id, {.display_name = "ساره"}, 409, MSG_NAME_CLASH},
      {"clashing name before an unknown role", &boss, other.id, {.display_name = "سارة", .role = "x"}, 409,
       MSG_NAME_CLASH},
      {"unknown role", &boss, other.id, {.role = "student"}, 400, MSG_UNKNOWN_ROLE},
      // An actor other than an administrator is the only way the lone
      // administrator can be the target of someone else's change.
      {"demoting the last administrator", &registrar, boss.id, {.role = "registrar"}, 400, MSG_LAST_ADMIN},
      {"deactivating the last administrator", &registrar, boss.id, {.is_active = false}, 400, MSG_LAST_ADMIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = attempt([&](core::UnitOfWork& uow) { update_user(uow, *c.actor, c.target, c.changes, std::nullopt); });
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, c.message);
    // The same refusal without writing anything, for the caller that hashes next.
    auto checked = attempt([&](core::UnitOfWork& uow) { check_user_update(uow, *c.actor, c.target, c.changes); });
    EXPECT_EQ(checked.status, c.status);
  }
  // The target's name is unchanged although several cases tried to replace it, and no refusal left
  // an audit row.
  EXPECT_EQ(get(other.id).display_name, "علي حسن");
  EXPECT_TRUE(audit_rows().empty());
}

// Five changes in one call leave a single audit row. Its parts come in a fixed order (name,
// department, role, activity, password), not in the order of the fields given.
TEST_F(UsersTest, UpdateNotesEveryChangeInOrder) {
  const models::User boss = add("boss", "admin");
  const models::User ali = add("ali", "instructor", "علي");
  // The flag says that the password is replaced, while the new hash travels as a separate argument
  // of update_user.
  UserChanges all{.display_name = "علي حسن", .role = "dept_head", .department = "الحاسبات", .is_active = false,
                  .new_password = true};
  UserRow row;
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) { row = update_user(uow, boss, ali.id, all, "fresh"); }).status, 0);
  const models::User u = get(ali.id);
  EXPECT_EQ(u.display_name, "علي حسن");
  EXPECT_EQ(u.role, "dept_head");
  EXPECT_EQ(u.department, "الحاسبات");
  EXPECT_FALSE(u.is_active);
  EXPECT_EQ(u.password_hash, "fresh");
  EXPECT_TRUE(u.must_change_password);
  // Role, activity and password change together, yet the version goes up by one for the whole
  // update, not once for each.
  EXPECT_EQ(u.token_version, ali.token_version + 1);
  EXPECT_EQ(row.user.role, "dept_head");
  EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{
                              {"boss", "user_update", "ali: الاسم · القسم · الدور → رئيس قسم · تعطيل · تعيين كلمة مرور"}}));
}

// Values are compared with the stored ones before rules apply: the administrator may send their
// own role and activity back, since neither differs. An empty department also equals what a seeded
// account has.
TEST_F(UsersTest, UpdateWithNothingNewWritesNoAuditRow) {
  const models::User boss = add("boss", "admin");
  const models::User ali = add("ali", "instructor", "علي");
  // Its own name and role given back unchanged, and the administrator's own
  // unchanged role and activity, are no changes.
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) {
              update_user(uow, boss, ali.id, {.display_name = "علي", .role = "instructor", .department = "",
                                              .is_active = true},
                          std::nullopt);
              update_user(uow, boss, boss.id, {.role = "admin", .is_active = true}, std::nullopt);
            }).status,
            0);
  EXPECT_TRUE(audit_rows().empty());
  // Both updates share one unit. The second sees the first one's uncommitted write, otherwise
  // activating would be no change and would leave no row.
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) {
              update_user(uow, boss, ali.id, {.is_active = false}, std::nullopt);
              update_user(uow, boss, ali.id, {.is_active = true}, std::nullopt);
            }).status,
            0);
  EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{{"boss", "user_update", "ali: تعطيل"},
                                                 {"boss", "user_update", "ali: تفعيل"}}));
}

// Starts with two active administrators and one inactive. Demoting the second is allowed because
// boss remains, but removing boss afterwards is refused.
TEST_F(UsersTest, OnlyAnotherActiveAdministratorAllowsTheRemoval) {
  const models::User boss = add("boss", "admin");
  const models::User second = add("second", "admin");
  add("dormant", "admin", "", /*active=*/false);
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) {
              update_user(uow, boss, second.id, {.role = "registrar"}, std::nullopt);
            }).status,
            0);
  // The local object still says admin, so the role is read from the database, and the deletion
  // below fetches its actor again for the same reason.
  EXPECT_EQ(get(second.id).role, "registrar");
  // Now boss is the only active one; the inactive administrator does not count.
  auto out = attempt([&](core::UnitOfWork& uow) { delete_user(uow, get(second.id), boss.id); });
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.message, MSG_LAST_ADMIN);
  EXPECT_TRUE(exists(boss.id));
}

// An account with recorded sessions is kept and deactivated, and one without is removed. The
// refusals run first, while the audit log is still empty, so the two rows at the end belong to the
// two removals.
TEST_F(UsersTest, DeleteDeletesOrDeactivates) {
  const models::User boss = add("boss", "admin");
  const models::User registrar = add("reg", "registrar");
  const models::User with_sessions = add("t001", "instructor", "علي");
  const models::User without = add("t002", "instructor", "سارة");
  add_session(with_sessions.id);
  add_session(with_sessions.id);

  struct Case {
    const char* name;
    const models::User* actor;
    int64_t target;
    int status;
    std::string_view message;
  };
  const Case refusals[] = {
      {"no such account", &boss, 999, 404, MSG_UNKNOWN_USER},
      {"oneself", &boss, boss.id, 400, MSG_OWN_DELETION},
      {"the last administrator", &registrar, boss.id, 400, MSG_LAST_ADMIN},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto out = attempt([&](core::UnitOfWork& uow) { delete_user(uow, *c.actor, c.target); });
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_TRUE(audit_rows().empty());

  // Each removal runs in its own unit and reports through these variables which of the two
  // outcomes took place.
  Removal first{}, second{};
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) { first = delete_user(uow, boss, with_sessions.id); }).status, 0);
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) { second = delete_user(uow, boss, without.id); }).status, 0);
  EXPECT_EQ(first, Removal::deactivated);
  EXPECT_EQ(second, Removal::deleted);
  // Stops the test if the account is gone, because get on the next line needs it to exist.
  ASSERT_TRUE(exists(with_sessions.id));
  EXPECT_FALSE(get(with_sessions.id).is_active);
  EXPECT_FALSE(exists(without.id));
  EXPECT_EQ(audit_rows(),
            (std::vector<AuditRow>{{"boss", "user_deactivate", "t001 — له جلسات مسجَّلة فعُطّل بدل الحذف"},
                                   {"boss", "user_delete", "t002"}}));
}

TEST_F(UsersTest, ListOrdersByRoleThenCodeAndCountsSessions) {
  add("zed", "admin");
  const models::User b = add("b", "instructor", "ب");
  add("a", "instructor", "أ");
  add("reg", "registrar");
  add("head", "dept_head");
  add_session(b.id);
  auto uow = db_->unit(core::Access::read_only);
  std::vector<std::string> order;
  std::vector<int64_t> counts;
  for (const auto& r : list_users(uow)) {
    order.push_back(r.user.username);
    counts.push_back(r.sessions_count);
  }
  // Roles sort by their stored text, so dept_head comes before instructor and registrar comes
  // last, unlike the order of ROLE_LABELS. Within a role the code decides: "a" precedes "b"
  // although it was added later.
  EXPECT_EQ(order, (std::vector<std::string>{"zed", "head", "a", "b", "reg"}));
  // Accounts without sessions stay in the list with a count of 0. The single session belongs to
  // "b", in fourth place.
  EXPECT_EQ(counts, (std::vector<int64_t>{0, 0, 0, 1, 0}));
}

TEST_F(UsersTest, ProfileRules) {
  const models::User head = add("head", "dept_head", "رئيس");
  add("sara", "instructor", "سارة");
  // The central mark is set by SQL after creation, and the account is read again so that the
  // object passed to update_profile carries it.
  const models::User cached = db_->transact([&](core::UnitOfWork& uow) {
    NewUser u;
    u.username = "t007";
    u.password_hash = "h";
    u.display_name = "علي";
    auto created = create_user(uow, u);
    uow.exec("UPDATE users SET origin_central = 1 WHERE id = ?", created.id);
    return *find_user_by_id(uow, created.id);
  });
  struct Case {
    const char* name;
    const models::User* me;
    std::string display_name;
    bool room;
    int status;
    std::string_view message;
  };
  // The name is trimmed before it is compared, so " علي " equals the stored name and is allowed
  // even on a room. The real rename stands last because the snapshot keeps the old name, and the
  // earlier cases need it to match the database.
  const Case cases[] = {
      {"blank name", &head, "  \t ", false, 400, MSG_NAME_REQUIRED},
      {"central account renamed on a room", &cached, "علي حسن", true, 409, MSG_NAME_SET_CENTRALLY},
      {"blank before central", &cached, " ", true, 400, MSG_NAME_REQUIRED},
      {"clash with another account", &head, "ساره", false, 409, MSG_NAME_CLASH},
      {"central account keeps its name on a room", &cached, " علي ", true, 0, ""},
      {"central account renamed on the central server", &cached, "علي حسن", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = attempt([&](core::UnitOfWork& uow) { update_profile(uow, *c.me, c.display_name, c.room); });
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_EQ(get(cached.id).display_name, "علي حسن");
  // Two cases succeed but one row is written: giving back the same name is no change.
  EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{{"t007", "profile_update", "علي → علي حسن"}}));
}

// Creation replaces an empty name with the code, so the empty one has to be written by SQL. The
// profile then shows the code, while the audit row puts a dash for the old name and not the code
// it was shown as.
TEST_F(UsersTest, ProfileOfAnEmptyNameShowsTheCodeAndAuditsADash) {
  const models::User u = add("omar", "instructor");
  db_->transact([&](core::UnitOfWork& uow) { uow.exec("UPDATE users SET display_name = '' WHERE id = ?", u.id); });
  EXPECT_EQ(profile_of(get(u.id)).display_name, "omar");
  Profile p;
  ASSERT_EQ(attempt([&](core::UnitOfWork& uow) { p = update_profile(uow, get(u.id), "عمر", false); }).status, 0);
  EXPECT_EQ(p.display_name, "عمر");
  EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{{"omar", "profile_update", "— → عمر"}}));
}

}  // namespace
}  // namespace kiv::services
