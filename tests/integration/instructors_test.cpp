// The instructors router over real HTTP: the registrar issues codes and
// passwords that work at the sign-in screen at once, rooms only read the
// register, and a reset password ends every token of the instructor.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/settings.h"
#include "integration/auth_support.h"
#include "services/instructors.h"
#include "support/auth_helpers.h"
#include "support/temp_dir.h"

namespace kiv::test {
namespace {

using nlohmann::json;

// Several causes lead to a 401, and this text identifies the one where a reset has outdated the
// token.
constexpr const char* kPasswordChanged = "تغيّرت كلمة مرور هذا الحساب — سجّل الدخول من جديد";
// Expected for each kind of write in a room, whatever the target or the body.
constexpr const char* kRoomReceives = "سجلّ التدريسيّين يُدار في نسخة التسجيل. هذا الجهاز يستقبل ولا ينشئ.";
// The same answer serves an id that does not exist and an id of a user who is not an instructor.
constexpr const char* kUnknown = "لا تدريسيّ بهذا الرقم";

// Checks the form only: ten characters, each from the service's alphabet. The type is tested
// first, so a null value gives false where get<std::string>() would throw.
bool generated_shape(const json& password) {
  if (!password.is_string() || password.get<std::string>().size() != 10) return false;
  for (char c : password.get<std::string>())
    if (services::PASSWORD_ALPHABET.find(c) == std::string_view::npos) return false;
  return true;
}

// No server runs until the test calls start(), because the mode is the test's choice. app(),
// port() and the helpers built on them use the server pointer, so start() has to come first.
class InstructorsApi : public ::testing::Test {
 protected:
  // The registrar is signed in only after the server exists, since the sign-in works on its app.
  void start(core::AppMode mode = core::AppMode::central) {
    server = std::make_unique<AuthApp>(data.path(), clock, AuthAppOptions{.mode = mode});
    registrar = sign_in_as(app(), "reg", "registrar", "شعبة التسجيل");
  }

  api::App& app() { return server->app(); }
  std::uint16_t port() const { return server->port(); }
  Reply as_registrar(std::string_view method, std::string_view target,
                     const std::optional<json>& body = std::nullopt) {
    return call(port(), method, target, body, registrar.token);
  }
  // The department is sent even when empty, so the tests that use this helper also cover an empty
  // department being accepted.
  Reply create(const std::string& full_name, const std::string& department = {}) {
    return as_registrar("POST", "/api/instructors", json{{"full_name", full_name}, {"department", department}});
  }
  // Opens a new read-only unit for each count, so it sees what earlier requests have committed.
  int64_t count(const std::string& sql) {
    auto uow = app().db().unit(core::Access::read_only);
    return uow.scalar<int64_t>(sql);
  }

  TempDir data;
  ManualClock clock;
  // Declared after data and clock, so it is destroyed before them and the app does not outlive its
  // folder or its clock.
  std::unique_ptr<AuthApp> server;
  SignedIn registrar;
};

TEST_F(InstructorsApi, TheIssuedCodeAndPasswordSignInAtOnce) {
  start();
  // Both values carry surrounding spaces, and the answer must return them trimmed.
  const Reply r = call(port(), "POST", "/api/instructors",
                       json{{"full_name", " د. علي حسن "}, {"department", " الحاسبات "}}, registrar.token);
  ASSERT_EQ(r.status, 201) << r.raw;
  // Compares the keys in the order they were sent, which the parsed body loses because
  // nlohmann::json sorts them.
  const auto keys = sent_keys(r);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "full_name", "department", "is_active",
                                            "must_change_password", "subjects", "password"}));
  EXPECT_EQ(r.body["username"], "t001");
  EXPECT_EQ(r.body["full_name"], "د. علي حسن");
  EXPECT_EQ(r.body["department"], "الحاسبات");
  EXPECT_EQ(r.body["must_change_password"], false);
  EXPECT_EQ(r.body["subjects"], 0);
  EXPECT_TRUE(generated_shape(r.body["password"])) << r.body["password"];

  // A permanent password: every screen opens after the first sign-in.
  const std::string token = token_for(port(), "t001", r.body["password"].get<std::string>());
  // Signing in with the issued code and password and then listing proves that they work without a
  // password change in between.
  auto list = call(port(), "GET", "/api/instructors", std::nullopt, token);
  ASSERT_EQ(list.status, 200);
  // The registrar is a user as well, so a single entry shows that the list holds instructors only.
  ASSERT_EQ(list.body.size(), 1u);
  // The readable password appears in the answer to the creation, not in the list.
  EXPECT_FALSE(list.body[0].contains("password"));
  EXPECT_EQ(list.body[0]["username"], "t001");
  // The audit detail holds the code and the name. An exact match also proves that the password was
  // not written there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'instructor_create' AND actor = 'reg' "
                  "AND detail = 't001 — د. علي حسن'"),
            1);
}

