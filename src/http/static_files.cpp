#include "http/static_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace kiv::http {

namespace fs = std::filesystem;

namespace {

// realpath(3) rather than fs::canonical: the same resolution of "..", "." and
// links, without building a path object per component — this runs for every
// request of an interface file.
std::optional<std::string> real_path(const char* p) {
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(p, nullptr), &std::free);
  if (!out) return std::nullopt;
  return std::string(out.get());
}

}  // namespace

std::optional<fs::path> resolve_inside(const fs::path& root, const std::vector<std::string>& decoded_segments,
                                       struct ::stat* status) {
  auto base = real_path(root.c_str());
  if (!base) return std::nullopt;

  // Joined as text: fs::path's operator/ would let an absolute-looking segment
  // (a decoded "%2Fetc") replace the root altogether.
  std::string joined = *base;
  for (const auto& seg : decoded_segments) {
    if (seg.find('\0') != std::string::npos) return std::nullopt;
    joined.push_back('/');
    joined += seg;
  }
  auto found = real_path(joined.c_str());
  if (!found) return std::nullopt;

  // Both are canonical, so "strictly below" is a prefix ending at a slash
  // (which keeps a sibling "static-other" out of "static").
  std::string prefix = *base;
  if (prefix.back() != '/') prefix.push_back('/');
  if (found->size() <= prefix.size() || found->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  struct stat st {};
  if (::stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (status) *status = st;
  return fs::path(std::move(*found));
}

}  // namespace kiv::http
