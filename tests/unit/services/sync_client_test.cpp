/*
 * Drives SyncClient in room mode against a function that plays the central server, so no network
 * is needed. queue writes events to the outbox, push_once offers them in a signed batch, and the
 * reply decides whether a row gets its synced_at, a counted attempt or only an error text. The
 * tests then read the database file directly to see what was stored. SyncPullTest reuses the
 * fixture for the other direction, bringing the roster, the timetable and the assignments into
 * local tables, and for the connection probe. The worker tests run the same pushes on a thread,
 * which has to be stopped before its results are compared.
 */
#include "services/sync_client.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/endpoint.h"
#include "core/settings.h"
#include "core/syncsignal.h"
#include "core/tenancy.h"
#include "models/user.h"
#include "services/outbox.h"
#include "support/test_db.h"

namespace kiv::services {
namespace {

using nlohmann::json;
using test::raw_dump;
using test::raw_scalar;
using test::raw_sql;

// Events are tied to a college by a fingerprint of its key, so a row with the fingerprint of
// another key is held back.
const std::string KEY = "college-key-0123456789";

// A room whose central server is a function: each request is recorded and
// answered by `answer` (or raises what it raises).
class SyncClientTest : public ::testing::Test {
 protected:
  // Plain http passes the address rule because the host is the local machine; the probe test shows
  // another host being refused. Nothing has to listen there, since make_client puts a function in
  // place of the network.
  SyncClientTest() {
    settings_.mode = core::AppMode::room;
    settings_.data_dir = t_.dir();
    core::PairingValues p;
    p.central_url = "http://127.0.0.1:9";
    p.sync_secret = KEY;
    p.sync_interval_seconds = 60;
    settings_.set_pairing(p);
    bell_.install(t_.db());
  }

  // The transport looks up answer at each request, so a test may replace it after the client is
  // built. The request is recorded before answer runs, so one that ends in an exception is still
  // counted. The lambda holds this, so a client must not outlive the fixture.
  SyncClient make_client() {
    return SyncClient(settings_, t_.db(), bell_,
                      [this](const core::PairingValues&, const std::string&, const CentralRequest& r) {
                        requests_.push_back(r);
                        return answer(r);
                      });
  }

  // Queues n events, under the current key's college unless told otherwise.
  std::vector<std::string> queue(int n, std::string_view fp_override = "\x01") {
    std::vector<std::string> uids;
    // One unit covers all n events, so they reach the outbox together at the commit.
    auto uow = t_.db().unit();
    for (int i = 0; i < n; ++i) {
      auto uid = emit(uow, settings_, EventType::SESSION_DELETED, session_deleted_payload("r:" + std::to_string(i)));
      uids.push_back(*uid);
      // The default "\x01" means "leave the row as emitted". An empty string could not serve as
      // that mark, because a row without a fingerprint is a case of its own.
      if (fp_override != "\x01") uow.exec("UPDATE outbox SET college_fp = ? WHERE event_uid = ?", fp_override, *uid);
    }
    uow.commit();
    return uids;
  }

  // The uids a request offered, in order.
  static std::vector<std::string> offered(const CentralRequest& r) {
    std::vector<std::string> out;
    const json body = json::parse(r.body);
    for (const auto& e : body["events"]) out.push_back(e["event_uid"]);
    return out;
  }

  // The reply of a willing server: each uid offered comes back as accepted, so the push marks the
  // whole batch as synced.
  static CentralReply accept_all(const CentralRequest& r) {
    json body = {{"accepted", offered(r)}, {"errors", json::object()}};
    body["count"] = body["accepted"].size();
    return {200, body.dump()};
  }

  // Goes to the file and not through the client, so it shows what was really committed. A NULL
  // comes back as "", which is how the tests recognise an event that is not yet synced.
  std::string column(const std::string& uid, const std::string& col) {
    return raw_scalar(t_.file(), "SELECT " + col + " FROM outbox WHERE event_uid = '" + uid + "'");
  }

