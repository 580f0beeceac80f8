/*
 * Downloads a newer installer on a worker thread, checks its SHA-256 and hands it to a launch
 * hook. start_download runs the update check, marks the shared progress record as downloading and
 * starts run_download, which writes a ".part" file, verifies it and renames it to ".exe" before
 * the state becomes ready. install_and_exit needs that state and verifies the file once more. Both
 * entry points take start_mutex_ before progress_mutex_, and that order must be kept. The worker
 * takes progress_mutex_ alone, so a start may join it while holding start_mutex_.
 */
#include "services/self_update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/crypto.h"
#include "core/db.h"
#include "core/files.h"
#include "core/logging.h"

namespace kiv::services {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t DIGEST_BLOCK = 1 << 20;
constexpr std::string_view MSG_FAILED_PREFIX = "تعذّر تنزيلُ التحديث: ";
constexpr std::string_view MSG_ANNOUNCED_TOO_LARGE = "حجمُ الملفّ المُعلَن أكبرُ من المعقول — أُلغي التنزيل.";
constexpr std::string_view MSG_TOO_LONG = "طال التنزيلُ أكثرَ من نصف ساعة — أُلغي.";
constexpr std::string_view MSG_OVER_LIMIT = "تجاوز التنزيلُ الحدَّ المسموح — أُلغي.";
constexpr std::string_view MSG_REDIRECTED = "خادم التحديثات حوّل التنزيل إلى عنوان آخر — رُفض التحويل.";
constexpr std::string_view MSG_UNREACHABLE = "تعذّر الوصول إلى خادم التحديثات — تحقّق من الاتصال بالإنترنت.";
constexpr std::string_view MSG_NO_FOLDER = "تعذّر تجهيزُ مجلّد التنزيل الخاصّ.";
constexpr std::string_view MSG_STOPPED = "أُوقف البرنامج أثناء التنزيل.";
// One row is enough: install_and_exit refuses on the first active lecture and quotes its subject.
constexpr std::string_view SQL_RUNNING_LECTURE =
    "SELECT subject_name FROM class_sessions WHERE is_active = 1 ORDER BY id LIMIT 1";

// The state's integer value indexes the table unchecked, so the names must stay in the order of
// SelfUpdater::State: ready is 2 and gives "ready". A new state needs its name at the same
// position.
std::string_view state_name(int s) {
  static constexpr std::string_view names[] = {"idle", "downloading", "ready", "installing", "failed"};
  return names[s];
}

// Changes A to Z alone and ignores the locale, so " AB12 " becomes "ab12" on every machine.
std::string lower_trimmed(std::string_view s) {
  std::string out = core::trim_ascii(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// Linux allows 15 characters plus the terminator and refuses a longer name; the result is ignored
// here. "kiv-update-exit" uses all 15.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

bool make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  // mkdir sets the owner-only mode at the moment of creation. A folder that already exists is no
  // failure yet: the lstat below decides whether it is acceptable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat: a link planted where the folder should be is refused, not followed.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // An existing folder with, say, 0755 is tightened to 0700 instead of being refused.
  return (st.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

std::string file_sha256_hex(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(DIGEST_BLOCK);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), file.string());
    }
    // A read of zero bytes is the end of the file; an empty file therefore yields the digest of no
    // data.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return core::hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

void verify_digest(const fs::path& file, std::string_view expected) {
  // file_sha256_hex returns lower-case hex, so the expected digest is brought to the same form
  // before the comparison.
  const std::string want = lower_trimmed(expected);
  if (!is_sha256_hex(want)) {
    ::unlink(file.c_str());
    throw UpdateError(std::string(MSG_NO_DIGEST));
  }
  std::string got;
  try {
    got = file_sha256_hex(file);
  } catch (const std::system_error&) {
    // A file that cannot be read leaves an empty digest, which cannot equal the validated one. It
    // takes the mismatch path below and is removed as well.
    got.clear();
  }
  if (!core::constant_time_equal(got, want)) {
    ::unlink(file.c_str());
    throw UpdateError(std::string(MSG_DIGEST_MISMATCH));
  }
}

std::vector<std::string> installer_arguments(const fs::path& downloads) {
  // The installer is a Windows program: its log path is written the Windows way.
  std::string log = downloads.string();
  std::replace(log.begin(), log.end(), '/', '\\');
  return {"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/RELAUNCH=1",
          "/LOG=" + log + "\\install.log"};
}

// The lecture hook keeps a reference to `db`, so the database must outlive the returned hooks.
InstallHooks production_install_hooks(core::Database& db) {
  InstallHooks h;
  h.running_lecture = [&db]() -> std::optional<std::string> {
    // A new read-only unit is opened on each call, so the answer describes the moment of
    // installing and not the moment the hooks were made.
    auto uow = db.unit(core::Access::read_only);
    auto row = uow.query_one(SQL_RUNNING_LECTURE);
    if (!row) return std::nullopt;
    return row->get<std::string>(0);
  };
  h.launch = [](const fs::path&, const std::vector<std::string>&) {
    // Starting a detached Windows process needs the Windows system libraries,
    // which this build does not link; the platform check refuses before here.
    throw std::runtime_error("تشغيل المُثبِّت غير متاح في هذه النسخة");
  };
  h.exit_soon = [] {
    // The exit waits on a detached thread so that install_and_exit can return its answer to the
    // caller during the two seconds.
    std::thread([] {
      name_this_thread("kiv-update-exit");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // No clean shutdown: the installer is already replacing the program.
      std::_Exit(0);
    }).detach();
  };
  return h;
}

SelfUpdater::SelfUpdater(std::function<UpdateSource()> source, fs::path data_dir, DownloadLimits limits)
    : source_(std::move(source)), data_dir_(std::move(data_dir)), limits_(limits) {}

SelfUpdater::~SelfUpdater() {
  // A worker that was never started is not joinable. A running download notices the stop request
  // at its next keep_going call, and the join then waits for its clean-up, because the thread uses
  // this object's members.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

fs::path SelfUpdater::downloads_folder() const {
  const fs::path preferred = data_dir_ / "updates";
  if (make_private_folder(preferred)) return preferred;
  std::error_code ec;
  const fs::path fallback = fs::temp_directory_path(ec) / "kiv-updates";
  // Without a temporary directory `fallback` would be a relative path, so `ec` is tested before
  // anything is created.
  if (!ec && make_private_folder(fallback)) return fallback;
  throw UpdateError(std::string(MSG_NO_FOLDER));
}

// The caller must hold progress_mutex_. It is not recursive, so locking it here would deadlock
// start_download, which calls this under its own lock.
nlohmann::ordered_json SelfUpdater::snapshot_locked() const {
  const auto& p = progress_;
  nlohmann::ordered_json j;
  j["state"] = state_name(static_cast<int>(p.state));
  j["downloaded_bytes"] = p.downloaded;
  j["total_bytes"] = p.total;
  // A total of 0 means no size is known and gives 0 percent instead of a division by zero. 50 of
  // 200 bytes give 25; the cap covers a server that sends more than it announced.
  j["percent"] = p.total ? std::min<std::uint64_t>(100, p.downloaded * 100 / p.total) : 0;
  j["version"] = p.version;
  j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nullptr;
  j["ready"] = p.state == State::ready;
  double elapsed = 0.0;
  if (p.started)
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - *p.started).count();
  // One decimal is kept: 12.34 becomes 123.4, rounds to 123 and is reported as 12.3.
  j["elapsed_seconds"] = std::round(elapsed * 10) / 10;
  return j;
}

nlohmann::ordered_json SelfUpdater::snapshot() const {
  std::lock_guard lock(progress_mutex_);
  return snapshot_locked();
}

// The version and byte counts stay as they were, so the snapshot shows how far the download came.
// The failed state lets start_download begin again and makes install_and_exit refuse.
void SelfUpdater::fail(std::string message) {
  std::lock_guard lock(progress_mutex_);
  progress_.state = State::failed;
  progress_.error = std::move(message);
}

nlohmann::ordered_json SelfUpdater::start_download() {
  // Held through the whole check, so a second click waits here and then finds the state the first
  // one left.
  std::unique_lock start(start_mutex_);
  {
    std::lock_guard lock(progress_mutex_);
    if (progress_.state == State::downloading || progress_.state == State::ready) return snapshot_locked();
    if (progress_.state == State::installing) throw UpdateError(std::string(MSG_INSTALLING_NOW));
  }
  // Runs without progress_mutex_, so snapshot() can still answer while the check is under way.
  CheckResult result = check(source_());
  if (result.error) throw UpdateError(*result.error);
  if (!result.update_available) throw UpdateError(std::string(MSG_NO_NEWER));
  // Without a well-formed digest verify_digest would reject the file after the whole transfer, so
  // the start is refused before a byte is fetched.
  if (!result.download_url || result.download_url->empty() || !result.sha256 ||
      !is_sha256_hex(lower_trimmed(*result.sha256)))
    throw UpdateError(std::string(MSG_NO_URL_OR_DIGEST));

  if (worker_.joinable()) worker_.join();  // the last download has ended: its state is not "downloading"
  {
    // Marked while the start lock is held, so the next click sees it at once.
    std::lock_guard lock(progress_mutex_);
    // A fresh record drops the error, path and counts of an earlier attempt.
    progress_ = Progress{};
    progress_.state = State::downloading;
    progress_.version = *result.latest_version;
    progress_.result = result;
    progress_.started = std::chrono::steady_clock::now();
  }
  // `result` is captured by value because the thread outlives this call.
  worker_ = std::jthread([this, result](std::stop_token stop) { run_download(stop, result); });
  // Released before the pause, which gives an immediate failure time to appear in the returned
  // snapshot without holding up another start or install.
  start.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return snapshot();
}

// Turns each std::exception into the failed state, since one leaving a thread function would end
// the process.
void SelfUpdater::run_download(const std::stop_token& stop, const CheckResult& result) {
  name_this_thread("kiv-upd-dl");
  auto log = core::log("kiv.updates");
  fs::path part;
  try {
    const fs::path folder = downloads_folder();
    const std::string stem = "KIV-Setup-v" + *result.latest_version;
    part = folder / (stem + ".part");
    const fs::path final_path = folder / (stem + ".exe");
    ::unlink(part.c_str());
    // O_EXCL after the unlink means the file must be created new here, readable and writable by
    // its owner alone.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw UpdateError(std::strerror(errno));

    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + limits_.stream.total;
    // The callbacks can only answer false, so the reason is kept here and thrown once the
    // descriptor is closed.
    std::optional<std::string> refusal;
    std::uint64_t received = 0;
    StreamCallbacks cb;
    cb.on_headers = [&](long status, std::uint64_t announced) {
      if (status >= 300 && status < 400) refusal = std::string(MSG_REDIRECTED);
      else if (status != 200) refusal = "خادم التحديثات ردّ " + std::to_string(status) + ".";
      else if (announced > limits_.max_bytes) refusal = std::string(MSG_ANNOUNCED_TOO_LARGE);
      if (refusal) return false;
      std::lock_guard lock(progress_mutex_);
      progress_.total = announced;
      return true;
    };
    cb.keep_going = [&] {
      if (stop.stop_requested()) refusal = std::string(MSG_STOPPED);
      else if (std::chrono::steady_clock::now() > deadline) refusal = std::string(MSG_TOO_LONG);
      return !refusal;
    };
    cb.on_block = [&](const char* data, std::size_t size) {
      // Stop and deadline are tested for each block as well, before it is counted or written.
      if (!cb.keep_going()) return false;
      received += size;
      if (received > limits_.max_bytes) {
        refusal = std::string(MSG_OVER_LIMIT);
        return false;
      }
      // write may take only part of a block: after 4096 of 16384 bytes the next call starts at
      // offset 4096.
      for (std::size_t done = 0; done < size;) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          refusal = std::strerror(errno);
          return false;
        }
        done += static_cast<std::size_t>(w);
      }
      std::lock_guard lock(progress_mutex_);
      progress_.downloaded = received;
      return true;
    };
    StreamLimits stream = limits_.stream;
    // Our own deadline speaks first, with its own sentence.
    stream.total += std::chrono::seconds(5);
    try {
      fetch_stream(*result.download_url, "KIV/" + result.current_version, stream, cb);
    } catch (const FetchError& e) {
      ::close(fd);
      throw UpdateError(e.unreachable ? std::string(MSG_UNREACHABLE) : std::string(e.what()));
    }
    // Flushed before the rename, so the installer's name is not given to data still waiting to be
    // written. The errno is saved because close may change it.
    const bool synced = ::fsync(fd) == 0;
    const int sync_errno = errno;
    ::close(fd);
    if (refusal) throw UpdateError(*refusal);
    if (!synced) throw UpdateError(std::strerror(sync_errno));

    // Checked under its temporary name: only a file whose digest matched
    // ever carries the installer's name.
    verify_digest(part, *result.sha256);
    // Both names are in one folder, so the rename is a single step that replaces an earlier
    // installer of the same version.
    if (::rename(part.c_str(), final_path.c_str()) != 0) throw UpdateError(std::strerror(errno));
    {
      std::lock_guard lock(progress_mutex_);
      progress_.state = State::ready;
      progress_.path = final_path;
      // With no announced size the received count becomes the total, and percent reads 100.
      if (progress_.total == 0) progress_.total = received;
      progress_.downloaded = received;
    }
    log->info("التحديثُ جاهزٌ للتثبيت: {}", final_path.string());
  } catch (const std::exception& e) {
    // `part` is still empty when no folder could be prepared.
    if (!part.empty()) ::unlink(part.c_str());
    const std::string message = std::string(MSG_FAILED_PREFIX) + e.what();
    log->warn("{}", message);
    fail(message);
  }
}

