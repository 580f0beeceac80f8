/*
 * Exercises the life of a lecture session: start or resume, nonce rotation, checks of presented
 * nonces and typed codes, links, ending, and the closing of forgotten sessions. The tests share a
 * fixture that pairs a hand-driven clock with a lecture database; its start and rotate helpers
 * open a transaction per call, and results are then read from the session object, the stored row,
 * the event payloads and the audit log. Tests move the clock themselves, so the 30 s rotation
 * period, the 90 s grace and the 12 h limit are hit to the second. States that are awkward to
 * reach through the service are written with direct SQL.
 */
#include "services/sessions.h"

#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "models/session.h"
#include "support/lecture_db.h"
#include "support/log_capture.h"

namespace kiv::services {
namespace {

using namespace std::chrono_literals;
using models::ClassSession;

// The clock is declared before the database, so it is constructed first and destroyed last: the
// database is set up and torn down while the clock exists. GoogleTest builds a new fixture object
// for each test, so clock moves made by one test do not carry over to the next.
class SessionsTest : public ::testing::Test {
 protected:
  // The defaults describe one fixed lecture. Two calls with the same arguments therefore name the
  // same lecture and resume it while it is active, whereas changing one argument, such as the
  // group, starts another lecture and ends the running one.
  ClassSession start(std::string subject = "برمجة", std::string stage = "الأولى", std::string date = "2026-03-10",
                     std::string group = "") {
    return db_->transact([&](core::UnitOfWork& u) {
      return start_session(u, db_.settings, db_.instructor, subject, stage, date, group);
    });
  }
  // Reads the stored row again instead of trusting the caller's copy, so a test can tell a change
  // that was written from one made in memory. A missing id makes value() throw and fails the test.
  ClassSession load(int64_t id) {
    auto u = db_->unit(core::Access::read_only);
    return session_by_id(u, id).value();
  }
  // The session goes in by reference because a rotation also updates the caller's copy; tests
  // compare s before and after the call. The result tells whether this call did the rotation.
  bool rotate(ClassSession& s) {
    return db_->transact([&](core::UnitOfWork& u) { return rotate_nonce_if_due(u, db_.settings, s); });
  }
  // The error's code, or "" when the call passed.
  template <class F>
  std::string code_of(F&& fn, std::string* message = nullptr) {
    // Anything other than AttendanceError escapes and fails the test, so an unexpected exception
    // is not mistaken for a refusal. When nothing is thrown, message keeps its earlier value,
    // which is why callers begin with an empty string.
    try {
      fn();
    } catch (const AttendanceError& e) {
      if (message) *message = e.what();
      return e.code();
    }
    return "";
  }
  void verify(const ClassSession& s, std::string_view nonce) { verify_nonce(s, nonce, db_.settings); }

