/*
 * Checks how account data from the central server is written into a room's users table, by a
 * sign-in, by a bulk refresh and by a status parcel. Each call runs in its own unit of work, which
 * is committed before the helper returns. The tests then read the database file directly, so they
 * judge the stored row rather than the returned object. Accounts made by the fixture start at
 * password epoch 3 with the hash "hash-" plus the username, and the expected rows are worked out
 * from that start.
 */
#include "services/accounts_cache.h"

#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "services/accounts.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

using nlohmann::json;

// Hashes are stand-ins: these rules store what they are given and never verify.
class CachedAccounts : public ::testing::Test {
 protected:
  // A local account, or one cached from the central server (epoch 3).
  int64_t add(const std::string& username, bool central, const std::string& login_name = {},
              bool password_local = false) {
    auto uow = db_->unit();
    NewUser u;
    u.username = username;
    u.password_hash = "hash-" + username;
    u.display_name = "محلي " + username;
    const auto id = create_user(uow, u).id;
    // The cache columns are written by a direct UPDATE once create_user has returned the id. The
    // login name goes in the same way, without passing through the functions under test.
    uow.exec("UPDATE users SET origin_central = ?, cached_pw_epoch = 3, password_local = ?, login_name = ? WHERE id = ?",
             central, password_local, login_name, id);
    uow.commit();
    return id;
  }

  // Plays one sign-in. The hash is handed over as a callback that counts its calls, so a test can
  // tell whether cache_account asked for it at all. The counter restarts here and so covers the
  // latest call only. The commit happens even when no user comes back, so a stray write by a
  // refused profile would reach the file and be noticed.
  std::optional<models::User> cache(const json& profile, const std::string& hash = "typed-hash") {
    auto uow = db_->unit();
    hashed_ = 0;
    auto u = cache_account(uow, profile, [&] {
      ++hashed_;
      return hash;
    });
    uow.commit();
    return u;
  }

  // Takes either of the two bulk functions, since both accept a unit and a JSON value and return
  // the number of accounts changed.
  template <class F>
  int run(F&& fn, const json& rows) {
    auto uow = db_->unit();
    const int n = fn(uow, rows);
    uow.commit();
    return n;
  }

  // "username|hash|login|notice|active|role|display|token|epoch|pwlocal|central"
  std::string row(const std::string& username) {
    // The username is pasted into the SQL text, so it must not contain a quote character.
    return test::raw_dump(db_.file(),
                          "SELECT username, password_hash, login_name, cred_notice, is_active, role, display_name, "
                          "token_version, cached_pw_epoch, password_local, origin_central FROM users WHERE username = '" +
                              username + "'");
  }

  test::TestDb db_;
  int hashed_ = 0;
};

json profile(const std::string& username, int epoch, const char* extra = "{}") {
  json p = {{"username", username}, {"display_name", "د. " + username}, {"role", "instructor"}, {"department", "رياضيات"},
            {"is_active", true},    {"must_change_password", false},      {"pw_epoch", epoch}};
  // Keys in extra replace the defaults, and a JSON null is stored as null rather than removing the
  // key. The defaults hold no login_name, so that key exists only when a test adds it.
  p.update(json::parse(extra));
  return p;
}

