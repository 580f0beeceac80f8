// Request-target parsing and containment on arbitrary targets: a target either
// parses into a decoded path and segments or is refused; whatever the
// segments, resolving them never names anything outside the served folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/static_files.h"

namespace {
const std::filesystem::path& root() {
  // A folder that exists on every machine and has files below it and above it.
  static const std::filesystem::path r = std::filesystem::canonical("/usr/share");
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto t = kiv::http::parse_target(target);
  if (!t) return 0;
  if (t->segments.empty()) __builtin_trap();
  if (t->path.empty() || t->path.front() != '/') __builtin_trap();
  std::size_t joined = 0;
  for (const auto& s : t->segments) joined += s.size() + 1;
  if (joined != t->path.size()) __builtin_trap();  // the segments are the path, split
  if (t->segments.size() <= 8) {
    if (auto found = kiv::http::resolve_inside(root(), t->segments)) {
      auto rel = found->lexically_relative(root());
      if (rel.empty() || *rel.begin() == "..") __builtin_trap();
    }
  }
  return 0;
}