  test::TestDb t_;
  core::Settings settings_;
  core::ChangeBell bell_{core::BellTiming{std::chrono::milliseconds(20), std::chrono::milliseconds(20)}};
  std::vector<CentralRequest> requests_;
  std::function<CentralReply(const CentralRequest&)> answer = accept_all;
};

// Having nothing to send counts as success and costs no request.
TEST_F(SyncClientTest, AnEmptyOutboxSendsNothing) {
  auto client = make_client();
  auto r = client.push_once();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.reason, "لا جديد");
  EXPECT_EQ(r.pending, 0);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(SyncClientTest, TheBatchIsSignedForTheIngestPathAndCarriesEachEventWhole) {
  const auto uids = queue(2);
  auto client = make_client();
  auto r = client.push_once();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].method, "POST");
  EXPECT_EQ(requests_[0].path, "/api/sync/ingest");
  EXPECT_EQ(requests_[0].timeout, PUSH_TIMEOUT);
  // ordered_json keeps the keys as they were sent. Plain json sorts them, so "events" would come
  // first whatever the client wrote.
  const auto body = nlohmann::ordered_json::parse(requests_[0].body);
  EXPECT_EQ(body.begin().key(), "instance_id");  // then "events"
  EXPECT_EQ(body["instance_id"], settings_.instance_id());
  EXPECT_EQ(body["events"][0]["event_type"], "session.deleted");
  EXPECT_EQ(body["events"][0]["payload"]["session_uid"], "r:0");
  // queue passes only the session uid, so the instance was filled in by the code under test.
  EXPECT_EQ(body["events"][0]["payload"]["origin_instance"], settings_.instance_id());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.pushed, 2);
  EXPECT_EQ(r.pending, 0);
  EXPECT_NE(column(uids[0], "synced_at"), "");
}

// A batch holds at most 200 events: 250 go as 200 and then 50, and pending falls to 50 and then 0.
// They leave in the order they were queued, so uids[200] opens the second request.
TEST_F(SyncClientTest, TwoHundredAndFiftyEventsGoInTwoBatchesOldestFirst) {
  const auto uids = queue(250);
  auto client = make_client();
  EXPECT_EQ(client.push_once().pending, 50);
  EXPECT_EQ(client.push_once().pending, 0);
  ASSERT_EQ(requests_.size(), 2u);
  auto first = offered(requests_[0]), second = offered(requests_[1]);
  ASSERT_EQ(first.size(), 200u);
  ASSERT_EQ(second.size(), 50u);
  EXPECT_EQ(first.front(), uids[0]);
  EXPECT_EQ(second.front(), uids[200]);
  EXPECT_EQ(second.back(), uids[249]);
}

