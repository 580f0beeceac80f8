#pragma once
// Downloading and installing a newer version. The address and the digest
// come only from the signed manifest, read and verified again for each
// operation; the file's SHA-256 is compared after the download and again just
// before it is run. One progress record per updater, behind its own lock; a
// second lock serialises starts, so at most one download runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/updates.h"
#include "services/updates_fetch.h"

namespace kiv::core {
class Database;
}

namespace kiv::services {

inline constexpr std::uint64_t INSTALLER_MAX_BYTES = 419'430'400;  // 400 MiB

inline constexpr std::string_view MSG_NO_NEWER = "لا يوجد تحديثٌ أحدث من نسختك.";
inline constexpr std::string_view MSG_NO_URL_OR_DIGEST = "البيانُ الموقَّع لا يحمل رابطاً وبصمةً لهذه المنصّة.";
inline constexpr std::string_view MSG_INSTALLING_NOW = "يجري تثبيتُ التحديث الآن — انتظر حتى يُعاد فتحُ البرنامج.";
inline constexpr std::string_view MSG_NOT_READY = "لا يوجد تحديثٌ جاهزٌ للتثبيت. نزّله أوّلاً.";
inline constexpr std::string_view MSG_WINDOWS_ONLY = "التثبيتُ التلقائيُّ متاحٌ على ويندوز فقط.";
inline constexpr std::string_view MSG_FILE_GONE = "اختفى ملفُّ التحديث. أعد التنزيل.";
inline constexpr std::string_view MSG_SESSIONS_UNREADABLE = "تعذّر فحصُ الجلسات قبل التثبيت";
inline constexpr std::string_view MSG_CHECK_LOST = "فُقدت بياناتُ التحقّق من التحديث. أعد التنزيل.";
inline constexpr std::string_view MSG_NO_DIGEST = "لا بصمةَ في البيان الموقَّع — لم يُثبَّت شيء.";
inline constexpr std::string_view MSG_DIGEST_MISMATCH =
    "بصمةُ الملفّ المنزَّل لا تطابق البيان الموقَّع — حُذف الملفُّ ولم يُثبَّت. أعد المحاولة، وإن تكرّر فاتصل بالدعم.";
inline constexpr std::string_view MSG_INSTALL_STARTED = "يجري التثبيت — سيُعاد فتحُ البرنامج تلقائيّاً.";

// A refusal of a start or an install, answered 400 with its message.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DownloadLimits {
  std::uint64_t max_bytes = INSTALLER_MAX_BYTES;
  StreamLimits stream{};
};

// What installing touches outside the updater; production_install_hooks
// gives the real ones, tests their own.
struct InstallHooks {
  std::string platform{platform_name()};
  // The subject of a lecture still running, if any; throws when the database
  // cannot be read.
  std::function<std::optional<std::string>()> running_lecture;
  // Starts the installer detached from this process; throws on failure.
  std::function<void(const std::filesystem::path& installer, const std::vector<std::string>& args)> launch;
  // Ends the process a moment later (the installer replaces the program).
  std::function<void()> exit_soon;
};
InstallHooks production_install_hooks(core::Database& db);

// The installer's silent-install arguments, its log in the downloads folder.
std::vector<std::string> installer_arguments(const std::filesystem::path& downloads);

// The file's SHA-256 against the expected digest (trimmed, lower-cased). An
// empty or malformed digest, or a mismatch, deletes the file and throws
// UpdateError.
void verify_digest(const std::filesystem::path& file, std::string_view expected);

// The file's SHA-256 as lower-case hex, read in 1 MiB blocks without
// following a link; throws std::system_error.
std::string file_sha256_hex(const std::filesystem::path& file);

// Creates `folder` (and parents) owner-only, or checks that an existing one
// is a real folder of this user and makes it owner-only; false when neither
// holds.
bool make_private_folder(const std::filesystem::path& folder);

class SelfUpdater {
 public:
  SelfUpdater(std::function<UpdateSource()> source, std::filesystem::path data_dir, DownloadLimits limits = {});
  ~SelfUpdater();
  SelfUpdater(const SelfUpdater&) = delete;
  SelfUpdater& operator=(const SelfUpdater&) = delete;

  // A fresh check, then the download on its own thread; the snapshot a
  // moment later. While downloading or ready: the snapshot, nothing started.
  // Throws UpdateError.
  nlohmann::ordered_json start_download();
  // The checks in order, then the installer; throws UpdateError.
  nlohmann::ordered_json install_and_exit(const InstallHooks& hooks);
  nlohmann::ordered_json snapshot() const;

  // data_dir/updates, else kiv-updates in the temporary folder.
  std::filesystem::path downloads_folder() const;

 private:
  enum class State { idle, downloading, ready, installing, failed };
  struct Progress {
    State state = State::idle;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::string version;
    std::optional<std::string> error;
    std::optional<std::filesystem::path> path;
    std::optional<std::chrono::steady_clock::time_point> started;
    std::optional<CheckResult> result;
  };

  void run_download(const std::stop_token& stop, const CheckResult& result);
  void fail(std::string message);
  nlohmann::ordered_json snapshot_locked() const;

  std::function<UpdateSource()> source_;
  std::filesystem::path data_dir_;
  DownloadLimits limits_;
  mutable std::mutex progress_mutex_;
  Progress progress_;
  std::mutex start_mutex_;
  std::jthread worker_;  // last: joined before the rest goes
};

}  // namespace kiv::services
