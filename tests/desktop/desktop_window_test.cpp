// The desktop program under a virtual display (Xvfb): the first start's
// chooser, the restart into the main window, the interface in it, the
// display window opened by the page through the bridge and signed in, and a
// taken port. Driven by kiv-desktop-probe, the same program with a probe
// that writes each window's text and picture once its page has settled and
// runs the script the test left for that window.
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "desktop/held_port.h"
#include "support/json_api.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kiv::test {
namespace {

const fs::path kProbe = fs::path(KIV_BINARY_DIR) / "kiv-desktop-probe";
const fs::path kStatic = fs::path(KIV_SOURCE_DIR) / "static";

std::optional<std::string> wait_for_file(const fs::path& p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto t = core::read_text(p)) return t;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// A virtual display of its own: Xvfb picks a free display number and tells it.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& dir)
      : xvfb_("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"}, {},
              dir / "xvfb.log") {
    const auto end = std::chrono::steady_clock::now() + 15s;
    std::smatch m;
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = xvfb_.output();
      static const std::regex number(R"((^|\n)(\d+)\n)");
      if (std::regex_search(out, m, number)) {
        name_ = ":" + m[2].str();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~VirtualDisplay() {
    xvfb_.signal(SIGTERM);
    xvfb_.wait(5s);
  }
  const std::string& name() const { return name_; }

 private:
  Process xvfb_;
  std::string name_;
};

class DesktopWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
    ASSERT_TRUE(fs::exists(kStatic / "index.html")) << "the interface is not built (cd ui && npm run build)";
    // The program in a folder of its own, so its data and mode file land beside it.
    fs::create_directories(app_dir());
    fs::copy_file(kProbe, app_dir() / "kiv-desktop-probe");
    fs::create_directories(probe_dir());
    fs::create_directories(t_.path() / "home" / "Downloads");
    display_ = std::make_unique<VirtualDisplay>(t_.path());
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
  }
  void TearDown() override {
    if (program_) {
      program_->signal(SIGTERM);
      program_->wait(10s);
    }
    program_.reset();
    display_.reset();
  }

  fs::path app_dir() const { return t_.path() / "app"; }
  fs::path probe_dir() const { return t_.path() / "probe"; }
  void script_for(const std::string& window, const std::string& js) {
    std::ofstream(probe_dir() / (window + ".js")) << js;
  }
  void start(int port, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"DISPLAY", display_->name()},
                                           {"HOME", (t_.path() / "home").string()},
                                           {"KIV_STATIC_DIR", kStatic.string()},
                                           {"KIV_PORT", std::to_string(port)},
                                           {"KIV_DESKTOP_PROBE_DIR", probe_dir().string()},
                                           // No accessibility bus in the test: GTK would wait for it.
                                           {"NO_AT_BRIDGE", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    program_ = std::make_unique<Process>(app_dir() / "kiv-desktop-probe", std::vector<std::string>{}, env,
                                         t_.path() / "program.log");
  }
  std::string seen(const std::string& stem, std::chrono::milliseconds limit = 40s) {
    auto text = wait_for_file(probe_dir() / (stem + ".txt"), limit);
    EXPECT_TRUE(text) << stem << " never loaded; program output:\n" << (program_ ? program_->output() : "");
    EXPECT_TRUE(fs::exists(probe_dir() / (stem + ".png"))) << stem;
    return text.value_or("");
  }

  TempDir t_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<Process> program_;
};

