// The users router over real HTTP: who may call it, the administrator's
// creations, changes and removals with their audit rows, the rules that keep an
// active administrator, and every user's own profile.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "core/settings.h"
#include "integration/auth_support.h"
#include "support/auth_helpers.h"
#include "support/temp_dir.h"

namespace kiv::test {
namespace {

using nlohmann::json;

// Compared with the server's answers as whole strings. Two of these texts come with status 403, so
// the text is what tells a missing role from a temporary password.
constexpr const char* kPasswordChanged = "تغيّرت كلمة مرور هذا الحساب — سجّل الدخول من جديد";
constexpr const char* kTemporaryPassword = "غيّر كلمة المرور المؤقّتة أولاً قبل استعمال البرنامج";
constexpr const char* kRole = "صلاحية غير كافية";

class UsersApi : public ::testing::Test {
 protected:
  // Can be called again within a test to change the mode. The old server is shut down first, the
  // new one gets an empty folder of its own, and the administrator signs in anew because the
  // earlier token belonged to the earlier server. Accounts made before the call are gone.
  void start(core::AppMode mode = core::AppMode::central) {
    server.reset();
    dirs.push_back(std::make_unique<TempDir>());
    server = std::make_unique<AuthApp>(dirs.back()->path(), clock, AuthAppOptions{.mode = mode});
    admin = sign_in_as(app(), "boss", "admin", "المدير");
  }
  void SetUp() override { start(); }

  api::App& app() { return server->app(); }
  std::uint16_t port() const { return server->port(); }
  // Uses the token of the latest start(). Leaving the body out sends none, which differs from
  // sending a JSON null.
  Reply as_admin(std::string_view method, std::string_view target, const std::optional<json>& body = std::nullopt) {
    return call(port(), method, target, body, admin.token);
  }
  int64_t count(const std::string& sql) {
    auto uow = app().db().unit(core::Access::read_only);
    return uow.scalar<int64_t>(sql);
  }
  // Writes the row straight into the database, because these tests need a lecture to exist and not
  // the steps that open one. The uid and the token come from the instructor: id 3 gives "room:3"
  // and "tok3". A second call for the same instructor would repeat both.
  void add_session(int64_t instructor_id) {
    const auto now = core::utcnow();
    server->sql(
        "INSERT INTO class_sessions (uid, session_date, started_at, join_token, instructor_id, created_at, "
        "updated_at) VALUES (?, '2026-09-05', ?, ?, ?, ?, ?)",
        "room:" + std::to_string(instructor_id), now, "tok" + std::to_string(instructor_id), instructor_id, now, now);
  }
  // Gives a JSON null when the name is not in the list, so callers test is_null or is_object
  // before they read fields.
  json listed(const std::string& username) {
    // body is a data member of the temporary reply, so the loop's reference keeps the whole reply
    // alive. Going through a function that returns a reference would lose that before C++23.
    for (const auto& row : as_admin("GET", "/api/users").body)
      if (row["username"] == username) return row;
    return nullptr;
  }

