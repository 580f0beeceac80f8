#pragma once
// Finding a requested file inside a served folder without ever leaving it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::http {

// The canonical path of the regular file that the decoded segments name below
// root, or nullopt. ".." segments and symbolic links are resolved first; the
// result must still lie strictly below the canonical root. A segment holding a
// NUL byte never names a file.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root,
                                                    const std::vector<std::string>& decoded_segments);

}  // namespace kiv::http
