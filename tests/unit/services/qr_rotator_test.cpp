/*
 * Checks how the codes of running sessions are renewed, from the length of the beat, through a
 * single pass, to the background thread and the whole application. Whether a session is due
 * depends on a clock the tests move by hand, while the thread's beat runs in real time; the
 * threaded tests therefore wait for a condition instead of sleeping for a fixed time. The thread
 * is observed from outside, by its name in /proc, which ties these tests to Linux. Each check of a
 * session reads it back from the database, so only committed changes are seen.
 */
#include "services/qr_rotator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/db.h"
#include "core/schema.h"
#include "services/sessions.h"
#include "support/app_server.h"
#include "support/lecture_db.h"
#include "support/log_capture.h"

namespace kiv::services {
namespace {

using namespace std::chrono_literals;

// Threads of this process with the given OS name.
int threads_named(const std::string& name) {
  // The kernel keeps at most 15 characters of a thread name in comm, so a longer name would never
  // match here. A thread that ends between the listing and the open yields an empty name and is
  // not counted.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

// Waits for a condition the worker brings about; fails the test after a
// generous bound instead of hanging. Says nothing about how fast it happened.
bool eventually(const std::function<bool()>& cond) {
  // 2000 rounds of 5 ms give at least 10 s. The condition is tried once more after the last sleep,
  // so a late success still counts.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class QrRotatorTest : public ::testing::Test {
 protected:
  models::ClassSession start(const models::User& who, std::string date = "2026-03-10") {
    return db_->transact(
        [&](core::UnitOfWork& u) { return start_session(u, db_.settings, who, "برمجة", "الأولى", date); });
  }
  // Opens a new read-only unit on every call, so a repeated call can see what the worker thread
  // has committed since. A missing session throws from value().
  models::ClassSession load(int64_t id) {
    auto u = db_->unit(core::Access::read_only);
    return session_by_id(u, id).value();
  }

  test::ManualClock clock_;
  test::LectureDb db_;
};

TEST_F(QrRotatorTest, TheBeatIsHalfThePeriodButNeverBelowFiveSeconds) {
  struct Case {
    int rotate_seconds;
    // The halving is whole-number division: 13 gives 6, and 11 gives 5. For 8 the half would be 4
    // and is raised to 5, as is the 0 of an unset period.
    long beat;
  } cases[] = {{30, 15}, {8, 5}, {10, 5}, {11, 5}, {12, 6}, {13, 6}, {60, 30}, {0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotate_seconds);
    EXPECT_EQ(rotator_beat(c.rotate_seconds).count(), c.beat);
  }
}

TEST_F(QrRotatorTest, APassRotatesEveryDueSessionAndCommitsOnlyThen) {
  auto a = start(db_.instructor);
  // Puts the two sessions 20 s apart, so that a later moment exists at which one is due and the
  // other is not. At this point neither has reached its 30 s.
  clock_.advance(20s);
  auto b = start(db_.add_user("inst2", "instructor"));
  EXPECT_EQ(rotate_all_due(*db_, db_.settings), 0);

  clock_.advance(10s);  // a is 30 s old, b 10 s
  EXPECT_EQ(rotate_all_due(*db_, db_.settings), 1);
  EXPECT_NE(load(a.id).qr_nonce, a.qr_nonce);
  // The replaced code is kept together with the second of its replacement, as "code:unix seconds".
  EXPECT_EQ(load(a.id).qr_prev_nonce, a.qr_nonce + ":" + std::to_string(clock_.unix_seconds()));
  EXPECT_EQ(load(b.id).qr_nonce, b.qr_nonce);

  // An ended session is not touched.
  db_->transact([&](core::UnitOfWork& u) { end_session(u, db_.settings, b); });
  clock_.advance(60s);
  EXPECT_EQ(rotate_all_due(*db_, db_.settings), 1);
  // Ending a session clears its code, and the pass a minute later must not give it a new one. The
  // count of 1 above is the other session alone.
  EXPECT_EQ(load(b.id).qr_nonce, "");
}

TEST_F(QrRotatorTest, TheThreadRotatesOnItsBeatUnderItsOwnName) {
  auto s = start(db_.instructor);
  test::LogCapture log;
  {
    // The short beat only makes passes frequent. The manual clock stands still, so none of them
    // finds anything due until it is advanced.
    QrRotator rotator(*db_, db_.settings, 10ms);
    rotator.start();
    rotator.start();  // a second start adds no thread
    EXPECT_TRUE(rotator.running());
    // Waiting for completed passes gives the unchanged code below its meaning; without them the
    // thread might simply not have looked yet.
    ASSERT_TRUE(eventually([&] { return rotator.passes() >= 2; }));
    EXPECT_EQ(threads_named(QR_ROTATOR_THREAD_NAME), 1);
    EXPECT_EQ(load(s.id).qr_nonce, s.qr_nonce);  // not due yet

    clock_.advance(30s);
    ASSERT_TRUE(eventually([&] { return load(s.id).qr_nonce != s.qr_nonce; }));
    // The clock does not move after the advance, so the stamp can be compared exactly, and further
    // passes find the new code too young to replace.
    EXPECT_EQ(load(s.id).qr_prev_nonce, s.qr_nonce + ":" + std::to_string(clock_.unix_seconds()));

    rotator.stop();
    EXPECT_FALSE(rotator.running());
  }
  // A joined thread's entry can linger a moment in /proc.
  EXPECT_TRUE(eventually([] { return threads_named(QR_ROTATOR_THREAD_NAME) == 0; }));
  EXPECT_TRUE(log.contains("خيط تدوير الرمز يعمل كل"));
}

TEST_F(QrRotatorTest, AStopWakesTheThreadInTheMiddleOfALongBeat) {
  QrRotator rotator(*db_, db_.settings);  // the real 15 s beat
  rotator.start();
  ASSERT_TRUE(eventually([] { return threads_named(QR_ROTATOR_THREAD_NAME) == 1; }));
  rotator.stop();
  ASSERT_TRUE(eventually([] { return threads_named(QR_ROTATOR_THREAD_NAME) == 0; }));
  // Zero passes shows that the thread waits out its beat before the first pass, and that being
  // woken by stop() does not trigger one.
  EXPECT_EQ(rotator.passes(), 0u);
  rotator.start();  // a stopped rotator can be started again
  EXPECT_TRUE(rotator.running());
}

TEST_F(QrRotatorTest, AFailedPassIsLoggedAndTheNextBeatTriesAgain) {
  test::LogCapture log;
  db_.exec("DROP TABLE class_sessions");  // every pass now fails on its first query
  QrRotator rotator(*db_, db_.settings, 10ms);
  rotator.start();
  // The counter also advances for passes that fail, so reaching three proves that the thread
  // survived the earlier errors.
  ASSERT_TRUE(eventually([&] { return rotator.passes() >= 3; }));
  rotator.stop();
  EXPECT_TRUE(log.contains("دورة تدوير الرمز فشلت"));
}

TEST(QrRotatorAppTest, StartUpClosesForgottenSessionsAndRunsTheRotator) {
  // Later counts are relative to this one, so a rotator thread already present in the process does
  // not disturb them.
  const int before = threads_named(QR_ROTATOR_THREAD_NAME);
  test::TempDir data;
  {
    // The database is filled and closed in its own block before the server opens the same file; a
    // room server finds it by this name in its data directory.
    core::Database db(data.path() / "kiv_room.db");
    core::init_db(db);
    const auto now = core::utcnow();
    db.transact([&](core::UnitOfWork& u) {
      // The two sessions started 13 hours and 1 hour ago. Start-up must close the first and leave
      // the second, so the age limit lies somewhere between them.
      u.exec("INSERT INTO class_sessions (uid, session_date, started_at, join_token, qr_nonce, created_at, "
             "updated_at) VALUES ('r:forgotten', '2026-03-09', ?1, 'tok1', 'NONCE001', ?1, ?1), "
             "('r:running', '2026-03-10', ?2, 'tok2', 'NONCE002', ?2, ?2)",
             now - 13h, now - 1h);
    });
  }
  {
    test::AppServerOptions opts;
    opts.mode = core::AppMode::room;
    opts.configure = [&](core::Settings& s) { s.data_dir = data.path(); };
    test::AppServer server(opts);
    auto u = server.app().db().unit(core::Access::read_only);
    EXPECT_FALSE(session_by_uid(u, "r:forgotten")->is_active);
    EXPECT_TRUE(session_by_uid(u, "r:running")->is_active);
    EXPECT_TRUE(eventually([&] { return threads_named(QR_ROTATOR_THREAD_NAME) == before + 1; }));
  }
  // Leaving the block destroys the read unit first and then the server, which must take its
  // rotator thread with it.
  EXPECT_TRUE(eventually([&] { return threads_named(QR_ROTATOR_THREAD_NAME) == before; }));
}

}  // namespace
}  // namespace kiv::services