// An event has a limited number of attempts, so one is used up only when sending the same batch
// again would meet the same answer. 401, 403, 408, 429 and 503 concern the key, the device's
// approval or the state of the server, and can clear up without any change to the events. Either
// way last_error records the status and the body.
TEST_F(SyncClientTest, RefusedStatusesCountAnAttemptOnlyWhenTheRequestItselfIsWrong) {
  struct Case {
    int status;
    std::string body;
    bool counted;
    std::string reason;
  } cases[] = {
      {413, R"({"detail": "حمولة أكبر من الحدّ"})", true, "المركز ردّ 413"},
      {400, R"({"detail": "قائمة الأحداث مفقودة"})", true, "المركز ردّ 400"},
      {404, "Not Found", true, "المركز ردّ 404"},
      {401, R"({"detail": "توقيع غير صحيح"})", false, std::string(MSG_BAD_SIGNATURE)},
      {403, R"({"detail": "هذا الجهاز غير معتمَد في المركز بعد."})", false, "هذا الجهاز غير معتمَد في المركز بعد."},
      {403, "<html>forbidden</html>", false, std::string(MSG_FORBIDDEN)},
      {408, "", false, "المركز ردّ 408"},
      {429, "", false, "المركز ردّ 429"},
      {503, R"({"detail": "تعذّر حفظ الدفعة في المركز"})", false, "المركز ردّ 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Without this, rows left unsynced by the case before would join the next batch.
    raw_sql(t_.file(), "DELETE FROM outbox");
    const auto uids = queue(3);
    answer = [&](const CentralRequest&) { return CentralReply{c.status, c.body}; };
    auto client = make_client();
    auto r = client.push_once();
    EXPECT_FALSE(r.ok);
    // A 403 shows the central's own detail when the body is readable JSON and a fixed text when it
    // is not; a 401 gets its fixed text here even though a detail came with it.
    EXPECT_EQ(r.reason, c.reason);
    // retryable is the reverse of counted: 413 uses up an attempt, 503 does not.
    EXPECT_EQ(r.retryable, !c.counted);
    EXPECT_EQ(r.pushed, 0);
    for (const auto& uid : uids) {
      EXPECT_EQ(column(uid, "attempts"), c.counted ? "1" : "0");
      EXPECT_EQ(column(uid, "last_error"), "HTTP " + std::to_string(c.status) + ": " + c.body);
      EXPECT_EQ(column(uid, "synced_at"), "");
    }
  }
}

// A 200 can still refuse single events. The first uid is accepted; the second is listed under
// errors and keeps that reason; the third is in neither list and gets the default text, because
// silence is not acceptance. Both of the latter use up an attempt, yet the push as a whole is ok.
TEST_F(SyncClientTest, EventsNotAcceptedGetTheCentralReasonAndAnAttempt) {
  const auto uids = queue(3);
  answer = [&](const CentralRequest&) {
    json body = {{"accepted", {uids[0]}}, {"errors", {{uids[1], "بلا رقم جامعي"}}}, {"count", 1}};
    return CentralReply{200, body.dump()};
  };
  auto client = make_client();
  auto r = client.push_once();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.pushed, 1);
  EXPECT_EQ(r.pending, 2);
  EXPECT_NE(column(uids[0], "synced_at"), "");
  EXPECT_EQ(column(uids[1], "last_error"), "بلا رقم جامعي");
  EXPECT_EQ(column(uids[2], "last_error"), "لم يُقبل");
  EXPECT_EQ(column(uids[1], "attempts"), "1");
  EXPECT_EQ(column(uids[2], "attempts"), "1");
}

TEST_F(SyncClientTest, AnEventRefusedTwentyTimesIsStuckAndNoLongerOffered) {
  const auto bad = queue(1)[0];
  answer = [&](const CentralRequest& r) {
    json body = {{"accepted", json::array()}, {"errors", json::object()}, {"count", 0}};
    for (const auto& uid : offered(r)) body["errors"][uid] = "بلا رقم جامعي";
    return CentralReply{200, body.dump()};
  };
  auto client = make_client();
  // Twenty pushes bring attempts to 20. The next one finds nothing it may offer, so it sends no
  // request and reports the same as an empty outbox. The event is not dropped: pending still
  // counts it, and stuck tells it apart.
  for (int i = 0; i < MAX_ATTEMPTS; ++i) client.push_once();
  EXPECT_EQ(requests_.size(), static_cast<std::size_t>(MAX_ATTEMPTS));
  EXPECT_EQ(column(bad, "attempts"), "20");
  auto r = client.push_once();
  EXPECT_EQ(r.reason, "لا جديد");
  EXPECT_EQ(requests_.size(), static_cast<std::size_t>(MAX_ATTEMPTS));
  auto s = client.status();
  EXPECT_EQ(s.pending, 1);
  EXPECT_EQ(s.stuck, 1);
}

// A row without a fingerprint goes out under the current key; only a different fingerprint holds a
// row back. The held row still counts as pending, so a successful push can end with pending above
// 0.
TEST_F(SyncClientTest, OtherCollegesEventsAreNeverOffered) {
  const auto mine = queue(1)[0];
  const auto unkeyed = queue(1, "")[0];
  const auto other = queue(1, core::tenancy::fingerprint("another-college-key-xyz"))[0];
  auto client = make_client();
  auto r = client.push_once();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(offered(requests_[0]), (std::vector<std::string>{mine, unkeyed}));
  EXPECT_EQ(r.pending, 1);  // the other college's event stays, undelivered
  EXPECT_EQ(column(other, "synced_at"), "");
}

