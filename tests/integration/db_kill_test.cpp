// The database under real process failures: a SIGKILL in the middle of
// concurrent commits, a file the process may not write, a disk that fills up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/schema.h"
#include "core/schema_upgrades.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a separate stress program as a child process, makes it fail in a chosen way, then inspects
// the database file it left behind. Child forks the program with the limits from SpawnOptions and
// gathers its output through a pipe. The tests take the ids printed there as the child's claim of
// what it committed and look up each one in the file. Two of them finish by opening the same file
// through the normal start-up path and writing to it.
const std::string kStress = KIV_BINARY_DIR "/tests/kiv_dbstress";

struct SpawnOptions {
  bool as_nobody = false;                 // drop root, so file permissions apply
  std::optional<rlim_t> max_file_bytes{};  // RLIMIT_FSIZE: writes beyond it fail like a full disk
  // True puts error text into output() beside the ids; false discards it to /dev/null, so log text
  // can't break up the id lines.
  bool merge_stderr = true;
};

// Owns one child process and the read end of its pipe. The process is reaped exactly once: by
// wait, by kill_hard or, failing both, by the destructor.
class Child {
 public:
  Child(const std::vector<std::string>& args, SpawnOptions opt) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // The pointers borrow from args, which outlives the fork. execv needs the closing null pointer
    // to find the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(opt.merge_stderr ? fds[1] : devnull, 2);
      close(fds[0]);
      close(fds[1]);
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of killing
      if (opt.max_file_bytes) {
        // Soft and hard limit are equal, so an unprivileged child can't raise its own ceiling
        // again.
        rlimit lim{*opt.max_file_bytes, *opt.max_file_bytes};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      // The group goes first: once setuid has dropped root, setgid would no longer be permitted.
      if (opt.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process; 98 and 99 stay distinct from the 2 that the tests expect.
      _exit(98);
    }
    close(devnull);
    // While the parent held a write end of its own, read would never report the end of output
    // after the child's death.
    close(fds[1]);
    pid_ = pid;
    fd_ = fds[0];
  }
  ~Child() {
    // After a reap pid_ is -1, and kill(-1, ...) would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads what arrives until the deadline or the end of output; false at the end.
  bool read_for(std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to stop.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool read_until(const std::string& needle, std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (out_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Reading in 50 ms slices lets the needle be checked between them. At the end of output one
      // last search covers a needle that came with the final bytes.
      if (!read_for(50ms)) return out_.find(needle) != std::string::npos;
    }
    return true;
  }
  // Waits for the exit (reading all output); the exit status, or -1 on a signal.
  int wait(std::chrono::milliseconds budget) {
    while (read_for(budget)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Drains the pipe after the kill: bytes the child had written stay readable after its death, and
  // they include its last claims of committed rows.
  void kill_hard() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    while (read_for(2s)) {
    }
  }
  const std::string& output() const { return out_; }
  // The whole line must match, so an id quoted inside a longer message is not counted.
  std::vector<std::string> lines_matching(const std::regex& re) const {
    std::vector<std::string> out;
    std::istringstream in(out_);
    for (std::string line; std::getline(in, line);)
      if (std::regex_match(line, re)) out.push_back(line);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file that survived is usable by the program's own start-up path.
void expect_starts_again(const fs::path& file) {
  kiv::core::Database db(file);
  kiv::core::init_db(db);
  kiv::core::apply_upgrades(db, true, "0123456789abcdef0123456789abcdef");
  auto u = db.unit();
  // Opening alone would not show that the file still takes writes, so a row is committed too.
  u.exec("INSERT INTO audit_log (at, action) VALUES ('2026-09-05 08:00:00.000000', 'restart')");
  u.commit();
}

TEST(DbProcessFailure, SigkillDuringConcurrentCommitsLosesNoCommittedRow) {
  kiv::test::TempDir dir;
  const fs::path file = dir.path() / "kiv_room.db";
  Child child({kStress, "stress", file.string(), "8"}, SpawnOptions{.merge_stderr = false});
  // Waiting for this line keeps the kill from landing during start-up.
  ASSERT_TRUE(child.read_until("ready\n", 30s)) << child.output();
  // Lets commits pile up while emptying the pipe, which would otherwise fill and stall the
  // writers.
  child.read_for(1s);
  child.kill_hard();

  const auto committed = child.lines_matching(std::regex(R"(t\d+-\d+)"));
  // Without a single claimed commit the checks below would pass while proving nothing.
  ASSERT_GT(committed.size(), 0u) << child.output();
  EXPECT_EQ(kiv::test::raw_scalar(file, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(kiv::test::raw_scalar(file, "PRAGMA foreign_key_check"), "");

  {
    kiv::core::Database db(file);
    auto u = db.unit(kiv::core::Access::read_only);
    std::vector<std::string> missing;
    for (const auto& uid : committed) {
      // One row in each of the three tables adds up to 3; a check-in that lost only its outbox row
      // gives 2 and is reported.
      auto n = u.scalar<int64_t>(
          "SELECT (SELECT COUNT(*) FROM attendance WHERE event_uid = ?1) + "
          "(SELECT COUNT(*) FROM outbox WHERE event_uid = ?1) + (SELECT COUNT(*) FROM students WHERE student_no = ?1)",
          uid);
      if (n != 3) missing.push_back(uid);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " committed check-ins missing, first " << missing.front();
    // Every check-in row is whole: nothing half-written survived.
    EXPECT_EQ(u.scalar<int64_t>("SELECT COUNT(*) FROM attendance"), u.scalar<int64_t>("SELECT COUNT(*) FROM outbox"));
  }
  expect_starts_again(file);

  // And the real server starts on the killed database and serves.
  auto port = kiv::test::free_port();
  kiv::test::Process kiv(kiv::test::kiv_binary(), {},
                         {{"KIV_DATA_DIR", dir.path().string()}, {"KIV_MODE", "room"}, {"KIV_HOST", "127.0.0.1"},
                          {"KIV_PORT", std::to_string(port)}},
                         dir.path() / "kiv-out.txt");
  ASSERT_TRUE(kiv::test::wait_for_health(port, 30s)) << kiv.output();
  kiv.signal(SIGTERM);
  EXPECT_EQ(kiv.wait(30s), 0) << kiv.output();
}

TEST(DbProcessFailure, AReadOnlyDatabaseFileIsAClearErrorAndStaysUnchanged) {
  kiv::test::TempDir dir;
  const fs::path file = dir.path() / "kiv_room.db";
  {
    kiv::core::Database db(file);
    kiv::core::init_db(db);
  }
  const std::string before = slurp(file);
  // Root bypasses permission bits, so under root the child must run as another user for the
  // read-only mode to matter.
  const bool root = geteuid() == 0;
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The folder may not be written either: no side file can appear beside the database.
  fs::permissions(dir.path(), root ? (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec)
                                   : (fs::perms::owner_read | fs::perms::owner_exec));
  Child child({kStress, "write-once", file.string()}, SpawnOptions{.as_nobody = root});
  const int code = child.wait(30s);
  // Write permission returns before the checks, since without it a non-root user can't remove the
  // folder's contents.
  fs::permissions(dir.path(), fs::perms::owner_all);

  EXPECT_EQ(code, 2) << child.output();
  EXPECT_NE(child.output().find("error 8: database file is read-only"), std::string::npos) << child.output();
  EXPECT_NE(child.output().find("ملف قاعدة البيانات للقراءة فقط"), std::string::npos) << child.output();
  EXPECT_EQ(slurp(file), before);
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
}

TEST(DbProcessFailure, AFullDiskIsAClearErrorAndKeepsEveryCommittedRow) {
  kiv::test::TempDir dir;
  const fs::path file = dir.path() / "kiv_room.db";
  // The limit is 3145728 bytes for each file the child writes, not for all of them together.
  Child child({kStress, "fill", file.string()}, SpawnOptions{.max_file_bytes = 3 * 1024 * 1024});
  const int code = child.wait(60s);
  EXPECT_EQ(code, 2) << child.output();
  EXPECT_TRUE(std::regex_search(child.output(), std::regex("ERROR kiv.db :: (القرص ممتلئ|خطأ في ملف قاعدة البيانات)")))
      << child.output();
  const auto committed = child.lines_matching(std::regex(R"(fill-\d+)"));
  ASSERT_GT(committed.size(), 0u) << child.output();

  EXPECT_EQ(kiv::test::raw_scalar(file, "PRAGMA integrity_check"), "ok");
  {
    kiv::core::Database db(file);
    auto u = db.unit(kiv::core::Access::read_only);
    int missing = 0;
    // Adds 1 for each claimed id that has no audit_log row.
    for (const auto& uid : committed) missing += u.query_one("SELECT 1 FROM audit_log WHERE action = ?", uid) ? 0 : 1;
    EXPECT_EQ(missing, 0);
  }
  // The size limit was set in the child only, so here the same file can grow again.
  expect_starts_again(file);
}

}  // namespace