  // Destruction runs from the last member to the first, so the server is gone before the clock and
  // the folders it was given.
  std::vector<std::unique_ptr<TempDir>> dirs;
  ManualClock clock;
  std::unique_ptr<AuthApp> server;
  SignedIn admin;
};

TEST_F(UsersApi, AdministratorsOnlyExceptTheOwnProfile) {
  const SignedIn registrar = sign_in_as(app(), "reg", "registrar", "المسجّل");
  const std::string id = std::to_string(registrar.user.id);
  struct Case {
    const char* method;
    std::string target;
    std::optional<json> body;
    int registrar_status;
  };
  // The paths with an id use the registrar's own, so even their own account is out of reach
  // through the administrator's routes. The profile routes are the way open to them.
  const Case cases[] = {
      {"GET", "/api/users", std::nullopt, 403},
      {"GET", "/api/users/roles", std::nullopt, 403},
      {"POST", "/api/users", json{{"username", "newbie"}, {"password", "long-enough"}}, 403},
      {"PUT", "/api/users/" + id, json{{"department", "x"}}, 403},
      {"DELETE", "/api/users/" + id, std::nullopt, 403},
      {"GET", "/api/users/me/profile", std::nullopt, 200},
      {"PUT", "/api/users/me/profile", json{{"display_name", "المسجّل"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The same request without a token comes first and must give 401 on all of these routes, the
    // own profile included.
    auto signed_out = call(port(), c.method, c.target, c.body);
    EXPECT_EQ(signed_out.status, 401);
    auto r = call(port(), c.method, c.target, c.body, registrar.token);
    EXPECT_EQ(r.status, c.registrar_status) << r.body.dump();
    if (c.registrar_status == 403) {
      EXPECT_EQ(r.detail(), kRole);
    }
  }
  // The administrator and the registrar are still the two accounts, so neither the refused
  // creation nor the refused deletion took effect.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(UsersApi, ATemporaryPasswordReadsTheProfileButCannotChangeIt) {
  // No display name is given here, so the profile below shows the username in its place.
  server->add_user({.username = "newbie", .department = "الحاسبات", .must_change_password = true});
  const std::string token = token_for(port(), "newbie");
  auto r = call(port(), "GET", "/api/users/me/profile", std::nullopt, token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"display_name", "newbie"}, {"department", "الحاسبات"}}));
  // Reading is allowed before the password is changed, but writing is not. The message tells this
  // 403 apart from the one for a missing role.
  auto put = call(port(), "PUT", "/api/users/me/profile", json{{"display_name", "جديد"}}, token);
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.detail(), kTemporaryPassword);
}

TEST_F(UsersApi, RolesInTheirOrder) {
  auto r = as_admin("GET", "/api/users/roles");
  ASSERT_EQ(r.status, 200);
  // Arrays are compared element by element, so the order of the roles counts. The order of keys
  // inside an object does not.
  EXPECT_EQ(r.body, json::parse(R"([{"value": "admin", "label": "مدير النظام"},
                                   {"value": "registrar", "label": "شعبة التسجيل"},
                                   {"value": "dept_head", "label": "رئيس قسم"},
                                   {"value": "instructor", "label": "تدريسي"}])"));
}

TEST_F(UsersApi, ACreatedAccountSignsInWithATemporaryPassword) {
  const Reply r = call(port(), "POST", "/api/users",
                       json{{"username", "Sara.K"}, {"password", "temporary-1"}, {"role", "dept_head"},
                            {"department", "الحاسبات"}},
                       admin.token);
  ASSERT_EQ(r.status, 201) << r.raw;
  // r.body cannot show the order in which the fields were sent, as a plain json object sorts its
  // keys. sent_keys supplies it.
  const auto keys = sent_keys(r);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "display_name", "role", "role_label", "department",
                                            "is_active", "must_change_password", "last_login_at",
                                            "sessions_count"}));
  // The request left the display name out, so the username takes its place.
  EXPECT_EQ(r.body["display_name"], "Sara.K");
  EXPECT_EQ(r.body["role_label"], "رئيس قسم");
  EXPECT_EQ(r.body["must_change_password"], true);
  EXPECT_TRUE(r.body["last_login_at"].is_null());
  EXPECT_EQ(r.body["sessions_count"], 0);

  // A temporary password is enough to sign in, and the answer carries the flag. The sign-in also
  // fills last_login_at, which was null in the creation answer and is a string in the list read
  // next.
  auto signed_in = login(port(), "Sara.K", "temporary-1");
  ASSERT_EQ(signed_in.status, 200);
  EXPECT_EQ(signed_in.body["user"]["must_change_password"], true);
  const json row = listed("Sara.K");
  ASSERT_TRUE(row.is_object());
  EXPECT_TRUE(row["last_login_at"].is_string());
  EXPECT_FALSE(row.contains("password_hash"));
  // The audit detail holds the username followed by the label of the role in brackets, not its
  // stored value.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'user_create' AND actor = 'boss' "
                  "AND detail = 'Sara.K (رئيس قسم)'"),
            1);
}

