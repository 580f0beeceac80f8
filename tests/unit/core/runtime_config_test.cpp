/*
 * Checks how pairing settings from the environment are combined with sync.json and how changes are
 * saved back. Tests call start() to build the settings, then usually load the file over them or
 * save through the config object, and compare the live settings with the JSON on disk. Settings
 * and file must agree after a save, and keys outside the pairing must survive it. Other tests
 * cover switching a room to another college, broken files and parallel writers.
 */
#include "core/runtime_config.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;

// config_ is built on settings_, so settings_ must be declared first. start() assigns into that
// same object rather than replacing it, which lets config_ go on working with the new values.
class RuntimeConfigTest : public ::testing::Test {
 protected:
  kiv::test::TempDir dir_;
  Settings settings_;
  RuntimeConfig config_{settings_};

  // Settings as a headless start builds them, with `env` as the environment.
  void start(const Env& env) {
    Env full = env;
    full["KIV_DATA_DIR"] = dir_.path().string();
    // The data folder is set after copying env, so no test can point it away from its own
    // temporary folder. No test creates no.env, so no values come from there.
    settings_ = Settings::from_environment(&full, dir_.path() / "no.env");
  }
  fs::path file() const { return dir_.path() / "sync.json"; }
  void write_raw(const std::string& text) {
    std::ofstream out(file(), std::ios::binary);
    out << text;
  }
  // value() throws if the file could not be read, and parse throws on invalid JSON, so a broken
  // save ends the test instead of passing as an empty document.
  ordered_json read_json() const { return ordered_json::parse(read_text(file()).value()); }
};

TEST_F(RuntimeConfigTest, WithoutSyncJsonTheEnvironmentIsTheSource) {
  start({{"KIV_CENTRAL_URL", "http://central.test"}});
  config_.load_into_settings();
  SyncState st = config_.sync_state();
  EXPECT_EQ(st.central_url, "http://central.test");
  EXPECT_EQ(st.source, "متغيّرات البيئة");
  EXPECT_FALSE(st.secret_set);
  EXPECT_EQ(st.sync_interval_seconds, 60);
  // Comparing the whole text also fixes the key order and the unescaped Arabic. The sync key
  // appears only as the secret_set flag, never as a value.
  EXPECT_EQ(st.to_json().dump(),
            R"({"central_url":"http://central.test","secret_set":false,"sync_interval_seconds":60,"source":"متغيّرات البيئة"})");
}

TEST_F(RuntimeConfigTest, FileValuesOverTheEnvironment) {
  struct Case {
    const char* name;
    std::string file;
    PairingValues expected;
  };
  const Env env = {{"KIV_CENTRAL_URL", "http://env.test"}, {"KIV_SYNC_SECRET", "env-key-0123456789"},
                   {"KIV_SYNC_INTERVAL_SECONDS", "45"},    {"KIV_RELAY_URL", "http://relay-env.test"},
                   {"KIV_RELAY_TOKEN", "env-token"},       {"KIV_DEVICE_SECRET", "env-device"}};
  const PairingValues from_env{"http://env.test", "env-key-0123456789", 45, "http://relay-env.test", "env-token",
                               "env-device"};
  // Copies the environment's values and applies one change, so a row states only what the file
  // should alter.
  auto with = [&](auto change) {
    PairingValues p = from_env;
    change(p);
    return p;
  };
  // An empty text replaces either address but leaves the three secrets alone. The interval counts
  // only as a JSON integer from 10 to 3600: 60.0, "60" and true are ignored, not converted. A
  // value of the wrong type is passed over on its own, leaving the environment's value.
  const Case cases[] = {
      {"empty central_url wins", R"({"central_url": ""})", with([](PairingValues& p) { p.central_url = ""; })},
      {"all values", R"({"central_url":"http://file.test","sync_secret":"file-key","sync_interval_seconds":120,
         "relay_url":"http://relay-file.test","relay_token":"file-token","device_secret":"file-device"})",
       PairingValues{"http://file.test", "file-key", 120, "http://relay-file.test", "file-token", "file-device"}},
      {"empty key, token and device key do not clear",
       R"({"sync_secret":"","relay_token":"","device_secret":""})", from_env},
      {"empty relay_url clears", R"({"relay_url":""})", with([](PairingValues& p) { p.relay_url = ""; })},
      {"interval 5 ignored", R"({"sync_interval_seconds":5})", from_env},
      {"interval of two hours ignored", R"({"sync_interval_seconds":7200})", from_env},
      {"interval as text ignored", R"({"sync_interval_seconds":"60"})", from_env},
      {"interval as a real ignored", R"({"sync_interval_seconds":60.0})", from_env},
      {"interval as a boolean ignored", R"({"sync_interval_seconds":true})", from_env},
      {"interval bounds accepted (10)", R"({"sync_interval_seconds":10})",
       with([](PairingValues& p) { p.sync_interval_seconds = 10; })},
      {"interval bounds accepted (3600)", R"({"sync_interval_seconds":3600})",
       with([](PairingValues& p) { p.sync_interval_seconds = 3600; })},
      {"wrong types ignored", R"({"central_url":5,"relay_url":null,"sync_secret":7})", from_env},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are rebuilt for every row because the load writes into them; without this, values
    // from the row before would remain.
    start(env);
    write_raw(c.file);
    config_.load_into_settings();
    PairingValues p = settings_.pairing();
    EXPECT_EQ(p.central_url, c.expected.central_url);
    EXPECT_EQ(p.sync_secret, c.expected.sync_secret);
    EXPECT_EQ(p.sync_interval_seconds, c.expected.sync_interval_seconds);
    EXPECT_EQ(p.relay_url, c.expected.relay_url);
    EXPECT_EQ(p.relay_token, c.expected.relay_token);
    EXPECT_EQ(p.device_secret, c.expected.device_secret);
    // The source names the interface once the file has been read, even in rows where none of its
    // values was taken.
    EXPECT_EQ(config_.sync_state().source, "الواجهة");
  }
}

