// A lecture hall's burst of check-ins against the real room server, which is
// killed with SIGKILL in the middle of it. Every phone plays from an address
// of its own. What a phone was told is recorded must be on the file after the
// kill, once; every check-in row keeps its attendance.recorded event; no
// device speaks for two students; and the server starts again on that file
// without changing any of it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "core/schema.h"
#include "core/schema_upgrades.h"
#include "core/settings.h"
#include "core/tokens.h"
#include "models/user.h"
#include "services/accounts.h"
#include "support/app_server.h"
#include "support/http_client.h"
#include "support/phone.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kStudents = 120;
constexpr int kPhoneThreads = 24;
constexpr int kKillAfter = 30;  // confirmed check-ins before the kill

std::string number_of(int i) { return std::to_string(500000 + i); }
std::string name_of(int i) { return "طالب " + std::to_string(i); }

// A room's data folder as the server would find it after an earlier run: the
// schema, stage "الأولى" with its subject and roster, an instructor, and the
// installation's secret key. Returns a bearer token for the instructor.
std::string prepare_room(const fs::path& dir) {
  core::Settings s;
  s.mode = core::AppMode::room;
  s.data_dir = dir;
  s.ensure_ready();
  core::Database db(s.db_path());
  core::init_db(db);
  core::apply_upgrades(db, true, s.instance_id());
  models::User inst = db.transact([&](core::UnitOfWork& u) {
    const auto now = core::utcnow();
    u.exec("INSERT INTO stages (id, name, display_order, is_active) VALUES (1, 'الأولى', 0, 1)");
    u.exec("INSERT INTO subjects (id, name, stage_id, is_active) VALUES (1, 'برمجة', 1, 1)");
    for (int i = 0; i < kStudents; ++i)
      u.exec("INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, "
             "is_active, created_at, updated_at) VALUES (?1, ?2, 'حاسبات', 1, ?3, '', 1, ?4, ?4)",
             number_of(i), name_of(i), i, now);
    services::NewUser nu;
    nu.username = "inst1";
    nu.password_hash = "!";  // no password verifies: the token below is the only way in
    nu.display_name = "د. ليلى";
    nu.role = "instructor";
    return services::create_user(u, nu);
  });
  return core::create_access_token(s.secret_key, inst.username, inst.role, 0, 60, core::utcnow());
}

std::map<std::string, std::string> room_env(const fs::path& data, const fs::path& ui, std::uint16_t port) {
  return {{"KIV_MODE", "room"},
          {"KIV_DATA_DIR", data.string()},
          {"KIV_HOST", "127.0.0.1"},
          {"KIV_PORT", std::to_string(port)},
          {"KIV_STATIC_DIR", ui.string()}};
}