TEST_F(DesktopWindows, ChooserRestartMainWindowAndSignedInDisplay) {
  script_for("chooser", "document.querySelector('button[data-mode=room]').click();");
  // First load: the first administrator is created from this machine and
  // kept as the window keeps it; second load: the page opens the display.
  script_for("main", R"js(
    (async () => {
      if (!localStorage.getItem('kiv_token')) {
        const r = await fetch('/api/auth/setup', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ username: 'boss', password: 'long-enough-1', display_name: 'المدير' }) });
        localStorage.setItem('kiv_token', (await r.json()).access_token);
        location.reload();
      } else {
        await window.kivDesktop.open_display();
        // A download of the interface, through its own buttons: inside the
        // window the server writes it into the downloads folder.
        const later = (ms) => new Promise((r) => setTimeout(r, ms));
        // Each button once the screen has drawn it.
        const click = async (text) => {
          for (let i = 0; i < 100; i++) {
            const b = [...document.querySelectorAll('button')].find((x) => x.textContent === text);
            if (b) return b.click();
            await later(100);
          }
        };
        await click('الطلبة والمراحل');
        await click('استيراد من ملف');
        await click('تنزيل القالب');
      }
    })();
  )js");
  const int port = free_port();
  start(port);

  const std::string chooser = seen("chooser-1");
  EXPECT_NE(chooser.find("KIV — اختيار الوضع"), std::string::npos) << chooser;
  EXPECT_NE(chooser.find("اختر وضع هذا الجهاز. يُسأل مرة واحدة فقط."), std::string::npos);
  EXPECT_NE(chooser.find("وضع القاعة"), std::string::npos);
  EXPECT_NE(chooser.find("سيرفر الكلية — يستقبل من القاعات ويصدر التقارير الرسمية"), std::string::npos);

  // The interface, first not signed in, then signed in after the reload.
  const std::string first = seen("main-1");
  EXPECT_NE(first.find("إعداد الجهاز لأوّل مرّة"), std::string::npos) << first;
  const std::string second = seen("main-2");
  EXPECT_NE(second.find("تسجيل الخروج"), std::string::npos) << second;

  // The display window, opened by the page's call, shares the sign-in: it
  // waits for a lecture rather than asking to sign in.
  const std::string display = seen("display-1");
  EXPECT_NE(display.find("لا محاضرة جارية الآن"), std::string::npos) << display;

  // The template the page downloaded, written by the server on this machine.
  const auto xlsx = wait_for_file(t_.path() / "home" / "Downloads" / "kiv-students-template.xlsx", 20s);
  ASSERT_TRUE(xlsx) << program_->output();
  EXPECT_EQ(xlsx->substr(0, 2), "PK");  // a workbook is a zip file

  EXPECT_EQ(core::read_text(app_dir() / "kiv_mode.txt"), "room");
  EXPECT_TRUE(fs::exists(app_dir() / "data" / "kiv_room.db"));
  const std::string out = program_->output();
  EXPECT_NE(out.find("  يُعاد التشغيل لفتح النافذة…"), std::string::npos) << out;
  EXPECT_NE(out.find("  KIV يعمل — الوضع: القاعة"), std::string::npos) << out;
  EXPECT_NE(out.find("  هذا الجهاز : http://127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
  EXPECT_NE(out.find("  هواتف الطلبة: http://"), std::string::npos) << out;
  auto health = call(static_cast<std::uint16_t>(port), "GET", "/api/health");
  EXPECT_EQ(health.body["desktop"], true);
  EXPECT_EQ(health.body["mode"], "room");
}

TEST_F(DesktopWindows, ATakenPortMovesToTheNextAndASavedModeOpensTheWindowAtOnce) {
  // A program already holds the preferred port.
  HeldPort held;
  const int taken = held.port();
  std::ofstream(app_dir() / "kiv_mode.txt") << "central";
  // A page of ours asking the browser way for a window gets one of the
  // program's own; another origin (on loopback: should a browser open it,
  // nothing leaves the machine) never loads in a window of ours.
  // A printable sheet is written into a blank window the page opened.
  script_for("main",
             "window.open('/display', 'kiv-display');"
             "const w = window.open('', '_blank'); w.document.write('<p>ورقة الغياب للطباعة</p>'); w.document.close();"
             "location.href = 'http://127.0.0.2:9/elsewhere';");

  start(taken);
  const std::string main = seen("main-1");
  EXPECT_NE(main.find("إعداد الجهاز لأوّل مرّة"), std::string::npos) << main;
  EXPECT_FALSE(fs::exists(probe_dir() / "chooser-1.txt"));
  const std::string display = seen("display-1");
  EXPECT_NE(display.find("/display"), std::string::npos) << display;
  EXPECT_NE(seen("page-1").find("ورقة الغياب للطباعة"), std::string::npos);
  EXPECT_FALSE(fs::exists(probe_dir() / "main-2.txt"));  // the main window stayed on our page

  const std::string out = program_->output();
  EXPECT_EQ(out.find("يُعاد التشغيل"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(هذا الجهاز : http://127\.0\.0\.1:(\d+))"))) << out;
  const int used = std::stoi(m[1].str());
  EXPECT_GT(used, taken);
  EXPECT_LT(used, taken + 20);
  EXPECT_EQ(out.find("هواتف الطلبة"), std::string::npos);  // central: no phones line
  EXPECT_EQ(call(static_cast<std::uint16_t>(used), "GET", "/api/health").body["mode"], "central");
}

TEST_F(DesktopWindows, AServerThatCannotStartIsReportedAndTheWindowStillOpens) {
  std::ofstream(app_dir() / "kiv_mode.txt") << "room";
  // The data folder is a file: the server cannot even open its database.
  std::ofstream(t_.path() / "not-a-folder") << "x";
  start(free_port(), {{"KIV_DATA_DIR", (t_.path() / "not-a-folder").string()}});
  seen("main-1");
  const std::string out = program_->output();
  EXPECT_NE(out.find("  [تنبيه] توقّف خادمُ البرنامج أثناء الإقلاع."), std::string::npos) << out;
  EXPECT_EQ(out.find("لم يردّ الخادمُ خلال"), std::string::npos) << out;
}

TEST_F(DesktopWindows, NoDisplayFallsBackToTheBrowserAndKeepsServing) {
  std::ofstream(app_dir() / "kiv_mode.txt") << "room";
  const int port = free_port();
  // No application registered for web addresses: the browser it asks for
  // cannot start here, so no browser outlives the test.
  fs::create_directories(t_.path() / "no-apps");
  start(port, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_DATA_DIRS", (t_.path() / "no-apps").string()}});
  ASSERT_TRUE(wait_for_health(static_cast<std::uint16_t>(port), 30s));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (program_->output().find("تعذّر فتح النافذة الأصيلة") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(program_->output().find("  [تنبيه] تعذّر فتح النافذة الأصيلة ("), std::string::npos) << program_->output();
  // Still serving for the browser, until interrupted.
  EXPECT_FALSE(program_->wait(1s));
  EXPECT_EQ(call(static_cast<std::uint16_t>(port), "GET", "/api/health").status, 200);
  program_->signal(SIGTERM);
  EXPECT_TRUE(program_->wait(10s));
}

}  // namespace
}  // namespace kiv::test
