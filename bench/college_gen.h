/*
 * Builds the college in steps that feed each other. write_college inserts instructors, then stages
 * with their subjects and sections, then students, keeping each stage's students and section
 * slices in memory. Lectures are laid over the term from those stages, and check-ins and
 * exceptions are drawn from the audience each lecture would have. CollegeShape sets sizes and
 * shares, and CollegeFacts returns what came out. The order of the steps matters, because later
 * ones read the in-memory stages and all of them draw from one random generator.
 */
#pragma once
// A synthetic whole college written straight into a central database file
// that already has its tables (a server started on the data folder once, or
// core::init_db): stages, students (half the stages split into sections, with
// mid-term moves between sections), subjects, instructors, ended lectures,
// check-ins and exceptions. Deterministic for a given seed, so two runs (or
// two benchmarks) measure the same college.
//
//   kiv::bench::CollegeShape shape;                // the defaults: the whole college
//   auto facts = kiv::bench::write_college(db_file, shape);
//
// Everything goes in one transaction on a connection of its own, with
// prepared statements; a whole college takes a few seconds.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::bench {

// The steps divide by several of these, so stages, subjects and instructors must be at least 1,
// and so must sections_per_split_stage once there is a second stage. Section codes are single
// letters counted from 'A', which allows up to 26. first_day is cut at fixed positions and must be
// YYYY-MM-DD.
struct CollegeShape {
  int students = 5000;
  int stages = 8;
  int subjects = 60;            // spread over the stages
  int lectures = 6000;          // ended lectures, spread over the subjects
  int checkins = 600000;        // aimed at; the exact count is in CollegeFacts
  int exceptions = 5000;
  int sections_per_split_stage = 3;  // every other stage is split
  int instructors = 40;
  double late_enrolled = 0.05;  // share of students enrolled from mid-term
  double movers = 0.10;         // share of a split stage's students who change section mid-term
  double restarted = 0.01;      // share of lectures restarted (a second record of the same day)
  std::string first_day = "2026-02-01";
  int term_days = 120;
  unsigned seed = 20260901;
};

struct CollegeFacts {
  int students = 0, stages = 0, subjects = 0, lectures = 0, checkins = 0, exceptions = 0, memberships = 0;
  std::vector<std::string> stage_names;
};

namespace detail {

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Owns one prepared statement. The setters return the object so that binds chain into run().
// Parameter numbers start at 1, and a bound value survives the reset, so a parameter left out of a
// chain would keep the previous row's value. Instances must go before the connection does, since
// sqlite3_close refuses while statements remain.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) { check(sqlite3_prepare_v2(db, sql, -1, &s_, nullptr), db, sql); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& num(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& null(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  void run() {
    check(sqlite3_step(s_), db_, "step");
    sqlite3_reset(s_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Days after a YYYY-MM-DD date, without the C library's time zone.
inline std::string add_days(const std::string& ymd, int days) {
  int y = std::stoi(ymd.substr(0, 4)), m = std::stoi(ymd.substr(5, 2)), d = std::stoi(ymd.substr(8, 2));
  auto dim = [](int yy, int mm) {
    static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return k[mm - 1] + (mm == 2 && ((yy % 4 == 0 && yy % 100 != 0) || yy % 400 == 0) ? 1 : 0);
  };
  // The day may overflow and is then carried month by month: 2026-02-01 plus 60 is day 61, less 28
  // for February leaves 33 in March, less 31 leaves 2 in April, giving 2026-04-02, the default
  // mid-term.
  d += days;
  while (d > dim(y, m)) {
    d -= dim(y, m);
    if (++m > 12) m = 1, ++y;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

}  // namespace detail

inline CollegeFacts write_college(const std::filesystem::path& db_file, const CollegeShape& shape) {
  using detail::Stmt;
  sqlite3* db = nullptr;
  if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + db_file.string());
  // Closes the connection on every way out from here. If something throws before COMMIT, the close
  // rolls the transaction back, so a failed run leaves no partial college.
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close(db); }
  } closer{db};
  // Set first, so that BEGIN IMMEDIATE waits up to 15 seconds for another writer instead of
  // failing at once. The journal mode comes before BEGIN because SQLite cannot switch to WAL
  // inside a transaction.
  sqlite3_busy_timeout(db, 15000);
  detail::check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");

