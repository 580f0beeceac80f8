/*
 * Drives a room's two direct calls to its central server, changing credentials and signing in a
 * user the room does not know, against scripted replies. The fixture gives SyncClient a function
 * in place of the network: it records each request, then answers with the next scripted reply or
 * throws. Tests fill the script, make the call, and compare both the result and what was sent.
 * Some depend on state left by earlier steps, above all the identifier of an unfinished request,
 * so the order of calls within a test matters.
 */
#include "services/remote_login.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/passwords.h"
#include "core/settings.h"
#include "core/syncsignal.h"
#include "services/accounts.h"
#include "services/sync_client.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

using nlohmann::json;

// A room whose central server is a script: each call answers the next reply
// (or throws), and the requests sent are kept.
class RoomCalls : public ::testing::Test {
 protected:
  // When unreachable is set, the status and body are ignored and the call throws instead of
  // replying.
  struct Scripted {
    int status = 200;
    json body;
    bool unreachable = false;
  };

  RoomCalls() {
    settings_.mode = core::AppMode::room;
    settings_.data_dir = dir_.path();
    core::PairingValues p;
    p.central_url = "http://127.0.0.1:9";
    p.sync_secret = "college-key-0123456789";
    settings_.set_pairing(p);
    // The request is recorded before the reply is chosen, so calls that end in "unreachable" can
    // be inspected too. Each reply is used once; with an empty script the answer is 200 with a
    // JSON null. A request body that is not valid JSON is stored as a discarded value rather than
    // throwing here.
    client_ = std::make_unique<SyncClient>(
        settings_, db_.db(), bell_,
        [this](const core::PairingValues&, const std::string&, const CentralRequest& rq) {
          sent_.push_back({rq.path, json::parse(rq.body, nullptr, false)});
          Scripted next = script_.empty() ? Scripted{} : script_.front();
          if (!script_.empty()) script_.erase(script_.begin());
          if (next.unreachable) throw CentralUnreachable("connection refused");
          return CentralReply{next.status, next.body.dump()};
        });
    // The account has to be committed, because change() works on the database itself and not
    // through this unit.
    auto uow = db_->unit();
    NewUser u;
    u.username = "t100";
    u.password_hash = "x";
    account_ = create_user(uow, u);
    uow.commit();
  }

