/*
 * Times one timetable import of about two megabytes of CSV with 200 instructor accounts present,
 * and prints the counts and duration without checking them.
 */
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include "core/db.h"
#include "services/timetable.h"
#include "support/test_db.h"
namespace kiv::services {
TEST(ZzTmpPerf, BigImport) {
  test::TestDb db;
  auto uow = db->unit();
  std::string csv = "day,start,subject,stage,room,teacher\n";
  for (int k = 0; k < 200; ++k) uow.exec("INSERT INTO users (username, password_hash, display_name, role, created_at, updated_at) VALUES (?, 'x', ?, 'instructor', '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000')", "u" + std::to_string(k), "د. مدرس " + std::to_string(k));
  const char* days[] = {"mon","tue","wed","thu","fri","sat","sun"};
  int i = 0;
  while (csv.size() < 2000000) {
    // The day changes with each row and the minute after seven: row 0 is mon 0:00, row 7 is mon
    // 0:01. Day and time repeat after 7 * 1440 = 10080 rows, but subject stage and teacher stay
    // distinct.
    int d = i % 7, m = (i / 7) % 1440;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s,%d:%02d,M,S%d,,T%d\n", days[d], m / 60, m % 60, i, i);
    csv += buf;
    ++i;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto r = import_timetable(uow, "x.csv", csv, false, {"a", "admin"});
  auto t1 = std::chrono::steady_clock::now();
  std::printf("rows %d inserted %d skipped %d in %lld ms\n", i, r.inserted, r.skipped,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count());
}
}