  test::ManualClock clock_;
  test::LectureDb db_;
};

TEST_F(SessionsTest, StartCreatesTheSessionWithItsIdentityLinksAndFirstNonce) {
  // Subject, stage and group are passed with surrounding blanks on purpose; the expectations below
  // hold the trimmed values, and the ids 1 and 1 show that the lookup by name also works with the
  // trimmed text.
  auto s = start("  برمجة ", " الأولى", "2026-03-10", " A ");
  const std::string instance = db_.settings.instance_id();
  // A uid is the instance id, a colon and 32 lowercase hex digits. The instance id goes into the
  // pattern unescaped, so a character with a meaning in regular expressions would change what this
  // matches.
  EXPECT_TRUE(std::regex_match(s.uid, std::regex(instance + ":[0-9a-f]{32}"))) << s.uid;
  EXPECT_EQ(s.origin_instance, instance);
  EXPECT_TRUE(std::regex_match(s.join_token, std::regex("[0-9a-f]{10}"))) << s.join_token;
  EXPECT_TRUE(std::regex_match(s.qr_nonce, std::regex("[A-Za-z0-9_-]{8}"))) << s.qr_nonce;
  EXPECT_EQ(s.qr_prev_nonce, "");
  EXPECT_EQ(s.qr_rotated_at, clock_.now());
  EXPECT_EQ(s.started_at, clock_.now());
  EXPECT_EQ(s.subject_name, "برمجة");
  EXPECT_EQ(s.stage_name, "الأولى");
  EXPECT_EQ(s.study_group, "A");
  EXPECT_EQ(s.stage_id, 1);
  EXPECT_EQ(s.subject_id, 1);  // the subject of that name in this stage, not the one of stage 2
  EXPECT_EQ(s.instructor_id, db_.instructor.id);
  EXPECT_EQ(s.instructor_name, "د. ليلى");
  EXPECT_EQ(s.instructor_username, "inst1");
  EXPECT_TRUE(s.group_declared);
  EXPECT_TRUE(s.is_active);
  EXPECT_FALSE(s.checkin_closes_at);

  auto ev = db_.events("session.started");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["session_uid"], s.uid);
  EXPECT_EQ(ev[0]["subject"], "برمجة");
  EXPECT_EQ(ev[0]["group"], "A");
  // The key is absent on a first start rather than false. A resumed lecture sends the same event
  // type with resumed set to true, so a reader has to treat a missing key as a new session.
  EXPECT_FALSE(ev[0].contains("resumed"));
}

TEST_F(SessionsTest, StartWithoutLinksOrDisplayNameKeepsTheNames) {
  db_.exec("INSERT INTO stages (id, name) VALUES (3, 'الثالثة')");
  // The new stage needs an active student, because a stage without one is refused with
  // "empty_roster" before a session is made. The subject has no record, so its id stays unset
  // while the start still succeeds; the instructor has no display name, so the username stands in
  // for it.
  db_.add_student("3001", "طالب", 3);
  auto plain = db_.add_user("inst2", "instructor");
  auto s = db_->transact([&](core::UnitOfWork& u) {
    return start_session(u, db_.settings, plain, "مادة بلا سجل", "الثالثة", "2026-03-10");
  });
  EXPECT_EQ(s.stage_id, 3);
  EXPECT_FALSE(s.subject_id);
  EXPECT_EQ(s.instructor_name, "inst2");
}

TEST_F(SessionsTest, StartRefusalsWriteNothing) {
  db_.exec("INSERT INTO stages (id, name) VALUES (4, 'فارغة')");
  // An inactive student does not count towards the roster: this stage gets the same refusal as a
  // stage that does not exist.
  db_.add_student("4001", "معطّل", 4, /*active=*/false);
  struct Case {
    const char* name;
    std::string subject, stage;
    std::string code, message;
  } cases[] = {
      {"empty subject", "", "الأولى", "invalid", "اختر المادة والمرحلة"},
      {"blank stage", "برمجة", "   ", "invalid", "اختر المادة والمرحلة"},
      {"stage with inactive students only", "برمجة", "فارغة", "empty_roster",
       "لا يوجد طلبة في هذه المرحلة. استورد قائمة الطلبة أولاً."},
      {"unknown stage", "برمجة", "لا توجد", "empty_roster", "لا يوجد طلبة في هذه المرحلة. استورد قائمة الطلبة أولاً."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(code_of([&] { start(c.subject, c.stage); }, &message), c.code);
    EXPECT_EQ(message, c.message);
  }
  // All four refusals ran by now, so zero rows in both tables shows that none of them left a
  // session or an outgoing event behind.
  EXPECT_EQ(db_.scalar<int64_t>("SELECT COUNT(*) FROM class_sessions"), 0);
  EXPECT_EQ(db_.scalar<int64_t>("SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(SessionsTest, StartingTheSameLectureAgainResumesItAndKeepsTheShownNonceValid) {
  auto first = start();
  const std::string shown = first.qr_nonce;
  // Five seconds is well short of the 30 s rotation period, yet the nonce changes below: resuming
  // replaces it at once, without waiting for the period.
  clock_.advance(5s);
  auto again = start();
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.uid, first.uid);
  EXPECT_EQ(again.join_token, first.join_token);
  EXPECT_EQ(again.started_at, first.started_at);
  EXPECT_NE(again.qr_nonce, shown);
  // A history entry is the retired nonce, a colon and the Unix second at which it was retired. The
  // phone that scanned the code before the resume is accepted through this entry, as the verify
  // call below shows.
  EXPECT_EQ(again.qr_prev_nonce, shown + ":" + std::to_string(clock_.unix_seconds()));
  EXPECT_EQ(load(first.id).qr_nonce, again.qr_nonce);
  EXPECT_NO_THROW(verify(load(first.id), shown));
  EXPECT_EQ(db_.scalar<int64_t>("SELECT COUNT(*) FROM class_sessions"), 1);

  auto ev = db_.events("session.started");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["session_uid"], first.uid);
  EXPECT_EQ(ev[1]["resumed"], true);
  EXPECT_EQ(db_.column("SELECT actor || '|' || actor_role || '|' || detail FROM audit_log WHERE action = "
                       "'session_resume'"),
            std::vector<std::string>{"inst1|instructor|" + first.uid +
                                     " | برمجة — الأولى | 2026-03-10 | استُؤنفت بدل إنشاء جلسة ثانية لنفس المحاضرة"});
  // Resuming must not pass through the end of the old session, otherwise receivers of the events
  // would see the lecture closed and then opened again.
  EXPECT_TRUE(db_.events("session.ended").empty());
}

TEST_F(SessionsTest, ResumingAfterTheWindowClosedDoesNotRotate) {
  auto s = start();
  // The closing time is set one minute ahead and the clock then moves two, so the window has been
  // closed for a minute when the lecture is resumed. The session is still active, so it is found
  // again, but both the nonce and its empty history stay as they were.
  db_.exec("UPDATE class_sessions SET checkin_closes_at = ? WHERE id = ?", clock_.now() + 1min, s.id);
  clock_.advance(2min);
  auto again = start();
  EXPECT_EQ(again.id, s.id);
  EXPECT_EQ(again.qr_nonce, s.qr_nonce);
  EXPECT_EQ(again.qr_prev_nonce, "");
}

TEST_F(SessionsTest, StartingAnotherLectureEndsTheRunningOneWithItsReviewDigest) {
  auto first = start("برمجة", "الأولى", "2026-03-10", "A");
  // Two devices from two different addresses give the digest below something to count:
  // devices_minted and mint_distinct_ips are both 2.
  db_.exec("INSERT INTO session_devices (session_id, device_id, minted_at, mint_ip) VALUES (?1, 'd1', ?2, "
           "'10.0.0.5'), (?1, 'd2', ?2, '10.0.0.6')",
           first.id, clock_.now());
  clock_.advance(1min);
  auto second = start("برمجة", "الأولى", "2026-03-10", "B");  // another group is another lecture
  EXPECT_NE(second.id, first.id);

  // The first session was ended inside the transaction that started the second, so it has to be
  // read again; the copy in first still shows it as active. Its nonce and history are emptied,
  // which leaves nothing for a later scan to match.
  auto ended = load(first.id);
  EXPECT_FALSE(ended.is_active);
  EXPECT_EQ(ended.ended_at, clock_.now());
  EXPECT_EQ(ended.qr_nonce, "");
  EXPECT_EQ(ended.qr_prev_nonce, "");

  auto ev = db_.events("session.ended");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["session_uid"], first.uid);
  EXPECT_EQ(ev[0]["ended_by"], "inst1");
  EXPECT_EQ(ev[0]["ended_at"], core::to_iso(clock_.now()));
  EXPECT_EQ(ev[0]["devices_minted"], 2);
  EXPECT_EQ(ev[0]["devices_expected"], 17);  // two active students: floor(2.2) + 15
  EXPECT_EQ(ev[0]["mint_distinct_ips"], 2);
  EXPECT_EQ(ev[0]["mint_concentration"], "nat");
  EXPECT_EQ(ev[0]["unusual_count"], 0);
  EXPECT_EQ(ev[0]["outside_count"], 0);

  auto u = db_->unit(core::Access::read_only);
  EXPECT_EQ(active_session_for(u, db_.instructor)->id, second.id);
}

TEST_F(SessionsTest, EndingIsDoneOnceAndWithoutAUserTheEventSaysNull) {
  auto s = start();
  db_->transact([&](core::UnitOfWork& u) { end_session(u, db_.settings, s); });
  EXPECT_FALSE(s.is_active);  // refreshed in place
  // A second end of the same session is accepted silently and adds no event. The instructor is
  // passed this time, so if the call did write again, there would be a second event naming inst1;
  // the single event keeps its null.
  db_->transact([&](core::UnitOfWork& u) { end_session(u, db_.settings, s, &db_.instructor); });
  auto ev = db_.events("session.ended");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]["ended_by"].is_null());
}

