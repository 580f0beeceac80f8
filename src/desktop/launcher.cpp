/*
 * Decides where data and the mode file live, which mode the machine runs in and which port to try,
 * and builds the console text. A Place from current_place feeds choose_data_dir and
 * mode_file_path, and the path from the latter goes to choose_mode, which reads the file and may
 * write it through save_mode. Nothing is cached between calls: the mode file on disk is the only
 * memory from one run to the next. Console output goes through say and say_inline, which swallow
 * exceptions, so callers need no guard around them.
 */
#include "desktop/launcher.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/files.h"

namespace kiv::desktop {

namespace fs = std::filesystem;
using core::AppMode;

namespace {

void write_all(std::string_view text) {
  // A program started without a console has no valid stdout: the write fails
  // and nothing else happens.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) std::clearerr(stdout);
  // Clearing the error flag keeps one failed write from marking the stream as failed for later
  // lines.
  if (std::fflush(stdout) != 0) std::clearerr(stdout);
}

// Absent text and unrecognised text both give nullopt, so a damaged mode file or a mistyped
// KIV_MODE counts as not set.
std::optional<AppMode> valid_mode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::parse_app_mode(core::trim_ascii(*text));
}

void save_mode(const fs::path& file, AppMode mode) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  core::write_atomic(file, core::to_string(mode), /*owner_only=*/false);
}

std::string_view arabic_mode(AppMode m) { return m == AppMode::room ? "القاعة" : "المركز"; }

}  // namespace

void say(std::string_view line) {
  try {
    write_all(std::string(line) + "\n");
  } catch (...) {
    // Printing never stops the launcher.
  }
}

void say_inline(std::string_view text) {
  try {
    write_all(text);
  } catch (...) {
  }
}

Place current_place() {
  Place p;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link can't be read, the working directory stands in for the program's folder.
  p.exe_dir = ec ? fs::current_path() : exe.parent_path();
  p.home_data = core::Settings::default_data_dir();
#if defined(__APPLE__)
  // Inside "KIV.app/Contents/MacOS": the signed package must stay untouched.
  p.mac_packaged = p.exe_dir.string().find(".app/Contents/MacOS") != std::string::npos;
#endif
  if (const char* v = std::getenv("KIV_DATA_DIR")) p.env_data_dir = v;
  return p;
}

bool folder_writable(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  // The random suffix keeps the probe from truncating an existing file and lets two launchers test
  // the same folder at once.
  const fs::path probe = dir / (".kiv-write-test-" + core::random_hex(6));
  std::ofstream out(probe);
  if (!out) return false;
  out.close();
  fs::remove(probe, ec);
  return true;
}

fs::path choose_data_dir(const Place& place) {
  if (place.env_data_dir) {
    const std::string v = core::trim_ascii(*place.env_data_dir);
    // A value of only spaces counts as unset and falls through to the folder rules.
    if (!v.empty()) return fs::path(v);
  }
  if (place.mac_packaged) return place.home_data;
  // An installed program's folder (/usr/bin) is not ours to write in.
  if (!folder_writable(place.exe_dir)) return place.home_data;
  return place.exe_dir / "data";
}

fs::path mode_file_path(const Place& place) {
  const fs::path beside = place.exe_dir / MODE_FILE_NAME;
  std::error_code ec;
  // An existing file wins before writability is tested, so a mode file placed in a read-only
  // program folder is still honoured.
  if (fs::exists(beside, ec)) return beside;
  if (place.mac_packaged || !folder_writable(place.exe_dir)) {
    fs::create_directories(place.home_data, ec);
    return place.home_data / MODE_FILE_NAME;
  }
  return beside;
}

std::optional<AppMode> read_mode_file(const fs::path& file) { return valid_mode(core::read_text(file)); }

