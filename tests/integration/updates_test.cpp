// The update check, the download and the install against a small update
// server of our own on loopback, signing with a key made for the test.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "services/self_update.h"
#include "services/updates.h"
#include "support/auth_helpers.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::services::SelfUpdater;
using kiv::services::UpdateError;
using kiv::services::UpdateSource;
using nlohmann::json;

namespace {

class Updates : public ::testing::Test {
 protected:
  // The content is 300,003 bytes long. The slow-download and size-limit tests rest on that size,
  // so a much shorter installer would finish before their deadline or second click.
  Updates() { server.set_installer(std::string(300'000, 'k') + "end"); }

  // Describes a running program of version 1.0.35 on linux, so publishing 1.0.36 offers an update
  // and publishing 1.0.35 does not. The key is the public half of the test's signer, so envelopes
  // signed with it pass the check.
  UpdateSource source(std::string version = "1.0.35") const {
    UpdateSource s;
    s.version = std::move(version);
    s.manifest_url = server.manifest_url();
    s.verify_key = signer.public_key();
    s.platform = "linux";
    return s;
  }
  // The updater asks for its source through a lambda that holds this fixture, so it must not
  // outlive the fixture. Default limits apply unless a test passes tighter ones.
  std::unique_ptr<SelfUpdater> updater(kiv::services::DownloadLimits limits = {}) {
    return std::make_unique<SelfUpdater>([this] { return source(); }, data.path(), limits);
  }
  // Polls until the download leaves "downloading".
  static json settled(SelfUpdater& u) {
    // 400 polls of 25 ms give the download about ten seconds. After that the last snapshot is
    // returned as it is, so a stuck download fails the caller's check on the state instead of
    // hanging the test.
    for (int i = 0; i < 400; ++i) {
      auto s = u.snapshot();
      if (s["state"] != "downloading") return s;
      std::this_thread::sleep_for(25ms);
    }
    return u.snapshot();
  }
  // Turns a refusal into its text so that it can be compared in one line. Other exception types
  // pass through and fail the test, and "no error" stands for a call that returned normally.
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const UpdateError& e) {
      return e.what();
    }
    return "no error";
  }

  kiv::test::TestSigner signer;
  kiv::test::UpdateServer server;
  kiv::test::TempDir data;
};

// ---- the check ---------------------------------------------------------------

TEST_F(Updates, ANewerSignedVersionIsOffered) {
  server.publish(signer, "1.0.36");
  auto r = kiv::services::check(source());
  // The message after << is evaluated when the assertion fails, which is exactly when the error
  // holds a value to dereference.
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_TRUE(r.update_available);
  EXPECT_EQ(r.latest_version, "1.0.36");
  EXPECT_EQ(r.download_url, server.base() + "/files/KIV-Setup.exe");
  EXPECT_EQ(r.sha256, kiv::core::sha256_hex(server.installer()));
  EXPECT_EQ(r.release_notes, json::array({"أسرع"}));
  const auto j = r.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The expected order is not alphabetical, so to_json must return a JSON type that keeps
  // insertion order. The plain nlohmann::json would sort the keys and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"current_version", "latest_version", "update_available", "platform",
                                            "download_url", "release_date", "release_notes", "size_mb", "sha256",
                                            "error"}));
  // The same version is no update.
  server.publish(signer, "1.0.35");
  EXPECT_FALSE(kiv::services::check(source()).update_available);
}