TEST_F(SessionsTest, TheEndOfAMergedLectureCarriesItsMergedSections) {
  auto merged = start();
  const std::string list = R"([{"code": "B", "live": true, "at": "2026-09-05T08:10:00+00:00", "by": "inst1"}])";
  // The list is pasted between single quotes in the statement, which works because the JSON text
  // holds double quotes alone. The session is then reloaded so that the copy given to end_session
  // carries the new column.
  db_.exec("UPDATE class_sessions SET merged_groups = '" + list + "' WHERE id = " + std::to_string(merged.id));
  merged = load(merged.id);
  db_->transact([&](core::UnitOfWork& u) { end_session(u, db_.settings, merged, &db_.instructor); });
  // The same lecture is started again after its end. An ended session is not resumed, so this is a
  // new one without merged sections, and its own end produces the second event.
  auto plain = start();
  db_->transact([&](core::UnitOfWork& u) { end_session(u, db_.settings, plain, &db_.instructor); });

  auto ev = db_.events("session.ended");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["merged_groups"], nlohmann::json::parse(list));
  EXPECT_FALSE(ev[1].contains("merged_groups"));  // no merges: the key does not travel
}

TEST_F(SessionsTest, AReviewThatFailsIsLoggedAndTheSessionStillEnds) {
  auto s = start();
  test::LogCapture log;
  // Without the device table the review cannot be computed.
  db_.exec("DROP TABLE session_devices");
  db_->transact([&](core::UnitOfWork& u) { end_session(u, db_.settings, s, &db_.instructor); });
  EXPECT_FALSE(load(s.id).is_active);
  auto ev = db_.events("session.ended");
  ASSERT_EQ(ev.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = ev[0].begin(); it != ev[0].end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // These four keys are the whole event when the review fails: the device counts, address figures
  // and flag counts are left out together instead of being sent as zeros. Sorting makes the
  // comparison independent of the order in which the object yields its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"ended_at", "ended_by", "origin_instance", "session_uid"}));
  EXPECT_TRUE(log.contains("تعذّر حساب خلاصة المراجعة"));
}

TEST_F(SessionsTest, ActiveSessionForIsTheInstructorsNewestActiveOne) {
  auto other = db_.add_user("inst2", "instructor");
  {
    // The block closes this read unit before the writes that follow. At this point the instructor
    // has no session, so the result is empty rather than an error.
    auto u = db_->unit(core::Access::read_only);
    EXPECT_FALSE(active_session_for(u, db_.instructor));
  }
  auto mine = start();
  auto theirs = db_->transact([&](core::UnitOfWork& u) {
    return start_session(u, db_.settings, other, "برمجة", "الأولى", "2026-03-10");
  });
  // Older releases could leave two active sessions of one instructor.
  db_.exec("INSERT INTO class_sessions (uid, session_date, started_at, join_token, instructor_id, created_at, "
           "updated_at) VALUES ('old', '2026-03-01', ?1, 'tok', ?2, ?1, ?1)",
           clock_.now(), db_.instructor.id);
  auto u = db_->unit(core::Access::read_only);
  // The inserted row has the same started_at as the session in mine, because the clock has not
  // moved, and an earlier session_date. Neither of these makes it the newest; the row inserted
  // later is the one expected.
  EXPECT_EQ(active_session_for(u, db_.instructor)->uid, "old");
  EXPECT_EQ(active_session_for(u, other)->id, theirs.id);
  EXPECT_NE(mine.id, theirs.id);
}

// ---------------------------------------------------------------- rotation

TEST_F(SessionsTest, RotationIsDueOnlyAfterTheRotatePeriod) {
  auto s = start();
  const std::string first = s.qr_nonce;
  // The period is inclusive at its end: at 29 s nothing changes, and at exactly 30 s the rotation
  // is due.
  clock_.advance(29s);
  EXPECT_FALSE(rotate(s));
  EXPECT_EQ(s.qr_nonce, first);
  clock_.advance(1s);
  EXPECT_TRUE(rotate(s));
  EXPECT_NE(s.qr_nonce, first);
  EXPECT_EQ(s.qr_rotated_at, clock_.now());
  EXPECT_EQ(s.qr_prev_nonce, first + ":" + std::to_string(clock_.unix_seconds()));
  auto stored = load(s.id);
  EXPECT_EQ(stored.qr_nonce, s.qr_nonce);
  EXPECT_EQ(stored.qr_prev_nonce, s.qr_prev_nonce);
  // The join token stays the same for the whole session. Rotation replaces the nonce part of the
  // link and, with it, the short code derived from both.
  EXPECT_EQ(stored.join_token, s.join_token);
}

TEST_F(SessionsTest, RotationKeepsOnlyRetiredNoncesWithinTheGracePeriod) {
  clock_.set(core::from_db_text("2026-03-10 08:00:00").value());  // stamps are whole seconds: no fraction to lose
  auto s = start();
  std::vector<std::string> shown{s.qr_nonce};
  for (int i = 0; i < 4; ++i) {
    clock_.advance(30s);
    ASSERT_TRUE(rotate(s));
    shown.push_back(s.qr_nonce);
  }
  // Retired at +30, +60, +90 and +120 s; now is +120 s: the one retired at +30 s is exactly 90 s old.
  const int64_t now = clock_.unix_seconds();
  auto entry = [&](int i, int64_t at) { return shown[i] + ":" + std::to_string(at); };
  EXPECT_EQ(s.qr_prev_nonce, entry(3, now) + "," + entry(2, now - 30) + "," + entry(1, now - 60) + "," +
                                 entry(0, now - 90));
  // At +150 s the nonce retired at +30 s is 120 s old and drops out, while the one retired at +60
  // s is exactly 90 s old and stays, so the limit itself still counts as within the grace.
  // shown[4] was current until this rotation and now leads the list: newest first.
  clock_.advance(30s);
  ASSERT_TRUE(rotate(s));
  const int64_t later = clock_.unix_seconds();
  EXPECT_EQ(s.qr_prev_nonce, shown[4] + ":" + std::to_string(later) + "," + entry(3, now) + "," + entry(2, now - 30) +
                                 "," + entry(1, now - 60));
}

TEST_F(SessionsTest, HistoryIsCutTo400CharactersAndDamagedEntriesAreSkipped) {
  auto s = start();
  // The stamp is taken 30 s ahead so that it equals the time of the rotation below. The entries
  // are then zero seconds old, and the length limit, not their age, decides which of them remain.
  const int64_t now = clock_.unix_seconds() + 30;
  // The damaged pieces come first: an empty piece, a stamp without a nonce, a nonce without a
  // stamp and another empty piece. Placed at the front, they are reached before the cut.
  std::string history = ",:" + std::to_string(now) + ",nostamp,";
  for (int i = 0; i < 40; ++i) history += ",n" + std::to_string(100000 + i) + ":" + std::to_string(now);
  db_.exec("UPDATE class_sessions SET qr_prev_nonce = ? WHERE id = ?", history, s.id);
  s = load(s.id);
  clock_.advance(30s);
  ASSERT_TRUE(rotate(s));
  // The cut is by characters, not by whole entries. With ten-digit stamps an entry takes 19
  // characters including its separator, so 42 entries would need 798; 21 of them fill 399, and the
  // 400th character is the comma after them.
  EXPECT_EQ(s.qr_prev_nonce.size(), NONCE_HISTORY_MAX);
  EXPECT_EQ(load(s.id).qr_prev_nonce, s.qr_prev_nonce);
  // Empty nonces are dropped; one without a stamp counts as retired just now.
  const auto entries = parse_nonce_history(s.qr_prev_nonce, 0);
  // Entry 0 is the nonce this rotation retired, so the old history begins at index 1. The two
  // pieces without a nonce are gone, which puts "nostamp" directly before the first numbered
  // entry.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[1].nonce, "nostamp");
  EXPECT_EQ(entries[1].retired_at, now);
  EXPECT_EQ(entries[2].nonce, "n100000");
}

TEST_F(SessionsTest, NoRotationAfterTheCheckinWindowClosedOrTheSessionEnded) {
  auto s = start();
  db_.exec("UPDATE class_sessions SET checkin_closes_at = ? WHERE id = ?", clock_.now() + 10s, s.id);
  s = load(s.id);
  // After 31 s the 30 s period has passed, so a rotation would be due; the window that closed at
  // +10 s is what holds it back.
  clock_.advance(31s);
  EXPECT_FALSE(rotate(s));
  EXPECT_EQ(load(s.id).qr_nonce, s.qr_nonce);

  // Closed by the instructor: no nonce, no join code, a link that ends in "/s/{token}/".
  db_.exec("UPDATE class_sessions SET checkin_closes_at = ?, qr_nonce = '', qr_prev_nonce = '' WHERE id = ?",
           clock_.now(), s.id);
  s = load(s.id);
  clock_.advance(60s);
  EXPECT_FALSE(rotate(s));
  EXPECT_EQ(load(s.id).qr_nonce, "");
  EXPECT_EQ(short_join_code(s.join_token, s.qr_nonce), "");
  EXPECT_EQ(join_link("http://10.0.0.2:8600", s.join_token, s.qr_nonce), "http://10.0.0.2:8600/s/" + s.join_token + "/");

  // A separate instructor keeps this part apart from s, because a start by the same instructor
  // would end the running session. end_session updates o in place, so the returned copy is already
  // the ended one.
  const auto someone = db_.add_user("inst9", "instructor");
  auto other = db_->transact([&](core::UnitOfWork& u) {
    auto o = start_session(u, db_.settings, someone, "برمجة", "الأولى", "2026-03-11");
    end_session(u, db_.settings, o);
    return o;
  });
  clock_.advance(60s);
  EXPECT_FALSE(rotate(other));
  EXPECT_EQ(load(other.id).qr_nonce, "");
}

TEST_F(SessionsTest, ConcurrentRotationsNeverLoseAShownNonce) {
  // A whole second again: with back at 4 a nonce is exactly 90 s old, and a fraction lost in the
  // stored stamp could push it past the grace.
  clock_.set(core::from_db_text("2026-03-10 08:00:00").value());
  auto s = start();
  constexpr int kRounds = 25;
  constexpr int kRotators = 4;  // the rotator thread and several polls of the projected view
  std::vector<std::string> current_after{s.qr_nonce};  // the nonce on screen after each round
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    clock_.advance(30s);
    // A latch can be used once, so each round has its own. It holds every thread until all four
    // have read the same old nonce, which forces the race; without it a late thread might read the
    // new nonce and have nothing to contend for.
    std::latch ready(kRotators);
    std::vector<std::string> seen(kRotators);
    // Plain ints and not vector<bool>: each thread writes its own element, and packed bools would
    // share a byte, which makes such writes a data race.
    std::vector<int> won(kRotators, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kRotators; ++t)
      threads.emplace_back([&, t] {
        auto u = db_->unit();
        auto mine = session_by_id(u, s.id).value();  // everyone reads before anyone writes
        ready.arrive_and_wait();
        won[t] = rotate_nonce_if_due(u, db_.settings, mine) ? 1 : 0;
        u.commit();
        seen[t] = mine.qr_nonce;  // what this caller would show
      });
    for (auto& th : threads) th.join();
    // One caller wins per round even though all four found the rotation due. The losers must come
    // back holding the winner's nonce, since a screen showing anything else would offer a code the
    // stored session does not know.
    EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1);
    const auto now = load(s.id);
    for (const auto& n : seen) EXPECT_EQ(n, now.qr_nonce);
    EXPECT_NE(now.qr_nonce, current_after.back());
    current_after.push_back(now.qr_nonce);
    // Retired just now, 30, 60 and 90 s ago: still accepted; 120 s ago: refused.
    for (int back = 1; back <= 5 && back <= round; ++back) {
      // After the push the list holds round + 1 nonces with the current one last, so back = 1 is
      // the nonce just retired. The bound back <= round keeps the index at 0 or above: in round 1
      // the list has two entries and index 0 is read.
      const auto& old = current_after[current_after.size() - 1 - back];
      if (back <= 4) {
        EXPECT_NO_THROW(verify(now, old)) << back;
      } else {
        EXPECT_THROW(verify(now, old), AttendanceError) << back;
      }
    }
  }
}

