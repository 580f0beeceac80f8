/*
 * Exercises the central side of account handling: arbitrate for changes of password or login name,
 * verify_remote for sign-in checks, and accounts_status for bulk queries. The fixture creates four
 * accounts with one shared password and passes the same throttle to both credential checks, so
 * failures add up across them. Requests go through run, which commits on success, and the tests
 * then read the users, synced_events and audit records back. Refusals surface as CredentialError
 * with an HTTP-like status, except for a failed sign-in check, which is answered with ok set to
 * false.
 */
#include "services/credentials.h"

#include <string>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/passwords.h"
#include "core/throttle.h"
#include "services/accounts.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

using nlohmann::json;

// Audit entries show just the first 12 characters of this id, "0123456789ab"; the stored
// origin_instance keeps all 32.
constexpr const char* ROOM = "0123456789abcdef0123456789abcdef";
constexpr const char* OTHER_ROOM = "fedcba9876543210fedcba9876543210";
constexpr const char* OLD = "old-pass-1";
constexpr const char* NEW = "new-pass-2";

// One hash made once: every account starts with the password OLD.
const std::string& old_hash() {
  static const std::string h = core::hash_password(OLD);
  return h;
}

// Accounts: t100 is a plain instructor, t200 a department head with the login name Huda, reg a
// registrar and t300 an inactive instructor. The tests rely on these roles and on the order of
// insertion.
class CentralAccounts : public ::testing::Test {
 protected:
  CentralAccounts() {
    auto uow = db_->unit();
    add(uow, "t100", "instructor");
    add(uow, "t200", "dept_head", "Huda");
    add(uow, "reg", "registrar");
    const auto off = add(uow, "t300", "instructor");
    uow.exec("UPDATE users SET is_active = 0 WHERE id = ?", off);
    uow.commit();
  }

  static int64_t add(core::UnitOfWork& uow, const std::string& username, const std::string& role,
                     const std::string& login_name = {}) {
    NewUser u;
    u.username = username;
    u.password_hash = old_hash();
    u.role = role;
    u.display_name = "اسم " + username;
    // Set at creation so that a password change can be seen to clear it.
    u.must_change_password = true;
    auto created = create_user(uow, u);
    if (!login_name.empty()) set_login_name(uow, created.id, login_name);
    return created.id;
  }

  // One request in its own unit of work, committed only when it succeeds.
  json run(const CredentialRequest& rq, bool central = true) {
    // When arbitrate throws, the commit is skipped and the unit is dropped, so a refused request
    // leaves no rows behind.
    auto uow = db_->unit();
    auto state = arbitrate(uow, checks_, central, rq);
    uow.commit();
    return state;
  }

  static CredentialRequest request(const std::string& uid, const std::string& username, const std::string& current,
                                   std::optional<std::string> new_password,
                                   std::optional<std::string> new_login_name = std::nullopt,
                                   const std::string& sender = ROOM) {
    return {sender, uid, username, current, std::move(new_password), std::move(new_login_name)};
  }

  std::string scalar(const std::string& sql) { return test::raw_scalar(db_.file(), sql); }

  test::TestDb db_;
  core::PasswordHasher hasher_{2};
  double now_ = 1000;
  // Members are built in declaration order, so hasher_ and throttle_ must stand before checks_.
  // The throttle reads now_, which no test moves, so a reached limit does not expire within a
  // test.
  core::Throttle throttle_{5, [this] { return now_; }};
  CentralChecks checks_{hasher_, throttle_};
};