  // The old password is fixed and no new login name is given, which is why the request carries a
  // null for it.
  CentralCredentials change(const std::optional<std::string>& new_password) {
    return arbitrate_and_apply(db_.db(), settings_, *client_, account_, "old-pass", new_password, std::nullopt);
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined. A request
  // without the field gives an empty string, not an exception.
  std::string last_uid() const { return sent_.back().second.value("request_uid", ""); }

  test::TempDir dir_;
  test::TestDb db_;
  core::Settings settings_;
  core::ChangeBell bell_;
  std::vector<Scripted> script_;
  std::vector<std::pair<std::string, json>> sent_;
  // Declared after the settings, database, bell and script it refers to, so it is destroyed before
  // them.
  std::unique_ptr<SyncClient> client_;
  models::User account_;
};

TEST_F(RoomCalls, TheCentralAnswerBecomesTheRoomsAnswer) {
  struct Case {
    const char* name;
    Scripted reply;
    int status;
    std::string detail;
  };
  const json detail = {{"detail", "سبب المركز"}};
  // Three groups can be read from the table. 404, 405 and 501 mean that the centre does not know
  // the call and become 409, even if words came with them. Refusals keep their status and the
  // centre's words, or a stock message when there are none. A 500 or a lost connection becomes
  // 503.
  const std::vector<Case> cases = {
      {"older central server (404)", {404, json::object()}, 409, std::string(MSG_CENTRAL_TOO_OLD)},
      {"older central server (405)", {405, detail}, 409, std::string(MSG_CENTRAL_TOO_OLD)},
      {"older central server (501)", {501, json::object()}, 409, std::string(MSG_CENTRAL_TOO_OLD)},
      {"device refused, with its words", {403, detail}, 403, "سبب المركز"},
      {"device refused, no words", {403, json::object()}, 403, std::string(MSG_LAPTOP_NOT_APPROVED)},
      {"refused", {400, detail}, 400, "سبب المركز"},
      {"conflict, no words", {409, json::object()}, 409, std::string(MSG_REQUEST_REFUSED)},
      {"throttled", {429, detail}, 429, "سبب المركز"},
      {"central failure", {500, detail}, 503, "المركزُ ردّ 500 — لم يُغيَّر شيء."},
      {"unreachable", {0, json::object(), true}, 503, std::string(MSG_CENTRAL_UNREACHABLE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the whole script gives each case exactly one reply, with nothing left over from
    // the case before.
    script_ = {c.reply};
    try {
      change("new-pass-2");
      ADD_FAILURE() << "accepted";
    } catch (const CredentialError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.detail);
    }
  }
  // This is the request of the last case, the unreachable one, which was sent in full although no
  // answer came back.
  EXPECT_EQ(sent_.back().first, CREDENTIALS_PATH);
  EXPECT_EQ(sent_.back().second["username"], "t100");
  EXPECT_EQ(sent_.back().second["new_login_name"], nullptr);

  // Without a sync key the room has no direct path at all.
  core::PairingValues p = settings_.pairing();
  // Only the key is removed and the address stays, so the 503 with its own message comes from the
  // missing key alone.
  p.sync_secret = "";
  settings_.set_pairing(p);
  try {
    change("new-pass-2");
    ADD_FAILURE() << "accepted";
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(std::string(e.what()), MSG_NO_DIRECT_PATH);
  }
}

TEST_F(RoomCalls, ARetryAfterALostAnswerKeepsItsRequestUid) {
  // Both attempts are lost on the way. The room cannot tell whether the centre acted on the first,
  // so the second must carry the same identifier for the centre to recognise it as a repeat.
  script_ = {{0, json::object(), true}, {0, json(), true}};
  EXPECT_THROW(change("new-pass-2"), CredentialError);
  const std::string first = last_uid();
  // The room's instance id is part of the identifier, which keeps requests of different rooms
  // apart. The whole text must stay within 80 characters.
  EXPECT_TRUE(first.starts_with("cred:" + settings_.instance_id() + ":")) << first;
  EXPECT_LE(first.size(), 80u);
  EXPECT_THROW(change("new-pass-2"), CredentialError);
  EXPECT_EQ(last_uid(), first);

  // An answer ends the request: the next one is a new request.
  script_ = {{400, json{{"detail", "كلمة المرور الحالية غير صحيحة"}}}, {0, json::object(), true}};
  EXPECT_THROW(change("new-pass-2"), CredentialError);
  EXPECT_EQ(last_uid(), first);
  EXPECT_THROW(change("new-pass-2"), CredentialError);
  const std::string second = last_uid();
  EXPECT_NE(second, first);

  // A success is ended by the caller, with its local write.
  script_ = {{200, json{{"ok", true}, {"username", "t100"}, {"login_name", ""}, {"pw_epoch", 4},
                        {"must_change_password", false}}},
             {0, json::object(), true}};
  const auto state = change("new-pass-2");
  // The successful attempt is the repeat of the lost one, so it carries the second identifier. The
  // identifier is still stored when change() returns: if the caller's own write then fails, a
  // further attempt can continue the same request.
  EXPECT_EQ(last_uid(), second);
  EXPECT_EQ(state.pw_epoch, 4);
  {
    auto uow = db_->unit();
    // Takes effect with the commit, so the caller can put it in the same transaction as its own
    // change. Only after this does the next attempt get a third identifier.
    forget_credential_request(uow, account_.id);
    uow.commit();
  }
  EXPECT_THROW(change("new-pass-2"), CredentialError);
  EXPECT_NE(last_uid(), second);
}

TEST_F(RoomCalls, RemoteSignInFailsClosed) {
  core::PasswordHasher hasher(1);
  const json good = {{"ok", true},
                     {"user",
                      {{"username", "t200"}, {"display_name", "د. هدى"}, {"role", "dept_head"}, {"department", ""},
                       {"is_active", true}, {"must_change_password", false}, {"login_name", ""}, {"pw_epoch", 1}}}};
  // Each variant differs from the accepted reply in a single field, so its refusal can only be due
  // to that field.
  json inactive = good;
  inactive["user"]["is_active"] = false;
  json strange_role = good;
  strange_role["user"]["role"] = "root";
  struct Case {
    const char* name;
    Scripted reply;
  };
  // A wrong password arrives as status 200 with ok set to false, so the status alone does not
  // decide a sign-in. All five cases end in the same empty result, not in an exception.
  const Case cases[] = {
      {"wrong password", {200, json{{"ok", false}}}},
      {"inactive", {200, inactive}},
      {"unknown role", {200, strange_role}},
      {"refused device", {403, json{{"detail", "x"}}}},
      {"unreachable", {0, json::object(), true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = {c.reply};
    auto uow = db_->unit();
    EXPECT_FALSE(try_remote_login(uow, settings_, *client_, hasher, "t200", "pass-word"));
  }
  EXPECT_EQ(test::raw_scalar(db_.file(), "SELECT COUNT(*) FROM users WHERE username = 't200'"), "0");
  EXPECT_EQ(sent_.back().first, VERIFY_PATH);
  // Compares the whole object: the request holds the name and the password and no other field.
  EXPECT_EQ(sent_.back().second, (json{{"username", "t200"}, {"password", "pass-word"}}));

  script_ = {{200, good}};
  auto uow = db_->unit();
  auto cached = try_remote_login(uow, settings_, *client_, hasher, "t200", "pass-word");
  ASSERT_TRUE(cached);
  // The central reply contains no password hash. The cached one is made here from the password
  // just typed, so it must verify against that password.
  EXPECT_TRUE(core::verify_password("pass-word", cached->password_hash));
  EXPECT_EQ(cached->role, "dept_head");

  // A public address over plain HTTP is never asked.
  core::PairingValues p = settings_.pairing();
  p.central_url = "http://example.org";
  settings_.set_pairing(p);
  // The number of recorded requests must stay the same, which separates "never sent" from "sent
  // and refused". The loopback address used until now is plain HTTP too and was accepted.
  const auto before = sent_.size();
  EXPECT_FALSE(try_remote_login(uow, settings_, *client_, hasher, "t300", "pass-word"));
  EXPECT_EQ(sent_.size(), before);
}

}  // namespace
}  // namespace kiv::services