TEST_F(InstructorsApi, TheLowestFreeCodeAndOneNamePerPerson) {
  start();
  // Codes 1 and 3 are taken by hand, the second with a capital T. The first creation fills the gap
  // with t002. The next skips 3, since T003 counts as taken whatever its case, and gets t004.
  sign_in_as(app(), "t001", "instructor", "سارة");
  sign_in_as(app(), "T003", "instructor", "هدى");
  auto r = create("أ. عمر");
  ASSERT_EQ(r.status, 201) << r.body.dump();
  EXPECT_EQ(r.body["username"], "t002");
  auto next = create("زينب");
  EXPECT_EQ(next.body["username"], "t004");

  // Differs from the existing سارة only in its last letter, ه for ة, and still counts as the same
  // name.
  auto clash = create("ساره");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.detail(), "هذا الاسم مسجَّل — أضف ما يميّزه (اللقب العلمي أو اسم الأب)");
  EXPECT_EQ(create("x").status, 422);  // two characters at least
}

TEST_F(InstructorsApi, ConcurrentCreationsDrawDistinctCodes) {
  start();
  const std::vector<std::string> names{"علي", "سارة", "عمر", "هدى"};
  // Sized before the threads start, so each one writes to its own element, the vector is not
  // reallocated and no lock is needed.
  std::vector<Reply> replies(names.size());
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it, while names and replies
  // are shared by reference and outlive the threads.
  for (std::size_t i = 0; i < names.size(); ++i) threads.emplace_back([&, i] { replies[i] = create(names[i]); });
  // All threads are joined before any assertion: an ASSERT that returned earlier would destroy a
  // joinable std::thread and end the process.
  for (auto& t : threads) t.join();
  std::set<std::string> codes;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 201) << r.body.dump();
    codes.insert(r.body["username"].get<std::string>());
  }
  // A repeated code would collapse in the set, so equality proves four distinct codes without a
  // gap. Which name received which code depends on timing and is not checked.
  EXPECT_EQ(codes, (std::set<std::string>{"t001", "t002", "t003", "t004"}));
}

TEST_F(InstructorsApi, WhoMayWriteTheRegister) {
  start();
  const SignedIn instructor = sign_in_as(app(), "t001", "instructor", "علي");
  const SignedIn admin = sign_in_as(app(), "boss", "admin", "المدير");
  auto by_instructor = call(port(), "POST", "/api/instructors", json{{"full_name", "سارة"}}, instructor.token);
  EXPECT_EQ(by_instructor.status, 403);
  // The same body that was refused to the instructor, so the role alone makes the difference.
  auto by_admin = call(port(), "POST", "/api/instructors", json{{"full_name", "سارة"}}, admin.token);
  EXPECT_EQ(by_admin.status, 201);
  EXPECT_EQ(call(port(), "GET", "/api/instructors", std::nullopt, instructor.token).status, 200);
  EXPECT_EQ(call(port(), "GET", "/api/instructors").status, 401);
}

