// The launcher's decisions without a display: folders, the mode and its
// sources, the port search, the readiness answer, the banner.
#include "desktop/launcher.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "desktop/held_port.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kiv::core::AppMode;
namespace desktop = kiv::desktop;

namespace {

// Sets the two folders only; each test adds the one other field it is about, such as env_data_dir
// or mac_packaged.
desktop::Place place_in(const fs::path& exe_dir, const fs::path& home) {
  desktop::Place p;
  p.exe_dir = exe_dir;
  p.home_data = home / ".kiv";
  return p;
}

// Each step removes the reason for the previous answer: the variable wins while it has text, then
// the writable program folder, then the home folder.
TEST(DataFolder, EnvironmentThenBesideTheProgramThenThePlatformFolder) {
  kiv::test::TempDir t;
  auto p = place_in(t.path(), t.path() / "home");
  EXPECT_EQ(desktop::choose_data_dir(p), t.path() / "data");
  // The blanks around the path must be trimmed off. The folder is not created by the test, so the
  // choice may not depend on it existing.
  p.env_data_dir = "  /srv/kiv-data  ";
  EXPECT_EQ(desktop::choose_data_dir(p), fs::path("/srv/kiv-data"));
  // Blanks alone count as unset, so the answer returns to the folder beside the program.
  p.env_data_dir = "   ";
  EXPECT_EQ(desktop::choose_data_dir(p), t.path() / "data");
  // An installed program's folder that nobody may write in (even root cannot
  // create files in /proc): the platform data folder.
  auto installed = place_in("/proc", t.path() / "home");
  EXPECT_EQ(desktop::choose_data_dir(installed), t.path() / "home" / ".kiv");
  // The same writable folder as in the first case, so only the mac_packaged flag can explain the
  // different answer.
  auto mac = place_in(t.path(), t.path() / "home");
  mac.mac_packaged = true;
  EXPECT_EQ(desktop::choose_data_dir(mac), t.path() / "home" / ".kiv");
}

TEST(ModeFile, BesideTheProgramUnlessItCannotBeWrittenThere) {
  kiv::test::TempDir t;
  auto p = place_in(t.path(), t.path() / "home");
  EXPECT_EQ(desktop::mode_file_path(p), t.path() / "kiv_mode.txt");
  auto installed = place_in("/proc", t.path() / "home");
  EXPECT_EQ(desktop::mode_file_path(installed), t.path() / "home" / ".kiv" / "kiv_mode.txt");
  // Nothing in the test creates this folder, so asking for the path must have done so; otherwise
  // saving the mode there would fail.
  EXPECT_TRUE(fs::is_directory(t.path() / "home" / ".kiv"));
  // An existing file beside a packaged macOS program is still found there.
  std::ofstream(t.path() / "kiv_mode.txt") << "room";
  auto mac = place_in(t.path(), t.path() / "home");
  mac.mac_packaged = true;
  EXPECT_EQ(desktop::mode_file_path(mac), t.path() / "kiv_mode.txt");
}

// One row of the table in ChooseMode. The rows are filled by position, so a new field must go at
// the end or be added to each row.
struct ModeCase {
  const char* name;
  std::optional<std::string> saved;  // the file's content before
  std::optional<std::string> env;
  // Empty means the chooser was closed without an answer, which sends the question on to the
  // console.
  std::optional<AppMode> chooser;  // what the chooser answers
  bool chooser_throws = false;
  // Empty means no line could be read at all, unlike a line holding an unusable answer, which
  // still selects the room.
  std::optional<std::string> console;
  AppMode expected;
  std::optional<std::string> file_after;  // nullopt: no file
  bool chooser_asked;
  // An empty list is a strict expectation: the run must print nothing.
  std::vector<std::string> printed;  // fragments of what the console shows
};

TEST(ChooseMode, SourcesInOrder) {
  // Stops at the colon because the file's path follows on the next line and differs with each
  // temporary folder; the loop checks that part separately.
  const std::string override_line = "  (KIV_MODE=room — تجاوزَ المحفوظَ «central» لهذه المرّة. احذف ملفَّ الوضع لتغييره دائماً:";
  const std::string console_menu = "  KIV — اختر وضع التشغيل لهذا الجهاز:\n    1) القاعة  — جهاز التدريسي، يسجّل حضور الطلبة\n"
                                   "    2) المركز  — سيرفر الكلية، يستقبل ويصدر التقارير\n";
  const std::string no_console =
      "  (لا نافذةَ ولا مدخل — يُفترض «القاعة» مؤقّتاً. نصّب WebView2 ثمّ أعِد التشغيل ليُسأل السؤالُ كما يجب.)";
  const std::vector<ModeCase> cases{
      {"saved", "central", std::nullopt, std::nullopt, false, std::nullopt, AppMode::central, "central", false, {}},
      {"saved with blanks", " room\n", std::nullopt, std::nullopt, false, std::nullopt, AppMode::room, " room\n", false, {}},
      {"override for this run only", "central", "room", std::nullopt, false, std::nullopt, AppMode::room, "central", false,
       {override_line}},
      {"same override prints nothing", "central", "central", std::nullopt, false, std::nullopt, AppMode::central,
       "central", false, {}},
      {"invalid override ignored", "central", "lab", std::nullopt, false, std::nullopt, AppMode::central, "central",
       false, {}},
      {"first start from the environment", std::nullopt, " central ", std::nullopt, false, std::nullopt,
       AppMode::central, "central", false, {}},
      {"a file holding lab is no choice", "lab", std::nullopt, AppMode::central, false, std::nullopt, AppMode::central,
       "central", true, {}},
      {"chooser", std::nullopt, std::nullopt, AppMode::room, false, std::nullopt, AppMode::room, "room", true, {}},
      {"chooser closed: console 2", std::nullopt, std::nullopt, std::nullopt, false, " 2 ", AppMode::central, "central",
       true, {console_menu, "  اكتب 1 أو 2 ثم Enter: "}},
      {"chooser failed: console anything else", std::nullopt, std::nullopt, std::nullopt, true, "x", AppMode::room,
       "room", true, {console_menu}},
      {"nothing can ask", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, AppMode::room, std::nullopt,
       true, {console_menu, no_console}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a mode file saved by one cannot answer the question in the
    // next.
    kiv::test::TempDir t;
    const fs::path file = t.path() / "kiv_mode.txt";
    if (c.saved) std::ofstream(file) << *c.saved;
    bool asked = false;
    desktop::ModeSources s;
    s.env_mode = c.env;
    s.chooser = [&]() -> std::optional<AppMode> {
      // Noted before the throw, so a chooser that fails still counts as asked.
      asked = true;
      if (c.chooser_throws) throw std::runtime_error("no web view");
      return c.chooser;
    };
    s.read_line = [&] { return c.console; };
    testing::internal::CaptureStdout();
    const AppMode got = desktop::choose_mode(file, s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.expected);
    // Compares the exact content. " room\n" must stay as it was, an override must leave "central"
    // in place, and the assumed room mode must leave no file, so that the next start asks again.
    EXPECT_EQ(kiv::core::read_text(file), c.file_after);
    EXPECT_EQ(asked, c.chooser_asked);
    for (const auto& fragment : c.printed) EXPECT_NE(out.find(fragment), std::string::npos) << out;
    if (c.printed.empty()) {
      EXPECT_EQ(out, "");
    }
    // Converted to std::string so that the text is compared; two char pointers would compare
    // addresses.
    if (c.name == std::string("override for this run only")) {
      EXPECT_NE(out.find("\n   " + file.string() + ")\n"), std::string::npos) << out;
    }
  }
}

// The system picks the held port, so the expected result is a range above it, not a fixed number.
// The upper bound is exclusive because the span counts the preferred port too.
TEST(FreePort, ATakenPortMovesToTheNext) {
  kiv::test::HeldPort held;
  const int taken = held.port();
  const int got = desktop::free_port(taken);
  EXPECT_GT(got, taken);
  EXPECT_LT(got, taken + desktop::PORT_SEARCH_SPAN);
  // Closing the listener shows that the earlier answer came from the port being taken and not from
  // a search that skips the preferred one.
  held.release();
  // Free again: the preferred port itself.
  EXPECT_EQ(desktop::free_port(taken), taken);
}

// Status, body and instance id must all agree before the window trusts the answer. Each refusal
// below spoils one of them.
TEST(Readiness, OnlyOurOwnHealthAnswer) {
  const std::string ours = R"({"app": "KIV", "instance_id": "1a2b3c4d", "mode": "room"})";
  EXPECT_TRUE(desktop::health_is_ours(200, ours, "1a2b3c4d"));
  EXPECT_FALSE(desktop::health_is_ours(200, ours, "ffffffff"));  // another KIV on the port
  EXPECT_FALSE(desktop::health_is_ours(503, ours, "1a2b3c4d"));
  // A body that is not JSON must give false, not an exception, since another program may be
  // answering on that port.
  EXPECT_FALSE(desktop::health_is_ours(200, "<html>router</html>", "1a2b3c4d"));
  // An id of the wrong type is a mismatch too and must not throw.
  EXPECT_FALSE(desktop::health_is_ours(200, R"({"instance_id": 7})", "1a2b3c4d"));
  // Both ids are equal here, yet empty ones identify nobody, so equality alone is not enough.
  EXPECT_FALSE(desktop::health_is_ours(200, R"({"instance_id": ""})", ""));
}

TEST(Banner, PhonesLineInRoomModeOnly) {
  auto room = desktop::banner_lines(AppMode::room, "http://127.0.0.1:8601", "192.168.1.20", 8601);
  // Whole lines are compared, spacing included. The phones' address is put together from the IP
  // and port arguments, while this machine's address is printed as given.
  EXPECT_EQ(room, (std::vector<std::string>{"========================================================",
                                            "  KIV يعمل — الوضع: القاعة", "  هذا الجهاز : http://127.0.0.1:8601",
                                            "  هواتف الطلبة: http://192.168.1.20:8601",
                                            "========================================================"}));
  auto central = desktop::banner_lines(AppMode::central, "http://127.0.0.1:8600", "10.0.0.5", 8600);
  ASSERT_EQ(central.size(), 4u);
  EXPECT_EQ(central[1], "  KIV يعمل — الوضع: المركز");
}

}  // namespace
