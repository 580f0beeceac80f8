/*
 * Runs check_in, remove_attendance and set_override against a test database and checks the rows,
 * outbox events and refusals they leave. Each test starts from one open lecture; phone() writes a
 * device row and mints the matching ticket, and check() spends that ticket inside a transaction.
 * Time comes from a manual clock, so stored times can be compared exactly. The second fixture
 * sends the same calls through real threads, one unit of work per thread, and then compares
 * attendance rows, device claims and events with each other.
 */
#include "services/attendance.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "core/tickets.h"
#include "models/roster.h"
#include "models/session.h"
#include "services/sessions.h"
#include "support/lecture_db.h"

namespace kiv::services {
namespace {

using namespace std::chrono_literals;
using models::ClassSession;

// 1500 seconds, longer than the 15-minute check-in window these tests expect. A ticket from
// phone() therefore stays valid when a test moves the clock by a few seconds or by 4 minutes, and
// a refusal there has another cause.
constexpr int64_t kTicketSeconds = 25 * 60;

class AttendanceTest : public ::testing::Test {
 protected:
  // The lecture starts before each test body, so its start event is already in the outbox. Tests
  // that count outbox rows allow for it or take a baseline first.
  void SetUp() override { session_ = start_lecture("2026-03-10"); }

  // Hands back the session built inside the transaction. The group and stage are fixed, so a
  // student of another stage is refused here. Tests that need a further lecture for this
  // instructor end the current one first.
  ClassSession start_lecture(const std::string& date) {
    return db_->transact([&](core::UnitOfWork& u) {
      return start_session(u, db_.settings, db_.instructor, "برمجة", "الأولى", date);
    });
  }
  // What the student page does for a phone: a device row in the session and a ticket.
  struct Phone {
    std::string device;
    std::string ticket;
  };
  // An empty device means a new phone; passing an existing id plays the same phone coming to
  // another lecture. The insert leaves student_id unset, so the phone starts out unclaimed in this
  // session.
  Phone phone(const ClassSession& s, std::string device = {}) {
    if (device.empty()) device = core::tickets::new_device_id();
    db_.exec("INSERT INTO session_devices (session_id, device_id, minted_at, mint_ip) VALUES (?, ?, ?, '10.0.0.7')",
             s.id, device, core::utcnow());
    // The ticket names the session by uid while the device row uses its numeric id. Both must come
    // from the same session, or check_in refuses the ticket as belonging to another lecture.
    return {device, core::tickets::mint(db_.settings.secret_key, s.uid, device, kTicketSeconds)};
  }
  // Each call is a transaction of its own. A refusal leaves it as an AttendanceError, which
  // refusal() turns into texts.
  CheckinResult check(const ClassSession& s, const Phone& p, std::string_view number,
                      std::string_view ip = "10.0.0.7") {
    return db_->transact(
        [&](core::UnitOfWork& u) { return check_in(u, db_.settings, s.join_token, p.ticket, number, ip); });
  }
  // The refusal's code and message, or empty texts when the call passed.
  std::pair<std::string, std::string> refusal(const std::function<void()>& fn) {
    // Nothing but AttendanceError is caught. Any other exception passes through and fails the test
    // instead of looking like a refusal.
    try {
      fn();
    } catch (const AttendanceError& e) {
      return {e.code(), e.what()};
    }
    return {};
  }
  // The session object a test holds is a copy from when the lecture started. A window opened by
  // check_in later shows up just in the database, so it has to be read again.
  ClassSession reload(const ClassSession& s) {
    auto u = db_->unit(core::Access::read_only);
    return session_by_id(u, s.id).value();
  }
  // A table name cannot be bound as a parameter, so it is joined into the SQL text. Callers pass
  // literals.
  int64_t count(std::string_view table) {
    return db_.scalar<int64_t>("SELECT COUNT(*) FROM " + std::string(table));
  }
  // An unclaimed device has NULL in student_id, which comes back as nullopt; the tests use that as
  // false in EXPECT_FALSE.
  std::optional<int64_t> claimed_by(const ClassSession& s, const std::string& device) {
    auto u = db_->unit(core::Access::read_only);
    return u.scalar<std::optional<int64_t>>("SELECT student_id FROM session_devices WHERE session_id = ? AND "
                                            "device_id = ?",
                                            s.id, device);
  }

