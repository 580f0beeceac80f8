// The lecture hall under load, against a real room server on loopback. Every
// phone has an address of its own (127.0.x.y: the whole of 127/8 reaches the
// loopback interface), as phones on the laptop's own Wi-Fi do.
//
//   1. N phones at once (80, then 300): each opens the student page, checks
//      in with its own number and pings; then the rows are verified: N
//      check-ins, N attendance.recorded events, no device claimed twice.
//      Then the largest class again, its phones arriving spread over 2 s and over 10 s.
//   2. One address minting 200 devices within 10 s while 80 honest phones
//      check in: the held pages must not slow the honest ones.
//   3. 64 phones in a closed loop of check-ins, beside the same check-in
//      operation run straight on the database from 64 threads.
//
// Usage: hall_load [phones...]   (default: 80 300)
//        hall_load --serial N      N phones one after another (for a profiler)
// Prints "name: value unit" lines; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/tickets.h"
#include "models/session.h"
#include "services/accounts.h"
#include "services/attendance.h"
#include "services/sessions.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace kiv;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The phone with this index: 127.0.(1 + i / 250).(1 + i % 250).
std::string phone_address(int i) {
  return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

struct Answer {
  int status = 0;  // 0: the exchange failed
  std::string body;
};

// One request on a fresh connection from `source`; reads to the end (Connection: close).
Answer exchange(const std::string& source, std::uint16_t port, const std::string& method, const std::string& target,
                const std::string& body = {}) {
  Answer a;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return a;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return a;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return a;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (in.rfind("HTTP/1.1 ", 0) != 0 || in.size() < 12) return a;
  a.status = std::atoi(in.c_str() + 9);
  auto head_end = in.find("\r\n\r\n");
  if (head_end != std::string::npos) a.body = in.substr(head_end + 4);
  return a;
}

std::string ticket_in_page(const std::string& html) {
  const std::string mark = "\"ticket\":\"";
  auto at = html.find(mark);
  if (at == std::string::npos) return {};
  at += mark.size();
  return html.substr(at, html.find('"', at) - at);
}

struct Stats {
  std::mutex mu;
  std::vector<double> values;
  void add(double v) {
    std::lock_guard lock(mu);
    values.push_back(v);
  }
  double pct(double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
  }
  double max() { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

void print(const std::string& name, double value, const char* unit) {
  std::printf("%s: %.2f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// A room server of its own: a temporary data folder, an interface folder, a
// stage of `students` students and one running lecture.
class Hall {
 public:
  explicit Hall(int students) {
    char tmpl[] = "/tmp/kiv-hall-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "static");
    std::ofstream(dir_ / "static" / "index.html")
        << "<!doctype html><html><head><title>KIV</title></head><body><div id=\"root\"></div>"
           "<script src=\"/assets/app.js\"></script></body></html>";
    core::Settings s;
    s.mode = core::AppMode::room;
    s.data_dir = dir_ / "data";
    s.host = "127.0.0.1";
    s.port = 0;
    api::AppOptions o;
    o.static_dir = dir_ / "static";
    o.worker_threads = 0;
    app_ = std::make_unique<api::App>(std::move(s), o);
    app_->start();

    app_->db().transact([&](core::UnitOfWork& u) {
      u.exec("INSERT INTO stages (id, name, display_order, is_active) VALUES (1, 'الأولى', 0, 1)");
      auto now = core::utcnow();
      for (int i = 0; i < students; ++i)
        u.exec("INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, "
               "is_active, created_at, updated_at) VALUES (?1, ?2, 'حاسبات', 1, ?3, '', 1, ?4, ?4)",
               number(i), "طالب " + std::to_string(i), i, now);
      services::NewUser nu;
      nu.username = "inst";
      nu.password_hash = "!";
      nu.display_name = "د. التدريسي";
      instructor_ = services::create_user(u, nu);
    });
    session_ = app_->db().transact([&](core::UnitOfWork& u) {
      return services::start_session(u, app_->settings(), instructor_, "برمجة", "الأولى",
                                     core::local_date_text(core::utcnow()));
    });
  }
  ~Hall() {
    app_->stop();
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string number(int i) { return std::to_string(100000 + i); }
  std::uint16_t port() const { return app_->port(); }
  api::App& app() { return *app_; }
  const models::ClassSession& session() const { return session_; }

  // The nonce on the screen now (the rotator may have moved it).
  std::string nonce() {
    auto u = app_->db().unit(core::Access::read_only);
    return u.scalar<std::string>("SELECT qr_nonce FROM class_sessions WHERE id = ?", session_.id);
  }
  int64_t count(const std::string& sql) {
    auto u = app_->db().unit(core::Access::read_only);
    return u.scalar<int64_t>(sql);
  }

 private:
  fs::path dir_;
  std::unique_ptr<api::App> app_;
  models::User instructor_;
  models::ClassSession session_;
};

struct PhoneResult {
  Stats page, checkin;
  std::atomic<int> errors{0};
};

// One honest phone: page, check-in with its own number, ping.
void honest_phone(Hall& hall, const std::string& nonce, int i, PhoneResult& r) {
  const std::string src = phone_address(i);
  const std::string& token = hall.session().join_token;
  auto t0 = Clock::now();
  auto page = exchange(src, hall.port(), "GET", "/s/" + token + "/" + nonce);
  r.page.add(ms_since(t0));
  const std::string ticket = ticket_in_page(page.body);
  if (page.status != 200 || ticket.empty()) {
    ++r.errors;
    return;
  }
  const std::string body = json{{"token", token}, {"ticket", ticket}, {"student_no", Hall::number(i)}}.dump();
  t0 = Clock::now();
  auto ci = exchange(src, hall.port(), "POST", "/api/public/checkin", body);
  r.checkin.add(ms_since(t0));
  if (ci.status != 200) ++r.errors;
  if (exchange(src, hall.port(), "POST", "/api/public/ping", body).status != 200) ++r.errors;
}

// `spread_ms` 0: every phone in the same instant; otherwise phone i starts
// i * spread_ms / n after the start, as a hall scanning the code does.
void scenario_hall(int n, int spread_ms = 0) {
  Hall hall(n);
  const std::string nonce = hall.nonce();
  PhoneResult r;
  std::latch go(n + 1);
  std::vector<std::thread> phones;
  for (int i = 0; i < n; ++i)
    phones.emplace_back([&, i] {
      go.arrive_and_wait();
      if (spread_ms > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t{i} * spread_ms * 1000 / n));
      honest_phone(hall, nonce, i, r);
    });
  auto t0 = Clock::now();
  go.arrive_and_wait();
  for (auto& t : phones) t.join();
  const double total_s = ms_since(t0) / 1000.0;

  const std::string p = "hall_" + std::to_string(n) + "_" +
                        (spread_ms > 0 ? "spread" + std::to_string(spread_ms / 1000) + "s_" : std::string());
  print(p + "page_p50", r.page.pct(50), "ms");
  print(p + "page_p99", r.page.pct(99), "ms");
  print(p + "page_max", r.page.max(), "ms");
  print(p + "checkin_p50", r.checkin.pct(50), "ms");
  print(p + "checkin_p99", r.checkin.pct(99), "ms");
  print(p + "checkin_max", r.checkin.max(), "ms");
  // Spread out, the rate is the arrivals'; the latencies are the figures.
  print(p + (spread_ms > 0 ? "phones_per_s" : "checkins_per_s"), n / total_s, "/s");
  print(p + "errors", r.errors.load(), "count");
  print(p + "attendance_rows", hall.count("SELECT COUNT(*) FROM attendance"), "rows");
  print(p + "outbox_events",
        hall.count("SELECT COUNT(*) FROM outbox WHERE event_type = 'attendance.recorded'"), "events");
  print(p + "devices_claimed_twice",
        hall.count("SELECT COUNT(*) FROM (SELECT device_fingerprint FROM attendance GROUP BY session_id, "
                   "device_fingerprint HAVING COUNT(*) > 1)"),
        "devices");
  print(p + "presence_identified", hall.count("SELECT COUNT(*) FROM student_presence WHERE student_id IS NOT NULL"),
        "rows");
}

void scenario_minting(int honest, int mints) {
  Hall hall(honest);
  const std::string nonce = hall.nonce();
  PhoneResult r;
  Stats held;
  std::atomic<int> attacker_errors{0};
  std::latch go(honest + mints + 1);
  std::vector<std::thread> threads;
  const std::string attacker = "127.0.200.200";
  for (int k = 0; k < mints; ++k)
    threads.emplace_back([&, k] {
      go.arrive_and_wait();
      // 200 mints spread evenly over 10 seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(k * 10000 / mints));
      auto t0 = Clock::now();
      auto page = exchange(attacker, hall.port(), "GET", "/s/" + hall.session().join_token + "/" + nonce);
      held.add(ms_since(t0));
      if (page.status != 200 || ticket_in_page(page.body).empty()) ++attacker_errors;
    });
  for (int i = 0; i < honest; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // The class scans during the first two seconds of the attack.
      std::this_thread::sleep_for(std::chrono::milliseconds(i * 2000 / honest));
      honest_phone(hall, nonce, i, r);
    });
  auto t0 = Clock::now();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();

  print("mint_attack_honest_page_p50", r.page.pct(50), "ms");
  print("mint_attack_honest_page_p99", r.page.pct(99), "ms");
  print("mint_attack_honest_checkin_p50", r.checkin.pct(50), "ms");
  print("mint_attack_honest_checkin_p99", r.checkin.pct(99), "ms");
  print("mint_attack_honest_errors", r.errors.load(), "count");
  print("mint_attack_honest_attendance_rows", hall.count("SELECT COUNT(*) FROM attendance"), "rows");
  print("mint_attack_held_page_p50", held.pct(50), "ms");
  print("mint_attack_held_page_max", held.max(), "ms");
  print("mint_attack_attacker_errors", attacker_errors.load(), "count");
  print("mint_attack_devices_over_budget", hall.count("SELECT COUNT(*) FROM session_devices WHERE over_budget = 1"),
        "rows");
  print("mint_attack_total", ms_since(t0) / 1000.0, "s");
}

// Tickets and device rows for `n` students, made without the page so the
// loop below measures check-ins alone.
std::vector<std::string> prepare_tickets(Hall& hall, int n) {
  std::vector<std::string> out;
  const auto& s = hall.session();
  hall.app().db().transact([&](core::UnitOfWork& u) {
    auto now = core::utcnow();
    for (int i = 0; i < n; ++i) {
      const std::string device = core::tickets::new_device_id();
      u.exec("INSERT INTO session_devices (session_id, device_id, minted_at, mint_ip, over_budget) "
             "VALUES (?1, ?2, ?3, '127.0.0.1', 0)",
             s.id, device, now);
      out.push_back(core::tickets::mint(hall.app().settings().secret_key, s.uid, device, 1500));
    }
  });
  return out;
}

// `phones` threads each run `per_phone` check-ins back to back on a fresh
// hall; `one(hall, tickets, i, phone)` makes check-in i and says whether it
// was accepted. Prints the figures under `label` and returns the rate.
template <class OneCheckIn>
double closed_loop(const std::string& label, int phones, int per_phone, OneCheckIn one) {
  const int n = phones * per_phone;
  Hall hall(n);
  auto tickets = prepare_tickets(hall, n);
  Stats lat;
  std::atomic<int> errors{0};
  std::latch go(phones + 1);
  std::vector<std::thread> threads;
  for (int p = 0; p < phones; ++p)
    threads.emplace_back([&, p] {
      go.arrive_and_wait();
      for (int k = 0; k < per_phone; ++k) {
        const int i = p * per_phone + k;
        auto t0 = Clock::now();
        const bool ok = one(hall, tickets, i, p);
        lat.add(ms_since(t0));
        if (!ok) ++errors;
      }
    });
  auto t0 = Clock::now();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double rate = n / (ms_since(t0) / 1000.0);
  print("closed_loop_" + label + "_checkin_p50", lat.pct(50), "ms");
  print("closed_loop_" + label + "_checkin_p99", lat.pct(99), "ms");
  print("closed_loop_" + label + "_checkins_per_s", rate, "/s");
  print("closed_loop_" + label + "_errors", errors.load(), "count");
  return rate;
}

void scenario_closed_loop(int phones, int per_phone) {
  const double http_rate =
      closed_loop("http", phones, per_phone, [](Hall& hall, const std::vector<std::string>& tickets, int i, int p) {
        const std::string body =
            json{{"token", hall.session().join_token}, {"ticket", tickets[i]}, {"student_no", Hall::number(i)}}.dump();
        return exchange(phone_address(p), hall.port(), "POST", "/api/public/checkin", body).status == 200;
      });
  const double direct_rate =
      closed_loop("direct", phones, per_phone, [](Hall& hall, const std::vector<std::string>& tickets, int i, int p) {
        try {
          auto u = hall.app().db().unit();
          services::check_in(u, hall.app().settings(), hall.session().join_token, tickets[i], Hall::number(i),
                             phone_address(p));
          u.commit();
          return true;
        } catch (const std::exception&) {
          return false;
        }
      });
  print("closed_loop_http_vs_direct", direct_rate > 0 ? http_rate / direct_rate : 0, "ratio");
}

}  // namespace

// One phone after another, no contention: where one phone's three requests
// spend their time (run it under a profiler).
void scenario_serial(int n) {
  Hall hall(n);
  const std::string nonce = hall.nonce();
  PhoneResult r;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) honest_phone(hall, nonce, i, r);
  const double total_ms = ms_since(t0);
  print("serial_page_p50", r.page.pct(50), "ms");
  print("serial_checkin_p50", r.checkin.pct(50), "ms");
  print("serial_phone_mean", total_ms / n, "ms");
  print("serial_errors", r.errors.load(), "count");
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serial") {
    scenario_serial(std::max(1, std::min(1000, std::atoi(argv[2]))));
    return 0;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::max(1, std::min(1000, std::atoi(argv[i]))));
  if (sizes.empty()) sizes = {80, 300};
  for (int n : sizes) scenario_hall(n);
  // The same largest class arriving over 2 s and over 10 s: a hall scanning a
  // projected code takes at least that long (10 s is already a quick hall).
  for (int spread_ms : {2000, 10000}) scenario_hall(*std::max_element(sizes.begin(), sizes.end()), spread_ms);
  scenario_minting(80, 200);
  scenario_closed_loop(64, 20);
  return 0;
}
