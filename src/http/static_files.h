#pragma once
// Finding a requested file inside a served folder without ever leaving it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct stat;

namespace kiv::http {

// The canonical path of the regular file that the decoded segments name below
// root, or nullopt. ".." segments and symbolic links are resolved first; the
// result must still lie strictly below the canonical root. A segment holding a
// NUL byte never names a file. With status, the file's status from that same
// check is written there (the file cache needs it, and one stat fewer per
// request counts on the I/O thread).
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root,
                                                    const std::vector<std::string>& decoded_segments,
                                                    struct ::stat* status = nullptr);

}  // namespace kiv::http