// When no verified answer arrives, nothing is known about the batch, so not even last_error may be
// written, unlike a refusal by status. Only an unreachable central sets offline and gets a fixed
// reason; for the other two the exception's own text is the reason.
TEST_F(SyncClientTest, AnOutageOrAnAnswerThatDoesNotVerifyChangesNothing) {
  struct Case {
    std::string name;
    std::function<CentralReply(const CentralRequest&)> fail;
    std::string reason;
    bool offline;
  } cases[] = {
      {"unreachable", [](const CentralRequest&) -> CentralReply { throw CentralUnreachable("انتهت المهلة"); },
       "لا اتصال بالمركز", true},
      {"forged answer",
       [](const CentralRequest&) -> CentralReply { throw CentralAnswerRefused("توقيع ردّ المركز غير صحيح"); },
       "توقيع ردّ المركز غير صحيح", false},
      {"address refused", [](const CentralRequest&) -> CentralReply { throw CentralConfigError("عنوان المركز ليس HTTPS"); },
       "عنوان المركز ليس HTTPS", false},
  };
  const auto uids = queue(2);
  // Takes every column, so any touched field would show in the comparison.
  const std::string before = raw_dump(t_.file(), "SELECT * FROM outbox");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.fail;
    auto client = make_client();
    auto r = client.push_once();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.pending, 2);
    EXPECT_EQ(r.offline.value_or(false), c.offline);
    EXPECT_EQ(raw_dump(t_.file(), "SELECT * FROM outbox"), before);
  }
}

TEST_F(SyncClientTest, ThePushRefusesWithoutARoomAnAddressOrAKey) {
  // An event has to be waiting, so that the empty requests_ at the end proves the checks at work
  // and not just an empty outbox.
  queue(1);
  struct Case {
    std::string name;
    std::function<void(core::Settings&)> change;
    std::string reason;
  } cases[] = {
      {"central mode", [](core::Settings& s) { s.mode = core::AppMode::central; }, "المزامنة تعمل في وضع القاعة فقط"},
      {"no address", [](core::Settings& s) { s.with_pairing([](auto& p) { p.central_url = "  "; }); },
       "لم يُضبط عنوان المركز"},
      {"no key", [](core::Settings& s) { s.with_pairing([](auto& p) { p.sync_secret.clear(); }); },
       "لم يُضبط مفتاح المزامنة"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are shared and each case spoils them, so a copy is put back for the next one.
    // The address of blanks shows that it is trimmed before it is judged missing.
    core::Settings saved = settings_;
    c.change(settings_);
    auto client = make_client();
    auto r = client.push_once();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, c.reason);
    settings_ = saved;
  }
  EXPECT_TRUE(requests_.empty());
}

TEST_F(SyncClientTest, TheWorkersBookkeepingDoesNotRingTheBell) {
  const auto uids = queue(3);
  // Forgets the rings that queue(3) caused, so only what follows can set the bell off.
  bell_.clear();
  (void)bell_.rang("watch");  // the bell exists from now on
  answer = [&](const CentralRequest& r) {
    json body = {{"accepted", {uids[0]}}, {"errors", {{uids[1], "بلا رقم جامعي"}}}, {"count", 1}};
    (void)r;
    return CentralReply{200, body.dump()};
  };
  auto client = make_client();
  client.push_once();
  answer = [](const CentralRequest&) { return CentralReply{404, "no"}; };
  client.push_once();
  // Resetting waiting rows for another try is also just an update. Updates of the outbox have to
  // stay silent, because the bell wakes the worker, and its own notes on a batch would otherwise
  // start the next cycle at once.
  auto retry = t_.db().unit();
  retry.exec("UPDATE outbox SET attempts = 0, last_error = '' WHERE synced_at IS NULL");
  retry.commit();
  EXPECT_FALSE(bell_.rang("watch"));
  queue(1);  // a new event does
  EXPECT_TRUE(bell_.rang("watch"));
}

