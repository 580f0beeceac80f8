/*
 * Exercises the change bell that tells waiting workers there is something new. A consumer's bell
 * comes into being when rang() first asks for it, mark() rings the bells that exist, and
 * wait_for_cycle() ends with true after a ring and its quiet period or after the full period, and
 * with false on a stop. This is why many tests call rang() before mark(). The later tests install
 * the bell on a database and check which commits ring it.
 */
#include "core/syncsignal.h"

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/db.h"
#include "support/app_server.h"
#include "support/test_db.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

// Short periods so a test waits milliseconds, never seconds.
constexpr BellTiming kFast{std::chrono::milliseconds(5), std::chrono::milliseconds(60)};

// Runs wait_for_cycle on its own thread. A wait that should end by itself but
// does not is stopped after a generous while, so a broken bell fails the test
// (the wait answers false) instead of hanging it.
class Waiter {
 public:
  // The bell is captured by reference and must outlive the Waiter, so tests declare it first. The
  // period, the name and the stop token are copied into the thread. Destroying the Waiter blocks
  // until the wait has ended, because the future comes from std::async.
  Waiter(ChangeBell& bell, double every, std::string consumer) {
    result_ = std::async(std::launch::async, [&bell, every, consumer, token = source_.get_token()] {
      return bell.wait_for_cycle(token, every, consumer);
    });
  }
  // May be called once only, since it takes the result out of the future.
  bool get() {
    if (result_.wait_for(20s) != std::future_status::ready) source_.request_stop();
    return result_.get();
  }
  void stop() { source_.request_stop(); }

 private:
  // Declared before result_, because members are initialised in this order and the thread started
  // for result_ needs the token.
  std::stop_source source_;
  std::future<bool> result_;
};

TEST(ChangeBellTest, RingsReachTheBellsThatExist) {
  ChangeBell bell(kFast);
  bell.mark();  // no bell exists yet: nobody hears it
  EXPECT_FALSE(bell.rang("room"));

  // This first look creates the second bell, so the next mark() reaches both consumers.
  EXPECT_FALSE(bell.rang("center"));
  bell.mark();
  EXPECT_TRUE(bell.rang("room"));
  EXPECT_TRUE(bell.rang("center"));
  EXPECT_TRUE(bell.rang("room")) << "looking does not clear";

  bell.clear("room");
  EXPECT_FALSE(bell.rang("room"));
  EXPECT_TRUE(bell.rang("center")) << "clearing one consumer leaves the others";

  bell.mark();
  // Without a name, clear() silences the bells of all consumers.
  bell.clear();
  EXPECT_FALSE(bell.rang("room"));
  EXPECT_FALSE(bell.rang("center"));
}

TEST(ChangeBellTest, ClearingAnUnknownConsumerCreatesNoBell) {
  ChangeBell bell(kFast);
  bell.clear("ghost");
  bell.mark();
  // Had clear() created the bell, the ring would have reached it.
  EXPECT_FALSE(bell.rang("ghost"));
}

TEST(ChangeBellTest, TheDefaultConsumerOfRangIsTest) {
  ChangeBell bell(kFast);
  // Creates the bell under the default name. The mark() that follows is then heard both by that
  // name and by the call without arguments.
  EXPECT_FALSE(bell.rang());
  bell.mark();
  EXPECT_TRUE(bell.rang("test"));
  bell.clear("test");
  EXPECT_FALSE(bell.rang());
}