TEST_F(CentralAccounts, ArbitrationRefusals) {
  struct Case {
    const char* name;
    CredentialRequest rq;
    bool central;
    int status;
    std::string_view message;
  };
  // Wrong password, unknown account, inactive account and registrar share one message, so the
  // caller cannot tell them apart. " huda " and "REG" collide with Huda and reg, which shows that
  // names are compared trimmed and without regard to case. The cases share one throttle, and t100
  // fails its password once here; further failures added for it count towards the limit of five.
  const Case cases[] = {
      {"on a room", request("cred:a", "t100", OLD, NEW), false, 409, MSG_ARBITRATION_CENTRAL_ONLY},
      {"uid without the prefix", request("x:a", "t100", OLD, NEW), true, 400, MSG_REQUEST_NOT_UNDERSTOOD},
      {"wrong password", request("cred:a", "t100", "nope", NEW), true, 400, MSG_CREDENTIALS_REFUSED},
      {"unknown account", request("cred:a", "nobody", OLD, NEW), true, 400, MSG_CREDENTIALS_REFUSED},
      {"inactive account", request("cred:a", "t300", OLD, NEW), true, 400, MSG_CREDENTIALS_REFUSED},
      {"registrar", request("cred:a", "reg", OLD, NEW), true, 400, MSG_CREDENTIALS_REFUSED},
      {"same password", request("cred:a", "t100", OLD, OLD), true, 400, MSG_SAME_PASSWORD_CENTRAL},
      {"reserved shape", request("cred:a", "t100", OLD, std::nullopt, "T9"), true, 409, MSG_RESERVED_SHAPE},
      {"another's login name", request("cred:a", "t100", OLD, std::nullopt, " huda "), true, 409,
       MSG_NAME_TAKEN_COLLEGE},
      {"another's code", request("cred:a", "t100", OLD, std::nullopt, "REG"), true, 409, MSG_NAME_TAKEN_COLLEGE},
      // The login name is judged first; nothing of it is kept when the password is refused after.
      {"good name, same password", request("cred:a", "t100", OLD, OLD, "ali.k"), true, 400,
       MSG_SAME_PASSWORD_CENTRAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(c.rq, c.central);
      ADD_FAILURE() << "accepted";
    } catch (const CredentialError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.what(), std::string(c.message));
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM synced_events"), "0");
  // One entry per account, each a login name followed by token_version: t100 gives "0", t200
  // "Huda0", reg "0" and t300 "0". So no refusal changed a name or a password version.
  EXPECT_EQ(scalar("SELECT group_concat(login_name || token_version, ',') FROM users"), "0,Huda0,0,0");
}

TEST_F(CentralAccounts, LoginNames) {
  struct Case {
    const char* name;
    std::string requested;
    std::string stored;
  };
  // The cases build on each other: the account gets t12a, then Ali.K, then loses its name by
  // asking for its own code T100, and finally clears a name that is already empty.
  const Case cases[] = {
      {"letters after the digits", "t12a", "t12a"},
      {"trimmed", "  Ali.K ", "Ali.K"},
      {"own code in other case clears", "T100", ""},
      {"empty clears", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request needs a uid of its own, since a recorded uid is not applied again.
    const auto state = run(request("cred:n" + std::to_string(++n), "t100", OLD, std::nullopt, c.requested));
    EXPECT_EQ(state["login_name"], c.stored);
    EXPECT_EQ(state["pw_epoch"], 0);  // a name alone does not move the password version
    EXPECT_EQ(scalar("SELECT login_name FROM users WHERE username = 't100'"), c.stored);
  }
  // All four requests are recorded, including the last one, which left the name as it was.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM synced_events WHERE event_type = 'credentials.changed'"), "4");
}

TEST_F(CentralAccounts, PasswordChangeAndTheRoomsRepeatedRequest) {
  const auto state = run(request("cred:one", "t200", OLD, NEW));
  // The account started with pw_epoch 0 and must_change_password true; one accepted change moves
  // the first to 1 and clears the second.
  EXPECT_EQ(state, (json{{"ok", true}, {"username", "t200"}, {"login_name", "Huda"}, {"pw_epoch", 1},
                         {"must_change_password", false}}));
  EXPECT_TRUE(core::verify_password(NEW, scalar("SELECT password_hash FROM users WHERE username = 't200'")));
  // The entry joins user name, role and detail; the 1 at its end agrees with the new pw_epoch.
  EXPECT_EQ(test::audit_trail(db_.db(), "credentials_changed_remote"),
            (std::vector<std::string>{"t200|dept_head|جهاز 0123456789ab · نسخة 1"}));
  EXPECT_EQ(scalar("SELECT origin_instance FROM synced_events WHERE event_uid = 'cred:one'"), ROOM);

  // The answer was lost: the room asks again with the old password as proof.
  EXPECT_EQ(run(request("cred:one", "t200", OLD, NEW)), state);
  // The old password no longer matches the stored hash, yet the repeat got the same answer. It is
  // recognised by its uid, its sender and its new password together, as the refused variants below
  // show, and the version stays at 1.
  EXPECT_EQ(scalar("SELECT token_version FROM users WHERE username = 't200'"), "1");

  struct Case {
    const char* name;
    CredentialRequest rq;
    int status;
  };
  // The first four cases offer the old password with one part of the recorded request altered, so
  // the repeat rule does not apply and the password counts as wrong. The last one has a valid
  // password and fails on its uid, hence 409. Another failing case placed before it could reach
  // the throttle limit of five and turn the 409 into 429.
  const Case cases[] = {
      {"same uid, another new password", request("cred:one", "t200", OLD, "other-pass-3"), 400},
      {"same uid from another room", request("cred:one", "t200", OLD, NEW, std::nullopt, OTHER_ROOM), 400},
      {"fresh uid", request("cred:two", "t200", OLD, NEW), 400},
      {"same uid, login name only", request("cred:one", "t200", OLD, std::nullopt, "huda2"), 400},
      // With the right password the uid is already recorded: nothing is applied twice.
      {"recorded uid reused for a new change", request("cred:one", "t200", NEW, "third-pass-4"), 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(c.rq);
      ADD_FAILURE() << "accepted";
    } catch (const CredentialError& e) {
      EXPECT_EQ(e.status(), c.status);
    }
  }
  EXPECT_EQ(scalar("SELECT token_version FROM users WHERE username = 't200'"), "1");
  EXPECT_TRUE(core::verify_password(NEW, scalar("SELECT password_hash FROM users WHERE username = 't200'")));
}

TEST_F(CentralAccounts, FailuresAreThrottledPerAccount) {
  // Five wrong passwords use up the allowance of t100. The sixth request carries the right one and
  // is still refused, so the throttle is consulted before a correct password can help.
  for (int i = 0; i < 5; ++i) EXPECT_THROW(run(request("cred:x", "t100", "wrong", NEW)), CredentialError);
  try {
    run(request("cred:x", "t100", OLD, NEW));
    ADD_FAILURE() << "not throttled";
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.status(), 429);
    // Just the start of the message is compared; the waiting time follows it.
    EXPECT_TRUE(std::string(e.what()).starts_with("محاولات كثيرة — أعد المحاولة بعد ")) << e.what();
  }
  // The sign-in check shares the count of the account.
  auto uow = db_->unit();
  // A throttled sign-in check throws, unlike a wrong password, which returns ok false. t200 still
  // gets through because failures are counted by account.
  EXPECT_THROW(verify_remote(uow, checks_, "t100", OLD, ROOM), CredentialError);
  EXPECT_EQ(verify_remote(uow, checks_, "t200", OLD, ROOM)["ok"], true);
}

TEST_F(CentralAccounts, SignInCheck) {
  auto uow = db_->unit();
  // The blanks around the user name are trimmed before the lookup. The expected answer is compared
  // whole, so adding a field to the reply means updating it here.
  const json ok = verify_remote(uow, checks_, " t200 ", OLD, ROOM);
  EXPECT_EQ(ok, json::parse(R"({"ok": true, "user": {"username": "t200", "display_name": "اسم t200",
      "role": "dept_head", "department": "", "is_active": true, "must_change_password": true,
      "login_name": "Huda", "pw_epoch": 0}})"));
  // An encoded Argon2 hash carries the algorithm name, so its absence shows that the password hash
  // does not travel with the account.
  EXPECT_EQ(ok.dump().find("argon2"), std::string::npos);
  // The audit row belongs to this unit of work and has to be committed before the trail is read.
  uow.commit();
  EXPECT_EQ(test::audit_trail(db_.db(), "login_remote"), (std::vector<std::string>{"t200|dept_head|جهاز 0123456789ab"}));

  struct Case {
    const char* name;
    const char* username;
    const char* password;
  };
  // Each refusal gives the same bare answer without a reason. The last case shows that this check
  // looks accounts up by their code and does not accept a login name.
  const Case refused[] = {{"wrong password", "t100", "nope"},
                          {"inactive", "t300", OLD},
                          {"unknown", "nobody", OLD},
                          {"login name instead of the code", "Huda", OLD}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto u = db_->unit();
    EXPECT_EQ(verify_remote(u, checks_, c.username, c.password, ROOM), (json{{"ok", false}}));
  }
}

