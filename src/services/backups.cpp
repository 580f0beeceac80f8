/*
 * Copies the SQLite database into a directory of dated files, where the file name is the only
 * record of when and why a copy was made: it is composed on creation and parsed back for listing.
 * A backup is copied, then opened and checked, and only then are old ones pruned, so a failed copy
 * or check deletes its own target and leaves the earlier backups alone. The startup path reads the
 * same list first and skips the work when a copy already carries today's date. All times are local
 * wall-clock times.
 */
#include "services/backups.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <regex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/clock.h"
#include "core/logging.h"

namespace kiv::services {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr const char* kNoReason = "يدوي";

auto logger() { return core::log("kiv.backup"); }

// Rebuilds wall-clock time from the fields of localtime_r, so it follows the time zone of the
// process. tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
LocalTime local_now() {
  const auto secs = floor<seconds>(core::utcnow());
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm lt{};
  localtime_r(&tt, &lt);
  return local_days{year{lt.tm_year + 1900} / month{static_cast<unsigned>(lt.tm_mon + 1)} /
                    day{static_cast<unsigned>(lt.tm_mday)}} +
         hours{lt.tm_hour} + minutes{lt.tm_min} + seconds{lt.tm_sec};
}

struct Parts {
  int y, mo, d, h, mi, s;
};

Parts split(LocalTime t) {
  const auto dp = floor<days>(t);
  const year_month_day ymd{dp};
  const hh_mm_ss hms{t - dp};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())};
}

// Must stay in the form parse_backup_name matches; the zero padding keeps the digit counts fixed,
// so 7 March 2025 09:05:02 gives 20250307-090502.
std::string stamp_of(LocalTime t) {
  auto p = split(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", p.y, p.mo, p.d, p.h, p.mi, p.s);
}

std::string iso_local(LocalTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.y, p.mo, p.d, p.h, p.mi, p.s);
}

// Shortest text that reads back, with at least one decimal ("1.25", "0.5", "3.0").
std::string format_real(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  // to_chars writes 3.0 as "3", which gets its decimal here. A point, an exponent, or the n of
  // "nan" and "inf" means the text is left as it is.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void remove_copy(const fs::path& target) {
  // The error code is ignored on purpose: a missing file is normal here, and error paths call this
  // without risking a second exception.
  std::error_code ec;
  fs::remove(target, ec);
  fs::remove(fs::path(target.string() + "-wal"), ec);
  fs::remove(fs::path(target.string() + "-shm"), ec);
  fs::remove(fs::path(target.string() + "-journal"), ec);
}

