/*
 * Exercises how Settings is built from a map of variables and a .env file, and what it then keeps
 * on disk. The fixture is built afresh for each test with its own temporary folder, and load()
 * passes the test's map and the .env path to from_environment. Tests that reach secret.key or
 * instance_id set the data folder to a temporary one before ensure_ready() or instance_id(),
 * because those calls write there. The closing tests share one Settings between threads, then copy
 * one, to show that pairing values change as a unit and belong to one object.
 */
#include "core/settings.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/temp_dir.h"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Replaces whatever the file held, so an empty text leaves an empty file, not a missing one. The
// stream closes on return, so the bytes are written out before Settings reads them.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// An unreadable file yields a marker that equals no key or id, so the comparison fails with
// readable text.
std::string read_file(const fs::path& p) { return read_text(p).value_or("<missing>"); }

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat gives mode 0, which cannot pass for 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 0777;
}

// Also true for an empty string, so callers check the length as well.
bool lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

class SettingsTest : public ::testing::Test {
 protected:
  // Must stay declared before dotenv_, whose initialiser calls dir_.path(); members are
  // initialised in declaration order.
  kiv::test::TempDir dir_;
  fs::path dotenv_ = dir_.path() / ".env";

  // The .env file exists only if the test wrote one, so load({}) also covers a missing file.
  Settings load(const Env& env) { return Settings::from_environment(&env, dotenv_); }
};

TEST_F(SettingsTest, DefaultsWithNothingConfigured) {
  Settings s = load({});
  EXPECT_EQ(s.app_name_ar, "KIV");
  EXPECT_EQ(s.app_name_en, "KIV");
  EXPECT_EQ(s.version, "1.0.35");
  EXPECT_EQ(s.version, VERSION);
  EXPECT_EQ(s.update_manifest_url, "https://updates.kiv-attendance.org/landing/kiv-latest.json");
  EXPECT_TRUE(s.update_check_enabled);
  EXPECT_EQ(s.mode, AppMode::central);
  EXPECT_FALSE(s.is_room());
  EXPECT_EQ(s.data_dir, Settings::default_data_dir());
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 8600);
  EXPECT_FALSE(s.api_docs);
  EXPECT_EQ(s.secret_key, "");
  EXPECT_EQ(s.access_token_minutes, 720);
  EXPECT_EQ(s.checkin_ticket_minutes, 25);
  EXPECT_EQ(s.checkin_window_minutes, 15);
  EXPECT_EQ(s.qr_rotate_seconds, 30);
  EXPECT_EQ(s.qr_grace_seconds, 90);
  PairingValues p = s.pairing();
  EXPECT_EQ(p.central_url, "");
  EXPECT_EQ(p.sync_secret, "");
  EXPECT_EQ(p.sync_interval_seconds, 60);
  EXPECT_EQ(p.relay_url, "");
  EXPECT_EQ(p.relay_token, "");
  EXPECT_EQ(p.device_secret, "");
}

TEST_F(SettingsTest, PrecedenceDefaultsThenDotenvThenEnvironment) {
  struct Case {
    const char* name;
    std::string dotenv;
    Env env;
    int port;
    AppMode mode;
    std::string central_url;
  };
  // Sources merge variable by variable. In the third row the port is 8800 from the map, while the
  // mode is still room from .env. The last row shows that an empty value counts as set: it hides
  // the .env URL instead of falling through to it.
  const Case cases[] = {
      {"defaults", "", {}, 8600, AppMode::central, ""},
      {".env over defaults", "KIV_PORT=8700\nKIV_MODE=room\nKIV_CENTRAL_URL=http://c.test\n", {}, 8700,
       AppMode::room, "http://c.test"},
      {"environment over .env", "KIV_PORT=8700\nKIV_MODE=room\n", {{"KIV_PORT", "8800"}}, 8800, AppMode::room, ""},
      {"environment alone", "", {{"KIV_MODE", "room"}, {"KIV_CENTRAL_URL", "http://env.test"}}, 8600,
       AppMode::room, "http://env.test"},
      {"names ignore case", "kiv_port=8701\n", {{"Kiv_Mode", "room"}, {"kiv_central_url", "http://x.test"}}, 8701,
       AppMode::room, "http://x.test"},
      {"unknown and unprefixed names are ignored", "PORT=1\nKIV_NOPE=2\n", {{"MODE", "room"}, {"KIV_X", "y"}}, 8600,
       AppMode::central, ""},
      {"empty environment value still wins over .env", "KIV_CENTRAL_URL=http://file.test\n",
       {{"KIV_CENTRAL_URL", ""}}, 8600, AppMode::central, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file; a row with empty dotenv text runs with no file at all.
    fs::remove(dotenv_);
    if (!c.dotenv.empty()) write_file(dotenv_, c.dotenv);
    Settings s = load(c.env);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.central_url(), c.central_url);
  }
}