TEST_F(CentralAccounts, AccountsStatusAnswersOnlyTheNamedAccounts) {
  auto uow = db_->unit();
  // Blank texts, the number 7 and the unknown name are passed over without an error. t100 and the
  // inactive t300 remain, which makes two answers.
  json names = json::array({"t100", " ", "", 7, "nobody", "t300"});
  const json answer = accounts_status(uow, names);
  ASSERT_EQ(answer["accounts"].size(), 2u);
  for (const auto& a : answer["accounts"]) {
    EXPECT_EQ(a.size(), 6u);
    EXPECT_TRUE(a.contains("pw_epoch") && a.contains("login_name") && a.contains("is_active"));
  }
  EXPECT_EQ(accounts_status(uow, json::array())["accounts"], json::array());

  // Only the first 500 names are read.
  json many = json::array();
  // The one real account sits at index 520, beyond the first 500 names, so the answer is empty.
  for (int i = 0; i < 600; ++i) many.push_back(i == 520 ? "t100" : "n" + std::to_string(i));
  EXPECT_EQ(accounts_status(uow, many)["accounts"], json::array());
  // Index 499 is the 500th name and the last one read, so t200 is found.
  many[499] = "t200";
  EXPECT_EQ(accounts_status(uow, many)["accounts"].size(), 1u);

  try {
    // An object instead of a list is refused with 400, while the empty list above gets an empty
    // answer.
    accounts_status(uow, json{{"usernames", "t100"}});
    ADD_FAILURE() << "accepted";
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(std::string(e.what()), MSG_NAMES_MISSING);
  }
}

}  // namespace
}  // namespace kiv::services