  // Members are built in this order and destroyed in reverse, so the manual clock is in place
  // before the database is created and outlives it.
  test::ManualClock clock_;
  test::LectureDb db_;
  ClassSession session_;
};

TEST_F(AttendanceTest, ACheckinRecordsClaimsBindsOpensTheWindowAndQueuesItsEvent) {
  auto p = phone(session_);
  // The clock stands still until advance() is called, so the check-in time, the window end and the
  // binding expiry can be computed from this one value.
  const auto now = clock_.now();
  auto r = check(session_, p, " ١٠٠١ ", "10.0.0.7");  // typed on an Arabic keyboard
  EXPECT_EQ(r.student_no, "1001");
  EXPECT_EQ(r.full_name, "أحمد علي");
  EXPECT_FALSE(r.already_recorded);
  EXPECT_TRUE(r.binding_created);

  auto u = db_->unit(core::Access::read_only);
  auto row = models::Attendance::from_row(
      u.query_one(models::select_from<models::Attendance>() + " WHERE session_id = ?", session_.id).value());
  // regex_match must cover the whole text: the instance id, a colon and exactly 32 lowercase hex
  // digits, with nothing before or after.
  EXPECT_TRUE(std::regex_match(row.event_uid, std::regex(db_.settings.instance_id() + ":[0-9a-f]{32}")));
  EXPECT_EQ(row.student_id, db_.student("1001").id);
  EXPECT_EQ(row.checked_in_at, now);
  EXPECT_EQ(row.device_fingerprint, p.device);
  EXPECT_EQ(row.source_ip, "10.0.0.7");
  EXPECT_EQ(reload(session_).checkin_closes_at, now + 15min);
  EXPECT_EQ(claimed_by(session_, p.device), row.student_id);
  // Joining the columns checks the row count and its values in one comparison. ifnull is needed
  // because || with a NULL operand gives NULL, which would lose the whole text for a binding that
  // is not revoked.
  EXPECT_EQ(db_.column("SELECT fingerprint || '|' || expires_at || '|' || ifnull(revoked_at, '-') FROM "
                       "device_bindings"),
            std::vector<std::string>{p.device + "|" + core::to_db_text(now + std::chrono::days(30)) + "|-"});

  // The event carries the same uid as the attendance row, which is what expect_consistent() later
  // relies on to pair rows with events.
  auto ev = db_.events("attendance.recorded");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event_uid"], row.event_uid);
  EXPECT_EQ(ev[0]["session_uid"], session_.uid);
  EXPECT_EQ(ev[0]["student_no"], "1001");
  EXPECT_EQ(ev[0]["full_name"], "أحمد علي");
  EXPECT_EQ(ev[0]["department"], "حاسبات");
  EXPECT_EQ(ev[0]["device_fingerprint"], p.device);
  EXPECT_EQ(ev[0]["checked_in_at"], core::to_iso(now));
}

TEST_F(AttendanceTest, RefusalsComeInTheirOrderAndWriteNothing) {
  auto good = phone(session_);
  auto taken = phone(session_);
  // Student 1002 claims this phone before the baselines are taken. That one record is why the
  // attendance count at the end is 1 and not 0.
  check(session_, taken, "1002");
  const auto colleague = db_.add_user("inst2", "instructor");
  auto other_session = db_->transact([&](core::UnitOfWork& u) {
    return start_session(u, db_.settings, colleague, "برمجة", "الأولى", "2026-03-10");
  });
  // Taken after both sessions and the first check-in have queued their events, so any difference
  // later must come from a refused attempt.
  const int64_t outbox_before = count("outbox");
  const int64_t bindings_before = count("device_bindings");
  // Correctly signed and for a known device, but carrying the other session's uid, so the mismatch
  // of sessions is the sole reason to refuse it.
  const auto foreign_ticket = core::tickets::mint(db_.settings.secret_key, other_session.uid, good.device, 60);
  std::string tampered = good.ticket;
  // Picks a replacement that differs from the present last character: 'A' becomes 'B' and anything
  // else becomes 'A'. Writing a fixed letter could leave the ticket unchanged.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  const auto expired_ticket = core::tickets::mint(db_.settings.secret_key, session_.uid, good.device, 1);
  // The signature is valid but session_devices has no row for this id. The expected answer is the
  // same device_taken as for a phone claimed by someone else.
  const auto unseen_device = core::tickets::mint(db_.settings.secret_key, session_.uid, "not-minted-here", 60);
  clock_.advance(2s);  // the one-second ticket is now past its expiry
  const std::string rescan = " — امسح الرمز المعروض على الشاشة من جديد.";

  // Where an input has two faults, the expected code shows which check comes first: a tampered
  // ticket with the unknown number 9999 must give nonce_expired, not unknown_student.
  struct Case {
    const char* name;
    std::string token, ticket, number;
    std::string code, message;
  } cases[] = {
      {"no number", session_.join_token, good.ticket, "  ", "invalid", "بيانات ناقصة"},
      {"unknown token", "0000000000", good.ticket, "1001", "no_session", "لا توجد جلسة مفتوحة بهذا الرمز"},
      {"ticket of another session", session_.join_token, foreign_ticket, "1001", "nonce_expired",
       "التذكرة لمحاضرة أخرى" + rescan},
      {"tampered ticket before an unknown number", session_.join_token, tampered, "9999", "nonce_expired",
       "تذكرة غير صالحة" + rescan},
      {"expired ticket", session_.join_token, expired_ticket, "1001", "nonce_expired",
       "انتهت مدّة التسجيل لهذه المحاضرة" + rescan},
      {"unknown number", session_.join_token, good.ticket, "9999", "unknown_student", "الرقم الجامعي غير مسجّل"},
      {"inactive student", session_.join_token, good.ticket, "1003", "unknown_student", "الرقم الجامعي غير مسجّل"},
      {"student of another stage", session_.join_token, good.ticket, "2001", "wrong_stage", "هذه الجلسة لمرحلة أخرى"},
      {"phone that registered another student", session_.join_token, taken.ticket, "1001", "device_taken",
       "هذا الجهاز سجّل طالباً آخر في هذه المحاضرة"},
      {"device the session never minted", session_.join_token, unseen_device, "1001", "device_taken",
       "هذا الجهاز سجّل طالباً آخر في هذه المحاضرة"},
  };
  // Every case opens its own transaction, so the refusals cannot build on each other and the
  // counts below cover the sum of their effects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, message] = refusal([&] {
      db_->transact([&](core::UnitOfWork& u) { check_in(u, db_.settings, c.token, c.ticket, c.number, "1.2.3.4"); });
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(count("attendance"), 1);
  EXPECT_EQ(count("outbox"), outbox_before);
  EXPECT_EQ(count("device_bindings"), bindings_before);
  // This phone's ticket was used in several refused cases and its device is still unclaimed, so a
  // refusal does not use up the phone.
  EXPECT_FALSE(claimed_by(session_, good.device));
}

TEST_F(AttendanceTest, AClosedWindowIsCheckedAfterTheTicketAndBeforeTheStudent) {
  auto p = phone(session_);
  // Puts the end of the window one second in the past while the ticket is still good. With the
  // unknown number 9999 both the window and the student would refuse, and window_closed must win.
  db_.exec("UPDATE class_sessions SET checkin_closes_at = ? WHERE id = ?", clock_.now() - 1s, session_.id);
  auto [code, message] = refusal([&] { check(session_, p, "9999"); });
  EXPECT_EQ(code, "window_closed");
  EXPECT_EQ(message, "انتهت مدّة التسجيل في هذه المحاضرة — راجع التدريسي.");
  // Once the session is ended the join token no longer finds an open one, so no_session is
  // reported ahead of the window, which is also past.
  auto ended = refusal([&] {
    db_->transact([&](core::UnitOfWork& u) { end_session(u, db_.settings, session_); });
    check(session_, p, "1001");
  });
  EXPECT_EQ(ended.first, "no_session");
}

TEST_F(AttendanceTest, StudentsWithoutAStageLinkPass) {
  // No stage link means there is nothing to compare with the session's stage, so wrong_stage must
  // not be raised, unlike for student 2001.
  db_.add_student("5001", "بلا مرحلة", std::nullopt);
  auto p = phone(session_);
  EXPECT_EQ(check(session_, p, "5001").student_no, "5001");
}

TEST_F(AttendanceTest, TheFirstCheckinOpensTheWindowAndLaterOnesDoNotMoveIt) {
  const auto first_at = clock_.now();
  check(session_, phone(session_), "1001");
  // The second check-in comes 4 minutes later. The window must still end 15 minutes after the
  // first one; moving it with each check-in would give 19.
  clock_.advance(4min);
  check(session_, phone(session_), "1002");
  EXPECT_EQ(reload(session_).checkin_closes_at, first_at + 15min);
}

TEST_F(AttendanceTest, ARepeatIsASuccessThatOnlyTheSamePhoneSeesTheNameOf) {
  auto mine = phone(session_);
  auto another = phone(session_);
  check(session_, mine, "1001");
  // Counted after the first check-in, so the two repeats below must add nothing to it.
  const auto events = count("outbox");

  auto same = check(session_, mine, "1001");
  EXPECT_TRUE(same.already_recorded);
  EXPECT_FALSE(same.binding_created);
  EXPECT_EQ(same.student_no, "1001");
  EXPECT_EQ(same.full_name, "أحمد علي");

  // A second phone with the same number gets a success, but with an empty name, so typing a number
  // does not reveal whose it is. The phone stays unclaimed and can still register its own student.
  auto other = check(session_, another, "1001");
  EXPECT_TRUE(other.already_recorded);
  EXPECT_EQ(other.student_no, "1001");
  EXPECT_EQ(other.full_name, "");
  // Nothing of the repeat is kept: no second row or event, the other phone unclaimed and unbound.
  EXPECT_EQ(count("attendance"), 1);
  EXPECT_EQ(count("outbox"), events);
  EXPECT_FALSE(claimed_by(session_, another.device));
  EXPECT_EQ(db_.column("SELECT fingerprint FROM device_bindings"), std::vector<std::string>{mine.device});
}

TEST_F(AttendanceTest, APhoneRegistersOneStudentPerLectureAndAnotherInTheNext) {
  auto p = phone(session_);
  check(session_, p, "1001");
  EXPECT_EQ(refusal([&] { check(session_, p, "1002"); }).first, "device_taken");

  db_->transact([&](core::UnitOfWork& u) { end_session(u, db_.settings, session_); });
  auto next = start_lecture("2026-03-17");
  // The claim sits on the device row of one session. The new lecture has its own row for the same
  // device id, unclaimed, so 1002 passes here although the phone was refused that number a week
  // earlier and is bound to 1001.
  auto same_phone = phone(next, p.device);
  auto r = check(next, same_phone, "1002");
  EXPECT_FALSE(r.already_recorded);
  EXPECT_EQ(claimed_by(next, p.device), db_.student("1002").id);
}

TEST_F(AttendanceTest, BindingsAreEvidenceAndNeverBlock) {
  const int64_t ahmad = db_.student("1001").id;
  const auto now = clock_.now();
  // Gives one "expiry|revocation" text per binding of this student and fingerprint, or an empty
  // list if there is none, so it also shows that a binding was not created.
  auto binding = [&](const std::string& fp) {
    return db_.column("SELECT expires_at || '|' || ifnull(revoked_at, '-') FROM device_bindings WHERE student_id = ? "
                      "AND fingerprint = ?",
                      ahmad, fp);
  };
  // With same_phone set, existing_fp is ignored and the phone's own id is used, since that id is
  // not known until the loop creates the phone. In existing_after, "-" stands for not revoked.
  struct Case {
    const char* name;
    std::string existing_fp;  // the binding the student has before this check-in
    std::string expires_at, revoked_at;
    bool same_phone;
    bool created;
    std::vector<std::string> existing_after;
  };
  const std::string later = core::to_db_text(now + std::chrono::days(3));
  // A revived binding gets a full 30 days from the check-in and loses its revocation; the 3 days
  // it had left are not kept.
  const std::string renewed = core::to_db_text(now + std::chrono::days(30)) + "|-";
  const std::string revoked = core::to_db_text(now - std::chrono::days(1));
  const std::string past = core::to_db_text(now - std::chrono::days(1));
  Case cases[] = {
      {"active binding on another phone stays as it is", "other-phone", later, "", false, false, {later + "|-"}},
      {"revoked binding on this phone is revived", "", later, revoked, true, true, {renewed}},
      {"expired binding on another phone: a new one for this phone", "other-phone", past, "", false, true,
       {past + "|-"}},
  };
  int day = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a student with just the binding it describes and no record yet in the
    // lecture. So the old bindings go, the lecture ends and a new one starts, dated 10, 11 and 12
    // April in turn.
    db_.exec("DELETE FROM device_bindings WHERE 1");
    db_->transact([&](core::UnitOfWork& u) { end_session(u, db_.settings, session_); });
    session_ = start_lecture("2026-04-" + std::to_string(day++));
    auto p = phone(session_);
    const std::string fp = c.same_phone ? p.device : c.existing_fp;
    // An empty revoked_at must be stored as NULL, not as an empty text, because ifnull in the
    // query above replaces NULL alone.
    db_.exec("INSERT INTO device_bindings (student_id, fingerprint, first_seen_at, expires_at, revoked_at) VALUES (?, "
             "?, ?, ?, ?)",
             ahmad, fp, now - std::chrono::days(5), c.expires_at,
             c.revoked_at.empty() ? std::optional<std::string>() : std::optional<std::string>(c.revoked_at));
    auto r = check(session_, p, "1001");
    EXPECT_FALSE(r.already_recorded);
    EXPECT_EQ(r.binding_created, c.created);
    EXPECT_EQ(binding(fp), c.existing_after);
    // For a binding on another phone, this phone's own list tells the cases apart: an active one
    // elsewhere leaves it empty, an expired one gives it one new entry.
    if (!c.same_phone) {
      EXPECT_EQ(binding(p.device).size(), c.created ? 1u : 0u);
    }
  }
}

TEST_F(AttendanceTest, RemovingACheckinKeepsTheClaimSoOnlyTheSameStudentCanReturn) {
  auto p = phone(session_);
  check(session_, p, "1001");
  // Read before the removal, because the row is gone afterwards and the removal event must name
  // the same uid.
  const auto uid = db_.column("SELECT event_uid FROM attendance").at(0);
  const auto ahmad = db_.student("1001");
  const auto sara = db_.student("1002");

  EXPECT_TRUE(db_->transact(
      [&](core::UnitOfWork& u) { return remove_attendance(u, db_.settings, session_, ahmad, db_.instructor); }));
  EXPECT_EQ(count("attendance"), 0);
  auto ev = db_.events("attendance.removed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["session_uid"], session_.uid);
  EXPECT_EQ(ev[0]["student_no"], "1001");
  EXPECT_EQ(ev[0]["event_uid"], uid);
  EXPECT_EQ(ev[0]["removed_by"], "inst1");

  // The second removal finds no record: it returns false and queues no further event, so repeating
  // the call is harmless.
  EXPECT_FALSE(db_->transact(
      [&](core::UnitOfWork& u) { return remove_attendance(u, db_.settings, session_, ahmad, db_.instructor); }));
  EXPECT_EQ(db_.events("attendance.removed").size(), 1u);

  // The attendance row is deleted but the device row keeps its student. The phone is therefore
  // still refused for 1002, while 1001 gets a fresh record and not a repeat.
  EXPECT_EQ(refusal([&] { check(session_, p, "1002"); }).first, "device_taken");
  EXPECT_FALSE(check(session_, p, "1001").already_recorded);
  EXPECT_FALSE(db_->transact(
      [&](core::UnitOfWork& u) { return remove_attendance(u, db_.settings, session_, sara, db_.instructor); }));
}

TEST_F(AttendanceTest, OverridesAreSetChangedAndClearedWithTheirEvents) {
  const auto ahmad = db_.student("1001");
  // Both nullopt and an empty status ask for clearing; the test uses each form once, the empty one
  // with nothing stored and nullopt with an override present.
  auto set = [&](std::optional<std::string> status, std::string note) {
    db_->transact(
        [&](core::UnitOfWork& u) { set_override(u, db_.settings, session_, ahmad, status, note, db_.instructor); });
  };
  // One joined text per row, so a list of one entry also proves that a second status replaces the
  // first instead of adding a row.
  auto stored = [&] {
    return db_.column("SELECT status || '|' || note || '|' || set_by_id FROM attendance_overrides");
  };
  const std::string by = std::to_string(db_.instructor.id);

  set(std::string(""), "");  // clearing what does not exist is silent
  EXPECT_EQ(count("outbox"), 1);  // only the session's start

  set(std::string("excused"), "مرض");
  EXPECT_EQ(stored(), std::vector<std::string>{"excused|مرض|" + by});
  set(std::string("left_early"), "");
  EXPECT_EQ(stored(), std::vector<std::string>{"left_early||" + by});
  auto ev = db_.events("override.set");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["status"], "excused");
  EXPECT_EQ(ev[0]["note"], "مرض");
  EXPECT_EQ(ev[0]["set_by"], "inst1");
  EXPECT_EQ(ev[0]["student_no"], "1001");
  EXPECT_EQ(ev[1]["status"], "left_early");

  // An unknown status is refused before it changes anything: the earlier left_early row must still
  // be there as it was.
  auto [code, message] = refusal([&] { set(std::string("late"), ""); });
  EXPECT_EQ(code, "invalid");
  EXPECT_EQ(message, "حالة غير معروفة");
  EXPECT_EQ(stored(), std::vector<std::string>{"left_early||" + by});

  set(std::nullopt, "");
  EXPECT_TRUE(stored().empty());
  auto cleared = db_.events("override.cleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["session_uid"], session_.uid);
  EXPECT_EQ(cleared[0]["student_no"], "1001");
}

TEST_F(AttendanceTest, AnOverrideTheDatabaseRefusesIsReportedInItsOwnWords) {
  // A copy of the instructor, so the fixture's own account keeps its id for the other rows. The
  // failed write must reach the caller as an AttendanceError with a fixed text, and neither an
  // override nor its event may remain.
  auto ghost = db_.instructor;
  ghost.id = 9999;  // no such account: the link to the setter cannot be written
  auto [code, message] = refusal([&] {
    db_->transact([&](core::UnitOfWork& u) {
      set_override(u, db_.settings, session_, db_.student("1001"), std::string("manual"), "", ghost);
    });
  });
  EXPECT_EQ(code, "override_failed");
  EXPECT_EQ(message, "تعذّر حفظ الاستثناء — راجع سجلّ الخادم");
  EXPECT_EQ(count("attendance_overrides"), 0);
  EXPECT_TRUE(db_.events("override.set").empty());
}

// ---------------------------------------------------------------- races over real threads

class AttendanceRaceTest : public AttendanceTest {
 protected:
  // A result does not prove that the commit worked, since race() stores it first. If the commit
  // fails, code or error is filled as well, which is why the tests look at error before trusting
  // the result.
  struct Outcome {
    std::optional<CheckinResult> result;
    std::string code;  // of a refusal
    std::string error;  // anything else
  };
  // Every attempt on its own thread and unit of work, released at the same moment.
  std::vector<Outcome> race(const std::vector<std::pair<Phone, std::string>>& attempts) {
    // Sized before any thread starts, so each thread writes its own slot without a lock and the
    // vector never moves beneath them.
    std::vector<Outcome> out(attempts.size());
    // The count must equal the number of threads. Each one waits until the last has arrived; a
    // larger count would leave them waiting for good.
    std::latch go(static_cast<std::ptrdiff_t>(attempts.size()));
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while earlier threads
    // run; the rest is shared by reference.
    for (std::size_t i = 0; i < attempts.size(); ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        // An exception that left a thread function would end the whole test program, so refusals
        // and other errors are turned into texts here.
        try {
          auto u = db_->unit();
          out[i].result = check_in(u, db_.settings, session_.join_token, attempts[i].first.ticket,
                                   attempts[i].second, "10.0.0." + std::to_string(i + 1));
          u.commit();
        } catch (const AttendanceError& e) {
          out[i].code = e.code();
        } catch (const std::exception& e) {
          out[i].error = e.what();
        }
      });
    // The threads hold references to out, go and attempts, so each must finish before this
    // function returns.
    for (auto& t : threads) t.join();
    return out;
  }
  // Every check-in has its event, and no device is behind two students.
  void expect_consistent() {
    // Meant for tests without removals: a removed check-in keeps its recorded event but loses its
    // row, and the two sets would differ. The size comparison catches two rows sharing a uid,
    // which the set alone would hide.
    std::set<std::string> recorded;
    for (const auto& e : db_.events("attendance.recorded")) recorded.insert(e["event_uid"].get<std::string>());
    const auto rows = db_.column("SELECT event_uid FROM attendance");
    EXPECT_EQ(recorded, std::set<std::string>(rows.begin(), rows.end()));
    EXPECT_EQ(rows.size(), recorded.size());
    EXPECT_EQ(db_.scalar<int64_t>("SELECT COUNT(*) FROM (SELECT device_fingerprint FROM attendance WHERE session_id = "
                                  "? GROUP BY device_fingerprint HAVING COUNT(*) > 1)",
                                  session_.id),
              0);
    // IS NOT also counts a NULL as different, so a record whose device was left unclaimed is found
    // too. With <> such a row would be skipped.
    EXPECT_EQ(db_.scalar<int64_t>("SELECT COUNT(*) FROM attendance a JOIN session_devices d ON d.session_id = "
                                  "a.session_id AND d.device_id = a.device_fingerprint WHERE d.student_id IS NOT "
                                  "a.student_id"),
              0);
  }
};

TEST_F(AttendanceRaceTest, ManyPhonesTypingOneNumberGiveOneRecord) {
  constexpr int kPhones = 8;
  std::vector<std::pair<Phone, std::string>> attempts;
  for (int i = 0; i < kPhones; ++i) attempts.emplace_back(phone(session_), "1001");
  auto out = race(attempts);
  // Which phone wins is up to the scheduler, so the test counts: of 8 attempts one must be fresh
  // and the other 7 must be nameless repeats whose phones stay unclaimed.
  int fresh = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].error, "");
    ASSERT_TRUE(out[i].result) << out[i].code;
    if (out[i].result->already_recorded) {
      EXPECT_EQ(out[i].result->full_name, "");
      EXPECT_FALSE(claimed_by(session_, attempts[i].first.device));
    } else {
      ++fresh;
      EXPECT_EQ(claimed_by(session_, attempts[i].first.device), db_.student("1001").id);
    }
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(count("attendance"), 1);
  EXPECT_EQ(db_.events("attendance.recorded").size(), 1u);
  expect_consistent();
}

