#pragma once
// A room's database with a small roster, an instructor and room settings, for
// tests of sessions and check-ins; and a hand-moved clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "core/settings.h"
#include "models/roster.h"
#include "models/user.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kiv::test {

// The process clock, stopped at a fixed instant until moved by hand. Restores
// the system clock when destroyed. Safe to read from other threads.
class ManualClock {
 public:
  explicit ManualClock(core::Instant start = core::from_db_text("2026-03-10 08:00:00.250000").value())
      : micros_(start.time_since_epoch().count()) {
    core::set_test_clock([this] { return now(); });
  }
  ~ManualClock() { core::set_test_clock(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  core::Instant now() const { return core::Instant(std::chrono::microseconds(micros_.load())); }
  void advance(std::chrono::microseconds d) { micros_ += d.count(); }
  void set(core::Instant t) { micros_ = t.time_since_epoch().count(); }
  // Whole Unix seconds of now.
  int64_t unix_seconds() const {
    return std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count();
  }

 private:
  std::atomic<int64_t> micros_;
};

// Stage "الأولى" (id 1) with students 1001, 1002, 1003 (inactive), stage
// "الثانية" (id 2) with student 2001, subject "برمجة" in stage 1, and an
// instructor account; room settings with a secret key and an identity file.
class LectureDb {
 public:
  LectureDb() {
    settings.mode = core::AppMode::room;
    settings.data_dir = data.path();
    settings.secret_key = "test-secret-key";
    exec("INSERT INTO stages (id, name, display_order, is_active) VALUES (1, 'الأولى', 0, 1), (2, 'الثانية', 1, 1)");
    exec("INSERT INTO subjects (id, name, stage_id, is_active) VALUES (1, 'برمجة', 1, 1), (2, 'برمجة', 2, 1)");
    add_student("1001", "أحمد علي", 1);
    add_student("1002", "سارة حسن", 1);
    add_student("1003", "طالب قديم", 1, /*active=*/false);
    add_student("2001", "زيد كريم", 2);
    instructor = add_user("inst1", "instructor", "د. ليلى");
  }

  core::Database& operator*() { return db.db(); }
  core::Database* operator->() { return &db.db(); }

  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    db->transact([&](core::UnitOfWork& u) { u.exec(sql, args...); });
  }
  template <class T, class... A>
  T scalar(std::string_view sql, const A&... args) {
    auto u = db->unit(core::Access::read_only);
    return u.template scalar<T>(sql, args...);
  }
  // The first column of every row, as text.
  template <class... A>
  std::vector<std::string> column(std::string_view sql, const A&... args) {
    auto u = db->unit(core::Access::read_only);
    std::vector<std::string> out;
    for (const auto& r : u.query(sql, args...)) out.push_back(r.is_null(0) ? "<null>" : r.template get<std::string>(0));
    return out;
  }

  int64_t add_student(const std::string& no, const std::string& name, std::optional<int64_t> stage, bool active = true,
                      const std::string& department = "حاسبات") {
    const auto now = core::utcnow();
    exec("INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, is_active, "
         "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 0, '', ?5, ?6, ?6)",
         no, name, department, stage, active ? 1 : 0, now);
    return scalar<int64_t>("SELECT id FROM students WHERE student_no = ?", no);
  }
  models::Student student(const std::string& no) {
    auto u = db->unit(core::Access::read_only);
    return models::Student::from_row(
        u.query_one(models::select_from<models::Student>() + " WHERE student_no = ?", no).value());
  }
  models::User add_user(const std::string& username, const std::string& role, const std::string& display = {}) {
    const auto now = core::utcnow();
    exec("INSERT INTO users (username, password_hash, display_name, role, created_at, updated_at) "
         "VALUES (?1, '!', ?2, ?3, ?4, ?4)",
         username, display, role, now);
    auto u = db->unit(core::Access::read_only);
    return models::User::from_row(
        u.query_one(models::select_from<models::User>() + " WHERE username = ?", username).value());
  }

  // Outbox payloads of one event type, oldest first.
  std::vector<nlohmann::json> events(std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const auto& text : column("SELECT payload_json FROM outbox WHERE event_type = ? ORDER BY id", type))
      out.push_back(nlohmann::json::parse(text));
    return out;
  }

  TempDir data;
  TestDb db;
  core::Settings settings;
  models::User instructor;
};

}  // namespace kiv::test