TEST_F(UsersApi, CreationRefusals) {
  sign_in_as(app(), "ali", "instructor", "د. علي حسن");
  struct Case {
    const char* name;
    json body;
    int status;
    std::string detail;  // empty: a 422 list
  };
  // Leaving the role or display name out is accepted, but an explicit null is a 422. An unknown
  // role has a valid type and fails later, with 400. "Ali" clashes with "ali" because letter case
  // is ignored. In the last case the username is free, but the name matches "د. علي حسن" once the
  // title is dropped and the double blank is folded.
  const Case cases[] = {
      {"code of two letters", {{"username", "ab"}, {"password", "long-enough"}}, 422, ""},
      {"Arabic code", {{"username", "علي"}, {"password", "long-enough"}}, 422, ""},
      {"short password", {{"username", "omar"}, {"password", "short"}}, 422, ""},
      {"null role", {{"username", "omar"}, {"password", "long-enough"}, {"role", nullptr}}, 422, ""},
      {"null display name", {{"username", "omar"}, {"password", "long-enough"}, {"display_name", nullptr}}, 422, ""},
      {"unknown role", {{"username", "omar"}, {"password", "long-enough"}, {"role", "student"}}, 400, "دور غير معروف"},
      {"code in other letter case", {{"username", "Ali"}, {"password", "long-enough"}}, 409, "اسم المستخدم مستعمل"},
      {"same name by its key",
       {{"username", "ali2"}, {"password", "long-enough"}, {"display_name", "علي  حسن"}},
       409,
       "هذا الاسم يطابق اسم حساب آخر — أضف ما يميّزه (اللقب العلمي أو اسم الأب)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = as_admin("POST", "/api/users", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
    if (c.status == 422) {
      // Fatal, because the lines below index into the list.
      ASSERT_TRUE(r.body["detail"].is_array());
      if (c.body.contains("role") && c.body["role"].is_null()) {
        EXPECT_EQ(r.body["detail"][0]["type"], "null_not_allowed");
        EXPECT_EQ(r.body["detail"][0]["loc"], (json{"body", "role"}));
      }
    }
  }
  // Only the administrator and "ali" exist. The empty audit log shows that a refused creation
  // leaves no row, and also that sign_in_as writes none; otherwise this count would not be zero.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(UsersApi, ANewPasswordSignsTheAccountOutEverywhere) {
  server->add_user({.username = "ali"});
  // Taken before the change, so it stands for a device that is still signed in.
  const std::string old_token = token_for(port(), "ali");
  const int64_t id = server->user("ali").id;
  auto r = as_admin("PUT", "/api/users/" + std::to_string(id), json{{"new_password", "handed-over-1"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // A password set by an administrator is again a temporary one, so the owner has to replace it.
  EXPECT_EQ(r.body["must_change_password"], true);
  // The old token must stop working at once and say why, without waiting to expire. The old
  // password is then refused and the new one accepted.
  auto stale = call(port(), "GET", "/api/auth/me", std::nullopt, old_token);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.detail(), kPasswordChanged);
  EXPECT_EQ(login(port(), "ali").status, 401);
  EXPECT_EQ(login(port(), "ali", "handed-over-1").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'user_update' AND detail = 'ali: تعيين كلمة مرور'"),
            1);
}

TEST_F(UsersApi, ARefusedUpdateChangesNothing) {
  const SignedIn ali = sign_in_as(app(), "ali", "instructor", "علي");
  const std::string target = "/api/users/" + std::to_string(ali.user.id);
  // The name and department are acceptable and the role is not. The stored name must still be the
  // old one afterwards, so the update is taken whole or not at all.
  auto r = as_admin("PUT", target, json{{"display_name", "علي حسن"}, {"department", "x"}, {"role", "student"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "دور غير معروف");
  EXPECT_EQ(server->user("ali").display_name, "علي");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

  EXPECT_EQ(as_admin("PUT", "/api/users/9999", json{{"department", "x"}}).detail(), "مستخدم غير معروف");
  // An id that is not a number is refused as invalid input, while 9999 is a valid id that no
  // account has.
  auto not_a_number = as_admin("PUT", "/api/users/abc", json{{"department", "x"}});
  EXPECT_EQ(not_a_number.status, 422);
  EXPECT_EQ(as_admin("PUT", target, json{{"new_password", "short"}}).status, 422);
}

TEST_F(UsersApi, AnAdministratorCannotRemoveThemselves) {
  const std::string self = "/api/users/" + std::to_string(admin.user.id);
  struct Case {
    const char* method;
    std::optional<json> body;
    std::string detail;
  };
  // These three changes would each take the administrator's own access away. Allowing them could
  // leave the system without an administrator.
  const Case cases[] = {
      {"PUT", json{{"role", "registrar"}}, "لا يمكنك تغيير دورك بنفسك"},
      {"PUT", json{{"is_active", false}}, "لا يمكنك تعطيل حسابك"},
      {"DELETE", std::nullopt, "لا يمكنك حذف حسابك"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = as_admin(c.method, self, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), c.detail);
  }
  // The same token still works after the three attempts, so none of them took effect halfway.
  EXPECT_EQ(as_admin("GET", "/api/users/me/profile").status, 200);
  EXPECT_EQ(server->user("boss").role, "admin");
}

// Each administrator may demote the other, and each request is allowed on its own. Run together,
// both could pass the check before either writes, so the check and the change must act as one
// step. Ten rounds give the race more chances to show.
TEST_F(UsersApi, TwoAdministratorsDemotingEachOtherLeaveOne) {
  const SignedIn other = sign_in_as(app(), "second", "admin", "المدير الثاني");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Undoes the round before, directly in the database. The tokens from the first sign-in are
    // used again, so a change of role must not make them invalid.
    server->sql("UPDATE users SET role = 'admin' WHERE username IN ('boss', 'second')");
    std::atomic<int> done{0};
    int statuses[2] = {0, 0};
    auto demote = [&](int i, const std::string& token, int64_t target) {
      done.fetch_add(1);
      // Both threads spin here until the other has arrived, so the two requests leave as close
      // together as possible. Each thread then writes its own element of statuses, which is read
      // after the joins.
      while (done.load() < 2) {
      }
      statuses[i] = call(port(), "PUT", "/api/users/" + std::to_string(target), json{{"role", "registrar"}}, token)
                        .status;
    };
    std::thread a(demote, 0, admin.token, other.user.id);
    std::thread b(demote, 1, other.token, admin.user.id);
    a.join();
    b.join();
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role = 'admin' AND is_active = 1"), 1);
    // The loser is refused by the rule or, already demoted, by the role guard.
    EXPECT_EQ((statuses[0] == 200) + (statuses[1] == 200), 1) << statuses[0] << " " << statuses[1];
  }
}

TEST_F(UsersApi, DeletingAnAccountWithSessionsDeactivatesIt) {
  const SignedIn busy = sign_in_as(app(), "t001", "instructor", "علي");
  const SignedIn idle = sign_in_as(app(), "t002", "instructor", "سارة");
  // One of the two accounts gets a session. That is the difference that decides between
  // deactivating and deleting.
  add_session(busy.user.id);
  for (const auto* who : {&busy, &idle}) {
    auto r = as_admin("DELETE", "/api/users/" + std::to_string(who->user.id));
    // Both outcomes answer 204, so the caller cannot tell them apart by status. The list read
    // below does.
    EXPECT_EQ(r.status, 204);
  }
  const json row = listed("t001");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["is_active"], false);
  EXPECT_EQ(row["sessions_count"], 1);
  EXPECT_TRUE(listed("t002").is_null());
  // Deactivating must also end sign-ins that already exist, not just stop new ones.
  EXPECT_EQ(call(port(), "GET", "/api/auth/me", std::nullopt, busy.token).status, 401);
  // The session still names its instructor, which is why the account row was kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM class_sessions WHERE instructor_id IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action IN ('user_deactivate', 'user_delete')"), 2);
}

TEST_F(UsersApi, AHeadOfDepartmentKeepsTheirOwnDepartment) {
  const SignedIn head = sign_in_as(app(), "head", "dept_head", "رئيس القسم", "الحاسبات");
  // The blanks around the name are trimmed. The department is ignored, not refused: the answer is
  // 200 and shows the old one. Otherwise a head of department could move to another department
  // from their own profile.
  auto r = call(port(), "PUT", "/api/users/me/profile", json{{"display_name", " د. سعد "}, {"department", "الكل"}},
                head.token);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body, json({{"display_name", "د. سعد"}, {"department", "الحاسبات"}}));
  EXPECT_EQ(server->user("head").department, "الحاسبات");
  // The audit detail holds the old name and the new one, after trimming.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'profile_update' AND actor = 'head' "
                  "AND detail = 'رئيس القسم → د. سعد'"),
            1);
  // Three blanks trim to nothing, which counts as no name. The refusal is a 400 with a message,
  // not a 422 list.
  auto blank = call(port(), "PUT", "/api/users/me/profile", json{{"display_name", "   "}}, head.token);
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.detail(), "الاسم مطلوب");
}