// ---------------------------------------------------------------- verification

TEST_F(SessionsTest, VerifyNonceAcceptsTheCurrentAndRecentlyRetiredNonces) {
  auto s = start();
  const int64_t now = clock_.unix_seconds();
  // The edits stay in memory. verify_nonce gets no database unit and judges the session object it
  // is given, so nothing has to be stored here.
  s.qr_nonce = "CURRENT1";
  // The stamps 89 and 91 s back sit on either side of the 90 s grace. The last entry has a stamp
  // but no nonce; the case "empty" shows that presenting nothing is refused as missing and does
  // not match it.
  s.qr_prev_nonce = "RECENT89:" + std::to_string(now - 89) + ",OLDER091:" + std::to_string(now - 91) +
                    ",NOSTAMP1,BADSTAMP:12x,:" + std::to_string(now);
  struct Case {
    const char* name;
    std::string presented, code;
  } cases[] = {
      {"current", "CURRENT1", ""},
      {"current with blanks", "  CURRENT1\n", ""},
      {"retired 89 s ago", "RECENT89", ""},
      {"retired 91 s ago", "OLDER091", "nonce_expired"},
      {"no stamp counts as just retired", "NOSTAMP1", ""},
      {"a stamp that is no number counts as just retired", "BADSTAMP", ""},
      {"unknown", "XXXXXXXX", "nonce_expired"},
      {"a prefix of the current", "CURRENT", "nonce_expired"},
      {"not ASCII", "CURRENT1é", "nonce_expired"},
      {"empty", "", "nonce_required"},
      {"blanks only", " \t ", "nonce_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(code_of([&] { verify(s, c.presented); }, &message), c.code);
    if (c.code == "nonce_required") {
      EXPECT_EQ(message, "يجب مسح رمز QR من شاشة القاعة. الرابط وحده لا يكفي.");
    } else if (c.code == "nonce_expired") {
      EXPECT_EQ(message, "انتهت صلاحية الرمز. امسح الرمز المعروض على الشاشة الآن.");
    }
  }
}

TEST_F(SessionsTest, ConstantTimeEqualsTreatsNonAsciiAsUnequal) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  // Even identical text compares unequal once it contains a non-ASCII character, so such input
  // cannot match a nonce, whatever the session holds.
  EXPECT_FALSE(constant_time_equals("é", "é"));
}