nlohmann::ordered_json SelfUpdater::install_and_exit(const InstallHooks& hooks) {
  // No download starts while an install is being decided.
  std::lock_guard start(start_mutex_);
  std::optional<fs::path> path;
  std::optional<CheckResult> result;
  {
    std::lock_guard lock(progress_mutex_);
    if (progress_.state != State::ready || !progress_.path) throw UpdateError(std::string(MSG_NOT_READY));
    // Copied out so that progress_mutex_ is not held during the database read, the hashing and the
    // launch.
    path = progress_.path;
    result = progress_.result;
  }
  if (hooks.platform != "windows") throw UpdateError(std::string(MSG_WINDOWS_ONLY));
  // For refusals that need a new download: the state becomes failed, so start_download will fetch
  // again. The plain throws leave it ready, and the install can be retried with the same file.
  auto refuse_failed = [&](std::string message) {
    fail(message);
    throw UpdateError(message);
  };
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the installer is refused even if
  // it leads to a regular file.
  if (!fs::is_regular_file(fs::symlink_status(*path, ec))) refuse_failed(std::string(MSG_FILE_GONE));

  std::optional<std::string> lecture;
  try {
    lecture = hooks.running_lecture();
  } catch (const std::exception& e) {
    // Installing ends the program at once: without knowing that no lecture
    // is running, it does not go ahead.
    core::log("kiv.updates")->warn("{}: {}", MSG_SESSIONS_UNREADABLE, e.what());
    throw UpdateError(std::string(MSG_SESSIONS_UNREADABLE) + " — لم يُثبَّت شيء.");
  }
  if (lecture)
    throw UpdateError("محاضرةُ «" + *lecture + "» ما زالت جارية — أنهِها ثمّ ثبّت التحديث. التثبيتُ يُغلق البرنامجَ فوراً.");
  if (!result) refuse_failed(std::string(MSG_CHECK_LOST));
  try {
    // The file may have changed on disk since the download finished, so the earlier match is not
    // relied on.
    verify_digest(*path, result->sha256.value_or(""));
  } catch (const UpdateError& e) {
    refuse_failed(e.what());
  }
  try {
    hooks.launch(*path, installer_arguments(path->parent_path()));
  } catch (const std::exception& e) {
    refuse_failed(std::string("تعذّر تشغيلُ المُثبِّت: ") + e.what());
  }
  {
    // Set only after the launch returned without throwing; from here start_download refuses with
    // MSG_INSTALLING_NOW.
    std::lock_guard lock(progress_mutex_);
    progress_.state = State::installing;
  }
  if (hooks.exit_soon) hooks.exit_soon();
  nlohmann::ordered_json out;
  out["state"] = "installing";
  out["message"] = MSG_INSTALL_STARTED;
  return out;
}

}  // namespace kiv::services
