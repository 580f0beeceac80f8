// The whole college's absence report, end to end over HTTP on loopback: the
// JSON list, its CSV, the stage spreadsheet and the dashboard's summary and
// charts, beside the fastest pure-SQL
// GROUP BY that computes the same (student, subject) counts on the same file
// in the same run; and the server's peak memory.
//
//   build/bench/report_bench [runs]      (default 5 runs of each; the best and the median are printed)
#include <curl/curl.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api/app.h"
#include "college_gen.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/tokens.h"
#include "services/absence_runs.h"
#include "services/accounts.h"
#include "services/exports.h"
#include "services/reporting.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Timing {
  double best = 0, median = 0;
};

Timing measure(int runs, const std::function<void()>& fn) {
  fn();  // warm: the page cache and the statement caches, as on a server in use
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(seconds_since(t0));
  }
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Fetched {
  long status = 0;
  std::string body;
};

Fetched get(const std::string& url, const std::string& token, bool gzip = false) {
  CURL* c = curl_easy_init();
  Fetched f;
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (gzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");  // as a browser asks (curl inflates)
  curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return f;
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// Every row of a query, counted (so nothing is optimised away).
int64_t run_sql(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sql: %s\n", sqlite3_errmsg(db));
    return -1;
  }
  int64_t rows = 0;
  while (sqlite3_step(s) == SQLITE_ROW) ++rows;
  sqlite3_finalize(s);
  return rows;
}

// The (student, subject) counts in SQL alone: attended days (check-ins and
// left_early/manual exceptions, distinct day keys) and excused days per
// student and subject over the ended sessions. The counting rule's section
// windows are beyond plain SQL, so this is the lower bound: it computes less
// than the engine.
const char* const kSqlVariants[][2] = {
    {"sql_group_by_day_keys",
     "SELECT m.student_id, cs.subject_name, "
     "COUNT(DISTINCT CASE WHEN m.kind = 0 THEN cs.session_date || '|' || cs.study_group END), "
     "COUNT(DISTINCT CASE WHEN m.kind = 1 THEN cs.session_date || '|' || cs.study_group END) "
     "FROM class_sessions cs CROSS JOIN ("
     "  SELECT session_id, student_id, 0 AS kind FROM attendance"
     "  UNION ALL SELECT session_id, student_id, CASE status WHEN 'excused' THEN 1 ELSE 0 END FROM attendance_overrides"
     ") m ON m.session_id = cs.id WHERE cs.ended_at IS NOT NULL GROUP BY m.student_id, cs.subject_name"},
    // Check-ins alone, counted as rows (no day keys, no exceptions): less
    // work still, with the planner's own join order and with the sessions
    // forced outside.
    {"sql_group_by_rows",
     "SELECT a.student_id, cs.subject_name, COUNT(*) FROM class_sessions cs JOIN attendance a ON a.session_id = cs.id "
     "WHERE cs.ended_at IS NOT NULL GROUP BY a.student_id, cs.subject_name"},
    {"sql_group_by_rows_sessions_outer",
     "SELECT a.student_id, cs.subject_name, COUNT(*) FROM class_sessions cs CROSS JOIN attendance a "
     "ON a.session_id = cs.id WHERE cs.ended_at IS NOT NULL GROUP BY a.student_id, cs.subject_name"},
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/kiv-report-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);

  kiv::core::Settings s;
  s.mode = kiv::core::AppMode::central;
  s.data_dir = dir;
  s.host = "127.0.0.1";
  s.port = 0;
  kiv::api::AppOptions options;
  options.static_dir = dir / "no-interface";
  kiv::api::App app(std::move(s), options);
  app.start();
  const fs::path db_file = app.settings().db_path();

  const auto g0 = Clock::now();
  const kiv::bench::CollegeShape shape;
  const auto facts = kiv::bench::write_college(db_file, shape);
  std::printf("college_generate: %.2f s\n", seconds_since(g0));
  std::printf("college: %d students, %d stages, %d subjects, %d lectures, %d check-ins, %d exceptions, %d memberships\n",
              facts.students, facts.stages, facts.subjects, facts.lectures, facts.checkins, facts.exceptions,
              facts.memberships);

  kiv::services::NewUser admin;
  admin.username = "bench_admin";
  admin.password_hash = "!";
  admin.role = "admin";
  const auto user = app.db().transact([&](kiv::core::UnitOfWork& u) { return kiv::services::create_user(u, admin); });
  const auto& st = app.settings();
  const std::string token = kiv::core::create_access_token(st.secret_key, user.username, user.role,
                                                           user.token_version, st.access_token_minutes,
                                                           kiv::core::utcnow());
  const std::string base = "http://127.0.0.1:" + std::to_string(app.port());

  // The peak from here on is the server's work, not the generator's.
  { std::ofstream("/proc/self/clear_refs") << "5"; }

  {
    std::size_t rows = 0;
    const auto t = measure(runs, [&] {
      auto u = app.db().unit(kiv::core::Access::read_only);
      rows = kiv::services::reporting::absence_report(u).rows.size();
    });
    std::printf("engine_in_process: best %.3f s, median %.3f s (%zu rows)\n", t.best, t.median, rows);
    // The consecutive-absence list reads the same selection and counts the
    // same rule: it should take no longer than the report.
    std::size_t run_rows = 0;
    const auto c = measure(runs, [&] {
      auto u = app.db().unit(kiv::core::Access::read_only);
      run_rows = kiv::services::absence_runs::consecutive_absences(u, {}, kiv::services::absence_runs::MIN_DEFAULT)
                     .size();
    });
    std::printf("consecutive_in_process: best %.3f s, median %.3f s (%zu rows)\n", c.best, c.median, run_rows);
    std::printf("ratio_consecutive_to_engine_in_process: %.2f\n", c.best / t.best);
    {
      auto u = app.db().unit(kiv::core::Access::read_only);
      const auto report = kiv::services::reporting::absence_report(u);
      std::size_t bytes = 0;
      const auto j = measure(runs, [&] {
        bytes = kiv::services::exports::absence_json(report.rows, report.policy, report.sessions_considered).size();
      });
      std::printf("json_write_in_process: best %.3f s, median %.3f s (%zu bytes)\n", j.best, j.median, bytes);
    }
    // REPORT_BENCH_PROFILE=N: only the engine, N more times, for a profiler.
    if (const char* n = getenv("REPORT_BENCH_PROFILE")) {
      for (int i = 0; i < std::atoi(n); ++i) {
        auto u = app.db().unit(kiv::core::Access::read_only);
        (void)kiv::services::reporting::absence_report(u);
      }
      app.stop();
      fs::remove_all(dir);
      return 0;
    }
  }

  struct Target {
    const char* name;
    std::string path;
    bool gzip = false;
  };
  // The dashboard over the whole term (every lecture through the engine) and
  // over its last 30 days (the dashboard's own default window, were today the
  // term's last day).
  const std::string term_end = kiv::bench::detail::add_days(shape.first_day, shape.term_days);
  const std::string term = "?date_from=" + shape.first_day + "&date_to=" + term_end;
  const std::string month =
      "?date_from=" + kiv::bench::detail::add_days(shape.first_day, shape.term_days - 29) + "&date_to=" + term_end;
  const Target targets[] = {
      {"http_consecutive_json", "/api/alerts/consecutive"},
      {"http_absence_json", "/api/reports/absence"},
      {"http_absence_json_gzip", "/api/reports/absence", true},
      {"http_absence_csv", "/api/reports/absence/export.csv"},
      {"http_stage_xlsx", "/api/reports/stage.xlsx"},
      {"http_dashboard_summary_term", "/api/analytics/summary" + term},
      {"http_dashboard_charts_term", "/api/analytics/charts" + term},
      {"http_dashboard_summary_30_days", "/api/analytics/summary" + month},
      {"http_dashboard_charts_30_days", "/api/analytics/charts" + month},
  };
  double report_best = 0;
  double consecutive_best = 0;
  for (const auto& target : targets) {
    Fetched last;
    const auto t = measure(runs, [&] { last = get(base + target.path, token, target.gzip); });
    std::printf("%s: best %.3f s, median %.3f s (status %ld, %zu bytes)\n", target.name, t.best, t.median,
                last.status, last.body.size());
    if (target.path == "/api/reports/absence" && !target.gzip) report_best = t.best;
    if (target.path == "/api/alerts/consecutive") consecutive_best = t.best;
  }

  sqlite3* db = nullptr;
  sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  double sql_best = 1e9;
  for (const auto& v : kSqlVariants) {
    int64_t rows = 0;
    const auto t = measure(runs, [&] { rows = run_sql(db, v[1]); });
    std::printf("%s: best %.3f s, median %.3f s (%lld rows)\n", v[0], t.best, t.median, static_cast<long long>(rows));
    sql_best = std::min(sql_best, t.best);
  }
  sqlite3_close(db);
  std::printf("ratio_http_absence_to_best_sql: %.2f\n", report_best / sql_best);
  std::printf("ratio_http_consecutive_to_absence: %.2f\n", consecutive_best / report_best);
  std::printf("peak_rss_during_reports: %.1f MB\n", status_kb("VmHWM:") / 1024.0);

  app.stop();
  if (getenv("REPORT_BENCH_KEEP")) std::printf("kept: %s\n", db_file.c_str());
  else fs::remove_all(dir);
  return 0;
}