TEST_F(RuntimeConfigTest, UnreadableFileIsLoggedAndTheEnvironmentStays) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"not JSON", [&] { write_raw("{central_url: "); }},
      {"top level is not an object", [&] { write_raw(R"(["http://file.test"])"); }},
      {"a folder, not a file", [&] { fs::create_directory(file()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, be it a file or a folder, since each case builds its own
    // obstacle at the same path.
    fs::remove_all(file());
    c.make();
    start({{"KIV_CENTRAL_URL", "http://env.test"}});
    kiv::test::LogCapture logs;
    config_.load_into_settings();
    // The load returns normally in all three cases, and the environment's address is still in
    // force.
    EXPECT_EQ(settings_.central_url(), "http://env.test");
    EXPECT_TRUE(logs.contains("WARNING kiv.runtime_config :: تعذّرت قراءة " + file().string() +
                              " — يُعتمد على متغيّرات البيئة"))
        << logs.text();
    // A later save starts from an empty object rather than failing.
    if (!fs::is_directory(file())) {
      config_.save_lan_override("10.0.0.5");
      EXPECT_EQ(config_.get_lan_override(), "10.0.0.5");
    }
  }
}

TEST_F(RuntimeConfigTest, SavingRelayRewritesThePairingAndKeepsOtherKeys) {
  start({{"KIV_CENTRAL_URL", "http://env.test"}, {"KIV_SYNC_SECRET", "env-key-0123456789"}});
  write_raw(R"({"lan_override":"192.168.1.20","applied_snapshot":"snap-7","extra":{"kept":true}})");
  config_.load_into_settings();
  // The loaded file had no pairing keys, so the values written beside the relay ones come from the
  // environment and the defaults. All six are written, even the device key that is still empty.
  config_.save_relay("  https://relay.test  ", std::string("  tok  "));

  ordered_json doc = read_json();
  EXPECT_EQ(doc["central_url"], "http://env.test");
  EXPECT_EQ(doc["sync_secret"], "env-key-0123456789");
  EXPECT_EQ(doc["sync_interval_seconds"], 60);
  EXPECT_EQ(doc["relay_url"], "https://relay.test");
  EXPECT_EQ(doc["relay_token"], "tok");
  EXPECT_EQ(doc["device_secret"], "");
  EXPECT_EQ(doc["lan_override"], "192.168.1.20");
  EXPECT_EQ(doc["applied_snapshot"], "snap-7");
  // A nested object that the pairing code has no use for must come through the rewrite intact.
  EXPECT_EQ(doc["extra"]["kept"], true);
  EXPECT_EQ(config_.get_applied_snapshot(), "snap-7");

  // An absent token keeps the current one.
  config_.save_relay("https://relay2.test", std::nullopt);
  EXPECT_EQ(settings_.relay_token(), "tok");
  EXPECT_EQ(read_json()["relay_token"], "tok");
  EXPECT_EQ(read_json()["relay_url"], "https://relay2.test");
}

TEST_F(RuntimeConfigTest, FileIsWrittenWholeReadableAndOwnerOnly) {
  start({});
  // The address and the key both end in blanks, to show that only the address is trimmed. Blanks
  // may be part of a key.
  config_.save_sync("  http://مركز.test/  ", std::string("key with spaces  "), 90);
  std::string text = read_text(file()).value();
  EXPECT_NE(text.find("\n  \"central_url\": \"http://مركز.test/\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  // A leftover sync.tmp would mean that the save had not finished putting its result in place.
  EXPECT_FALSE(fs::exists(dir_.path() / "sync.tmp"));
  struct stat st {};
  ::stat(file().c_str(), &st);
  // The mask drops the file type bits from st_mode; 0600 lets only the owner read and write, as
  // the file holds keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key is stored exactly as given; the address trimmed.
  EXPECT_EQ(settings_.sync_secret(), "key with spaces  ");
  EXPECT_EQ(settings_.central_url(), "http://مركز.test/");
  EXPECT_EQ(config_.sync_state().source, "الواجهة");
  EXPECT_TRUE(config_.sync_state().secret_set);

  // Another start reads back what was saved.
  Settings fresh = Settings::from_environment(nullptr, dir_.path() / "no.env");
  // These settings are not built by start(), so the folder has to be set by hand before loading,
  // or the saved file would not be found.
  fresh.data_dir = dir_.path();
  RuntimeConfig(fresh).load_into_settings();
  EXPECT_EQ(fresh.central_url(), "http://مركز.test/");
  EXPECT_EQ(fresh.sync_secret(), "key with spaces  ");
  EXPECT_EQ(fresh.sync_interval_seconds(), 90);
}

// On saving, nullopt means "not given" and keeps the current key, while an empty text is a real
// value and removes it. Loading a file differs: there an empty sync_secret leaves the
// environment's key in place.
TEST_F(RuntimeConfigTest, AbsentSecretKeepsTheKeyAndAnEmptyOneClearsIt) {
  start({{"KIV_SYNC_SECRET", "env-key-0123456789"}});
  config_.save_sync("http://c.test", std::nullopt, 30);
  EXPECT_EQ(settings_.sync_secret(), "env-key-0123456789");
  EXPECT_EQ(read_json()["sync_secret"], "env-key-0123456789");
  config_.save_sync("http://c.test", std::string(""), 30);
  EXPECT_EQ(settings_.sync_secret(), "");
  EXPECT_FALSE(config_.sync_state().secret_set);
}

TEST_F(RuntimeConfigTest, CollegeSwitchOnlyWhenARoomChangesCollege) {
  struct Case {
    const char* name;
    std::string mode;
    std::string current_key;
    std::optional<std::string> new_key;
    bool switches;
  };
  // A switch needs room mode, a current key, and a new key that is not empty and differs once
  // blanks are trimmed. First pairing and clearing the key each lack one side of the comparison,
  // so nothing is deleted.
  const Case cases[] = {
      {"room, key A to key B", "room", "college-key-A-0001", std::string("college-key-B-0002"), true},
      {"room, key A again with blanks", "room", "college-key-A-0001", std::string("  college-key-A-0001 "), false},
      {"room, first pairing", "room", "", std::string("college-key-A-0001"), false},
      {"room, clearing the key", "room", "college-key-A-0001", std::string(""), false},
      {"room, no key given", "room", "college-key-A-0001", std::nullopt, false},
      {"central, key A to key B", "central", "college-key-A-0001", std::string("college-key-B-0002"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file saved by the previous row is still there but is not loaded, so each row starts from
    // its environment values alone.
    start({{"KIV_MODE", c.mode}, {"KIV_SYNC_SECRET", c.current_key}, {"KIV_DEVICE_SECRET", "device-of-A"}});
    int calls = 0;
    // Counting the calls shows that the deletion runs exactly once on a switch and not at all
    // otherwise. The returned 42 must turn up in the warning as the number of rows removed.
    config_.set_delete_academic_rows([&] {
      ++calls;
      return 42;
    });
    kiv::test::LogCapture logs;
    config_.save_sync("http://c.test", c.new_key, 60);

    EXPECT_EQ(calls, c.switches ? 1 : 0);
    // The device key belongs to the old college, so it must go from both memory and disk on a
    // switch and stay untouched in the other cases.
    EXPECT_EQ(settings_.device_secret(), c.switches ? "" : "device-of-A");
    EXPECT_EQ(read_json()["device_secret"], c.switches ? "" : "device-of-A");
    // Trimming serves only the comparison: the key given with blanks is stored with them. Without
    // a new key the current one stays.
    EXPECT_EQ(settings_.sync_secret(), c.new_key.value_or(c.current_key));
    bool warned = logs.contains(
        "WARNING kiv.tenancy :: أُقرن الجهازُ بكليّةٍ أخرى — مُحي مفتاحُ الجهاز و42 صفّاً أكاديميّاً من الكليّة "
        "السابقة (الحضورُ محفوظٌ وموسوم)");
    EXPECT_EQ(warned, c.switches) << logs.text();
  }
}

TEST_F(RuntimeConfigTest, FailedCleanupIsLoggedAndTheNewKeyIsStored) {
  start({{"KIV_MODE", "room"}, {"KIV_SYNC_SECRET", "college-key-A-0001"}, {"KIV_DEVICE_SECRET", "device-of-A"}});
  // The return type is written out because a lambda that only throws would be deduced as void,
  // which does not fit a function returning int.
  config_.set_delete_academic_rows([]() -> int { throw std::runtime_error("database is locked"); });
  kiv::test::LogCapture logs;
  config_.save_sync("http://c.test", std::string("college-key-B-0002"), 60);
  // The exception must not escape save_sync. The new key is stored and the old device key cleared
  // even though the old rows could not be deleted.
  EXPECT_EQ(settings_.sync_secret(), "college-key-B-0002");
  EXPECT_EQ(read_json()["sync_secret"], "college-key-B-0002");
  EXPECT_EQ(settings_.device_secret(), "");
  EXPECT_TRUE(logs.contains("kiv.tenancy :: تعذّر تنظيفُ بيانات الكليّة السابقة: database is locked")) << logs.text();
  // The message about a completed switch, with its row count, must not appear when the deletion
  // failed.
  EXPECT_FALSE(logs.contains("أُقرن الجهازُ"));
}

TEST_F(RuntimeConfigTest, DeviceSecretIsTrimmedAndRewritesThePairing) {
  start({{"KIV_CENTRAL_URL", "http://c.test"}});
  config_.save_device_secret("  dev-key  ");
  EXPECT_EQ(settings_.device_secret(), "dev-key");
  ordered_json doc = read_json();
  EXPECT_EQ(doc["device_secret"], "dev-key");
  EXPECT_EQ(doc["central_url"], "http://c.test");
  // Exactly the six pairing keys: saving one of them writes them all, and nothing else was in the
  // file.
  EXPECT_EQ(doc.size(), 6u);
}

TEST_F(RuntimeConfigTest, LanOverrideAndSnapshotMark) {
  start({});
  EXPECT_EQ(config_.get_lan_override(), "");
  EXPECT_EQ(config_.get_applied_snapshot(), "");
  config_.save_lan_override(" 192.168.1.7 ");
  // The trailing line break is trimmed along with the blank.
  config_.save_applied_snapshot(" mark-1\n");
  EXPECT_EQ(config_.get_lan_override(), "192.168.1.7");
  EXPECT_EQ(config_.get_applied_snapshot(), "mark-1");
  // These are not pairing values: saving them writes no pairing keys.
  EXPECT_EQ(read_json().size(), 2u);
  // An empty text clears the override, and the snapshot mark saved beside it must not be
  // disturbed.
  config_.save_lan_override("");
  EXPECT_EQ(config_.get_lan_override(), "");
  EXPECT_EQ(config_.get_applied_snapshot(), "mark-1");
}

// Four threads each save a different setting 25 times to one file. Every save has to read the
// document, change it and write it back as one step; if two read the same state, the later write
// would drop the other's key.
TEST_F(RuntimeConfigTest, ConcurrentWritersNeverLoseEachOthersKeys) {
  start({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread copies its own t but shares config_. Every setting has one writer, so its
      // final value is known whatever the interleaving: i ends at 24, which gives tok-24 and an
      // interval of 10 + 24 = 34.
      for (int i = 0; i < 25; ++i) {
        switch (t) {
          case 0: config_.save_lan_override("10.0.0." + std::to_string(i)); break;
          case 1: config_.save_applied_snapshot("mark-" + std::to_string(i)); break;
          case 2: config_.save_relay("https://relay.test", "tok-" + std::to_string(i)); break;
          case 3: config_.save_sync("http://c.test", std::nullopt, 10 + i); break;
        }
      }
    });
  // Reading the file before all writers are joined could show a value from the middle of the run.
  for (auto& th : threads) th.join();
  ordered_json doc = read_json();
  EXPECT_EQ(doc["lan_override"], "10.0.0.24");
  EXPECT_EQ(doc["applied_snapshot"], "mark-24");
  EXPECT_EQ(doc["relay_token"], "tok-24");
  EXPECT_EQ(doc["sync_interval_seconds"], 34);
  // The relay writer rewrites all six pairing keys too, so this address and the interval last only
  // if it uses the values that save_sync has just set.
  EXPECT_EQ(doc["central_url"], "http://c.test");
}

}  // namespace
}  // namespace kiv::core
