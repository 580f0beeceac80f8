/*
 * Checks the rules for accounts: which login names are reserved, where a credential change is
 * decided, how a sign-in name finds its account, and what a password change writes. It also covers
 * the public form of a user and the audit log. The tests of pure functions run without a database.
 * The others open a unit of work from the fixture and read their own writes back through it, so
 * they need no commit, except for the audit test, where committing is the point.
 */
#include "services/accounts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/audit.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

// Accounts with a placeholder hash: nothing here verifies a password.
int64_t add(core::UnitOfWork& uow, const std::string& username, const std::string& login_name = {}) {
  NewUser u;
  u.username = username;
  u.password_hash = "x";
  auto created = create_user(uow, u);
  // An account without a login name skips set_login_name altogether and stays as create_user left
  // it.
  if (!login_name.empty()) set_login_name(uow, created.id, login_name);
  return created.id;
}

TEST(AccountsReservedLoginName, TheShapeOfCentralCodes) {
  struct Case {
    const char* name;
    bool reserved;
  };
  // Reserved means one t in either case followed by digits up to the end. "t" fails because it has
  // no digit, "t12a" because a letter follows the digits, and "at123" because the t is not first.
  const Case cases[] = {{"t123", true}, {"T9", true},     {"t0", true},      {"t", false},    {"T", false},
                        {"t12a", false}, {"at123", false}, {"t 12", false}, {"tt12", false}, {"x123", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_reserved_login_name(c.name), c.reserved);
  }
}

// The cases fix the order of the decision. Outside a room the change is local. In a room with
// arbitration, the central account goes to the centre. With no central address, both kinds of
// account change locally with a notice. With an address but no arbitration, a local account still
// changes here, while a central one is refused unless it has a temporary password and the caller
// lets that pass.
TEST(AccountsCredentialPath, DecidesWhereAChangeIsMade) {
  struct Case {
    const char* name;
    CredentialSituation situation;
    bool origin_central, temporary, temporary_passes;
    CredentialPath want;
  };
  const CredentialSituation central_mode{.room = false, .central_address_set = false, .arbitrated = false};
  const CredentialSituation room_alone{.room = true, .central_address_set = false, .arbitrated = false};
  // An address is set but arbitration is not available, which is what separates this from a room
  // standing alone.
  const CredentialSituation room_bad_address{.room = true, .central_address_set = true, .arbitrated = false};
  const CredentialSituation room_arbitrated{.room = true, .central_address_set = true, .arbitrated = true};
  const Case cases[] = {
      {"central mode", central_mode, false, false, true, CredentialPath::local},
      {"arbitrated", room_arbitrated, true, true, true, CredentialPath::central},
      {"room alone, central account", room_alone, true, false, true, CredentialPath::local_notice},
      {"room alone, local account", room_alone, false, false, false, CredentialPath::local_notice},
      {"bad address, central account", room_bad_address, true, false, true, CredentialPath::refused},
      {"bad address, temporary password, password change", room_bad_address, true, true, true, CredentialPath::local},
      {"bad address, temporary password, login name", room_bad_address, true, true, false, CredentialPath::refused},
      {"bad address, local account", room_bad_address, false, false, false, CredentialPath::local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::User u;
    u.origin_central = c.origin_central;
    u.must_change_password = c.temporary;
    // The last argument belongs to the operation and not to the account: with the same temporary
    // password, true gives local and false gives refused.
    EXPECT_EQ(credential_path(c.situation, u, c.temporary_passes), c.want);
  }
}

class AccountsDb : public ::testing::Test {
 protected:
  test::TestDb db;
};

TEST_F(AccountsDb, SignInLookupPrefersTheExactCode) {
  auto uow = db->unit();
  const int64_t rami = add(uow, "Rami");
  const int64_t other = add(uow, "t900", "rami");  // someone chose the other's code in lower case
  const int64_t nour = add(uow, "nour", "Sunny");
  struct Case {
    const char* submitted;
    std::optional<int64_t> found;
  };
  // An exact username is tried first, so "Rami" finds its owner although the other login name
  // matches it in any case. "RAMI" is nobody's exact username, so the login name wins. The
  // submitted text is not trimmed, which is why "Sunny " finds nobody.
  const Case cases[] = {{"Rami", rami}, {"rami", other}, {"RAMI", other}, {"sunny", nour},
                        {"Sunny ", std::nullopt}, {"", std::nullopt}, {"ghost", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.submitted);
    auto u = find_for_login(uow, c.submitted);
    // This must stop the case on a mismatch, because the next check dereferences the expected id.
    ASSERT_EQ(u.has_value(), c.found.has_value());
    if (u) {
      EXPECT_EQ(u->id, *c.found);
    }
  }
}

TEST_F(AccountsDb, NameTakenByAnotherAccountInAnyCase) {
  auto uow = db->unit();
  const int64_t me = add(uow, "t100", "Mine");
  add(uow, "Rami", "Sunny");
  add(uow, "plain");  // no login name: the empty name is never "taken"
  struct Case {
    const char* name;
    bool taken;
  };
  // Both usernames and login names of other accounts count as taken, without regard to case. The
  // account passed as the last argument is left out, so people may keep or recase their own names.
  const Case cases[] = {{"rami", true}, {"SUNNY", true}, {"PLAIN", true},
                        {"mine", false},  // my own login name
                        {"T100", false},  // my own code
                        {"free", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login_name_taken(uow, c.name, me), c.taken);
  }
}

TEST_F(AccountsDb, PasswordChangeRaisesTheVersionAndRecordsWhereItWasDecided) {
  auto uow = db->unit();
  const int64_t id = add(uow, "t100");
  // Gives each column a value that differs from what the calls below should write, so a column
  // left alone can be told from one that was reset.
  uow.exec("UPDATE users SET must_change_password = 1, cred_notice = 'old notice', cached_pw_epoch = 4 WHERE id = ?",
           id);

  // A local change clears the temporary flag and marks the password as local. The central epoch
  // passed in is ignored, so the stored 4 stays.
  EXPECT_EQ(apply_password_change(uow, id, {.new_hash = "h1", .arbitrated = false, .central_pw_epoch = 0, .notice = ""}),
            1);
  auto u = *find_user_by_id(uow, id);
  EXPECT_EQ(u.password_hash, "h1");
  EXPECT_FALSE(u.must_change_password);
  EXPECT_TRUE(u.password_local);
  EXPECT_EQ(u.cred_notice, "old notice");  // an empty notice leaves it alone
  EXPECT_EQ(u.cached_pw_epoch, 4);

  EXPECT_EQ(apply_password_change(uow, id, {.new_hash = "h2", .arbitrated = false, .central_pw_epoch = 0,
                                            .notice = std::string(NOTICE_PASSWORD_LOCAL)}),
            2);
  EXPECT_EQ(find_user_by_id(uow, id)->cred_notice, NOTICE_PASSWORD_LOCAL);

  // An arbitrated change takes the central epoch, 4 to 9, and drops the local mark. Here an empty
  // notice does erase the stored one, unlike in the first call.
  EXPECT_EQ(apply_password_change(uow, id, {.new_hash = "h3", .arbitrated = true, .central_pw_epoch = 9, .notice = ""}),
            3);
  u = *find_user_by_id(uow, id);
  EXPECT_FALSE(u.password_local);
  EXPECT_EQ(u.cached_pw_epoch, 9);
  EXPECT_EQ(u.cred_notice, "");
}

TEST_F(AccountsDb, UserOutNeverCarriesTheHash) {
  auto uow = db->unit();
  const int64_t id = add(uow, "t100", "Layla");
  auto out = user_out(*find_user_by_id(uow, id));
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // The whole list is compared, so a newly exposed field fails the test. Order counts too: the
  // keys are expected as listed and not alphabetically, so the output type must preserve insertion
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "login_name", "display_name", "role", "department",
                                            "must_change_password", "origin_central", "cred_notice"}));
  EXPECT_EQ(out["login_name"], "Layla");
  EXPECT_EQ(out["role"], "instructor");
}

