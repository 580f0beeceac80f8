/*
 * Checks where the device mode file lives and how it is read, saved and removed. mode_file_path
 * picks the folder, and the other functions work on whatever path they are given, so each test
 * uses a temporary folder. A saved mode must come back through read_mode_file, and unusable
 * content reads as no choice.
 */
#include "services/device_mode.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.h"
#include "support/temp_dir.h"

namespace kiv::services {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Binary mode keeps line ends as given. The temporary stream closes at the end of the statement,
  // so the file is complete on return.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(DeviceModeFilePath, FollowsTheLocationRules) {
  struct Case {
    const char* name;
    bool file_beside_program;
    bool packaged;
    bool want_home;
  };
  // A file beside the program wins even for a packaged install; the home folder is used just when
  // the install is packaged and no such file exists.
  const Case cases[] = {
      {"plain install, no file yet: beside the program", false, false, false},
      {"plain install with a saved file", true, false, false},
      {"packaged, no file beside: the home folder", false, true, true},
      {"packaged, an older file beside the program is still found", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    ModeFilePlace place{tmp.path() / "bin", tmp.path() / "home", c.packaged};
    // The home folder is deliberately not created here, so the directory check below proves that
    // mode_file_path made it.
    fs::create_directories(place.executable_dir);
    if (c.file_beside_program) write(place.executable_dir / "kiv_mode.txt", "room");
    const fs::path got = mode_file_path(place);
    const fs::path want = c.want_home ? place.home_dir / ".kiv" / "kiv_mode.txt" : place.executable_dir / "kiv_mode.txt";
    EXPECT_EQ(got, want);
    // The home folder is made ready for the first save.
    if (c.want_home) {
      EXPECT_TRUE(fs::is_directory(place.home_dir / ".kiv"));
    }
  }
}

TEST(DeviceModeReadFile, AcceptsOnlyTheTwoModeWords) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<core::AppMode> want;
  };
  // Surrounding white space is trimmed before the comparison, but case is not folded.
  const Case cases[] = {
      {"room", "room", core::AppMode::room},
      {"central with blanks and a line end", "  central\n", core::AppMode::central},
      {"another word counts as no choice", "lab", std::nullopt},
      {"upper case is another word", "ROOM", std::nullopt},
      {"empty file", "", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path file = tmp.path() / "kiv_mode.txt";
    if (c.content) write(file, *c.content);
    EXPECT_EQ(read_mode_file(file), c.want);
  }
}

TEST(DeviceModeSaveFile, WritesTheBareWordAndReadsBack) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "kiv_mode.txt";
  save_mode_file(file, core::AppMode::central);
  // The exact comparison shows that no line end is added.
  EXPECT_EQ(core::read_text(file), "central");
  save_mode_file(file, core::AppMode::room);
  // The second save has to replace the content; appended text would be "centralroom", which is no
  // mode word.
  EXPECT_EQ(read_mode_file(file), core::AppMode::room);
}

TEST(DeviceModeRemoveFile, DeletesAndReportsAMissingFile) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "kiv_mode.txt";
  write(file, "room");
  // The result tells whether the file was already missing: false after a deletion, true when there
  // was nothing to delete.
  EXPECT_FALSE(remove_mode_file(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(remove_mode_file(file));
}

}  // namespace
}  // namespace kiv::services
