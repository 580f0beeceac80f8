#include "http/file_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <system_error>

#include "http/filters.h"
#include "support/temp_dir.h"

namespace kiv::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// File times are coarse: a test that rewrites a file gives each version its
// own modification time, a minute apart, instead of relying on the clock.
void write_at(const fs::path& p, const std::string& text, int minutes_ago) {
  write(p, text);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

std::string fmt_name(int i) {
  std::string name = "f0.txt";
  name[1] = static_cast<char>('0' + i);
  return name;
}

FileCacheOptions no_settle() {
  FileCacheOptions o;
  o.settle = 0ms;
  return o;
}

TEST(HttpFileCache, ServesTheBytesOnDiskAndNoticesEveryChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // nullptr: the file is left alone
    bool same_entry;
    std::string after;  // the bytes load() must give afterwards
  };
  const std::vector<Case> cases = {
      {"untouched: the kept copy", nullptr, true, "version one"},
      {"same length, new content", [](const fs::path& p) { write_at(p, "version two", 5); }, false, "version two"},
      {"longer content", [](const fs::path& p) { write_at(p, "version three!", 5); }, false, "version three!"},
      {"replaced by another file",
       [](const fs::path& p) {
         write_at(p.string() + ".new", "a fresh file", 10);
         fs::rename(p.string() + ".new", p);
       },
       false, "a fresh file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "a.txt";
    write_at(file, "version one", 10);
    FileCache cache(no_settle());
    auto first = cache.load(file);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->data(), "version one");
    EXPECT_EQ(cache.find(file), first);

    if (c.change) c.change(file);
    auto found = cache.find(file);
    EXPECT_EQ(found == first, c.same_entry);
    if (!c.same_entry) {
      EXPECT_EQ(found, nullptr);
    }
    auto again = cache.load(file);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->data(), c.after);
    EXPECT_EQ(cache.find(file), again);  // the new version is kept in turn
  }
}

TEST(HttpFileCache, MissingLargeAndJustWrittenFiles) {
  test::TempDir dir;
  FileCacheOptions o = no_settle();
  o.max_file_bytes = 100;
  FileCache cache(o);

  const fs::path gone = dir.path() / "gone.txt";
  write_at(gone, "here for now", 10);
  ASSERT_NE(cache.load(gone), nullptr);
  fs::remove(gone);
  EXPECT_EQ(cache.find(gone), nullptr);
  EXPECT_THROW(cache.load(gone), std::system_error);

  const fs::path big = dir.path() / "big.txt";
  write_at(big, std::string(101, 'x'), 10);
  EXPECT_EQ(cache.load(big), nullptr);  // the caller streams it from disk
  const fs::path edge = dir.path() / "edge.txt";
  write_at(edge, std::string(100, 'x'), 10);
  EXPECT_NE(cache.load(edge), nullptr);

  EXPECT_THROW(cache.load(dir.path()), std::system_error);  // a folder is no file

  // Changed a moment ago: served, but not kept, since a second write of the
  // same length within the file system's time resolution could go unseen.
  FileCache settling;  // default settle
  const fs::path fresh = dir.path() / "fresh.txt";
  write(fresh, "just written");
  auto served = settling.load(fresh);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->data(), "just written");
  EXPECT_EQ(settling.find(fresh), nullptr);
  write(fresh, "just changed");
  EXPECT_EQ(settling.load(fresh)->data(), "just changed");
}

TEST(HttpFileCache, StaysWithinItsBudgetDroppingTheOldestFirst) {
  test::TempDir dir;
  FileCacheOptions o = no_settle();
  o.max_file_bytes = 1000;
  o.max_total_bytes = 3 * (2 * 1000 + 400);  // three entries of 1000 bytes and their keys
  FileCache cache(o);
  std::vector<fs::path> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(dir.path() / fmt_name(i));
    write_at(files.back(), std::string(1000, static_cast<char>('a' + i)), 10);
    ASSERT_NE(cache.load(files.back()), nullptr);
    EXPECT_LE(cache.charged_bytes(), o.max_total_bytes);
  }
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_EQ(cache.find(files[0]), nullptr);
  EXPECT_EQ(cache.find(files[1]), nullptr);
  for (int i = 2; i < 5; ++i) EXPECT_NE(cache.find(files[i]), nullptr) << i;
  // An evicted file is still answered, read again from disk.
  EXPECT_EQ(cache.load(files[0])->data(), std::string(1000, 'a'));
}

TEST(HttpFileCache, KeepsOneGzipCopyPerFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "page.html";
  std::string page;
  while (page.size() < 2000) page += "<p>الحضور</p>\n";
  write_at(file, page, 10);
  FileCache cache(no_settle());
  auto entry = cache.load(file);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->has_gzipped());
  const std::string& z = entry->gzipped();
  EXPECT_TRUE(entry->has_gzipped());
  EXPECT_LT(z.size(), page.size());
  EXPECT_EQ(gunzip(z), page);
  EXPECT_EQ(&cache.find(file)->gzipped(), &z);  // made once, kept with the entry
}

}  // namespace
}  // namespace kiv::http
