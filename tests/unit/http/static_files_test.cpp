/*
 * Checks that a list of path segments resolves to a file only when that file is a regular one
 * below the root, after dot-dot and symbolic links have been followed. One temporary tree holds
 * files inside the root, targets outside it and links in both directions; each table row asks for
 * one path and expects either its canonical location or nothing. The outside targets exist, so an
 * empty result there is a refusal and not a missing file.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace kiv::http {
namespace {

namespace fs = std::filesystem;

TEST(HttpStaticFiles, ResolvesOnlyRegularFilesBelowTheRoot) {
  test::TempDir dir;
  const fs::path root = dir.path() / "static";
  fs::create_directories(root / "assets");
  // The name starts with the root's own name, so comparing the paths as plain text would take
  // static-other for a part of static.
  fs::create_directories(dir.path() / "static-other");
  std::ofstream(root / "index.html") << "<div id=\"root\"></div>";
  std::ofstream(root / "assets" / "a.js") << "1";
  std::ofstream(dir.path() / "secret.txt") << "secret";
  std::ofstream(dir.path() / "static-other" / "x.txt") << "x";
  fs::create_symlink(dir.path() / "secret.txt", root / "link-out.txt");
  fs::create_symlink(root / "assets" / "a.js", root / "link-in.js");
  // A folder link makes every segment look harmless: up/secret.txt has no dot-dot and still ends
  // outside.
  fs::create_directory_symlink(dir.path(), root / "up");

  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::optional<fs::path> found;
  };
  // The NUL row gives its length, 15, because a plain literal would end at the NUL and become
  // index.html, which exists.
  const std::vector<Case> cases = {
      {"top file", {"index.html"}, root / "index.html"},
      {"nested", {"assets", "a.js"}, root / "assets" / "a.js"},
      {"dot-dot staying inside", {"assets", "..", "index.html"}, root / "index.html"},
      {"segment holding a slash", {"assets/a.js"}, root / "assets" / "a.js"},
      {"link inside to inside", {"link-in.js"}, root / "assets" / "a.js"},
      {"climbing out", {"..", "secret.txt"}, std::nullopt},
      {"climbing out in one segment", {"../secret.txt"}, std::nullopt},
      {"absolute segment", {"/etc/passwd"}, std::nullopt},
      {"sibling folder sharing the prefix", {"..", "static-other", "x.txt"}, std::nullopt},
      {"link pointing outside", {"link-out.txt"}, std::nullopt},
      {"folder link pointing outside", {"up", "secret.txt"}, std::nullopt},
      {"a folder", {"assets"}, std::nullopt},
      {"the root itself", {""}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"missing", {"nope.js"}, std::nullopt},
      {"NUL byte", {std::string("index.html\0.png", 15)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_inside(root, c.segments);
    if (c.found) {
      ASSERT_TRUE(got.has_value());
      // Compared in canonical form, since the temporary folder may itself lie behind a link and
      // link-in.js must come back as its target.
      EXPECT_EQ(*got, fs::canonical(*c.found));
    } else {
      // The streamed *got is evaluated only on failure, when there is a value to print.
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
  // A root that does not exist gives an empty result, not an exception.
  EXPECT_FALSE(resolve_inside(dir.path() / "no-such-root", {"index.html"}).has_value());
}

}  // namespace
}  // namespace kiv::http
