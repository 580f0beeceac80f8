/*
 * Checks the backup service on real files in temporary folders: making a verified copy, reading
 * its name back, listing, pruning and the daily copy at startup. File names carry the local time,
 * so the fixture fixes both the clock and the time zone, and restores the zone afterwards because
 * it belongs to the whole process. Tests of listing and pruning use one-byte files, since there
 * the name decides; tests of copying use actual SQLite databases.
 */
#include "services/backups.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/db.h"
#include "support/log_capture.h"
#include "support/test_db.h"

namespace fs = std::filesystem;
using kiv::services::BackupConfig;
using kiv::test::TestDb;

namespace {

// Local time is Baghdad's (UTC+3, no summer time): 04:45:12 UTC is 07:45:12 on the file name.
class Backups : public ::testing::Test {
 protected:
  // The old zone is copied into a string because the pointer from getenv may not survive the
  // setenv that follows. tzset makes the C library take up the new value.
  Backups() {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", "Asia/Baghdad", 1);
    tzset();
    set_now("2026-09-05 04:45:12.500000");
    cfg_ = BackupConfig{t_.file(), t_.dir() / "backups"};
  }
  // An unset TZ and an empty one are different settings, so had_tz_ decides between restoring and
  // unsetting. Without this the Baghdad zone and the fixed clock would leak into later tests.
  ~Backups() override {
    kiv::core::set_test_clock(nullptr);
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  // The clock returns the same instant on every call, so two copies made in one test get the same
  // stamp.
  void set_now(const char* utc) {
    auto t = kiv::core::from_db_text(utc).value();
    kiv::core::set_test_clock([t] { return t; });
  }
  // Numbers start at 1000 on each call, so a second call on the same database would insert the
  // same ones again. Tests that need one more student add it by hand.
  void add_students(int n) {
    auto u = t_->unit();
    for (int i = 0; i < n; ++i)
      u.exec("INSERT INTO students (student_no, full_name, created_at, updated_at) VALUES (?, 'طالب', 'n', 'n')",
             std::to_string(1000 + i));
    u.commit();
  }
  // The one byte is no database. That is enough for listing, pruning and the startup check, which
  // here go by the file name.
  void touch(const std::string& name) {
    fs::create_directories(cfg_.backups_dir);
    std::ofstream(cfg_.backups_dir / name) << "x";
  }
  // A missing folder counts as empty, because directory_iterator would throw on it.
  std::set<std::string> files() {
    std::set<std::string> out;
    if (fs::exists(cfg_.backups_dir))
      for (auto& e : fs::directory_iterator(cfg_.backups_dir)) out.insert(e.path().filename().string());
    return out;
  }

  TestDb t_;
  BackupConfig cfg_;
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(Backups, ACopyIsOneVerifiedFileWithEverythingCommitted) {
  add_students(3);
  // What was just committed still sits in the live database's write-ahead log.
  ASSERT_GT(fs::file_size(t_.file().string() + "-wal"), 0u);
  // Must exist before create_backup runs, or its log line would be missed.
  kiv::test::LogCapture log;

  auto r = kiv::services::create_backup(cfg_);
  ASSERT_TRUE(r.ok) << r.detail;
  const std::string name = "kiv_room_20260905-074512_manual.db";
  EXPECT_EQ(r.name, name);
  EXPECT_EQ(r.students, 3);
  EXPECT_EQ(r.pruned, 0);
  const fs::path copy = cfg_.backups_dir / name;
  // Comparing the whole folder shows that no journal or WAL file was left next to the copy.
  EXPECT_EQ(files(), std::set<std::string>{name});  // no side file beside it
  EXPECT_EQ(r.size_mb, kiv::services::size_in_mb(fs::file_size(copy)));
  char size_text[32];
  std::snprintf(size_text, sizeof size_text, "%.2f", r.size_mb);
  EXPECT_TRUE(log.contains("نسخة احتياطية " + name + " (" + size_text + " م.ب، 3 طالباً)، حُذف 0 قديمة"));

  // Bytes 18 and 19 of the header: 1 = rollback journal (2 would be WAL).
  std::ifstream in(copy, std::ios::binary);
  // Twenty bytes are just enough to reach offsets 18 and 19, the write and read versions of the
  // SQLite header.
  char header[20];
  in.read(header, 20);
  EXPECT_EQ(header[18], 1);
  EXPECT_EQ(header[19], 1);

  // The copy stands alone, without the live database.
  t_.close();
  // With the source gone, a copy that still depended on its write-ahead log could not show the
  // three students.
  fs::remove(t_.file());
  EXPECT_EQ(kiv::test::raw_scalar(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(kiv::test::raw_scalar(copy, "SELECT count(*) FROM students"), "3");

  auto j = r.to_json();
  // The keys are gathered in iteration order, so this checks their order as well as their names.
  EXPECT_EQ(std::vector<std::string>({"ok", "name", "size_mb", "students", "pruned", "detail"}),
            [&] {
              std::vector<std::string> keys;
              for (auto& [k, v] : j.items()) keys.push_back(k);
              return keys;
            }());
}

TEST_F(Backups, TheDetailTextNamesSizeAndStudents) {
  add_students(412);
  auto r = kiv::services::create_backup(cfg_, "manual");
  ASSERT_TRUE(r.ok);
  // The size goes through JSON so that the expected text has the shortest form of the number, such
  // as 0.5, and not the two fixed decimals used in the log line.
  nlohmann::json size = r.size_mb;
  EXPECT_EQ(r.detail, r.name + " · " + size.dump() + " م.ب · 412 طالباً");
}

TEST_F(Backups, FailuresLeaveNoFileAndSayWhy) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;  // the "live database" to copy
    std::string detail_prefix;
  };
  // Builds a database that opens and can be read but fails the integrity check. It has a students
  // table, so the copy gets past the student count and the damage is what stops it.
  auto corrupt_index = [](const fs::path& dir) {
    fs::path p = dir / "kiv_central.db";
    std::string sql = "CREATE TABLE students (id INTEGER PRIMARY KEY); CREATE TABLE t (x TEXT); "
                      "CREATE INDEX ix_t ON t (x);";
    for (int i = 0; i < 50; ++i) sql += "INSERT INTO t VALUES ('value number " + std::to_string(i) + "');";
    kiv::test::raw_sql(p, sql);
    // SQLite numbers pages from 1, so root * page is the end of the index page. With 4096-byte
    // pages and root 4 that is 16384, and the write starts at 16344, inside page 4 (12288 to
    // 16383).
    const long page = std::stol(kiv::test::raw_scalar(p, "PRAGMA page_size"));
    const long root = std::stol(kiv::test::raw_scalar(p, "SELECT rootpage FROM sqlite_master WHERE name = 'ix_t'"));
    // Opening for reading as well as writing keeps the content; an output stream alone would empty
    // the file first.
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    // Rewrite key bytes at the end of the index page: the index no longer matches its table.
    f.seekp(root * page - 40);
    f.write("ZZZZZZZZ", 8);
    return p;
  };
  // The cases fail at successive points: no source, the copying itself, reading the students from
  // the copy, and the integrity check. The prefixes tell these apart; the text after them varies.
  const Case cases[] = {
      {"no database yet", [](const fs::path& dir) { return dir / "kiv_room.db"; }, "قاعدة البيانات غير موجودة بعد"},
      {"a file that is no database",
       [](const fs::path& dir) {
         std::ofstream(dir / "kiv_room.db") << std::string(4096, 'z');
         return dir / "kiv_room.db";
       },
       "تعذّر النسخ: "},
      {"a database without students",
       [](const fs::path& dir) {
         kiv::test::raw_sql(dir / "kiv_room.db", "CREATE TABLE other (a)");
         return dir / "kiv_room.db";
       },
       "النسخة غير قابلة للقراءة: "},
      {"a damaged index", corrupt_index, "فحص السلامة فشل: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::test::TempDir dir;
    BackupConfig cfg{c.make(dir.path()), dir.path() / "backups"};
    auto r = kiv::services::create_backup(cfg);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail.substr(0, c.detail_prefix.size()), c.detail_prefix) << r.detail;
    // The folder may not exist if the failure came before it was needed. If it does, no half-made
    // copy may remain in it.
    if (fs::exists(cfg.backups_dir)) {
      EXPECT_TRUE(fs::is_empty(cfg.backups_dir));
    }
    // A failed result is reduced to ok and detail, without a name, size or counts that would have
    // no meaning.
    EXPECT_EQ(r.to_json().dump(), nlohmann::ordered_json({{"ok", false}, {"detail", r.detail}}).dump());
  }
}

TEST(BackupNames, OnlyRealStampsAreRecognised) {
  struct Case {
    const char* file;
    bool recognised;
    const char* reason;
  };
  // The accepted names show the pattern: a non-empty prefix, a real date and time, and an optional
  // reason in lowercase letters and underscores, replaced by a default word when absent. 29
  // February passes in 2024 but not in 2023, and month 13, hour 24 and minute 60 are refused.
  const Case cases[] = {
      {"kiv_room_20260905-074512_startup.db", true, "startup"},
      {"kiv_central_20260905-074512_manual.db", true, "manual"},
      {"kiv_room_20260905-074512.db", true, "يدوي"},
      {"kiv_room_20260905-074512_before_update.db", true, "before_update"},
      {"x_20240229-235959.db", true, "يدوي"},
      {"notes.db", false, ""},
      {"kiv_room_2026-09-05.db", false, ""},
      {"kiv_room_20230229-000000.db", false, ""},  // no 29 February that year
      {"kiv_room_20261305-000000.db", false, ""},
      {"kiv_room_20260905-240000.db", false, ""},
      {"kiv_room_20260905-076012.db", false, ""},
      {"kiv_room_20260905-074512_Manual.db", false, ""},
      {"kiv_room_20260905-074512_copy2.db", false, ""},
      {"_20260905-074512.db", false, ""},
      {"kiv_room_20260905-074512_startup.db.bak", false, ""},
      {"kiv_room_20260905-074512_startup.sqlite", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto b = kiv::services::parse_backup_name(c.file);
    EXPECT_EQ(b.has_value(), c.recognised);
    if (b) {
      EXPECT_EQ(b->reason, c.reason);
    }
  }
}

TEST_F(Backups, ListingIsNewestFirstAndIgnoresOtherFiles) {
  // Created in an order that is neither ascending nor descending, within moments of each other, so
  // the expected order can come from the stamps in the names.
  for (const char* n : {"kiv_room_20260901-080000_startup.db", "kiv_room_20260905-070000.db",
                        "kiv_room_20260903-120000_manual.db", "notes.db", "kiv_room_2026-09-05.db"})
    touch(n);
  auto list = kiv::services::list_backups(cfg_);
  // Five files exist; the two without a valid stamp are left out. A size of one byte shows as 0.0
  // in the JSON, while size_bytes keeps the exact value.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].to_json().dump(),
            R"({"name":"kiv_room_20260905-070000.db","created_at":"2026-09-05T07:00:00","size_mb":0.0,"reason":"يدوي"})");
  EXPECT_EQ(list[1].path.filename(), "kiv_room_20260903-120000_manual.db");
  EXPECT_EQ(list[2].path.filename(), "kiv_room_20260901-080000_startup.db");
  EXPECT_EQ(list[2].size_bytes, 1u);
}

TEST_F(Backups, PruningKeepsTheTenNewestAndTheNewestOfEachRecentDay) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::set<std::string> kept;
  };
  std::vector<std::string> twelve_today;
  // One name per hour from 00 to 11. The names are in time order, so dropping the first two leaves
  // the ten newest, hours 02 to 11.
  for (int h = 0; h < 12; ++h) {
    char n[64];
    std::snprintf(n, sizeof n, "kiv_room_20260905-%02d0000_manual.db", h);
    twelve_today.push_back(n);
  }
  std::set<std::string> ten_newest(twelve_today.begin() + 2, twelve_today.end());
  auto with = [](std::set<std::string> s, std::initializer_list<const char*> more) {
    for (auto* m : more) s.insert(m);
    return s;
  };
  auto plus = [](std::vector<std::string> v, std::initializer_list<const char*> more) {
    for (auto* m : more) v.push_back(m);
    return v;
  };
  // Today is 5 September: 27 July is 40 days back and 16 August 20. In the second case 15 files
  // become 11: hours 00 and 01 go, the July copy goes, and of the two from August the one of 08:00
  // goes while 09:00 stays as the newest of its day.
  const Case cases[] = {
      {"twelve copies of today", twelve_today, ten_newest},
      {"40 days old goes, the newest of a day 20 days back stays",
       plus(twelve_today, {"kiv_room_20260727-100000_startup.db", "kiv_room_20260816-090000_startup.db",
                           "kiv_room_20260816-080000_manual.db"}),
       with(ten_newest, {"kiv_room_20260816-090000_startup.db"})},
      {"files that are no backups are never touched", plus(twelve_today, {"notes.db", "kiv_room_2026-09-05.db"}),
       with(ten_newest, {"notes.db", "kiv_room_2026-09-05.db"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg_.backups_dir);
    for (auto& n : c.present) touch(n);
    const int removed = kiv::services::prune(cfg_);
    EXPECT_EQ(files(), c.kept);
    // Files that are no backups stand in both sets and cancel out, so the difference is the number
    // of copies deleted: 14 present and 12 kept gives 2 in the last case.
    EXPECT_EQ(removed, static_cast<int>(c.present.size() - c.kept.size()));
  }
}

TEST_F(Backups, StartupTakesOneCopyADay) {
  struct Case {
    const char* name;
    const char* now_utc;
    std::vector<std::string> present;
    const char* taken;  // the copy expected, or nullptr
  };
  // Any copy dated today holds back a new one, whatever its reason. In the last case 20:30 UTC is
  // 23:30 on the 4th, so the file of the 5th does not count as today's and a copy is taken.
  const Case cases[] = {
      {"nothing yet", "2026-09-05 04:45:12.000000", {}, "kiv_room_20260905-074512_startup.db"},
      {"only yesterday's", "2026-09-05 04:45:12.000000", {"kiv_room_20260904-230000_startup.db"},
       "kiv_room_20260905-074512_startup.db"},
      {"a manual copy from this morning", "2026-09-05 04:45:12.000000", {"kiv_room_20260905-060000_manual.db"},
       nullptr},
      // 22:30 UTC on the 4th is 01:30 on the 5th in Baghdad: the day is the local one.
      {"today is the local date", "2026-09-04 22:30:00.000000", {"kiv_room_20260905-000500_startup.db"}, nullptr},
      {"yesterday by local date", "2026-09-04 20:30:00.000000", {"kiv_room_20260905-000500_startup.db"},
       "kiv_room_20260904-233000_startup.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_now(c.now_utc);
    // The fixture is shared by all cases, so the folder is emptied to keep an earlier copy from
    // deciding a later one.
    fs::remove_all(cfg_.backups_dir);
    for (auto& n : c.present) touch(n);
    kiv::services::backup_on_startup(cfg_);
    auto expected = std::set<std::string>(c.present.begin(), c.present.end());
    if (c.taken) expected.insert(c.taken);
    EXPECT_EQ(files(), expected);
  }
}

TEST_F(Backups, AFailedStartupCopyIsLoggedAndNeverThrows) {
  kiv::test::LogCapture log;
  // This failure comes back as a result with ok false, so the startup call has to log it; the
  // blocked folder below raises an exception, which it has to swallow.
  BackupConfig missing{t_.dir() / "kiv_central.db", t_.dir() / "backups"};
  EXPECT_NO_THROW(kiv::services::backup_on_startup(missing));
  EXPECT_TRUE(log.contains("تعذّرت النسخة الاحتياطية اليومية: قاعدة البيانات غير موجودة بعد"));
  // Even a folder that cannot be created does not stop the start.
  std::ofstream(t_.dir() / "not_a_folder") << "x";
  // The parent of this folder is a regular file, so it cannot be created. create_backup lets the
  // filesystem error out, while the startup call must not.
  BackupConfig blocked{t_.file(), t_.dir() / "not_a_folder" / "backups"};
  EXPECT_NO_THROW(kiv::services::backup_on_startup(blocked));
  EXPECT_THROW(kiv::services::create_backup(blocked), fs::filesystem_error);
}

TEST_F(Backups, ASecondCopyInTheSameSecondReplacesTheFirst) {
  add_students(1);
  ASSERT_TRUE(kiv::services::create_backup(cfg_).ok);
  {
    // The inner block ends the unit of work after its commit, before the next copy is made.
    auto u = t_->unit();
    u.exec("INSERT INTO students (student_no, full_name, created_at, updated_at) VALUES ('2', 'ب', 'n', 'n')");
    u.commit();
  }
  auto r = kiv::services::create_backup(cfg_);
  ASSERT_TRUE(r.ok);
  // Both copies have the same stamp and so the same name. The count of 2 with a single file left
  // shows that the newer content took the place of the older.
  EXPECT_EQ(r.students, 2);
  EXPECT_EQ(files().size(), 1u);
}

}  // namespace