TEST_F(AttendanceRaceTest, OnePhoneTypingManyNumbersRegistersOneStudent) {
  std::vector<std::string> numbers;
  for (int i = 0; i < 8; ++i) {
    // Gives 3010 to 3017, all in stage 1, so no attempt can fail for its student or stage and
    // device_taken is the one refusal left.
    numbers.push_back("30" + std::to_string(10 + i));
    db_.add_student(numbers.back(), "طالب " + std::to_string(i), 1);
  }
  auto p = phone(session_);
  std::vector<std::pair<Phone, std::string>> attempts;
  for (const auto& n : numbers) attempts.emplace_back(p, n);
  auto out = race(attempts);
  int fresh = 0, taken = 0;
  std::string winner;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].error, "");
    if (out[i].result) {
      EXPECT_FALSE(out[i].result->already_recorded);
      // The winner differs from run to run. It is remembered so that the device claim can be
      // compared with the student who was actually recorded.
      winner = out[i].result->student_no;
      ++fresh;
    } else {
      EXPECT_EQ(out[i].code, "device_taken");
      ++taken;
    }
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(taken, 7);
  EXPECT_EQ(claimed_by(session_, p.device), db_.student(winner).id);
  // The refused attempts took their bindings back with them.
  EXPECT_EQ(count("device_bindings"), 1);
  expect_consistent();
}