TEST_F(Updates, EveryFailureIsAnErrorWithTheRunningVersion) {
  auto s = source();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Signs whatever object it is given. Cases built with it pass the signature check and are
  // refused for what the manifest says.
  auto payload = [&](json p) { server.set_manifest(signer.envelope(p.dump()).dump()); };
  // Same port as the update server but another loopback address, so the host alone decides the
  // refusal.
  json entry_elsewhere{{"download_url", "http://127.0.0.2:" + std::to_string(server.port()) + "/x.exe"}, {"sha256", ""}};
  // The order of checks shows in the expected texts. The manifest of another product has no
  // version, yet the product is reported; the one with a bad version lists no platforms, yet the
  // version is reported. The version becomes part of the installer's file name, so slashes in it
  // must be refused. The body of 65,537 bytes is one over the limit.
  const std::vector<Case> cases{
      {"not published", [&] { server.set_manifest("", 404); }, "لم يُنشر أي إصدار بعد."},
      {"server error", [&] { server.set_manifest("{}", 503); }, "خادم التحديثات ردّ 503."},
      {"too large", [&] { server.set_manifest(std::string(65'537, ' ')); },
       "بيان التحديثات أكبر من المتوقّع — أُلغي الفحص."},
      {"not JSON", [&] { server.set_manifest("<html>"); }, "خطأ أثناء فحص التحديثات: البيان ليس JSON صالحاً"},
      {"unsigned", [&] { server.set_manifest(R"({"payload_b64": ""})"); },
       "الملف غير موقَّع — قد يكون اتصالك معترَضاً. لا تُثبّت أي ملف وصلك من هذا الفحص."},
      {"other product", [&] { payload({{"product_code", "ZEN"}, {"platforms", json::object()}}); },
       "هذا الملف يخصّ منتجاً آخر من Zentrova — قد يكون اتصالك معترَضاً. لا تُثبّت أي ملف وصلك من هذا الفحص."},
      {"no build for this system",
       [&] { payload({{"product_code", "KIV"}, {"version", "1.0.36"}, {"platforms", {{"windows", json::object()}}}}); },
       "لا توجد نسخة منشورة لنظام linux في هذا الإصدار."},
      {"installer on another host",
       [&] { payload({{"product_code", "KIV"}, {"version", "1.0.36"}, {"platforms", {{"linux", entry_elsewhere}}}}); },
       "رابط التحديث لا يشير إلى خادم Zentrova — أُلغي الفحص حمايةً لك."},
      {"version that is not digits and dots",
       [&] { payload({{"product_code", "KIV"}, {"version", "1.0.36/../../evil"}, {"platforms", json::object()}}); },
       "رقم الإصدار في البيان الموقَّع غير صالح — أُلغي الفحص."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = kiv::services::check(s);
    // value_or turns a missing error into "none", so a check that wrongly succeeds shows up as a
    // plain mismatch.
    EXPECT_EQ(r.error.value_or("none"), c.error);
    EXPECT_FALSE(r.update_available);
    EXPECT_EQ(r.current_version, "1.0.35");
  }

  // Nobody listening.
  s.manifest_url = "http://127.0.0.1:1/landing/kiv-latest.json";
  auto r = kiv::services::check(s);
  EXPECT_EQ(r.error, "تعذّر الوصول إلى خادم التحديثات — تحقّق من الاتصال بالإنترنت.");
  EXPECT_EQ(r.to_json()["current_version"], "1.0.35");

  // Switched off: no request at all, no error.
  s.enabled = false;
  // The address still points at the dead port from the step above. Having no error here therefore
  // shows that no connection was tried.
  EXPECT_FALSE(kiv::services::check(s).error);
}

TEST_F(Updates, AManifestOfExactlyTheLimitIsRead) {
  // The signed envelope padded with blanks up to 65536 bytes: still valid JSON.
  std::string manifest = signer.envelope(json{{"product_code", "KIV"}, {"version", "1.0.36"},
                                               {"platforms", {{"linux", {{"download_url", server.base() + "/files/a"},
                                                                          {"sha256", std::string(64, 'a')}}}}}}
                                                  .dump())
                             .dump();
  // Fills up to the limit exactly: an envelope of 500 bytes would get 65,036 blanks. The envelope
  // must be shorter than the limit, because the subtraction is unsigned and would wrap to a huge
  // count. Together with the 65,537-byte case above, this fixes the limit on both sides.
  manifest.append(65'536 - manifest.size(), ' ');
  server.set_manifest(manifest);
  EXPECT_FALSE(kiv::services::check(source()).error);
}

// ---- the download ------------------------------------------------------------

TEST_F(Updates, DownloadVerifiesThenNamesThePrivateFile) {
  server.publish(signer, "1.0.36");
  auto u = updater();
  // The first answer already shows the download under way (or, on loopback, done).
  auto first = u->start_download();
  EXPECT_TRUE(first["state"] == "downloading" || first["state"] == "ready") << first.dump();
  auto done = settled(*u);
  ASSERT_EQ(done["state"], "ready") << done.dump();
  EXPECT_EQ(done["ready"], true);
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["total_bytes"], server.installer().size());
  EXPECT_EQ(done["version"], "1.0.36");

  const fs::path folder = data.path() / "updates";
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in place of the folder would not pass on
  // the mode of its target. The mask drops the file type bits, and 0700 leaves access to the owner
  // alone.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(folder / "KIV-Setup-v1.0.36.exe"));
  // The temporary name must be gone once the final one exists. An .exe in this folder then means a
  // finished download, not one cut short.
  EXPECT_FALSE(fs::exists(folder / "KIV-Setup-v1.0.36.part"));
  EXPECT_EQ(kiv::services::file_sha256_hex(folder / "KIV-Setup-v1.0.36.exe"), kiv::core::sha256_hex(server.installer()));

  // Ready: a new start changes nothing.
  EXPECT_EQ(u->start_download()["state"], "ready");
  // The state alone could not tell a kept file from one fetched again, so the requests that
  // reached the server are counted.
  EXPECT_EQ(server.installer_requests(), 1);
}

TEST_F(Updates, TwoQuickStartsMakeOneDownload) {
  server.set_block_delay(5ms);  // long enough that the second click comes while the first runs
  server.publish(signer, "1.0.36");
  auto u = updater();
  // Each thread writes its own object and both are joined before the values are read, so no lock
  // is needed. The thread functions catch nothing, so the later start must answer with the
  // download under way. Throwing an UpdateError there would end the whole test program.
  json a, b;
  std::thread t1([&] { a = u->start_download(); });
  std::thread t2([&] { b = u->start_download(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a["state"], "downloading");
  EXPECT_EQ(b["state"], "downloading");  // 300 KB at 5 ms a block: still running after 150 ms
  EXPECT_EQ(settled(*u)["state"], "ready");
  EXPECT_EQ(server.installer_requests(), 1);
}

TEST_F(Updates, DownloadRefusalsEndInFailedAndLeaveNoFile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    kiv::services::DownloadLimits limits;
    std::string error;
  };
  kiv::services::DownloadLimits small;
  // Far below the 300,003 bytes served, so both ways of noticing the excess can be tried with the
  // normal installer.
  small.max_bytes = 1000;
  kiv::services::DownloadLimits short_deadline;
  // 74 blocks at 30 ms take about 2.2 seconds, well past this one second. The expected message
  // still speaks of half an hour, as its text does not follow the limit that was set.
  short_deadline.stream.total = 1s;
  // The 64 zeros have the form of a digest, so the start accepts them and the mismatch appears
  // after the download. A malformed digest is refused at the start instead, as StartRefusals
  // shows. The two size cases share one limit: the first is refused on the size announced, the
  // second when the bytes received pass it.
  const std::vector<Case> cases{
      {"digest mismatch", [&] { server.publish(signer, "1.0.36", "KIV-Setup.exe", std::string(64, '0')); }, {},
       "تعذّر تنزيلُ التحديث: بصمةُ الملفّ المنزَّل لا تطابق البيان الموقَّع — حُذف الملفُّ ولم يُثبَّت. أعد المحاولة، "
       "وإن تكرّر فاتصل بالدعم."},
      {"redirect", [&] { server.publish(signer, "1.0.36", "moved.exe"); }, {},
       "تعذّر تنزيلُ التحديث: خادم التحديثات حوّل التنزيل إلى عنوان آخر — رُفض التحويل."},
      {"announced too large", [&] { server.publish(signer, "1.0.36"); }, small,
       "تعذّر تنزيلُ التحديث: حجمُ الملفّ المُعلَن أكبرُ من المعقول — أُلغي التنزيل."},
      {"more arrives than allowed", [&] { server.publish(signer, "1.0.36", "chunked.exe"); }, small,
       "تعذّر تنزيلُ التحديث: تجاوز التنزيلُ الحدَّ المسموح — أُلغي."},
      {"deadline",
       [&] {
         server.set_block_delay(30ms);  // 74 blocks: over two seconds in all
         server.publish(signer, "1.0.36");
       },
       short_deadline, "تعذّر تنزيلُ التحديث: طال التنزيلُ أكثرَ من نصف ساعة — أُلغي."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A new updater for each case begins in idle, so a failure left by the case before cannot be
    // mistaken for this one.
    auto u = updater(c.limits);
    u->start_download();
    auto s = settled(*u);
    EXPECT_EQ(s["state"], "failed");
    EXPECT_EQ(s["error"], c.error);
    // is_empty throws when the folder does not exist, so this also requires the folder to be
    // there. As the cases share it, a leftover from one would also fail those after it.
    EXPECT_TRUE(fs::is_empty(data.path() / "updates"));
    // The delay belongs to the shared server. Without this reset, a case added after the deadline
    // one would run slowly too.
    server.set_block_delay(0ms);
  }
}

// These refusals are thrown by start_download itself, before a download begins. The state
// therefore stays idle and the elapsed time zero, unlike failures during a download, which end in
// "failed".
TEST_F(Updates, StartRefusals) {
  auto u = updater();
  server.publish(signer, "1.0.35");
  EXPECT_EQ(error_of([&] { u->start_download(); }), "لا يوجد تحديثٌ أحدث من نسختك.");
  // The version is newer and the manifest properly signed, so the malformed digest is what stops
  // the start.
  server.publish(signer, "1.0.36", "KIV-Setup.exe", "not-a-digest");
  EXPECT_EQ(error_of([&] { u->start_download(); }), "البيانُ الموقَّع لا يحمل رابطاً وبصمةً لهذه المنصّة.");
  server.set_manifest("", 404);
  EXPECT_EQ(error_of([&] { u->start_download(); }), "لم يُنشر أي إصدار بعد.");
  EXPECT_EQ(u->snapshot()["state"], "idle");
  EXPECT_EQ(u->snapshot()["elapsed_seconds"], 0.0);
}

// ---- the install -------------------------------------------------------------

class Install : public Updates {
 protected:
  // Replaces the updater with a fresh one, so a test may call this again after a failure. It needs
  // the default block delay, or settled() could give up too early.
  void ready() {
    server.publish(signer, "1.0.36");
    u = updater();
    u->start_download();
    ASSERT_EQ(settled(*u)["state"], "ready");
  }
  kiv::services::InstallHooks hooks() {
    kiv::services::InstallHooks h;
    h.platform = "windows";
    h.running_lecture = [this] { return lecture; };
    // Records the call and starts nothing. An empty launched afterwards means that the installer
    // was not run.
    h.launch = [this](const fs::path& p, const std::vector<std::string>& args) {
      launched = p;
      launch_args = args;
    };
    h.exit_soon = [this] { exiting = true; };
    return h;
  }
  // Must match the name the updater builds from the version published in ready().
  fs::path installer() const { return data.path() / "updates" / "KIV-Setup-v1.0.36.exe"; }

  // Declared in the derived class, so it is destroyed before the server, the signer and the folder
  // of the base class, which it uses.
  std::unique_ptr<SelfUpdater> u;
  std::optional<std::string> lecture;
  std::optional<fs::path> launched;
  std::vector<std::string> launch_args;
  bool exiting = false;
};

TEST_F(Install, RefusedUntilReadyAndOffWindows) {
  u = updater();
  // The hooks name Windows and report no lecture, so the missing download is the sole reason left
  // for refusing.
  EXPECT_EQ(error_of([&] { u->install_and_exit(hooks()); }), "لا يوجد تحديثٌ جاهزٌ للتثبيت. نزّله أوّلاً.");
  ready();
  auto linux_hooks = hooks();
  linux_hooks.platform = "linux";
  EXPECT_EQ(error_of([&] { u->install_and_exit(linux_hooks); }), "التثبيتُ التلقائيُّ متاحٌ على ويندوز فقط.");
  // A refusal over the platform does not use up the download: the state stays ready and the file
  // can still be installed.
  EXPECT_EQ(u->snapshot()["state"], "ready");
  EXPECT_FALSE(launched);
}

TEST_F(Install, ARunningLectureOrAnUnreadableDatabaseHoldsItBack) {
  ready();
  lecture = "الفيزياء";
  EXPECT_EQ(error_of([&] { u->install_and_exit(hooks()); }),
            "محاضرةُ «الفيزياء» ما زالت جارية — أنهِها ثمّ ثبّت التحديث. التثبيتُ يُغلق البرنامجَ فوراً.");
  auto broken = hooks();
  // A lecture query that fails counts as a reason to hold back, not as "no lecture". The exception
  // must also come out as an UpdateError, since error_of would let a runtime_error through.
  broken.running_lecture = []() -> std::optional<std::string> { throw std::runtime_error("disk I/O error"); };
  EXPECT_EQ(error_of([&] { u->install_and_exit(broken); }), "تعذّر فحصُ الجلسات قبل التثبيت — لم يُثبَّت شيء.");
  EXPECT_FALSE(launched);
  // Once the lecture ended, it goes ahead.
  lecture.reset();
  // Writing the answer out and parsing it again gives a plain json value, which can be compared
  // with the literal below whatever order the keys were sent in.
  auto out = json::parse(u->install_and_exit(hooks()).dump());
  EXPECT_EQ(out, json({{"state", "installing"}, {"message", "يجري التثبيت — سيُعاد فتحُ البرنامج تلقائيّاً."}}));
  EXPECT_EQ(launched, installer());
  // Fatal on purpose: front() and back() on an empty list would be undefined behaviour.
  ASSERT_EQ(launch_args.size(), 6u);
  EXPECT_EQ(launch_args.front(), "/SILENT");
  // rfind with position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(launch_args.back().rfind("/LOG=", 0), 0u);
  EXPECT_NE(launch_args.back().find("install.log"), std::string::npos);
  EXPECT_TRUE(exiting);
  EXPECT_EQ(u->snapshot()["state"], "installing");
  // Installing: no new download is started.
  EXPECT_EQ(error_of([&] { u->start_download(); }), "يجري تثبيتُ التحديث الآن — انتظر حتى يُعاد فتحُ البرنامج.");
}

TEST_F(Install, AFileChangedOnDiskIsDeletedAndNothingRuns) {
  ready();
  // Opened for appending, so the verified bytes stay and eight more follow. The unnamed stream
  // closes at the end of the statement, which puts the change on disk before the install reads the
  // file. The digest must be taken again at that point, as the state is still "ready".
  std::ofstream(installer(), std::ios::app) << "tampered";
  EXPECT_EQ(error_of([&] { u->install_and_exit(hooks()); }),
            "بصمةُ الملفّ المنزَّل لا تطابق البيان الموقَّع — حُذف الملفُّ ولم يُثبَّت. أعد المحاولة، وإن تكرّر فاتصل "
            "بالدعم.");
  EXPECT_FALSE(fs::exists(installer()));
  EXPECT_FALSE(launched);
  EXPECT_EQ(u->snapshot()["state"], "failed");
  // From "failed" a new start downloads afresh.
  u->start_download();
  EXPECT_EQ(settled(*u)["state"], "ready");
}

TEST_F(Install, AFailedLaunchOrAVanishedFileLeavesFailed) {
  ready();
  auto h = hooks();
  // The text of this exception must reach the user behind the updater's own prefix.
  h.launch = [](const fs::path&, const std::vector<std::string>&) { throw std::runtime_error("access denied"); };
  EXPECT_EQ(error_of([&] { u->install_and_exit(h); }), "تعذّر تشغيلُ المُثبِّت: access denied");
  EXPECT_EQ(u->snapshot()["state"], "failed");
  // The exit must not be requested when the launch failed. The program would otherwise close with
  // no installer running to open it again.
  EXPECT_FALSE(exiting);

  ready();
  // Removed after the download was declared ready, so the state and the disk disagree. A missing
  // file gets its own message, apart from the one for a wrong digest.
  fs::remove(installer());
  EXPECT_EQ(error_of([&] { u->install_and_exit(hooks()); }), "اختفى ملفُّ التحديث. أعد التنزيل.");
  EXPECT_EQ(u->snapshot()["state"], "failed");
}

}  // namespace
