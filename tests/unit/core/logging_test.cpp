/*
 * Checks the program's log from the single line up to the rotating file. The first tests cover the
 * line format, the level names and the local timestamp; the next ones attach and detach the file
 * under a data folder and spoil that folder to see logging go on at the console. RotationTest then
 * writes lines of known length to a small rotating file and compares the file and its numbered
 * copies byte for byte.
 */
#include "core/logging.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include "core/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;

// A missing file reads as "<missing>", so a comparison fails with a clear text and needs no
// separate check for existence.
std::string slurp(const fs::path& p) { return read_text(p).value_or("<missing>"); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LoggingTest, LineFormatAndLevelNames) {
  kiv::test::LogCapture logs;
  log("kiv.schema")->warn("أُضيف عمود {}", "users.login_name");
  log("kiv.checkin")->info("معلومة");
  log("kiv.checkin")->error("خطأ");
  log("kiv.checkin")->critical("حرج");
  // Debug lies below the level that is written; the last check of this test makes sure the line is
  // absent.
  log("kiv.checkin")->debug("لا يظهر");

  std::vector<std::string> lines = lines_of(logs.text());
  // The milliseconds follow a comma, and the pattern ends with the space before the level name.
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
  struct Case {
    std::string rest;
  };
  // Just the part after the timestamp is listed, since the time differs on every run.
  const Case cases[] = {{"WARNING kiv.schema :: أُضيف عمود users.login_name"},
                        {"INFO kiv.checkin :: معلومة"},
                        {"ERROR kiv.checkin :: خطأ"},
                        {"CRITICAL kiv.checkin :: حرج"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      // This compares the end of the line, and the strict size test demands that something stands
      // before it.
      return l.size() > c.rest.size() && l.compare(l.size() - c.rest.size(), c.rest.size(), c.rest) == 0;
    });
    ASSERT_NE(it, lines.end()) << logs.text();
    EXPECT_TRUE(std::regex_search(*it, stamp)) << *it;
    // The pattern fixes the start and the search fixed the end, so the length proves that nothing
    // stands between them. Both sides count bytes, which keeps the sum right for Arabic text.
    EXPECT_EQ(it->size(), 24 + c.rest.size()) << *it;  // "YYYY-MM-DD HH:MM:SS,mmm " then the rest
  }
  EXPECT_EQ(logs.text().find("لا يظهر"), std::string::npos);
}

TEST(LoggingTest, TimestampIsLocalTime) {
  kiv::test::LogCapture logs;
  // system_clock, as the logger reads it: time() reads a coarse clock that can
  // trail it by a tick, and a line written just after a second turned would
  // then fall outside [before, after].
  const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  log("kiv")->info("ساعة");
  const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string line;
  for (const auto& l : lines_of(logs.text()))
    if (l.find("ساعة") != std::string::npos) line = l;
  ASSERT_FALSE(line.empty());
  auto local = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  // The first 19 characters are the date and time down to the second: 10 for the date, a space,
  // and 8 for the time.
  std::string stamp = line.substr(0, 19);
  EXPECT_TRUE(stamp == local(before) || stamp == local(after)) << line;
}

TEST(LoggingTest, AttachingTheFileIsAnnouncedWithItsPath) {
  kiv::test::TempDir dir;
  LogFile file;
  EXPECT_TRUE(file.attach(dir.path()));
  EXPECT_EQ(file.path(), dir.path() / "logs" / "kiv.log");
  // The second call still returns true, because the file is in use, but it must not write the
  // announcement again.
  EXPECT_TRUE(file.attach(dir.path()));  // already attached: nothing added
  std::string text = slurp(dir.path() / "logs" / "kiv.log");
  std::string announce = "INFO kiv :: السجلّ: " + (dir.path() / "logs" / "kiv.log").string();
  EXPECT_NE(text.find(announce), std::string::npos) << text;
  // The first and the last match are the same position, so the line occurs once.
  EXPECT_EQ(text.find(announce), text.rfind(announce));
}

TEST(LoggingTest, DetachedFileReceivesNothingMore) {
  kiv::test::TempDir dir;
  {
    // The inner block ends the life of the LogFile, and that is what detaches it; the message
    // after the block must not reach the file.
    LogFile file;
    ASSERT_TRUE(file.attach(dir.path()));
    log("kiv.test")->info("قبل");
  }
  log("kiv.test")->info("بعد");
  std::string text = slurp(dir.path() / "logs" / "kiv.log");
  EXPECT_NE(text.find("قبل"), std::string::npos);
  EXPECT_EQ(text.find("بعد"), std::string::npos);
}

