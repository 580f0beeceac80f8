/*
 * Checks two access decisions: whether a user may act on a class session, and whether a request
 * comes from this same machine. For the first, the fixture stores accounts and session rows in a
 * test database, and own_or_staff gets the session and the user through the unit of work that
 * wrote them. Being allowed means returning without a throw; a refusal is an http::ApiError. The
 * second needs no database, only a request with its peer filled in.
 */
#include "api/deps.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "http/errors.h"
#include "models/session.h"
#include "services/accounts.h"
#include "support/test_db.h"

namespace kiv::api {
namespace {

class OwnOrStaff : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so each has its own TestDb and both can use
  // the names "ali" and "s:1".
  test::TestDb db;

  // Returns the new account's id, the value that ties a session to its owner. The password hash is
  // a dummy, since no test here logs in.
  int64_t add_user(core::UnitOfWork& uow, const std::string& username, const std::string& role,
                   const std::string& department) {
    services::NewUser u;
    u.username = username;
    u.password_hash = "x";
    u.role = role;
    u.department = department;
    return services::create_user(uow, u).id;
  }
  // A session row written directly, owned by instructor_id (or nobody).
  models::ClassSession add_session(core::UnitOfWork& uow, const std::string& uid, std::optional<int64_t> instructor_id) {
    // Each row gets the same instructor_name and join_token, so sessions differ in ownership only
    // by instructor_id.
    uow.exec("INSERT INTO class_sessions (uid, instructor_id, instructor_name, session_date, started_at, join_token, "
             "created_at, updated_at) VALUES (?, ?, 'shown name', '2026-09-05', ?, 'tok', ?, ?)",
             uid, instructor_id, core::utcnow(), core::utcnow(), core::utcnow());
    // The row is found here because the same unit of work has just inserted it; the dereference
    // below relies on that.
    auto row = uow.query_one(models::select_from<models::ClassSession>() + " WHERE uid = ?", uid);
    return models::ClassSession::from_row(*row);
  }
};

// An instructor passes by account id, a department head by the owner's department. Two empty
// departments do not count as a match: "headless" is refused on sara's session though both have
// "". The registrar and the admin pass with no department at all, the registrar even on a session
// without an owner.
TEST_F(OwnOrStaff, ByAccountIdAndDepartment) {
  auto uow = db->unit();
  const int64_t ali = add_user(uow, "ali", "instructor", "Physics");
  const int64_t sara = add_user(uow, "sara", "instructor", "");
  const int64_t omar = add_user(uow, "omar", "instructor", "Chemistry");
  add_user(uow, "head", "dept_head", "Physics");
  add_user(uow, "headless", "dept_head", "");
  add_user(uow, "reg", "registrar", "");
  add_user(uow, "boss", "admin", "");
  auto of_ali = add_session(uow, "s:1", ali);
  auto of_sara = add_session(uow, "s:2", sara);
  auto of_omar = add_session(uow, "s:3", omar);
  auto orphan = add_session(uow, "s:4", std::nullopt);

  struct Case {
    const char* who;
    // A reference to one of the sessions above, which must outlive the table.
    const models::ClassSession& session;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"ali", of_ali, nullptr},
      {"ali", of_sara, "هذه الجلسة ليست لك"},
      {"ali", orphan, "هذه الجلسة ليست لك"},
      {"head", of_ali, nullptr},
      {"head", of_sara, "هذه الجلسة خارج قسمك"},  // owner without a department
      {"head", of_omar, "هذه الجلسة خارج قسمك"},
      {"head", orphan, "هذه الجلسة خارج قسمك"},
      {"headless", of_ali, "لم يُحدَّد قسمك بعد — راجع مدير النظام لضبطه"},
      {"headless", of_sara, "لم يُحدَّد قسمك بعد — راجع مدير النظام لضبطه"},
      {"reg", of_omar, nullptr},
      {"reg", orphan, nullptr},
      {"boss", of_sara, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " on " + c.session.uid);
    // Dereferenced without a check, so each who in the table must be a user added above.
    const auto user = *services::find_user_by_username(uow, c.who);
    if (!c.refusal) {
      EXPECT_NO_THROW(own_or_staff(uow, c.session, user));
      continue;
    }
    try {
      own_or_staff(uow, c.session, user);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "allowed";
    } catch (const http::ApiError& e) {
      EXPECT_EQ(e.status, 403);
      EXPECT_EQ(e.detail, c.refusal);
    }
  }
}

TEST_F(OwnOrStaff, TheDisplayNameNeverGivesOwnership) {
  auto uow = db->unit();
  const int64_t ali = add_user(uow, "ali", "instructor", "");
  const int64_t imposter = add_user(uow, "imposter", "instructor", "");
  // This makes the account's display name equal to the instructor_name that add_session writes,
  // while instructor_id stays ali's. The user is loaded after the update, so own_or_staff sees the
  // matching name.
  uow.exec("UPDATE users SET display_name = 'shown name' WHERE id = ?", imposter);
  auto s = add_session(uow, "s:1", ali);
  EXPECT_THROW(own_or_staff(uow, s, *services::find_user_by_id(uow, imposter)), http::ApiError);
}

TEST(MachineItself, ExactlyTheListedPeers) {
  struct Case {
    const char* peer;
    bool itself;
  };
  const Case cases[] = {{"127.0.0.1", true},     {"::1", true},           {"::ffff:127.0.0.1", true},
                        {"localhost", true},     {"127.0.0.2", false},    {"127.1.2.3", false},
                        {"::ffff:127.0.0.2", false}, {"192.0.2.7", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    http::Request req;
    req.peer = c.peer;
    req.headers.add("X-Forwarded-For", "127.0.0.1");
    EXPECT_EQ(from_machine_itself(req), c.itself);
  }
}

}  // namespace
}  // namespace kiv::api