TEST_F(AccountsDb, SeedingWithoutPasswordCreatesNothing) {
  auto uow = db->unit();
  seed_first_admin(uow, "");
  EXPECT_FALSE(any_user(uow));
}

TEST(AuditVocabulary, LabelsAndSensitiveSet) {
  struct Case {
    const char* action;
    const char* label;
    bool sensitive;
  };
  // Labels and sensitivity are independent: "login" has a label but is not sensitive. An action
  // without a label falls back to its own name instead of an empty text.
  const Case cases[] = {
      {"login", "تسجيل دخول", false},
      {"change_password", "تغيير كلمة مرور", false},
      {"user_delete", "حذف مستخدم", true},
      {"audit_archive", "أرشفة سجل التدقيق", true},
      {"device_unbind", "فكّ ارتباط جهاز", true},
      {"first_run_setup", "first_run_setup", false},  // unlabelled: shown by its name
      {"login_name_change", "login_name_change", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(action_label(c.action), c.label);
    EXPECT_EQ(is_sensitive(c.action), c.sensitive);
  }
}

TEST_F(AccountsDb, AuditRowGoesWithItsUnitOfWork) {
  {
    // The inner blocks matter: each unit must be destroyed before the next one opens, and leaving
    // this block without a commit is what discards the row.
    auto uow = db->unit();
    audit(uow, "nour", "instructor", "login");
    // not committed: rolled back with the unit
  }
  {
    auto uow = db->unit();
    audit(uow, "nour", "instructor", "login_name_change", "nour → Layla");
    uow.commit();
  }
  auto uow = db->unit(core::Access::read_only);
  auto rows = uow.query("SELECT actor, actor_role, action, detail, at FROM audit_log");
  // One row shows that the first entry was rolled back, and stopping here on failure protects the
  // indexing below.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("detail"), "nour → Layla");
  EXPECT_EQ(rows[0].get<std::string>("actor_role"), "instructor");
  // No time is passed to audit, so the column has to be filled on its side.
  EXPECT_FALSE(rows[0].is_null("at"));
}

}  // namespace
}  // namespace kiv::services
