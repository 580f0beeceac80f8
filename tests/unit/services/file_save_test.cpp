#include "services/file_save.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kiv::services::safe_filename;
using kiv::services::save_new_file;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SafeFilename, FoldersReservedCharactersAndEnds) {
  struct Case {
    std::string given;
    std::optional<std::string> expected;
  };
  const std::string arabic = "تقرير الغياب.csv";
  const std::vector<Case> cases{
      {"..\\..\\Startup\\x.txt", "x.txt"},
      {"a/b/../c.pdf", "c.pdf"},
      {"", "kiv-file"},
      {"  ...  ", "kiv-file"},
      {"..", "kiv-file"},
      {"r<e>p:o\"r|t?*.csv", "r_e_p_o_r_t__.csv"},
      {std::string("tab\tnew\x01line.txt"), "tab_new_line.txt"},
      {" .hidden.txt. ", "hidden.txt"},
      {arabic, arabic},
      {std::string("bad\xff\xfe.txt"), "bad__.txt"},
      {"report.EXE", std::nullopt},
      {"report.exe.", std::nullopt},
      {"report.txt:x.exe", std::nullopt},
      {"tool.Ps1", std::nullopt},
      {"archive.tar.js", std::nullopt},
      {"notes.json", "notes.json"},  // ".js" is not a prefix match
      {"script.jsx", "script.jsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(safe_filename(c.given), c.expected);
  }
}

TEST(SafeFilename, CutByCharactersAndJudgedAfterTheCut) {
  // 115 Arabic letters (two bytes each) and ".xlsx": 120 characters, kept whole
  // although it is 235 bytes.
  std::string letters;
  for (int i = 0; i < 115; ++i) letters += "ع";
  auto kept = safe_filename(letters + ".xlsx");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, letters + ".xlsx");

  // The cut at 120 characters leaves ".exe" at the end: refused.
  const std::string to_exe = std::string(116, 'a') + ".exe" + "-and-more.txt";
  EXPECT_EQ(safe_filename(to_exe), std::nullopt);

  // The cut leaves trailing dots and a blank: they go, as they would at the start.
  const std::string dots = std::string(117, 'b') + ". ." + "tail.txt";
  EXPECT_EQ(safe_filename(dots), std::string(117, 'b'));

  // A cut that leaves "name.exe." would be refused after the clean-up too.
  const std::string exe_dot = std::string(115, 'c') + ".exe." + "txt";
  EXPECT_EQ(safe_filename(exe_dot), std::nullopt);
}

TEST(DownloadsFolder, FirstExistingOfDownloadsArabicHome) {
  kiv::test::TempDir home;
  EXPECT_EQ(kiv::services::downloads_folder(home.path()), home.path());
  fs::create_directory(home.path() / "التنزيلات");
  EXPECT_EQ(kiv::services::downloads_folder(home.path()), home.path() / "التنزيلات");
  fs::create_directory(home.path() / "Downloads");
  EXPECT_EQ(kiv::services::downloads_folder(home.path()), home.path() / "Downloads");
}

TEST(SaveNewFile, NumbersTakenNamesAndNeverOverwrites) {
  kiv::test::TempDir dir;
  auto first = save_new_file(dir.path(), "kiv-absence.csv", "one");
  auto second = save_new_file(dir.path(), "kiv-absence.csv", "two");
  EXPECT_EQ(first.filename(), "kiv-absence.csv");
  EXPECT_EQ(second.filename(), "kiv-absence (1).csv");
  EXPECT_EQ(read(first), "one");
  EXPECT_EQ(read(second), "two");

  // A number already taken by someone else is skipped, and a name without
  // an extension is numbered at its end.
  std::ofstream(dir.path() / "kiv-file (1)") << "theirs";
  save_new_file(dir.path(), "kiv-file", "a");
  auto third = save_new_file(dir.path(), "kiv-file", "b");
  EXPECT_EQ(third.filename(), "kiv-file (2)");
  EXPECT_EQ(read(dir.path() / "kiv-file (1)"), "theirs");
}

TEST(SaveNewFile, ALinkInTheWayIsNeverFollowed) {
  kiv::test::TempDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  std::ofstream(victim) << "precious";
  fs::create_directory(dir.path() / "dl");
  fs::create_symlink(victim, dir.path() / "dl" / "report.txt");
  // A dangling link counts as taken too: creating through it would make its target.
  fs::create_symlink(dir.path() / "nowhere.txt", dir.path() / "dl" / "report (1).txt");

  auto written = save_new_file(dir.path() / "dl", "report.txt", "new bytes");
  EXPECT_EQ(written.filename(), "report (2).txt");
  EXPECT_EQ(read(victim), "precious");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.txt"));
}

TEST(SaveNewFile, AFailedWriteLeavesNothing) {
  // A file-size limit makes the write fail part-way, for root as well.
  kiv::test::TempDir dir;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  tight.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  EXPECT_THROW(save_new_file(dir.path(), "x.txt", std::string(100, 'x')), kiv::services::SaveError);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