TEST(LoggingTest, UnopenableFolderWarnsAndConsoleLoggingGoesOn) {
  struct Case {
    const char* name;
    // Spoils the data folder before the attach, so that the log file cannot be created.
    std::function<void(const fs::path&)> spoil;
    bool needs_non_root;
  };
  const Case cases[] = {
      {"logs is a file", [](const fs::path& d) { std::ofstream(d / "logs") << "x"; }, false},
      {"read-only data folder",
       [](const fs::path& d) { fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root writes through permissions
    kiv::test::TempDir dir;
    c.spoil(dir.path());
    LogFile file;
    // The capture must begin before attach, since the warning is written during that call.
    testing::internal::CaptureStderr();
    bool attached = file.attach(dir.path());
    log("kiv")->info("ما زال السجلّ يعمل");
    std::string console = testing::internal::GetCapturedStderr();
    // Gives the folder its write permission back before TempDir is destroyed; the other case is
    // not affected.
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_FALSE(attached);
    EXPECT_NE(console.find("WARNING kiv :: تعذّر فتح ملف السجلّ: "), std::string::npos) << console;
    EXPECT_NE(console.find("INFO kiv :: ما زال السجلّ يعمل"), std::string::npos) << console;
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "kiv.log"));
  }
}

// The attached file belongs to the whole process: the second call reports success but stays with
// the first folder and creates nothing in the new one.
TEST(LoggingTest, ProcessFileIsAttachedOnlyOnce) {
  kiv::test::TempDir first, second;
  EXPECT_TRUE(attach_log_file(first.path()));
  EXPECT_TRUE(attach_log_file(second.path()));
  EXPECT_FALSE(fs::exists(second.path() / "logs" / "kiv.log"));
}

class RotationTest : public ::testing::Test {
 protected:
  kiv::test::TempDir dir_;
  // This is built from dir_, so dir_ must stay declared before it.
  fs::path file_ = dir_.path() / "logs" / "kiv.log";

  // A logger writing bare lines ("<text>\n") to a rotating file of max_bytes.
  std::shared_ptr<spdlog::logger> logger(std::size_t max_bytes) {
    auto sink = make_rotating_file_sink(file_, max_bytes, LOG_BACKUPS);
    // With the timestamp gone, a line takes its text plus one byte for the line end, and the sizes
    // in the tests below count on that.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    return std::make_shared<spdlog::logger>("rotation", sink);
  }
  // Copy 1 is the newest old file, and higher numbers are older.
  std::string copy(int n) const { return slurp(fs::path(file_.string() + "." + std::to_string(n))); }
};

TEST_F(RotationTest, RotatesBeforeALineThatWouldReachTheLimit) {
  auto l = logger(100);
  const std::string a(49, 'a'), b(49, 'b'), c(39, 'c');
  l->info(a);  // 50 bytes
  l->info(b);  // 50 + 50 reaches 100: rotate first
  // The files are read while the logger is still open and without a flush, so each line must have
  // reached the file when info returns.
  EXPECT_EQ(copy(1), a + "\n");
  EXPECT_EQ(slurp(file_), b + "\n");
  l->info(c);  // 50 + 40 = 90 stays below
  EXPECT_EQ(slurp(file_), b + "\n" + c + "\n");
  EXPECT_FALSE(fs::exists(file_.string() + ".2"));
}

TEST_F(RotationTest, KeepsThreeOldCopies) {
  auto l = logger(10);
  // Six lines cause five rotations, since 7 + 7 is already over 10. With three copies kept, line-1
  // and line-2 have dropped off the end.
  for (int i = 1; i <= 6; ++i) l->info("line-{}", i);  // 7 bytes each: every line after the first rotates
  EXPECT_EQ(slurp(file_), "line-6\n");
  EXPECT_EQ(copy(1), "line-5\n");
  EXPECT_EQ(copy(2), "line-4\n");
  EXPECT_EQ(copy(3), "line-3\n");
  EXPECT_FALSE(fs::exists(file_.string() + ".4"));
}

TEST_F(RotationTest, ContinuesAnExistingFileAndCountsItsSize) {
  fs::create_directories(file_.parent_path());
  // The temporary stream is closed at the end of this statement, so all 80 bytes are on disk
  // before the logger opens the file.
  std::ofstream(file_) << std::string(79, 'x') << "\n";  // 80 bytes from an earlier run
  auto l = logger(100);
  l->info(std::string(29, 'y'));  // 80 + 30 >= 100
  EXPECT_EQ(copy(1), std::string(79, 'x') + "\n");
  EXPECT_EQ(slurp(file_), std::string(29, 'y') + "\n");
}

TEST_F(RotationTest, AnOversizedLineIsWrittenToAnEmptyFileWithoutRotating) {
  auto l = logger(10);
  // 31 bytes exceed the limit of 10, but rotating an empty file would gain no room and would use
  // up a copy for nothing.
  l->info(std::string(30, 'z'));
  EXPECT_EQ(slurp(file_), std::string(30, 'z') + "\n");
  EXPECT_FALSE(fs::exists(file_.string() + ".1"));
}

TEST_F(RotationTest, RealLimitIsTwoMebibytes) {
  auto l = logger(LOG_MAX_BYTES);
  const std::string line(1023, 'q');  // 1024 bytes with its line end
  for (int i = 0; i < 2048; ++i) l->info(line);
  // 2047 lines fill 2,096,128 bytes; the 2048th would reach 2 MiB exactly.
  EXPECT_EQ(fs::file_size(file_.string() + ".1"), 2047u * 1024u);
  // The line that caused the rotation is the first in the new file, so nothing is lost between the
  // two.
  EXPECT_EQ(fs::file_size(file_), 1024u);
}

}  // namespace
}  // namespace kiv::core