TEST(ChangeBellTest, ImmediateAnswers) {
  struct Case {
    const char* name;
    double every;
    bool stop;
    bool expected;
  };
  // A stop wins over a cycle that is due: period 0 gives true, but period 0 with a stop already
  // requested gives false. Otherwise a worker told to stop would begin one more cycle.
  const Case cases[] = {
      {"zero period: a cycle is due now", 0.0, false, true},
      {"negative period: a cycle is due now", -5.0, false, true},
      {"zero period while stopping", 0.0, true, false},
      {"long period while stopping", 3600.0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeBell bell;  // real periods: none of these may wait for them
    std::stop_source src;
    if (c.stop) src.request_stop();
    EXPECT_EQ(bell.wait_for_cycle(src.get_token(), c.every, "room"), c.expected);
  }
}

TEST(ChangeBellTest, AStopRaisedWhileWaitingEndsTheWaitWithFalse) {
  ChangeBell bell;  // real periods: the stop must not wait for them
  Waiter w(bell, 3600, "room");
  // Gives the thread time to enter the wait. If it is slower than that, the stop is simply found
  // at the start and the answer is still false, so the test does not depend on the timing.
  std::this_thread::sleep_for(20ms);
  w.stop();
  EXPECT_FALSE(w.get());
}

TEST(ChangeBellTest, AStopDuringTheQuietPeriodEndsTheWaitWithFalse) {
  // The quiet period lasts an hour, so once the ring is noticed the wait cannot finish by itself
  // and only the stop can end it.
  ChangeBell bell(BellTiming{std::chrono::milliseconds(5), std::chrono::hours(1)});
  EXPECT_FALSE(bell.rang("room"));
  bell.mark();
  Waiter w(bell, 3600, "room");
  std::this_thread::sleep_for(30ms);  // the ring is noticed, the hour-long quiet period begins
  w.stop();
  EXPECT_FALSE(w.get());
  // The ring is cleared at the end of the quiet period, not when it is noticed. Clearing it
  // earlier would lose the change whenever a stop came in between.
  EXPECT_TRUE(bell.rang("room")) << "an interrupted cycle leaves the ring for the next one";
}

TEST(ChangeBellTest, ThePeriodEndsTheWaitWithoutARing) {
  ChangeBell bell(kFast);
  // Nothing rings here, so the answer true can only come from the 30 ms period running out.
  Waiter w(bell, 0.03, "room");
  EXPECT_TRUE(w.get());
}

TEST(ChangeBellTest, ABurstOfRingsBecomesOneCycle) {
  // The quiet period is 300 ms instead of 60, which leaves a slow machine room to make all three
  // marks before it ends.
  ChangeBell bell(BellTiming{std::chrono::milliseconds(5), std::chrono::milliseconds(300)});
  EXPECT_FALSE(bell.rang("room"));  // the worker's bell exists before the rings
  Waiter w(bell, 3600, "room");
  for (int i = 0; i < 3; ++i) bell.mark();
  EXPECT_TRUE(w.get()) << "a ring yields a cycle long before the hour-long period";
  // Every ring of the burst came before the end of the quiet period, so the
  // one cycle absorbed them all.
  EXPECT_FALSE(bell.rang("room"));
}

TEST(ChangeBellTest, ARingDuringACycleYieldsTheNextCycle) {
  ChangeBell bell(kFast);
  EXPECT_FALSE(bell.rang("room"));
  bell.mark();
  {
    Waiter first(bell, 3600, "room");
    ASSERT_TRUE(first.get());
  }
  // The first wait has cleared the bell, so this mark is a new ring. It must not be lost although
  // no wait is running, and the next wait has to return for it long before its hour is over.
  bell.mark();  // while the worker runs its cycle
  Waiter next(bell, 3600, "room");
  EXPECT_TRUE(next.get());
  EXPECT_FALSE(bell.rang("room"));
}

TEST(ChangeBellTest, AWorkerClearsOnlyItsOwnBell) {
  ChangeBell bell(kFast);
  EXPECT_FALSE(bell.rang("room"));
  EXPECT_FALSE(bell.rang("center"));
  bell.mark();
  // One mark rang both bells, and this wait takes only the ring of "room", so the other worker
  // still gets its own cycle.
  Waiter w(bell, 3600, "room");
  EXPECT_TRUE(w.get());
  EXPECT_FALSE(bell.rang("room"));
  EXPECT_TRUE(bell.rang("center"));
}

TEST(ChangeBellTest, WatchedTables) {
  for (std::string_view t : {"stages", "students", "subjects", "name_changes", "institution", "outbox", "timetable",
                             "teaching_assignments"})
    EXPECT_TRUE(is_watched(t)) << t;
  for (std::string_view t : {"audit_log", "users", "class_sessions", "attendance", "device_bindings",
                             "session_devices", "student_presence", "local_state", "stage_sections", ""})
    EXPECT_FALSE(is_watched(t)) << t;
  // An update is asked about under the table name with ":updated" added. For the outbox the plain
  // name is watched but the update is not: a new event is work to send, whereas noting an attempt
  // or a delivery would otherwise ring for yet another cycle.
  EXPECT_TRUE(is_watched("students:updated"));
  EXPECT_TRUE(is_watched("stages:updated"));
  EXPECT_FALSE(is_watched("outbox:updated"));
  EXPECT_FALSE(is_watched("audit_log:updated"));
}

class ChangeBellCommitTest : public ::testing::Test {
 protected:
  ChangeBellCommitTest() {
    bell_.install(db_.db());
    db_->transact([](UnitOfWork& u) {
      u.exec("INSERT INTO stages (id, name) VALUES (1, 'الأولى')");
      u.exec("INSERT INTO users (username, password_hash, created_at, updated_at) VALUES ('ali', '!', ?1, ?1)",
             utcnow());
    });
    // The bell of "room" is created only after the rows above were committed, so it has not heard
    // them. Asked for earlier, it would already be ringing when the first case starts.
    EXPECT_FALSE(bell_.rang("room"));
  }
  test::TestDb db_;
  ChangeBell bell_{kFast};
};

TEST_F(ChangeBellCommitTest, OnlyACommittedChangeToAWatchedTableRings) {
  const auto now = utcnow();
  auto add_student = [now](UnitOfWork& u) {
    u.exec("INSERT INTO students (student_no, full_name, stage_id, created_at, updated_at) VALUES ('101', 'سارة', 1, ?1, ?1)",
           now);
  };
  auto audit = [now](UnitOfWork& u) {
    u.exec("INSERT INTO audit_log (at, actor, action) VALUES (?1, 'ali', 'login')", now);
  };
  struct Case {
    const char* name;
    std::function<void(UnitOfWork&)> work;
    bool commit;
    bool rings;
  };
  // The cases share one database and run in order. The clean-up after each case restores students
  // and stages but not the outbox, so the bookkeeping case updates the event 'e1' that the case
  // before it inserted; keep these two together and in this order.
  const std::vector<Case> cases = {
      {"a student added", add_student, true, true},
      {"a stage renamed", [](UnitOfWork& u) { u.exec("UPDATE stages SET name = 'الثانية' WHERE id = 1"); }, true, true},
      {"an outbox event",
       [now](UnitOfWork& u) {
         u.exec("INSERT INTO outbox (event_uid, event_type, payload_json, created_at) VALUES ('e1', 'session.deleted', "
                "'{}', ?1)",
                now);
       },
       true, true},
      {"outbox bookkeeping: attempts, last error, delivered mark",
       [now](UnitOfWork& u) {
         u.exec("UPDATE outbox SET attempts = attempts + 1, last_error = 'لا اتصال' WHERE event_uid = 'e1'");
         u.exec("UPDATE outbox SET synced_at = ?1 WHERE event_uid = 'e1'", now);
       },
       true, false},
      {"audit rows only", audit, true, false},
      {"an account only", [](UnitOfWork& u) { u.exec("UPDATE users SET display_name = 'علي' WHERE username = 'ali'"); },
       true, false},
      {"a student added, then rolled back", add_student, false, false},
      {"a student in a savepoint rolled back, audit committed",
       [&](UnitOfWork& u) {
         // The audit row lies outside the savepoint, so the outer commit still has a change to
         // write. Rolling back the savepoint must also forget that students was touched, or this
         // commit would ring for a row that does not exist.
         audit(u);
         auto sp = u.savepoint("ingest");
         add_student(u);
         sp.rollback();
       },
       true, false},
      {"a student in a released savepoint",
       [&](UnitOfWork& u) {
         // Releasing the savepoint hands its changes to the outer transaction, and the ring
         // follows when that commits.
         auto sp = u.savepoint("ingest");
         add_student(u);
         sp.release();
       },
       true, true},
      {"a stage deleted", [](UnitOfWork& u) { u.exec("DELETE FROM stages WHERE id = 1"); }, true, true},
      {"reads only", [](UnitOfWork& u) { (void)u.query("SELECT * FROM students"); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends the unit of work before the bell is looked at.
      auto u = db_->unit();
      c.work(u);
      if (c.commit) u.commit();
      else u.rollback();
    }
    EXPECT_EQ(bell_.rang("room"), c.rings);
    bell_.clear();
    // Each case starts from the same rows.
    db_->transact([](UnitOfWork& u) {
      u.exec("DELETE FROM students WHERE 1");
      // Puts the stage back under its first name, whether the case renamed it or deleted it. The
      // students go first because they refer to it by stage_id.
      u.exec("INSERT OR REPLACE INTO stages (id, name) VALUES (1, 'الأولى')");
    });
    // The clean-up is itself a commit to watched tables and rings the bell, so it is cleared a
    // second time before the next case.
    bell_.clear();
  }
}

TEST_F(ChangeBellCommitTest, AFailedCommitDoesNotRing) {
  // The hook throws out of commit() before anything is stored. A ring given at that point would
  // send workers looking for a change that was never saved.
  db_->on_before_commit([](UnitOfWork&, const TouchedTables&) { throw std::runtime_error("refused"); });
  auto u = db_->unit();
  u.exec("INSERT INTO stages (name) VALUES ('الثالثة')");
  EXPECT_THROW(u.commit(), std::runtime_error);
  EXPECT_FALSE(bell_.rang("room"));
}

TEST(ChangeBellAppTest, TheAppRingsItsOwnBellAfterACommit) {
  test::AppServerOptions room_options;
  room_options.mode = AppMode::room;
  test::AppServer room(room_options);
  test::AppServer central;
  auto& bell = room.app().bell();
  // These two looks create a bell in each server. Without the one for "center", the last check
  // would pass merely because no bell was there to ring.
  EXPECT_FALSE(bell.rang("room"));
  EXPECT_FALSE(central.app().bell().rang("center"));
  room.app().db().transact([](UnitOfWork& u) { u.exec("INSERT INTO stages (name) VALUES ('الأولى')"); });
  EXPECT_TRUE(bell.rang("room"));
  EXPECT_FALSE(central.app().bell().rang("center")) << "two servers in one process keep their bells apart";
}

}  // namespace
}  // namespace kiv::core
