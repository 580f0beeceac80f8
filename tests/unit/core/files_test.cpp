/*
 * Checks the small file helpers on real files in a temporary folder: replacing a file as a whole,
 * reading it back, and loading a value or creating it on first use. Contents and permission bits
 * are both compared, since an owner-only file must end up as 0600 whatever was there before.
 */
#include "core/files.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;

// Gives the nine permission bits. The zeroed struct makes a failed stat come out as 0, which can
// never match the expected 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FilesTest, WriteAtomicReplacesWholeAndLeavesNoTemporary) {
  kiv::test::TempDir dir;
  fs::path target = dir.path() / "sync.json";
  // The fourth argument names the temporary file; without it, as for "plain" below, the name
  // looked for is the target's with ".tmp" added.
  write_atomic(target, "first", /*owner_only=*/true, dir.path() / "sync.tmp");
  write_atomic(target, "second", /*owner_only=*/true, dir.path() / "sync.tmp");
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "sync.tmp"));

  fs::path plain = dir.path() / "plain";
  // The explicit length 3 keeps the zero byte; built from the bare literal the string would end
  // after "a".
  write_atomic(plain, std::string("a\0b", 3), /*owner_only=*/false);
  EXPECT_EQ(read_text(plain), std::string("a\0b", 3));
  EXPECT_FALSE(fs::exists(dir.path() / "plain.tmp"));
}

TEST(FilesTest, StaleTemporaryDoesNotLeakItsPermissions) {
  kiv::test::TempDir dir;
  // A leftover temporary open to everyone sits at the default name, so reusing it with its mode
  // would give the new file 0777.
  std::ofstream(dir.path() / "k.tmp") << "old";
  fs::permissions(dir.path() / "k.tmp", fs::perms::all);
  write_atomic(dir.path() / "k", "new", /*owner_only=*/true);
  EXPECT_EQ(mode_of(dir.path() / "k"), 0600u);
}

TEST(FilesTest, WriteAtomicFailsLoudlyWhenTheFolderIsMissing) {
  kiv::test::TempDir dir;
  EXPECT_THROW(write_atomic(dir.path() / "missing" / "f", "x", true), std::system_error);
}

TEST(FilesTest, ReadTextOfMissingOrFolder) {
  kiv::test::TempDir dir;
  EXPECT_FALSE(read_text(dir.path() / "nope").has_value());
  EXPECT_FALSE(read_text(dir.path()).has_value());
}

TEST(FilesTest, LoadOrCreate) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::string expected;  // "<new>" when the generator's value is expected
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "<new>"},
      {"value is trimmed", std::string("  abc\r\n"), "abc"},
      {"empty file", std::string(""), "<new>"},
      {"blank file", std::string("\n \t"), "<new>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::test::TempDir dir;
    // In the missing-file case "sub" does not exist either, so load_or_create has to make the
    // parent folder itself.
    fs::path p = dir.path() / "sub" / "value";
    if (c.existing) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << *c.existing;
    }
    std::string got = load_or_create(p, [] { return std::string("generated"); });
    if (c.expected == "<new>") {
      EXPECT_EQ(got, "generated");
      EXPECT_EQ(read_text(p), "generated");  // no line end
      EXPECT_EQ(mode_of(p), 0600u);
    } else {
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(read_text(p), *c.existing);  // left as it was
    }
  }
}

TEST(FilesTest, LoadOrCreateNeverReplacesAValueItCannotRead) {
  kiv::test::TempDir dir;
  // read_text gives nullopt for a folder just as for a missing file, so load_or_create has to tell
  // the two apart and throw.
  fs::create_directory(dir.path() / "value");  // exists, but is not a readable file
  EXPECT_THROW(load_or_create(dir.path() / "value", [] { return std::string("generated"); }), std::system_error);
}

TEST(FilesTest, TrimAscii) {
  EXPECT_EQ(trim_ascii(" \t\r\n\f\va b\n"), "a b");
  EXPECT_EQ(trim_ascii("   "), "");
  EXPECT_EQ(trim_ascii(""), "");
}

}  // namespace
}  // namespace kiv::core