AppMode choose_mode(const fs::path& mode_file, const ModeSources& sources) {
  const auto env = valid_mode(sources.env_mode);
  if (auto saved = read_mode_file(mode_file)) {
    // Equal values pass silently. This matters after the first-start restart, when main has
    // already put the saved mode into KIV_MODE.
    if (env && *env != *saved) {
      say("  (KIV_MODE=" + std::string(core::to_string(*env)) + " — تجاوزَ المحفوظَ «" +
          std::string(core::to_string(*saved)) + "» لهذه المرّة. احذف ملفَّ الوضع لتغييره دائماً:");
      say("   " + mode_file.string() + ")");
      return *env;
    }
    return *saved;
  }
  if (env) {
    save_mode(mode_file, *env);
    return *env;
  }
  std::optional<AppMode> choice;
  if (sources.chooser) {
    try {
      choice = sources.chooser();
    } catch (...) {
      choice.reset();  // a failing web view is no choice
    }
  }
  if (!choice) {
    say("========================================================");
    say("  KIV — اختر وضع التشغيل لهذا الجهاز:");
    say("    1) القاعة  — جهاز التدريسي، يسجّل حضور الطلبة");
    say("    2) المركز  — سيرفر الكلية، يستقبل ويصدر التقارير");
    say("========================================================");
    say_inline("  اكتب 1 أو 2 ثم Enter: ");
    std::optional<std::string> line;
    try {
      if (sources.read_line) line = sources.read_line();
    } catch (...) {
      line.reset();
    }
    if (!line) {
      say("  (لا نافذةَ ولا مدخل — يُفترض «القاعة» مؤقّتاً. نصّب WebView2 ثمّ أعِد التشغيل ليُسأل السؤالُ كما يجب.)");
      // With no file written, main also sees no new mode file and skips its restart.
      return AppMode::room;  // not saved: asked again next time
    }
    // Only "2" after trimming selects central: " 2 " does, while "3" or an empty line gives room,
    // and that answer is saved.
    choice = core::trim_ascii(*line) == "2" ? AppMode::central : AppMode::room;
  }
  save_mode(mode_file, *choice);
  return *choice;
}

int free_port(int preferred) {
  // From 8080 this tries 8080 to 8099; from 65530 it stops at 65535, the highest port number.
  for (int port = preferred; port < preferred + PORT_SEARCH_SPAN && port <= 65535; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Lets a port whose old connections are still in TIME_WAIT count as free, so a quick restart
    // can keep the same port.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is closed straight after the test, so the result is a finding and not a
    // reservation; the server must bind the port itself.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return preferred;
}

bool health_is_ours(long status, const std::string& body, const std::string& instance_prefix) {
  // An empty prefix is refused because it would match an answer whose instance_id is empty.
  if (status != 200 || instance_prefix.empty()) return false;
  // With exceptions off, malformed JSON yields a discarded value, which the object test below
  // rejects.
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  const auto it = j.find("instance_id");
  return it != j.end() && it->is_string() && it->get<std::string>() == instance_prefix;
}

std::vector<std::string> banner_lines(AppMode mode, const std::string& local_url, const std::string& lan_ip, int port) {
  std::vector<std::string> lines{"========================================================",
                                 "  KIV يعمل — الوضع: " + std::string(arabic_mode(mode)),
                                 "  هذا الجهاز : " + local_url};
  // Only room mode shows the network address, the one students' phones open; port is used nowhere
  // else here.
  if (mode == AppMode::room) lines.push_back("  هواتف الطلبة: http://" + lan_ip + ":" + std::to_string(port));
  lines.push_back("========================================================");
  return lines;
}

std::vector<std::string> browser_offer_lines() {
  return {"تعذّر فتحُ نافذة KIV.",
          "",
          "السبب: مكوّن Microsoft Edge WebView2 غيرُ منصَّبٍ على هذا الجهاز.",
          "",
          "الحلّ: نصّبه مرّةً واحدةً من:",
          "https://developer.microsoft.com/microsoft-edge/webview2/",
          "(أو شغّل setup_room.ps1 كمسؤول — يُنصّبه بنفسه.)",
          "",
          "هل تريد فتحَ البرنامج في المتصفّح هذه المرّة؟",
          "(لا يُنصَح: النظامُ سيظهر كتبويبةٍ بين تبويباتك.)"};
}

}  // namespace kiv::desktop