  // One stream serves all draws, so adding, removing or moving a draw shifts the later ones and
  // changes the college for the same seed. The standard does not fix how uniform_real_distribution
  // uses the generator, so another standard library may also give a different college.
  std::mt19937 rng(shape.seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  const std::string now = "2026-01-15 08:00:00.000000";
  const std::string mid_term = detail::add_days(shape.first_day, shape.term_days / 2);
  const char* departments[] = {"علوم الحاسوب", "نظم المعلومات", "هندسة البرمجيات", "الذكاء الاصطناعي"};
  const char* first_names[] = {"أحمد", "محمد", "علي", "حسين", "زينب", "فاطمة", "مريم", "سارة", "يوسف", "نور",
                               "ليلى", "عمر", "هدى", "كريم", "رنا", "باسم"};
  const char* family[] = {"الكاظمي", "العبيدي", "الجبوري", "التميمي", "الساعدي", "الموسوي", "الربيعي", "الحسيني"};

  CollegeFacts facts;

  // Instructors.
  {
    Stmt ins(db,
             "INSERT INTO users (id, username, password_hash, display_name, role, department, created_at, updated_at) "
             "VALUES (?1, ?2, '!', ?3, 'instructor', ?4, ?5, ?5)");
    for (int i = 0; i < shape.instructors; ++i)
      ins.num(1, 100000 + i)
          .text(2, "bench_inst" + std::to_string(i))
          .text(3, "د. مدرّس " + std::to_string(i + 1))
          .text(4, departments[i % 4])
          .text(5, now)
          .run();
  }

  // Stages, subjects, sections.
  struct StageInfo {
    int64_t id;
    std::string name;
    bool split;
    std::vector<std::string> codes;
    std::vector<std::string> subjects;
    // students and membership are parallel: entry k of each is the same student. Students of an
    // unsplit stage get an empty slice list, so the indexes stay aligned.
    std::vector<int64_t> students;
    std::vector<std::vector<std::pair<std::string, std::string>>> membership;  // per student: (code, from) slices
  };
  std::vector<StageInfo> stages;
  {
    Stmt st(db, "INSERT INTO stages (id, name, display_order, is_active) VALUES (?1, ?2, ?3, 1)");
    Stmt sub(db, "INSERT INTO subjects (name, stage_id, is_active) VALUES (?1, ?2, 1)");
    Stmt sec(db,
             "INSERT INTO stage_sections (stage_id, stage_name, code, title, display_order, is_active, created_at, "
             "updated_at) VALUES (?1, ?2, ?3, ?3, ?4, 1, ?5, ?5)");
    for (int s = 0; s < shape.stages; ++s) {
      StageInfo info{1000 + s, "المرحلة " + std::to_string(s + 1), s % 2 == 1, {}, {}, {}, {}};
      st.num(1, info.id).text(2, info.name).num(3, s).run();
      // Stepping by the number of stages deals the subjects out like cards. With 60 subjects and 8
      // stages, stage 0 takes 0, 8, up to 56, so the first four stages get 8 subjects and the last
      // four get 7.
      for (int j = s; j < shape.subjects; j += shape.stages) {
        info.subjects.push_back("مادة " + std::to_string(j + 1));
        sub.text(1, info.subjects.back()).num(2, info.id).run();
      }
      if (info.split)
        for (int c = 0; c < shape.sections_per_split_stage; ++c) {
          info.codes.push_back(std::string(1, static_cast<char>('A' + c)));
          sec.num(1, info.id).text(2, info.name).text(3, info.codes.back()).num(4, c).text(5, now).run();
        }
      facts.stage_names.push_back(info.name);
      facts.subjects += static_cast<int>(info.subjects.size());
      stages.push_back(std::move(info));
    }
    facts.stages = shape.stages;
  }

  // Students and their section slices.
  {
    Stmt ins(db,
             "INSERT INTO students (id, student_no, full_name, department, stage_id, import_order, enrolled_from, "
             "is_active, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?8)");
    Stmt mem(db,
             "INSERT INTO section_members (stage_name, code, student_id, student_no, from_date, to_date, is_active, "
             "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7)");
    for (int i = 0; i < shape.students; ++i) {
      StageInfo& stage = stages[static_cast<std::size_t>(i % shape.stages)];
      const int64_t id = i + 1;
      const std::string no = std::to_string(20260000 + i);
      const std::string name = std::string(first_names[rng() % 16]) + " " + first_names[rng() % 16] + " " +
                               family[rng() % 8];
      const std::string from = chance(shape.late_enrolled) ? mid_term : "";
      ins.num(1, id).text(2, no).text(3, name).text(4, departments[rng() % 4]).num(5, stage.id).num(6, i).text(7, from)
          .text(8, now).run();
      stage.students.push_back(id);
      std::vector<std::pair<std::string, std::string>> slices;
      if (stage.split) {
        // The student has just been added, so the size starts at 1: with three sections the first
        // student goes to B, the second to C, the third to A, and sizes differ by at most one
        // before the moves.
        const std::size_t k = stage.students.size() % stage.codes.size();
        const std::string code = stage.codes[k];
        if (chance(shape.movers)) {
          // A mover goes to the next code, wrapping after the last. The old slice ends the day
          // before the new one starts, so the two never overlap: by default a student of C stays
          // there until 2026-04-01 and is in A from 2026-04-02.
          const std::string to_code = stage.codes[(k + 1) % stage.codes.size()];
          const std::string day_before = detail::add_days(mid_term, -1);
          mem.text(1, stage.name).text(2, code).num(3, id).text(4, no).text(5, "").text(6, day_before).text(7, now)
              .run();
          mem.text(1, stage.name).text(2, to_code).num(3, id).text(4, no).text(5, mid_term).text(6, "").text(7, now)
              .run();
          slices = {{code, ""}, {to_code, mid_term}};
          facts.memberships += 2;
        } else {
          mem.text(1, stage.name).text(2, code).num(3, id).text(4, no).text(5, "").text(6, "").text(7, now).run();
          slices = {{code, ""}};
          facts.memberships += 1;
        }
      }
      stage.membership.push_back(std::move(slices));
    }
    facts.students = shape.students;
  }

  // The lectures, spread evenly over the subjects and the term; a split
  // stage's lectures rotate over its sections.
  struct LectureInfo {
    int64_t id;
    std::size_t stage;
    std::string date, group;
  };
  std::vector<LectureInfo> lectures;
  {
    Stmt ins(db,
             "INSERT INTO class_sessions (id, uid, origin_instance, subject_name, stage_id, stage_name, instructor_id, "
             "instructor_name, instructor_username, study_group, group_declared, merged_groups, session_date, "
             "started_at, ended_at, is_active, join_token, created_at, updated_at) VALUES (?1, ?2, 'bench', ?3, ?4, ?5, "
             "?6, ?7, ?8, ?9, 1, '', ?10, ?11, ?11, 0, ?2, ?11, ?11)");
    std::vector<std::pair<std::size_t, std::string>> subject_list;  // (stage index, subject)
    for (std::size_t s = 0; s < stages.size(); ++s)
      for (const auto& name : stages[s].subjects) subject_list.emplace_back(s, name);
    int64_t next_id = 1;
    // A round is one lecture per subject, all on the same date. 6000 lectures over 60 subjects
    // make 100 rounds, and round 99 falls 99 * 120 / 100 = 118 days in, on 2026-05-30. The minimum
    // of 1 keeps the date division valid when there are fewer lectures than subjects.
    const int rounds = std::max(1, shape.lectures / static_cast<int>(subject_list.size()));
    for (int n = 0; n < shape.lectures;) {
      const auto& [s, subject] = subject_list[static_cast<std::size_t>(n) % subject_list.size()];
      const StageInfo& stage = stages[s];
      const int round = n / static_cast<int>(subject_list.size());
      const std::string date = detail::add_days(shape.first_day, round * shape.term_days / rounds);
      const std::string group = stage.split ? stage.codes[static_cast<std::size_t>(round) % stage.codes.size()] : "";
      const int inst = n % shape.instructors;
      // A restart writes two records with the same subject, date and group, then moves n on by
      // two. The copy takes the next subject's turn, so the total stays at shape.lectures; the
      // last place is never doubled, as that would go one over.
      const int copies = chance(shape.restarted) && n + 1 < shape.lectures ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        const int64_t id = next_id++;
        ins.num(1, id)
            .text(2, "bench:" + std::to_string(id))
            .text(3, subject)
            .num(4, stage.id)
            .text(5, stage.name)
            .num(6, 100000 + inst)
            .text(7, "د. مدرّس " + std::to_string(inst + 1))
            .text(8, "bench_inst" + std::to_string(inst))
            .text(9, group)
            .text(10, date)
            .text(11, date + " 08:00:00.000000")
            .run();
        lectures.push_back({id, s, date, group});
      }
      n += copies;
    }
    facts.lectures = static_cast<int>(lectures.size());
  }