TEST_F(SessionsTest, NoncesAreEightBase64UrlCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Eight characters from an alphabet of 64 give 48 bits. If they are drawn evenly, 200 nonces
    // form 19,900 pairs and the chance of a repeat is about 7 in 100 billion, so a repeat here
    // points to the generator and not to bad luck.
    auto n = new_qr_nonce();
    ASSERT_TRUE(std::regex_match(n, std::regex("[A-Za-z0-9_-]{8}"))) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// ---------------------------------------------------------------- join codes

TEST_F(SessionsTest, ShortJoinCodeIsSixDigitsOfTheDigest) {
  // The codes are fixed values, so a change in how the digest is built or reduced to digits shows
  // up here. Leading zeros belong to the code, and a missing token or nonce gives an empty code
  // instead of digits that would lead nowhere.
  struct Case {
    const char* name;
    std::string token, nonce, code;
  } cases[] = {
      {"plain", "abcdef0123", "AAAAAAAA", "896489"},
      {"left-padded with zeros", "0123456789", "N0000663", "000230"},
      {"no nonce", "abcdef0123", "", ""},
      {"no token", "", "AAAAAAAA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(short_join_code(c.token, c.nonce), c.code);
  }
}

TEST_F(SessionsTest, ATypedCodeOpensWhatTheScreenShowsNowOrWithinTheGrace) {
  auto s = start();
  const std::string old_nonce = s.qr_nonce;
  const std::string old_code = short_join_code(s.join_token, old_nonce);
  clock_.advance(30s);
  ASSERT_TRUE(rotate(s));
  const std::string code = short_join_code(s.join_token, s.qr_nonce);
  auto resolve = [&](std::string_view typed) {
    auto u = db_->unit(core::Access::read_only);
    return resolve_join_code(u, db_.settings, typed);
  };

  // Blanks and a hyphen between the two halves are ignored, so a code read aloud or typed in
  // groups of three still resolves.
  auto now = resolve(code.substr(0, 3) + " - " + code.substr(3));
  EXPECT_EQ(now.join_token, s.join_token);
  EXPECT_EQ(now.nonce, s.qr_nonce);
  // The same code from an Arabic keyboard: Arabic-Indic and the extended
  // (Persian) digits, also mixed with ASCII ones.
  auto in_digits = [&](const char* const (&glyphs)[10], std::size_t ascii_from) {
    std::string out;
    for (std::size_t i = 0; i < code.size(); ++i)
      out += i >= ascii_from ? std::string(1, code[i]) : std::string(glyphs[code[i] - '0']);
    return out;
  };
  const char* const arabic[10] = {"٠", "١", "٢", "٣", "٤", "٥", "٦", "٧", "٨", "٩"};
  const char* const persian[10] = {"۰", "۱", "۲", "۳", "۴", "۵", "۶", "۷", "۸", "۹"};
  for (const auto& typed : {in_digits(arabic, 6), in_digits(persian, 6), in_digits(arabic, 3)}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(resolve(typed).nonce, s.qr_nonce);
  }

  clock_.advance(30s);  // the old nonce was retired 30 s ago
  auto retired = resolve(old_code);
  EXPECT_EQ(retired.nonce, old_nonce);

  clock_.advance(61s);  // now 91 s
  // All of these refusals carry the code "invalid", so the message is what separates a wrong count
  // of digits from a number that matches no screen. Devanagari digits pass the count of six and
  // fail at the match.
  struct Case {
    const char* name;
    std::string typed, message;
  } cases[] = {
      {"past the grace", old_code, "رقمٌ غير صالح أو انتهت مدّته. اقرأ الرقم المعروض الآن."},
      {"five digits", code.substr(0, 5), "الرقم ستّة أرقام."},
      {"seven digits", code + "1", "الرقم ستّة أرقام."},
      {"empty", "", "الرقم ستّة أرقام."},
      {"digits of another script count but match nothing", "१२३४५६", "رقمٌ غير صالح أو انتهت مدّته. اقرأ الرقم المعروض الآن."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(code_of([&] { resolve(c.typed); }, &message), "invalid");
    EXPECT_EQ(message, c.message);
  }
}

TEST_F(SessionsTest, ACodeShownInTwoHallsIsRefused) {
  // Two nonces found to give the same code for these two tokens.
  const auto now = clock_.now();
  db_.exec("INSERT INTO class_sessions (uid, session_date, started_at, join_token, qr_nonce, qr_rotated_at, "
           "created_at, updated_at) VALUES ('a', '2026-03-10', ?1, 'aaaaaaaaaa', 'C0019260', ?1, ?1, ?1), "
           "('b', '2026-03-10', ?1, 'bbbbbbbbbb', 'D0000001', ?1, ?1, ?1)",
           now);
  // Stops the test at once if the derivation of codes changes. Without a real collision the lookup
  // below would find a single hall, and its failure would say nothing about the cause.
  ASSERT_EQ(short_join_code("aaaaaaaaaa", "C0019260"), "071280");
  ASSERT_EQ(short_join_code("bbbbbbbbbb", "D0000001"), "071280");
  auto u = db_->unit(core::Access::read_only);
  std::string message;
  EXPECT_EQ(code_of([&] { resolve_join_code(u, db_.settings, "071280"); }, &message), "invalid");
  EXPECT_EQ(message, "الرقم يطابق أكثر من قاعة. استعمل رمز الكاميرا.");
}

// ---------------------------------------------------------------- links

TEST_F(SessionsTest, JoinBaseUsesTheLanAddressOnlyForTheDesktopWindow) {
  struct Case {
    const char* name;
    std::string request_base, lan, base, warning;
  } cases[] = {
      {"loopback address", "http://127.0.0.1:8600", "192.168.1.5", "http://192.168.1.5:8611", ""},
      {"localhost", "http://LOCALHOST:8600", "192.168.1.5", "http://192.168.1.5:8611", ""},
      {"IPv6 loopback", "http://[::1]:8600", "192.168.1.5", "http://192.168.1.5:8611", ""},
      {"unspecified", "http://0.0.0.0:8600", "192.168.1.5", "http://192.168.1.5:8611", ""},
      {"no LAN address", "http://127.0.0.1:8600", "127.0.0.1", "http://127.0.0.1:8600", std::string(NETWORK_WARNING)},
      {"localhost without LAN", "http://localhost:8600/", "::1", "http://localhost:8600", std::string(NETWORK_WARNING)},
      {"a phone's own view", "http://192.168.1.5:8600/", "10.0.0.9", "http://192.168.1.5:8600", ""},
      {"behind a name", "https://kiv.college.edu", "10.0.0.9", "https://kiv.college.edu", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = join_base(c.request_base, c.lan, 8611);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(network_warning(base), c.warning);
  }
  EXPECT_EQ(join_link("http://10.0.0.2:8600", "0123456789", "AbCd-_12"), "http://10.0.0.2:8600/s/0123456789/AbCd-_12");
  EXPECT_EQ(join_short_link("http://10.0.0.2:8600"), "http://10.0.0.2:8600/j");
}

// ---------------------------------------------------------------- start-up

TEST_F(SessionsTest, StaleSessionsCloseAtTheirLastCheckinAndCommit) {
  const auto now = clock_.now();
  // Inserts a session that started the given time ago and returns its id. The row leaves is_active
  // to the column's default, which is active, as the check of the 11 h session below confirms.
  auto add = [&](const std::string& uid, std::chrono::hours age) {
    db_.exec("INSERT INTO class_sessions (uid, session_date, started_at, join_token, qr_nonce, created_at, "
             "updated_at) VALUES (?1, '2026-03-09', ?2, 'tok', 'NONCE123', ?2, ?2)",
             uid, now - age);
    return db_.scalar<int64_t>("SELECT id FROM class_sessions WHERE uid = ?", uid);
  };
  const auto with_checkins = add("r:13h-checked", 13h);
  const auto without = add("r:13h-empty", 13h);
  const auto young = add("r:11h", 11h);
  db_.exec(R"(UPDATE class_sessions SET merged_groups = '["B"]' WHERE id = ?1)", without);
  // The later of two check-ins, 12 h 30 min ago. The session that has them must end at this moment
  // and not at the earlier one or at the present; the session without check-ins falls back to its
  // start, 13 h ago.
  const auto last = now - 12h - 30min;
  db_.exec("INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at) VALUES ('e1', ?1, 1, ?2), "
           "('e2', ?1, 2, ?3)",
           with_checkins, now - 12h - 50min, last);
  test::LogCapture log;

  int closed = 0;
  {
    auto u = db_->unit();
    closed = close_stale_sessions(u, db_.settings);
  }  // the unit is dropped without a commit of ours: the service committed
  EXPECT_EQ(closed, 2);
  EXPECT_FALSE(load(with_checkins).is_active);
  EXPECT_EQ(load(with_checkins).ended_at, last);
  EXPECT_EQ(load(without).ended_at, now - 13h);
  EXPECT_TRUE(load(young).is_active);

  auto ev = db_.events("session.ended");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["session_uid"], "r:13h-checked");
  EXPECT_EQ(ev[0]["ended_at"], core::to_iso(last));
  EXPECT_EQ(ev[0]["auto_closed"], true);
  // A close without a user omits ended_by here, unlike end_session, which sends it as null. The
  // auto_closed key marks the difference for whoever reads the event.
  EXPECT_FALSE(ev[0].contains("ended_by"));
  EXPECT_FALSE(ev[0].contains("merged_groups"));
  EXPECT_EQ(ev[1]["merged_groups"], nlohmann::json::parse(R"(["B"])"));
  EXPECT_EQ(db_.column("SELECT actor || '|' || actor_role || '|' || detail FROM audit_log WHERE action = "
                       "'session_stop' ORDER BY id"),
            (std::vector<std::string>{"(نظام)|system|r:13h-checked — أُغلقت تلقائياً بعد 12 ساعة بلا إنهاء",
                                      "(نظام)|system|r:13h-empty — أُغلقت تلقائياً بعد 12 ساعة بلا إنهاء"}));
  EXPECT_TRUE(log.contains("أُغلقت 2 جلسة منسيّة تلقائياً"));

  auto u = db_->unit();
  // A second run finds nothing to do: the two old sessions are ended, and the remaining one is
  // still 11 h old because the clock has not moved.
  EXPECT_EQ(close_stale_sessions(u, db_.settings), 0);
}

}  // namespace
}  // namespace kiv::services