TEST_F(CachedAccounts, FirstSignInCachesTheCentralProfile) {
  auto u = cache(profile("t100", 4, R"({"login_name": "ali", "must_change_password": true})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(hashed_, 1);
  EXPECT_TRUE(u->origin_central);
  EXPECT_TRUE(u->must_change_password);
  EXPECT_TRUE(u->last_login_at.has_value());
  // Epoch 4 comes from the profile, while the token version starts at 0 and password_local is off.
  EXPECT_EQ(row("t100"), "'t100'|'typed-hash'|'ali'|''|1|'instructor'|'د. t100'|0|4|0|1\n");
}

TEST_F(CachedAccounts, ProfilesThatAreNeverWritten) {
  add("admin", /*central=*/false);
  const std::string admin_before = row("admin");
  struct Case {
    const char* name;
    json profile;
  };
  const Case cases[] = {
      {"role outside the four", profile("t100", 1, R"({"role": "superuser"})")},
      {"no role", profile("t100", 1, R"({"role": null})")},
      {"blank username", profile("  ", 1)},
      // A central account of the same name must not take over the room's own.
      {"account made on the room", profile("admin", 9, R"({"role": "admin"})")},
  };
  // Rows are not cleared between cases, so the single count after the loop shows that none of the
  // four profiles inserted an account.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cache(c.profile));
    // A refused profile must be turned away before the hash is computed.
    EXPECT_EQ(hashed_, 0);
  }
  EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT COUNT(*) FROM users"), "1");
  EXPECT_EQ(row("admin"), admin_before);
}

TEST_F(CachedAccounts, APasswordChangedHereStaysUntilTheCentralVersionMoves) {
  struct Case {
    const char* name;
    bool password_local;
    int epoch;
    std::string hash;
  };
  // The stored epoch is 3. With a password changed here, profile epochs 3 and 2 keep "hash-t1" and
  // only 4 replaces it. Without a local change, the typed password is stored even at the same
  // epoch.
  const Case cases[] = {
      {"changed here, same version", true, 3, "hash-t1"},
      {"changed here, older version", true, 2, "hash-t1"},
      {"changed here, newer version", true, 4, "typed-hash"},
      {"not changed here", false, 3, "typed-hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::raw_sql(db_.file(), "DELETE FROM users");
    add("t1", true, "", c.password_local);
    ASSERT_TRUE(cache(profile("t1", c.epoch)));
    EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT password_hash FROM users"), c.hash);
    // The callback must run only when its result is going to be stored.
    EXPECT_EQ(hashed_, c.hash == "typed-hash" ? 1 : 0);
    // The epoch follows the profile even when the hash is kept, and it may go down: the
    // older-version case moves it from 3 to 2.
    EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT cached_pw_epoch FROM users"), std::to_string(c.epoch));
  }
}

TEST_F(CachedAccounts, LoginNamesFromTheCentralServer) {
  struct Case {
    const char* name;
    const char* profile_extra;
    std::string login, notice, other_login, other_notice;
  };
  // A missing key and a null value mean different things: the first keeps the login name, the
  // second clears it and leaves a notice. In the last case "Huda" clashes with "huda" despite the
  // capital, so t1 gets the name and t2 loses its own and is told.
  const Case cases[] = {
      {"no login_name key keeps the room's", "{}", "mine", "", "", ""},
      {"the same name changes nothing", R"({"login_name": "mine"})", "mine", "", "", ""},
      {"cleared centrally", R"({"login_name": ""})", "", std::string(NOTICE_ALIAS_LOST), "", ""},
      {"null clears too", R"({"login_name": null})", "", std::string(NOTICE_ALIAS_LOST), "", ""},
      {"taken from another local account", R"({"login_name": "Huda"})", "Huda", "", "", std::string(NOTICE_ALIAS_LOST)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::raw_sql(db_.file(), "DELETE FROM users");
    add("t1", true, "mine");
    add("t2", false, "huda");
    // Only the last case needs t2 to hold a login name. The test finds it by the word "taken" in
    // the label, so rewording that label would change the setup.
    if (std::string(c.name).find("taken") == std::string::npos) test::raw_sql(db_.file(), "UPDATE users SET login_name = '' WHERE username = 't2'");
    ASSERT_TRUE(cache(profile("t1", 3, c.profile_extra)));
    EXPECT_EQ(test::raw_dump(db_.file(), "SELECT login_name, cred_notice FROM users ORDER BY id"),
              "'" + c.login + "'|'" + c.notice + "'\n'" + c.other_login + "'|'" + c.other_notice + "'\n");
  }
}

TEST_F(CachedAccounts, RefreshFollowsTheCentralState) {
  add("t1", true);
  add("t2", true, "old");
  add("t3", true);
  add("local", false);
  const std::string local_before = row("local");
  const json rows = json::parse(R"([
    {"username": "t1", "pw_epoch": 4, "is_active": true, "role": "instructor", "display_name": ""},
    {"username": "t2", "pw_epoch": 3, "login_name": "new", "role": "warlord", "display_name": "محلي t2"},
    {"username": "t3", "pw_epoch": 3, "is_active": false, "role": "dept_head", "display_name": "د. ثالث"},
    {"username": "local", "pw_epoch": 9, "is_active": false, "role": "admin"},
    {"username": "ghost", "pw_epoch": 1},
    "not an object"
  ])");
  // The three changes are t1, t2 and t3. The local account, the unknown username and the element
  // that is not an object are skipped without stopping the rest.
  EXPECT_EQ(run(apply_account_states, rows), 3);
  // A newer password version: the hash is erased, open sessions end, the owner is told.
  EXPECT_EQ(row("t1"), "'t1'|''|''|'" + std::string(NOTICE_PASSWORD_CHANGED_CENTRALLY) +
                           "'|1|'instructor'|'محلي t1'|1|4|0|1\n");
  // Only the login name moved (an unknown role keeps the local one): still a change to keep.
  EXPECT_EQ(row("t2"), "'t2'|'hash-t2'|'new'|''|1|'instructor'|'محلي t2'|0|3|0|1\n");
  // At an equal epoch the hash stays. Deactivation through this route adds no notice and leaves
  // the token version at 0, unlike the status parcel tested below.
  EXPECT_EQ(row("t3"), "'t3'|'hash-t3'|''|''|0|'dept_head'|'د. ثالث'|0|3|0|1\n");
  EXPECT_EQ(row("local"), local_before);
  EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT COUNT(*) FROM users"), "4");

  // The same answer again changes nothing.
  EXPECT_EQ(run(apply_account_states, rows), 0);
  // Input that is not an array counts as no changes.
  EXPECT_EQ(run(apply_account_states, json::object()), 0);
}

TEST_F(CachedAccounts, StatusParcelsCarryOnlyTheActiveState) {
  add("t1", true);
  add("local", false);
  const json rows = json::parse(R"([
    {"username": "t1", "is_active": false, "role": "admin", "pw_epoch": 99},
    {"username": "local", "is_active": false},
    {"username": "ghost", "is_active": false},
    {"username": "t1"},
    {"is_active": true}
  ])");
  // Only t1 counts. The others are a local account, an unknown username, an entry with no
  // is_active and one with no username.
  EXPECT_EQ(run(apply_status_parcel, rows), 1);
  // The role "admin" and epoch 99 in the parcel are ignored. Deactivation raises the token version
  // from 0 to 1 and leaves a notice.
  EXPECT_EQ(row("t1"), "'t1'|'hash-t1'|''|'" + std::string(NOTICE_DEACTIVATED) + "'|0|'instructor'|'محلي t1'|1|3|0|1\n");
  EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT is_active FROM users WHERE username = 'local'"), "1");
  EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT COUNT(*) FROM users"), "2");

  EXPECT_EQ(run(apply_status_parcel, json::parse(R"([{"username": "t1", "is_active": true}])")), 1);
  // The query joins two numbers into one string: is_active 1, then token_version 1. Reactivation
  // therefore does not raise the version a second time.
  EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT is_active || token_version FROM users WHERE username = 't1'"), "11");
}

}  // namespace
}  // namespace kiv::services