  // Check-ins: each member of a lecture's audience attends with one chance,
  // set so that the college reaches the aimed-at count.
  auto audience_of = [&](const LectureInfo& l) {
    const StageInfo& stage = stages[l.stage];
    std::vector<int64_t> out;
    for (std::size_t k = 0; k < stage.students.size(); ++k) {
      if (!l.group.empty()) {
        const auto& slices = stage.membership[k];
        std::string code;
        // Slices are in date order, so the last one that has begun wins, and an empty start counts
        // as begun. Comparing the dates as text works because YYYY-MM-DD sorts in calendar order.
        for (const auto& [c, from] : slices)
          if (from.empty() || l.date >= from) code = c;
        if (code != l.group) continue;
      }
      out.push_back(stage.students[k]);
    }
    return out;
  };
  {
    // A first pass counts the seats, one per audience member per lecture, to turn the target into
    // a chance. The defaults give about 2.5 million seats, so p is near 0.24 and the count lands
    // close to 600000, not exactly on it. With fewer seats than the target, p is capped at 1.
    double seats = 0;
    for (const auto& l : lectures) seats += static_cast<double>(audience_of(l).size());
    const double p = std::min(1.0, shape.checkins / std::max(1.0, seats));
    Stmt ins(db,
             "INSERT INTO attendance (event_uid, session_id, student_id, checked_in_at, device_fingerprint, source_ip) "
             "VALUES (?1, ?2, ?3, ?4, ?5, '10.0.0.7')");
    Stmt exc(db,
             "INSERT OR IGNORE INTO attendance_overrides (session_id, student_id, status, note, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
    const char* statuses[] = {"excused", "left_early", "manual"};
    // Exceptions come only from seats without a check-in, so the chance is taken over the expected
    // rest: about 1.9 million by default, which puts q near 0.0026. shape.exceptions is also a
    // hard limit, and once it is reached the loop stops drawing for q.
    const double q = std::min(1.0, shape.exceptions / std::max(1.0, seats * (1 - p)));
    int64_t ev = 0;
    for (const auto& l : lectures) {
      const std::string at = l.date + " 08:05:00.000000";
      for (int64_t sid : audience_of(l)) {
        if (chance(p)) {
          ins.text(1, "bench-ev:" + std::to_string(++ev)).num(2, l.id).num(3, sid).text(4, at)
              .text(5, "fp" + std::to_string(sid)).run();
          ++facts.checkins;
        } else if (facts.exceptions < shape.exceptions && chance(q)) {
          exc.num(1, l.id).num(2, sid).text(3, statuses[rng() % 3]).text(4, "").text(5, at).run();
          ++facts.exceptions;
        }
      }
    }
  }

  // The statements are already finalized, as their blocks have ended. The checkpoint copies the
  // large transaction from the WAL into the database file and empties the WAL, unless another
  // connection holds it back.
  detail::check(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db,
                "commit");
  return facts;
}

}  // namespace kiv::bench