TEST_F(SyncClientTest, TheLastResultIsWhatTheStatusShows) {
  auto client = make_client();
  auto s = client.status();
  // Empty optionals mean that nothing was tried yet, which is different from ok being false after
  // a failed push.
  EXPECT_FALSE(s.last.ok.has_value());
  EXPECT_FALSE(s.last.at.has_value());
  queue(1);
  answer = [](const CentralRequest&) -> CentralReply { throw CentralUnreachable("refused"); };
  auto r = client.push_and_remember();
  s = client.status();
  EXPECT_EQ(s.last.ok, false);
  EXPECT_EQ(s.last.reason, r.reason);
  EXPECT_TRUE(s.last.at.has_value());
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.total_events, 1);
  EXPECT_EQ(s.pending, 1);
  EXPECT_EQ(s.mode, "room");
}

TEST_F(SyncClientTest, TheWorkerRunsCyclesAndRefreshesAccountsEveryPeriod) {
  struct Case {
    int interval;
    int period;
  } cases[] = {{600, 1}, {60, 5}, {10, 30}, {7, 42}};
  // The period is the number of cycles in about five minutes: 300 / 60 = 5, 300 / 10 = 30, and 300
  // / 7 = 42 in whole numbers. For 600 seconds the division gives 0 and is raised to 1, so
  // accounts are refreshed in each cycle.
  for (const auto& c : cases) {
    settings_.with_pairing([&](auto& p) { p.sync_interval_seconds = c.interval; });
    EXPECT_EQ(make_client().refresh_period(), c.period) << c.interval;
  }

  // The client is built while the interval is 60, which sets its period to 5. Dropping the
  // interval to 0 afterwards shortens the waits but not the period, as the division by 5 below
  // confirms.
  settings_.with_pairing([](auto& p) { p.sync_interval_seconds = 60; });
  auto client = make_client();
  // A zero interval makes every wait due at once: the cycles follow each other.
  settings_.with_pairing([](auto& p) { p.sync_interval_seconds = 0; });
  client.set_startup_delay(std::chrono::milliseconds(0));
  // Atomic because the callback runs on the worker's thread.
  std::atomic<int> refreshes{0};
  client.set_account_refresh([&](core::UnitOfWork&) {
    ++refreshes;
    return false;
  });
  client.start_worker();
  // Leaves as soon as 12 cycles are done and gives up after about ten seconds.
  for (int i = 0; i < 2000 && client.cycles() < 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both counters have to stand still before they are compared, or a cycle could end between the
  // two reads. With 12 cycles there are 2 refreshes, with 15 there are 3.
  client.stop_worker();
  ASSERT_GE(client.cycles(), 12);
  EXPECT_EQ(refreshes.load(), client.cycles() / 5);
  EXPECT_EQ(client.last_result().reason, "لا جديد");
}

// A cycle goes on pushing while batches are delivered and more is waiting, so 449 events need
// three requests but no second wait. A batch that delivers nothing ends the cycle, which the
// second half checks.
TEST_F(SyncClientTest, AWorkerThatFindsABacklogDeliversItInOneCycle) {
  queue(449);  // three batches: 200, 200, 49
  auto client = make_client();
  client.set_startup_delay(std::chrono::milliseconds(0));
  client.start_worker();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000; ++i) {
      if (raw_scalar(t_.file(), "SELECT COUNT(*) FROM outbox WHERE synced_at IS NULL") == "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }());
  // The worker's thread fills requests_, so it is stopped before the list is examined.
  client.stop_worker();
  EXPECT_EQ(client.cycles(), 1);  // the interval is a minute: no second cycle began
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(offered(requests_[2]).size(), 49u);

  // Refusals deliver nothing: one request per cycle, never a loop.
  queue(5);
  bell_.clear();  // the new events rang the first worker's bell
  answer = [](const CentralRequest&) { return CentralReply{413, "{}"}; };
  auto refusing = make_client();
  refusing.set_startup_delay(std::chrono::milliseconds(0));
  refusing.start_worker();
  for (int i = 0; i < 400 && requests_.size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The first worker made 3 requests and the refused push is the fourth. The extra 100 ms give a
  // looping worker time to send more, so a count still at 4 shows that it stopped after one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  refusing.stop_worker();
  EXPECT_EQ(requests_.size(), 4u);
}

// ---------------------------------------------------------------- pulls

class SyncPullTest : public SyncClientTest {
 protected:
  void reply_json(int status, json body) {
    // Copies status and body into the lambda, because it runs long after this call has returned.
    answer = [status, body](const CentralRequest&) { return CentralReply{status, body.dump()}; };
  }
};

TEST_F(SyncPullTest, TheRosterPullAddsAndUpdatesButNeverDeletes) {
  raw_sql(t_.file(), R"(
    INSERT INTO stages (id, name) VALUES (1, 'الأولى');
    INSERT INTO students (student_no, full_name, department, stage_id, import_order, is_active, created_at, updated_at)
      VALUES ('100', 'اسم محلي', 'قسم', 1, 4, 0, 'n', 'n'), ('200', 'باقٍ', '', 1, 5, 1, 'n', 'n');
  )");
  // " 100 " is trimmed and meets the local student: the empty name leaves the local one, the
  // department is replaced, the student becomes active again and import_order stays 4. "٣٠٠"
  // becomes 300 and is added after the highest order, 5, so it gets 6. The row without a number is
  // skipped and in neither count. The second stage did not exist locally and is created.
  reply_json(200, {{"stage", ""},
                   {"students",
                    {{{"student_no", " 100 "}, {"full_name", ""}, {"department", "حاسوب"}, {"stage_name", "الثانية"}},
                     {{"student_no", "٣٠٠"}, {"full_name", "جديد"}, {"stage_name", ""}},
                     {{"student_no", ""}, {"full_name", "بلا رقم"}}}}});
  auto client = make_client();
  // The pull writes into the caller's unit, so nothing is stored until the caller commits.
  auto uow = t_.db().unit();
  auto r = client.pull_roster(uow, "المرحلة الثانية");
  uow.commit();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.detail, "من المركز: جديد 1 · محدَّث 1 | مرحلة المرحلة الثانية");
  // The stage travels as percent-encoded UTF-8, with the blank as %20 and not as a plus sign.
  EXPECT_EQ(requests_[0].path, "/api/sync/registry/students?stage=%D8%A7%D9%84%D9%85%D8%B1%D8%AD%D9%84%D8%A9%20"
                               "%D8%A7%D9%84%D8%AB%D8%A7%D9%86%D9%8A%D8%A9");
  // The LEFT JOIN keeps student 300, who has no stage and would drop out of an inner join. Student
  // 200 was not in the answer and is unchanged.
  EXPECT_EQ(raw_dump(t_.file(), "SELECT s.student_no, full_name, department, st.name, import_order, s.is_active FROM "
                                "students s LEFT JOIN stages st ON st.id = s.stage_id ORDER BY s.id"),
            "'100'|'اسم محلي'|'حاسوب'|'الثانية'|4|1\n"
            "'200'|'باقٍ'|''|'الأولى'|5|1\n"
            "'300'|'جديد'|''|NULL|6|1\n");
}

// An empty list is a proper answer and empties the table, but a list in which no row is usable is
// an error and leaves it alone. A row is unusable with weekday 7, 9 or "x", with an end before its
// start, or without a subject.
TEST_F(SyncPullTest, TheTimetablePullReplacesOnlyWithAUsableAnswer) {
  raw_sql(t_.file(), R"(
    INSERT INTO timetable (weekday, start_time, end_time, subject_name, stage_name, created_at, updated_at)
      VALUES (3, '10:00', '11:00', 'قديمة', 'الأولى', 'n', 'n');
  )");
  const std::string before = raw_dump(t_.file(), "SELECT weekday, start_time, subject_name FROM timetable");
  // weekday is passed as json so that a case can send a number, the text "2", which is accepted,
  // or "x", which is not.
  auto row = [](json weekday, std::string start, std::string end, std::string subject, std::string stage,
                std::string group = "") {
    return json{{"weekday", weekday}, {"start_time", start},  {"end_time", end},
                {"subject_name", subject}, {"stage_name", stage}, {"study_group", group},
                {"instructor_username", ""}, {"instructor_name", "د. علي"}, {"room", "ق1"}};
  };
  struct Case {
    std::string name;
    int status;
    json body;
    bool ok;
    std::string detail;
    std::string after;  // "" means: as before
  } cases[] = {
      {"refused", 403, {{"detail", "هذا الجهاز غير معتمَد"}}, false, "هذا الجهاز غير معتمَد", ""},
      {"refused without text", 500, json::object(), false, "المركز ردّ 500", ""},
      {"not a list", 200, {{"entries", "x"}}, false, "ردّ المركز غير مفهوم", ""},
      {"every row invalid", 200,
       {{"entries", {row(7, "08:00", "09:00", "ر", "م"), row(1, "09:00", "08:00", "ر", "م"), row(1, "08:00", "09:00", "", "م"),
                     row("x", "08:00", "09:00", "ر", "م")}}},
       false, "كل صفوف الجدول في المركز غير صالحة", ""},
      {"parallel sections kept apart, repeats dropped", 200,
       {{"entries", {row(0, "08:00", "09:00", "رياضيات", "الأولى", "A"), row(0, "08:00", "09:00", "فيزياء", "الأولى", "B"),
                     row(0, "08:00", "09:30", "كيمياء", "الأولى", "A"), row("2", "10:00", "11:00", "لغة", "الثانية"),
                     row(9, "08:00", "09:00", "باطلة", "الأولى")}}},
       true, "وصلت 3 محاضرة من المركز",
       "0|'08:00'|'رياضيات'|'A'|'ق1'\n0|'08:00'|'فيزياء'|'B'|'ق1'\n2|'10:00'|'لغة'|''|'ق1'\n"},
      {"an empty list empties it", 200, {{"entries", json::array()}}, true, "وصلت 0 محاضرة من المركز", "<empty>"},
  };
  // The cases share one table and run in order. The first four fail and leave the old row, the
  // fifth replaces it and the sixth empties the table. In the fifth, sections A and B both keep
  // 08:00, while كيمياء repeats day, start, stage and section of رياضيات and is dropped although
  // it ends later, which leaves 3 rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_json(c.status, c.body);
    auto client = make_client();
    auto uow = t_.db().unit();
    auto r = client.pull_timetable(uow);
    // Commits after a failed pull as well, so rows deleted too early would show up as missing
    // below.
    uow.commit();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.detail, c.detail);
    const std::string now =
        raw_dump(t_.file(), "SELECT weekday, start_time, subject_name, study_group, room FROM timetable ORDER BY id");
    // An empty text already stands for "as before", so an emptied table needs the mark "<empty>".
    if (c.after.empty())
      EXPECT_EQ(raw_dump(t_.file(), "SELECT weekday, start_time, subject_name FROM timetable"), before);
    else
      EXPECT_EQ(now, c.after == "<empty>" ? "" : c.after);
  }
}