TEST_F(AttendanceRaceTest, ADoubleTapOnOnePhoneIsOneRecordAndRepeatsWithTheName) {
  auto p = phone(session_);
  // Four attempts with the same phone and number. Whichever wins, the other three come from the
  // phone that holds the record, so all four must show the name.
  auto out = race({{p, "1001"}, {p, "1001"}, {p, "1001"}, {p, "1001"}});
  int fresh = 0;
  for (const auto& o : out) {
    EXPECT_EQ(o.error, "");
    ASSERT_TRUE(o.result) << o.code;
    EXPECT_EQ(o.result->full_name, "أحمد علي");
    if (!o.result->already_recorded) ++fresh;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(count("attendance"), 1);
  EXPECT_EQ(count("device_bindings"), 1);
  expect_consistent();
}

TEST_F(AttendanceRaceTest, AWholeHallAtOnceLosesNoCheckin) {
  constexpr int kStudents = 40;
  std::vector<std::pair<Phone, std::string>> attempts;
  for (int i = 0; i < kStudents; ++i) {
    const std::string no = "40" + std::to_string(100 + i);
    db_.add_student(no, "طالب " + std::to_string(i), 1);
    attempts.emplace_back(phone(session_), no);
  }
  // Two classmates also try each other's numbers from their own phones.
  attempts.emplace_back(attempts[0].first, attempts[1].second);
  attempts.emplace_back(attempts[1].first, attempts[0].second);
  auto out = race(attempts);
  int fresh = 0;
  // The crossed attempts may end as a refusal without a result, so the result is tested before it
  // is read and a refusal alone is no failure. An error text still is.
  for (const auto& o : out) {
    EXPECT_EQ(o.error, "");
    if (o.result && !o.result->already_recorded) ++fresh;
  }
  EXPECT_EQ(fresh, kStudents);
  EXPECT_EQ(count("attendance"), kStudents);
  expect_consistent();
}

}  // namespace
}  // namespace kiv::services