TEST_F(SettingsTest, DotenvLineForms) {
  // A # starts a comment at the head of a line or after a space, but stays part of the value in
  // abc#def and inside quotes. The quoted Arabic name ends in a carriage return that must not
  // reach the value. The first line opens with a UTF-8 byte order mark; its last escape ends at #
  // only because # is no hex digit.
  write_file(dotenv_,
             "\xEF\xBB\xBF# a comment\n"
             "\n"
             "export KIV_HOST=127.0.0.1\n"
             "KIV_APP_NAME_AR=\"كلية الهندسة\"\r\n"
             "KIV_APP_NAME_EN='Engineering # College'\n"
             "KIV_RELAY_URL = https://relay.test   # the box\n"
             "KIV_SYNC_SECRET=abc#def\n"
             "not a setting line\n"
             "  # indented comment KIV_PORT=1\n");
  Settings s = load({});
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.app_name_ar, "كلية الهندسة");
  EXPECT_EQ(s.app_name_en, "Engineering # College");
  EXPECT_EQ(s.relay_url(), "https://relay.test");
  EXPECT_EQ(s.sync_secret(), "abc#def");
  // Still the default, so the KIV_PORT inside the indented comment was not read.
  EXPECT_EQ(s.port, 8600);
}

TEST_F(SettingsTest, BooleanSpellings) {
  struct Case {
    const char* text;
    bool value;
  };
  const Case cases[] = {{"1", true},      {"0", false},     {"true", true},  {"False", false}, {"YES", true},
                        {"no", false},    {"On", true},     {"off", false},  {" true ", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The two flags have opposite defaults, so whichever value is expected, one of them has to
    // move away from its default.
    Settings s = load({{"KIV_API_DOCS", c.text}, {"KIV_UPDATE_CHECK_ENABLED", c.text}});
    EXPECT_EQ(s.api_docs, c.value);
    EXPECT_EQ(s.update_check_enabled, c.value);
  }
}

TEST_F(SettingsTest, WrongTypesAreConfigErrorsNamingVariableAndValue) {
  struct Case {
    const char* name;
    std::string dotenv;
    Env env;
    std::vector<std::string> mentions;
  };
  // 99999999999 is past 2147483647, the largest 32-bit int, so it must be refused and not wrapped.
  // A lower-case name is reported in the spelling it was given, and an error from .env names the
  // file too.
  const Case cases[] = {
      {"port not a number", "", {{"KIV_PORT", "eighty"}}, {"KIV_PORT", "eighty"}},
      {"port with junk", "", {{"KIV_PORT", "86 00"}}, {"KIV_PORT", "86 00"}},
      {"integer overflow", "", {{"KIV_ACCESS_TOKEN_MINUTES", "99999999999"}}, {"KIV_ACCESS_TOKEN_MINUTES"}},
      {"real for an integer", "", {{"KIV_QR_ROTATE_SECONDS", "30.5"}}, {"KIV_QR_ROTATE_SECONDS", "30.5"}},
      {"unknown mode", "", {{"KIV_MODE", "hall"}}, {"KIV_MODE", "hall", "room", "central"}},
      {"mode is case-sensitive", "", {{"KIV_MODE", "Room"}}, {"KIV_MODE", "Room"}},
      {"boolean", "", {{"kiv_api_docs", "maybe"}}, {"kiv_api_docs", "maybe"}},
      {"bad value in .env", "KIV_PORT=abc\n", {}, {"KIV_PORT", "abc", ".env"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dotenv_);
    if (!c.dotenv.empty()) write_file(dotenv_, c.dotenv);
    try {
      load(c.env);
      // Reached only when load() returns normally. It records the failure without stopping, so the
      // remaining rows still run.
      ADD_FAILURE() << "no ConfigError";
    } catch (const ConfigError& e) {
      std::string what = e.what();
      for (const auto& m : c.mentions) EXPECT_NE(what.find(m), std::string::npos) << what;
    }
  }
}

TEST_F(SettingsTest, DerivedValuesFollowModeAndFolder) {
  Settings s = load({{"KIV_DATA_DIR", dir_.path().string()}});
  EXPECT_EQ(s.db_path(), dir_.path() / "kiv_central.db");
  EXPECT_EQ(s.database_url(), "sqlite:///" + (dir_.path() / "kiv_central.db").string());
  // Changing the mode after loading is enough to change the path, so db_path() works it out at
  // each call.
  s.mode = AppMode::room;
  EXPECT_TRUE(s.is_room());
  EXPECT_EQ(s.db_path(), dir_.path() / "kiv_room.db");
  EXPECT_EQ(to_string(AppMode::room), "room");
  EXPECT_EQ(parse_app_mode("central"), AppMode::central);
}

TEST_F(SettingsTest, DefaultDataDirIsInTheHomeFolder) {
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the text getenv pointed to. Afterwards old serves
  // only to tell an unset HOME from an empty one.
  std::string saved = old ? old : "";
  setenv("HOME", dir_.path().c_str(), 1);
  // EXPECT, unlike ASSERT, does not leave the test on failure, so HOME is restored below either
  // way.
  EXPECT_EQ(Settings::default_data_dir(), dir_.path() / ".kiv");
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST_F(SettingsTest, EnsureReadyCreatesFoldersAndAKeptKey) {
  Settings s = load({});
  // Neither level exists yet, so ensure_ready() has to create the parents as well.
  s.data_dir = dir_.path() / "nested" / "data";
  s.ensure_ready();
  EXPECT_TRUE(fs::is_directory(s.data_dir / "backups"));
  std::string key = read_file(s.data_dir / "secret.key");
  // 64 hex digits stand for 32 bytes.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(lower_hex(key));
  EXPECT_EQ(s.secret_key, key);
  EXPECT_EQ(mode_of(s.data_dir / "secret.key"), 0600u);

  s.ensure_ready();
  EXPECT_EQ(s.secret_key, key);
  // A new object starts with an empty secret_key, so a matching key can only have come from the
  // file.
  Settings again = load({});
  again.data_dir = s.data_dir;
  again.ensure_ready();
  EXPECT_EQ(again.secret_key, key);
}

TEST_F(SettingsTest, SecretKeyFileCases) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // content before start-up
    std::string env_key;
    bool keeps_file_value;
  };
  const Case cases[] = {
      {"existing key is trimmed and kept", std::string("  abc123\n"), "", true},
      {"empty file replaced by a new key", std::string(""), "", false},
      {"blank file replaced by a new key", std::string(" \n\t"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each row, so a key made by one row is not found by the next.
    kiv::test::TempDir d;
    if (c.file) write_file(d.path() / "secret.key", *c.file);
    Settings s = load({});
    s.data_dir = d.path();
    s.ensure_ready();
    if (c.keeps_file_value) {
      EXPECT_EQ(s.secret_key, "abc123");
    } else {
      EXPECT_EQ(s.secret_key.size(), 64u);
      // The new key must also replace the blank file, or the next start would make a different
      // one.
      EXPECT_EQ(read_file(d.path() / "secret.key"), s.secret_key);
    }
  }
}

TEST_F(SettingsTest, KeyFromEnvironmentLeavesTheFileAlone) {
  Settings s = load({{"KIV_SECRET_KEY", "from-env"}, {"KIV_DATA_DIR", dir_.path().string()}});
  s.ensure_ready();
  EXPECT_EQ(s.secret_key, "from-env");
  EXPECT_FALSE(fs::exists(dir_.path() / "secret.key"));
}

TEST_F(SettingsTest, InstanceIdIsCreatedOnceAndKept) {
  Settings s = load({});
  s.data_dir = dir_.path();
  std::string id = s.instance_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(lower_hex(id));
  EXPECT_EQ(read_file(dir_.path() / "instance_id"), id);
  EXPECT_EQ(mode_of(dir_.path() / "instance_id"), 0600u);
  EXPECT_EQ(s.instance_id(), id);

  // An emptied file counts as no identity, and with no stored_identity callback set a new one is
  // made.
  write_file(dir_.path() / "instance_id", "");
  std::string replaced = s.instance_id();
  EXPECT_EQ(replaced.size(), 32u);
  EXPECT_NE(replaced, id);
}

TEST_F(SettingsTest, InstanceIdComesBackFromTheDatabase) {
  Settings s = load({});
  s.data_dir = dir_.path();
  const std::string stored = "0123456789abcdef0123456789abcdef";
  int calls = 0;
  s.stored_identity = [&]() -> std::optional<std::string> {
    ++calls;
    return stored;
  };
  EXPECT_EQ(s.instance_id(), stored);
  EXPECT_EQ(read_file(dir_.path() / "instance_id"), stored);
  // Once the file is there the database is not asked again.
  EXPECT_EQ(s.instance_id(), stored);
  // The first call asked the callback and wrote the file; the second was answered without it.
  EXPECT_EQ(calls, 1);

  fs::remove(dir_.path() / "instance_id");
  // With the file gone the callback is asked again, so the id is not remembered inside the object.
  EXPECT_EQ(s.instance_id(), stored);
  EXPECT_EQ(calls, 2);
}

TEST_F(SettingsTest, DatabaseFailuresCountAsNoStoredIdentity) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> fn;
  };
  // Each row must end in a fresh id. The null callback matters because calling an empty
  // std::function throws, and the throwing one shows that the exception does not leave
  // instance_id().
  const Case cases[] = {
      {"no callback yet", nullptr},
      {"callback throws", []() -> std::optional<std::string> { throw std::runtime_error("no such table"); }},
      {"no row", []() -> std::optional<std::string> { return std::nullopt; }},
      {"empty value", []() -> std::optional<std::string> { return std::string(""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::test::TempDir d;
    Settings s = load({});
    s.data_dir = d.path();
    s.stored_identity = c.fn;
    std::string id = s.instance_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(read_file(d.path() / "instance_id"), id);
  }
}

TEST_F(SettingsTest, ConcurrentFirstUsesAgreeOnOneIdentity) {
  Settings s = load({});
  s.data_dir = dir_.path();
  // Sized beforehand so each thread writes its own element and the vector never reallocates under
  // them. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { ids[i] = s.instance_id(); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST_F(SettingsTest, ReadersGetConsistentPairingCopies) {
  Settings s = load({});
  PairingValues a{"http://a.test", "key-a", 60, "http://relay-a.test", "tok-a", "dev-a"};
  PairingValues b{"http://b.test", "key-b", 90, "http://relay-b.test", "tok-b", "dev-b"};
  // Set before the readers start: the default values match neither a nor b and would be counted as
  // torn.
  s.set_pairing(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    // The whole struct is assigned inside one callback: b on even turns, a on odd ones.
    for (int i = 0; i < 2000; ++i) s.with_pairing([&](PairingValues& p) { p = (i % 2) ? a : b; });
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        // One call takes all the fields together; separate getters could straddle a write and mix
        // a with b.
        PairingValues p = s.pairing();
        bool is_a = p.central_url == a.central_url && p.sync_secret == a.sync_secret && p.relay_token == a.relay_token;
        bool is_b = p.central_url == b.central_url && p.sync_secret == b.sync_secret && p.relay_token == b.relay_token;
        if (!is_a && !is_b) ++torn;
      }
    });
  // The writer sets stop as it finishes, which is what lets the readers' loops end.
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(SettingsTest, CopiesAreIndependent) {
  Settings s = load({{"KIV_CENTRAL_URL", "http://a.test"}, {"KIV_PORT", "9000"}});
  Settings copy = s;
  // If copies shared their pairing values, this change would show through s as well.
  copy.with_pairing([](PairingValues& p) { p.central_url = "http://b.test"; });
  copy.port = 9001;
  EXPECT_EQ(s.central_url(), "http://a.test");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(copy.central_url(), "http://b.test");
}

}  // namespace
}  // namespace kiv::core
