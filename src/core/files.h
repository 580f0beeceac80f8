#pragma once
// Small files of the data folder: written whole or not at all, since a room
// laptop loses power often and a half-written key file would be lost pairing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::core {

// Writes bytes to a temporary file beside `path` (`tmp`, or "<path>.tmp" when not
// given), flushes it to disk and renames it over `path` in one step. With
// owner_only the file is readable and writable by its owner alone; a failure
// to set permissions is ignored. Other failures throw std::system_error.
void write_atomic(const std::filesystem::path& path, std::string_view bytes, bool owner_only,
                  const std::optional<std::filesystem::path>& tmp = std::nullopt);

// The whole file, or nullopt when it is missing or cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);

// A persisted value (a key, an identity): the file's trimmed content when it is
// not empty; otherwise a new value from `generator`, written without a line end
// (parent folder created, owner-only permissions tried) and returned.
std::string load_or_create(const std::filesystem::path& path,
                           const std::function<std::string()>& generator);

// Leading and trailing ASCII white space removed.
std::string trim_ascii(std::string_view s);

}  // namespace kiv::core