TEST_F(SyncPullTest, TheAssignmentsPullReplacesOnlyTheCallersOwn) {
  raw_sql(t_.file(), R"(
    INSERT INTO users (id, username, password_hash, display_name, role, created_at, updated_at)
      VALUES (1, 'ali', 'h', 'د. علي', 'instructor', '2026-01-01 00:00:00', '2026-01-01 00:00:00'), (2, 'sara', 'h', 'د. سارة', 'instructor', '2026-01-01 00:00:00', '2026-01-01 00:00:00');
    INSERT INTO teaching_assignments (instructor_id, instructor_name, instructor_username, subject_name, stage_name,
                                      created_at, updated_at)
      VALUES (1, 'د. علي', 'ali', 'قديمة', 'الأولى', '2026-01-01 00:00:00', '2026-01-01 00:00:00'), (2, 'د. سارة', 'sara', 'لسارة', 'الأولى', '2026-01-01 00:00:00', '2026-01-01 00:00:00');
  )");
  models::User ali;
  ali.id = 1;
  ali.username = "ali";
  ali.display_name = "د. علي";
  const std::string before = raw_dump(t_.file(), "SELECT subject_name FROM teaching_assignments ORDER BY id");

  // A 200 with an empty list, which would clear the assignments if known were not looked at first.
  reply_json(200, {{"known", false}, {"assignments", json::array()}});
  auto client = make_client();
  {
    // The inner block ends this unit before the next one is opened on the same database.
    auto uow = t_.db().unit();
    auto r = client.pull_assignments(uow, ali);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, "المركز لا يعرف هذا الحساب");
    uow.commit();
  }
  EXPECT_EQ(raw_dump(t_.file(), "SELECT subject_name FROM teaching_assignments ORDER BY id"), before);
  EXPECT_EQ(json::parse(requests_.back().body), (json{{"username", "ali"}}));
  EXPECT_EQ(requests_.back().method, "POST");

  // The first stage name is trimmed and so equals the second, which makes the two rows one
  // assignment, stored with the instructor's name filled in. The third has no stage and is
  // skipped, hence the count of 1. Ali's old row goes and Sara's stays.
  reply_json(200, {{"known", true},
                   {"assignments",
                    {{{"stage_name", " الأولى "}, {"subject_name", "رياضيات"}, {"instructor_name", ""}},
                     {{"stage_name", "الأولى"}, {"subject_name", "رياضيات"}, {"instructor_name", "د. علي"}},
                     {{"stage_name", ""}, {"subject_name", "فيزياء"}}}}});
  auto uow = t_.db().unit();
  auto r = client.pull_assignments(uow, ali);
  uow.commit();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.detail, "وصل 1 تكليفاً من المركز");
  EXPECT_EQ(raw_dump(t_.file(), "SELECT instructor_id, instructor_username, instructor_name, subject_name, stage_name "
                                "FROM teaching_assignments ORDER BY id"),
            "2|'sara'|'د. سارة'|'لسارة'|'الأولى'\n1|'ali'|'د. علي'|'رياضيات'|'الأولى'\n");
}