json call(std::uint16_t port, std::string_view method, std::string_view target, const std::string& token,
          const std::string& body, int* status) {
  HttpClient::HeaderList headers{{"Authorization", "Bearer " + token}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto r = http_request(port, method, target, headers, body);
  *status = r.status;
  return json::parse(r.text(), nullptr, false);
}

// What the burst saw, filled by the phone threads.
struct Burst {
  std::mutex mu;
  std::vector<std::string> confirmed;  // numbers whose check-in was answered as recorded
  std::vector<std::string> wrong;      // any answer an honest phone should not get
  int server_errors = 0;               // 5xx answers
  std::atomic<int> confirmed_count{0};
  std::atomic<bool> killed{false};
  std::atomic<int> next_phone{0};

  void fail(int phone, std::string_view step, int status, const std::string& body) {
    std::lock_guard lock(mu);
    if (status >= 500) ++server_errors;
    wrong.push_back("phone " + std::to_string(phone) + " " + std::string(step) + ": " + std::to_string(status) + " " +
                    body.substr(0, 200));
  }
};

// One phone: the student page (ticket and device cookie), then the check-in
// with its own number. A status of 0 is a connection that got no answer,
// which only the kill explains; every answer that did arrive is judged.
void run_phone(int i, std::uint16_t port, const std::string& join_path, Burst& b, Process& server) {
  const std::string source = phone_address(i);
  const StudentPage page = open_student_page(source, port, join_path);
  if (page.status == 0) return;
  const json boot = json::parse(page.boot_json, nullptr, false);
  if (page.status != 200 || !boot.is_object() || !boot.value("ok", false) || !boot["ticket"].is_string() ||
      page.cookie.empty())
    return b.fail(i, "page", page.status, page.boot_json);

  PhoneRequest req;
  req.method = "POST";
  req.target = "/api/public/checkin";
  req.body = json{{"token", join_path.substr(3, join_path.find('/', 3) - 3)},
                  {"ticket", boot["ticket"]},
                  {"student_no", number_of(i)}}
                 .dump();
  req.headers.emplace_back("Cookie", "kiv_dev=" + page.cookie);
  const PhoneAnswer ci = phone_request(source, port, req);
  if (ci.status == 0) return;
  const json out = json::parse(ci.body, nullptr, false);
  const bool recorded = ci.status == 200 && out.is_object() && out.value("student_no", "") == number_of(i) &&
                        out.value("full_name", "") == name_of(i) && out.contains("already_recorded") &&
                        out["already_recorded"] == false;
  if (!recorded) return b.fail(i, "checkin", ci.status, ci.body);
  {
    std::lock_guard lock(b.mu);
    b.confirmed.push_back(number_of(i));
  }
  // The kill goes out from the phone that saw the last confirmation needed,
  // so it lands while the other phones are still in the middle of theirs.
  if (++b.confirmed_count == kKillAfter) {
    server.signal(SIGKILL);
    b.killed = true;
  }
}

struct FileCounts {
  int64_t attendance = 0;
  int64_t recorded_events = 0;
};

// Checks the room's file against what the phones were told; returns the counts.
FileCounts check_file(const fs::path& file, const std::string& session_uid, const std::vector<std::string>& confirmed) {
  FileCounts c;
  EXPECT_EQ(raw_scalar(file, "PRAGMA integrity_check"), "ok");
  core::Database db(file);
  auto u = db.unit(core::Access::read_only);
  const auto session = u.query_one("SELECT id FROM class_sessions WHERE uid = ?", session_uid);
  if (!session) {
    ADD_FAILURE() << "the lecture is gone from the file";
    return c;
  }
  const auto sid = session->get<int64_t>(0);

  std::vector<std::string> lost_or_doubled;
  for (const auto& no : confirmed) {
    const auto rows = u.scalar<int64_t>(
        "SELECT COUNT(*) FROM attendance a JOIN students s ON s.id = a.student_id "
        "WHERE a.session_id = ?1 AND s.student_no = ?2",
        sid, no);
    if (rows != 1) lost_or_doubled.push_back(no + " has " + std::to_string(rows) + " rows");
  }
  EXPECT_TRUE(lost_or_doubled.empty()) << lost_or_doubled.size() << " confirmed check-ins wrong, first "
                                       << lost_or_doubled.front();

  c.attendance = u.scalar<int64_t>("SELECT COUNT(*) FROM attendance WHERE session_id = ?", sid);
  c.recorded_events = u.scalar<int64_t>("SELECT COUNT(*) FROM outbox WHERE event_type = 'attendance.recorded'");
  EXPECT_GE(c.attendance, static_cast<int64_t>(confirmed.size()));
  EXPECT_EQ(c.attendance, c.recorded_events);
  // With the counts equal, a row without its event would leave an event without its row.
  EXPECT_EQ(u.scalar<int64_t>("SELECT COUNT(*) FROM attendance a WHERE a.session_id = ?1 AND NOT EXISTS ("
                              "SELECT 1 FROM outbox o WHERE o.event_type = 'attendance.recorded' "
                              "AND json_extract(o.payload_json, '$.event_uid') = a.event_uid "
                              "AND json_extract(o.payload_json, '$.session_uid') = ?2)",
                              sid, session_uid),
            0);
  EXPECT_EQ(u.scalar<int64_t>("SELECT COUNT(*) FROM (SELECT student_id FROM attendance WHERE session_id = ? "
                              "GROUP BY student_id HAVING COUNT(*) > 1)",
                              sid),
            0);
  // No device speaks for two students: neither in the check-ins nor in the
  // session's device claims, and each check-in's device is claimed for its own student.
  EXPECT_EQ(u.scalar<int64_t>("SELECT COUNT(*) FROM (SELECT device_fingerprint FROM attendance WHERE session_id = ? "
                              "GROUP BY device_fingerprint HAVING COUNT(DISTINCT student_id) > 1)",
                              sid),
            0);
  EXPECT_EQ(u.scalar<int64_t>("SELECT COUNT(*) FROM attendance a LEFT JOIN session_devices d "
                              "ON d.session_id = a.session_id AND d.device_id = a.device_fingerprint "
                              "WHERE a.session_id = ? AND d.student_id IS NOT a.student_id",
                              sid),
            0);
  EXPECT_EQ(u.scalar<int64_t>("SELECT COUNT(*) FROM (SELECT student_id FROM session_devices WHERE session_id = ? "
                              "AND student_id IS NOT NULL GROUP BY student_id HAVING COUNT(*) > 1)",
                              sid),
            0);
  return c;
}

TEST(HallKill, SigkillDuringTheBurstLosesNoConfirmedCheckIn) {
  TempDir data;
  FakeInterface ui;
  const std::string token = prepare_room(data.path());
  const fs::path file = data.path() / "kiv_room.db";

  const auto port = free_port();
  Process server(kiv_binary(), {}, room_env(data.path(), ui.root, port), data.path() / "kiv-first.txt");
  ASSERT_TRUE(wait_for_health(port, 30s)) << server.output();

  int status = 0;
  const json view = call(port, "POST", "/api/sessions/start", token,
                         json{{"subject_name", "برمجة"}, {"stage_name", "الأولى"}, {"study_group", ""}}.dump(),
                         &status);
  ASSERT_EQ(status, 201) << view.dump();
  const std::string session_uid = view.value("uid", "");
  const std::string join_url = view.value("join_url", "");
  const auto at = join_url.find("/s/");
  ASSERT_NE(at, std::string::npos) << join_url;
  const std::string join_path = join_url.substr(at);  // the phones reach the server on loopback
  ASSERT_EQ(join_path, "/s/" + view.value("join_token", "") + "/" + view.value("qr_nonce", ""));

  Burst burst;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::vector<std::thread> phones;
  for (int t = 0; t < kPhoneThreads; ++t)
    phones.emplace_back([&] {
      while (!burst.killed && std::chrono::steady_clock::now() < deadline) {
        const int i = burst.next_phone++;
        if (i >= kStudents) break;
        run_phone(i, port, join_path, burst, server);
      }
    });
  for (auto& t : phones) t.join();
  if (!burst.killed) server.signal(SIGKILL);
  EXPECT_EQ(server.wait(10s), 128 + SIGKILL);

  EXPECT_EQ(burst.server_errors, 0);
  EXPECT_TRUE(burst.wrong.empty()) << burst.wrong.size() << " wrong answers, first: " << burst.wrong.front();
  ASSERT_TRUE(burst.killed) << "the burst ended before " << kKillAfter << " confirmed check-ins\n" << server.output();
  // Each phone thread has at most one check-in in flight, so the kill left phones unserved.
  ASSERT_LT(burst.confirmed.size(), static_cast<std::size_t>(kStudents));

  const FileCounts after_kill = check_file(file, session_uid, burst.confirmed);

  const auto port2 = free_port();
  Process again(kiv_binary(), {}, room_env(data.path(), ui.root, port2), data.path() / "kiv-second.txt");
  ASSERT_TRUE(wait_for_health(port2, 30s)) << again.output();
  // The lecture is still running, and the server counts what the file holds.
  const json current = call(port2, "GET", "/api/sessions/current", token, {}, &status);
  ASSERT_EQ(status, 200) << current.dump();
  ASSERT_TRUE(current.is_object()) << current.dump();
  EXPECT_EQ(current.value("uid", ""), session_uid);
  EXPECT_EQ(current.value("present_count", int64_t{-1}), after_kill.attendance);

  const FileCounts after_restart = check_file(file, session_uid, burst.confirmed);
  EXPECT_EQ(after_restart.attendance, after_kill.attendance);
  EXPECT_EQ(after_restart.recorded_events, after_kill.recorded_events);

  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(20s), 0) << again.output();
  const FileCounts after_stop = check_file(file, session_uid, burst.confirmed);
  EXPECT_EQ(after_stop.attendance, after_kill.attendance);
  EXPECT_EQ(after_stop.recorded_events, after_kill.recorded_events);
}

}  // namespace
}  // namespace kiv::test