// Owns one SQLite connection. The destructor covers the exception paths and cannot report
// anything, so code that needs to know the close succeeded calls close() itself.
struct Handle {
  sqlite3* db = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  ~Handle() {
    if (db) sqlite3_close_v2(db);
  }
  void open(const fs::path& p, int flags) {
    int rc = sqlite3_open_v2(p.string().c_str(), &db, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails; it holds the message, and the
    // destructor still releases it. It is null only when no memory was available.
    if (rc != SQLITE_OK) throw std::runtime_error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  void close() {
    // On failure db keeps its value, so the destructor still closes it.
    if (db && sqlite3_close(db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    db = nullptr;
  }
  // The first column of the first row of a statement, as text.
  std::string first(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    int rc = sqlite3_step(st);
    std::string out;
    if (rc == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      // A NULL column comes back as a null pointer. The text is copied now because finalizing the
      // statement frees it.
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    // Finalized before the result is judged, so a failing step does not leak the statement. A
    // statement without rows gives an empty string.
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    return out;
  }
};

// The online backup API gives a consistent snapshot of a live WAL database;
// copying the main file alone would miss what still sits in the side file.
void copy_database(const fs::path& from, const fs::path& to) {
  Handle src, dst;
  src.open(from, SQLITE_OPEN_READONLY);
  sqlite3_busy_timeout(src.db, 30000);
  dst.open(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (!b) throw std::runtime_error(sqlite3_errmsg(dst.db));
  // -1 copies all pages in one step, so no other connection can write between steps and force a
  // restart.
  int rc = sqlite3_backup_step(b, -1);
  // Finishing comes before the check because it must release the backup object on failure too.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errstr(rc));
  dst.close();
  src.close();
}

struct Verdict {
  std::string integrity;
  int64_t students = 0;
};

Verdict verify_copy(const fs::path& target) {
  Handle h;
  // Opened for writing because the copy inherits the WAL mark in the source's header, and changing
  // the journal mode rewrites it.
  h.open(target, SQLITE_OPEN_READWRITE);
  // A self-contained single file: the copy must open without any side file.
  auto mode = h.first("PRAGMA journal_mode=DELETE");
  // SQLite answers with the mode in force instead of an error when it cannot switch, so the answer
  // has to be compared.
  if (mode != "delete") throw std::runtime_error("journal mode stays " + mode);
  Verdict v;
  // Only the first row is read: "ok", or the first problem found. The caller judges it; a missing
  // students table throws on the next line instead.
  v.integrity = h.first("PRAGMA integrity_check");
  v.students = std::stoll(h.first("SELECT COUNT(*) FROM students"));
  h.close();
  return v;
}

BackupResult failure(std::string detail) {
  BackupResult r;
  r.detail = std::move(detail);
  return r;
}

}  // namespace

double size_in_mb(std::uintmax_t bytes) {
  // Rounding through text gives the double nearest to the two printed decimals: 1310720 bytes
  // become 1.25, and 1000000 become 0.95.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return std::strtod(buf, nullptr);
}

std::optional<BackupFile> parse_backup_name(const fs::path& file) {
  // The reason is optional and limited to lowercase letters and underscores. A file that does not
  // match is not listed, and therefore never pruned.
  static const std::regex pattern(R"(^.+_(\d{8})-(\d{6})(?:_([a-z_]+))?\.db$)");
  const std::string name = file.filename().string();
  std::smatch m;
  if (!std::regex_match(name, m, pattern)) return std::nullopt;
  const std::string date = m[1].str(), time = m[2].str();
  const int y = std::stoi(date.substr(0, 4));
  const unsigned mo = static_cast<unsigned>(std::stoi(date.substr(4, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(date.substr(6, 2)));
  const int h = std::stoi(time.substr(0, 2)), mi = std::stoi(time.substr(2, 2)), s = std::stoi(time.substr(4, 2));
  const year_month_day ymd{year{y}, month{mo}, day{d}};
  // The pattern checks digits only, so a date such as 20250230 is turned away here.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  BackupFile b;
  b.path = file;
  b.created_at = local_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  b.reason = m[3].matched ? m[3].str() : kNoReason;
  return b;
}

std::vector<BackupFile> list_backups(const BackupConfig& cfg) {
  std::vector<BackupFile> out;
  std::error_code ec;
  if (!fs::is_directory(cfg.backups_dir, ec)) return out;
  for (const auto& entry : fs::directory_iterator(cfg.backups_dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    auto b = parse_backup_name(entry.path());
    if (!b) continue;
    b->size_bytes = entry.file_size(ec);
    // On error file_size returns the largest possible value, which must not reach the listing.
    if (ec) b->size_bytes = 0;
    out.push_back(std::move(*b));
  }
  // Newest first, with the name settling equal times. prune relies on this order for both of its
  // rules.
  std::sort(out.begin(), out.end(), [](const BackupFile& a, const BackupFile& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.path.filename() > b.path.filename();
  });
  return out;
}

int prune(const BackupConfig& cfg) {
  const auto all = list_backups(cfg);
  std::set<fs::path> keep;
  for (std::size_t i = 0; i < all.size() && i < static_cast<std::size_t>(KEEP_RECENT); ++i) keep.insert(all[i].path);
  // Ten newest alone would, on a busy day, be ten copies of the same hour:
  // keep the newest of each recent day as well.
  const auto cutoff = local_now() - days{KEEP_DAYS};
  std::set<local_days> days_seen;
  for (const auto& b : all) {
    if (b.created_at < cutoff) continue;
    // insert succeeds only for the first file met of a day, which is its newest: of copies at
    // 12:00, 10:00 and 08:00 this rule keeps the one at 12:00.
    if (days_seen.insert(floor<days>(b.created_at)).second) keep.insert(b.path);
  }
  int removed = 0;
  for (const auto& b : all) {
    if (keep.count(b.path)) continue;
    std::error_code ec;
    // A file already gone gives false without an error, so it is neither counted nor logged.
    if (fs::remove(b.path, ec)) {
      ++removed;
    } else if (ec) {
      logger()->warn("تعذّر حذف نسخة احتياطية قديمة {}: {}", b.path.string(), ec.message());
    }
  }
  return removed;
}

BackupResult create_backup(const BackupConfig& cfg, std::string_view reason) {
  if (!fs::exists(cfg.db_file)) return failure("قاعدة البيانات غير موجودة بعد");
  fs::create_directories(cfg.backups_dir);
  const std::string name =
      fmt::format("{}_{}_{}.db", cfg.db_file.stem().string(), stamp_of(local_now()), reason);
  const fs::path target = cfg.backups_dir / name;

  try {
    remove_copy(target);  // same second, same reason: the new copy replaces the old
    copy_database(cfg.db_file, target);
  } catch (const std::exception& e) {
    logger()->error("فشلت النسخة الاحتياطية: {}", e.what());
    remove_copy(target);
    return failure(fmt::format("تعذّر النسخ: {}", e.what()));
  }

  Verdict v;
  try {
    v = verify_copy(target);
  } catch (const std::exception& e) {
    remove_copy(target);
    return failure(fmt::format("النسخة غير قابلة للقراءة: {}", e.what()));
  }
  {
    std::error_code ec;
    fs::remove(fs::path(target.string() + "-wal"), ec);
    fs::remove(fs::path(target.string() + "-shm"), ec);
  }
  if (v.integrity != "ok") {
    remove_copy(target);
    return failure(fmt::format("فحص السلامة فشل: {}", v.integrity));
  }

  BackupResult r;
  r.ok = true;
  r.name = name;
  r.size_mb = size_in_mb(fs::file_size(target));
  r.students = v.students;
  // Runs only after the new copy has passed its checks, so a broken one never pushes out a good
  // one.
  r.pruned = prune(cfg);
  r.detail = fmt::format("{} · {} م.ب · {} طالباً", name, format_real(r.size_mb), r.students);
  logger()->info("نسخة احتياطية {} ({:.2f} م.ب، {} طالباً)، حُذف {} قديمة", name, r.size_mb, r.students,
                 r.pruned);
  return r;
}

void backup_on_startup(const BackupConfig& cfg) noexcept {
  // Copy and check failures come back as a result, but creating the directory, for one, can still
  // throw, and an exception leaving a noexcept function would end the process.
  try {
    // A room laptop is switched on and off several times a day; one copy a day is enough.
    const auto today = floor<days>(local_now());
    // A copy made today for whatever reason counts, not just an earlier startup one.
    for (const auto& b : list_backups(cfg))
      if (floor<days>(b.created_at) == today) return;
    auto r = create_backup(cfg, "startup");
    if (!r.ok) logger()->warn("تعذّرت النسخة الاحتياطية اليومية: {}", r.detail);
  } catch (const std::exception& e) {
    // Logging may itself throw, so it gets its own guard.
    try {
      logger()->warn("تعذّرت النسخة الاحتياطية اليومية: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

nlohmann::ordered_json BackupFile::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = path.filename().string();
  j["created_at"] = iso_local(created_at);
  j["size_mb"] = size_in_mb(size_bytes);
  j["reason"] = reason;
  return j;
}

nlohmann::ordered_json BackupResult::to_json() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  // A failure carries just ok and detail; the other fields would hold nothing but defaults.
  if (ok) {
    j["name"] = name;
    j["size_mb"] = size_mb;
    j["students"] = students;
    j["pruned"] = pruned;
  }
  j["detail"] = detail;
  return j;
}

}  // namespace kiv::services
