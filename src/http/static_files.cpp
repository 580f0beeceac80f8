#include "http/static_files.h"

#include <algorithm>
#include <system_error>

namespace kiv::http {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_inside(const fs::path& root, const std::vector<std::string>& decoded_segments) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;

  // Joined as text: fs::path's operator/ would let an absolute-looking segment
  // (a decoded "%2Fetc") replace the root altogether.
  std::string joined = base.native();
  for (const auto& seg : decoded_segments) {
    if (seg.find('\0') != std::string::npos) return std::nullopt;
    joined.push_back('/');
    joined += seg;
  }
  const fs::path found = fs::canonical(joined, ec);
  if (ec) return std::nullopt;

  auto [root_end, found_it] = std::mismatch(base.begin(), base.end(), found.begin(), found.end());
  if (root_end != base.end() || found_it == found.end()) return std::nullopt;
  if (!fs::is_regular_file(found, ec) || ec) return std::nullopt;
  return found;
}

}  // namespace kiv::http