TEST_F(UsersApi, OnARoomACachedAccountKeepsTheCentralName) {
  // Replaces the central server made by SetUp. The account must be created after this line, or it
  // would sit in the database of the server just closed.
  start(core::AppMode::room);
  const SignedIn cached = sign_in_as(app(), "t005", "instructor", "علي حسن");
  // Marks the account as one that came from the centre. The helper creates local accounts, so the
  // mark is set by hand.
  server->sql("UPDATE users SET origin_central = 1 WHERE username = 't005'");
  auto renamed = call(port(), "PUT", "/api/users/me/profile", json{{"display_name", "علي"}}, cached.token);
  EXPECT_EQ(renamed.status, 409);
  EXPECT_EQ(renamed.detail(), "الاسم المعروض تضبطه شعبة التسجيل. تستطيع تغيير اسم الدخول وكلمة المرور من هنا.");
  // Sending the current name back is no change and must pass, so a form that submits all of its
  // fields still works for these accounts.
  auto same = call(port(), "PUT", "/api/users/me/profile", json{{"display_name", "علي حسن"}}, cached.token);
  EXPECT_EQ(same.status, 200) << same.body.dump();
  EXPECT_EQ(server->user("t005").display_name, "علي حسن");
  // The administrator's own profile on the room is free to change.
  EXPECT_EQ(as_admin("PUT", "/api/users/me/profile", json{{"display_name", "مدير القاعة"}}).status, 200);
}

}  // namespace
}  // namespace kiv::test