TEST_F(InstructorsApi, ARoomReadsButNeverWritesTheRegister) {
  start(core::AppMode::room);
  // The instructor is placed directly in the database, since a room refuses to create one through
  // the API.
  const SignedIn cached = sign_in_as(app(), "t001", "instructor", "علي");
  const std::string id = std::to_string(cached.user.id);
  struct Case {
    const char* method;
    std::string target;
    std::optional<json> body;
  };
  const Case cases[] = {
      {"POST", "/api/instructors", json{{"full_name", "سارة"}}},
      {"POST", "/api/instructors", json::object()},  // refused before the body is judged
      {"PATCH", "/api/instructors/" + id, json{{"department", "x"}}},
      {"POST", "/api/instructors/" + id + "/reset-password", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = as_registrar(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.detail(), kRoomReceives);
  }
  auto list = as_registrar("GET", "/api/instructors");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["full_name"], "علي");
  // The registrar and the instructor placed above: the refused creations added nobody.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(InstructorsApi, PatchRefusalsAndChanges) {
  start();
  const SignedIn ali = sign_in_as(app(), "t001", "instructor", "علي");
  sign_in_as(app(), "t002", "instructor", "سارة");
  const std::string target = "/api/instructors/" + std::to_string(ali.user.id);
  // The id belongs to a real user, the registrar, yet the answer is the one for an unknown
  // instructor. This keeps the route from changing other accounts.
  auto not_instructor = as_registrar("PATCH", "/api/instructors/" + std::to_string(registrar.user.id),
                                     json{{"department", "x"}});
  EXPECT_EQ(not_instructor.status, 404);
  EXPECT_EQ(not_instructor.detail(), kUnknown);
  // The name matches the other instructor's after the same letter folding as on creation, but the
  // message here is the shorter one.
  auto clash = as_registrar("PATCH", target, json{{"full_name", "ساره"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.detail(), "هذا الاسم مسجَّل — أضف ما يميّزه");

  auto r = as_registrar("PATCH", target, json{{"full_name", " علي حسن "}, {"is_active", false}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["full_name"], "علي حسن");
  EXPECT_EQ(r.body["is_active"], false);
  EXPECT_FALSE(r.body.contains("password"));
  // Deactivated: its tokens stop working.
  EXPECT_EQ(call(port(), "GET", "/api/instructors", std::nullopt, ali.token).status, 401);
  // The refused name change was aimed at the same instructor, so a count of one shows that it left
  // no audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'instructor_update' AND detail = 't001'"), 1);
}

TEST_F(InstructorsApi, AResetPasswordEndsTheOldTokensAndPassword) {
  start();
  auto created = create("علي");
  ASSERT_EQ(created.status, 201);
  const std::string first_password = created.body["password"];
  // Obtained before the reset, because the test needs a token that was valid until then.
  const std::string old_token = token_for(port(), "t001", first_password);
  const int64_t version_before = server->user("t001").token_version;
  const std::string target = "/api/instructors/" + std::to_string(created.body["id"].get<int64_t>());

  auto r = as_registrar("POST", target + "/reset-password");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_TRUE(generated_shape(r.body["password"]));
  EXPECT_NE(r.body["password"], first_password);
  // The new password is permanent too, so no forced change follows the reset.
  EXPECT_EQ(r.body["must_change_password"], false);
  // The version is what rooms receive as the password epoch.
  EXPECT_EQ(server->user("t001").token_version, version_before + 1);

  // The token has not been tampered with and the account is active. It is refused because the
  // reset raised token_version.
  auto stale = call(port(), "GET", "/api/instructors", std::nullopt, old_token);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.detail(), kPasswordChanged);
  // The old password must fail and the new one must work, so both are tried at the sign-in itself.
  EXPECT_EQ(login(port(), "t001", first_password).status, 401);
  EXPECT_EQ(login(port(), "t001", r.body["password"].get<std::string>()).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'instructor_reset_pw' AND detail = 't001'"), 1);

  auto unknown = as_registrar("POST", "/api/instructors/9999/reset-password");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail(), kUnknown);
}

}  // namespace
}  // namespace kiv::test