// code is set only when the central answered with a refusing status; success and a failed
// connection both leave it empty. A 200 without a college name is still a success, since the
// central may not have one yet.
TEST_F(SyncPullTest, TheProbeNamesWhatFailed) {
  struct Case {
    std::string name;
    std::function<CentralReply(const CentralRequest&)> reply;
    bool ok;
    std::string reason;
    std::optional<int> code;
  } cases[] = {
      {"answer", [](const CentralRequest&) { return CentralReply{200, R"({"college_name": "كلية العلوم"})"}; }, true, "",
       std::nullopt},
      {"no college yet", [](const CentralRequest&) { return CentralReply{200, "{}"}; }, true, "", std::nullopt},
      {"wrong key", [](const CentralRequest&) { return CentralReply{401, ""}; }, false, "المفتاح غير مطابق", 401},
      {"pending device", [](const CentralRequest&) { return CentralReply{403, R"({"detail": "بانتظار الاعتماد"})"}; },
       false, "بانتظار الاعتماد", 403},
      {"other status", [](const CentralRequest&) { return CentralReply{404, "x"}; }, false, "المركز ردّ 404", 404},
      {"unreachable", [](const CentralRequest&) -> CentralReply { throw CentralUnreachable("رُفض الاتصال"); }, false,
       "تعذّر الوصول إلى المركز: رُفض الاتصال", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.reply;
    auto r = make_client().probe();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(requests_.back().path, "/api/sync/institution");
    EXPECT_EQ(requests_.back().timeout, PROBE_TIMEOUT);
  }
  answer = [](const CentralRequest&) { return CentralReply{200, R"({"college_name": "كلية العلوم"})"}; };
  auto good = make_client().probe();
  EXPECT_EQ(good.college_name, "كلية العلوم");
  // A full probe reports three checks: the first shows the address, the last what the central
  // answered.
  ASSERT_EQ(good.checks.size(), 3u);
  EXPECT_EQ(good.checks[0].message, "http://127.0.0.1:9");
  EXPECT_EQ(good.checks[2].message, "أجاب المركز: كلية العلوم");

  // An address the transport rule refuses is never asked.
  const auto asked = requests_.size();
  settings_.with_pairing([](auto& p) { p.central_url = "http://registry.example.org"; });
  auto refused = make_client().probe();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.reason, core::endpoint::MSG_NOT_HTTPS);
  // The address check failed, so the later checks are not listed and no request went out.
  ASSERT_EQ(refused.checks.size(), 1u);
  EXPECT_FALSE(refused.checks[0].ok);
  EXPECT_EQ(requests_.size(), asked);
}

}  // namespace
}  // namespace kiv::services
