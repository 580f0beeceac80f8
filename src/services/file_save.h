#pragma once
// Saving a file the interface produced into the user's downloads folder. The
// desktop window has no download mechanism of its own, so the interface hands
// the bytes back to the server on the same machine; the client never chooses
// the folder, and never an executable type.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv::services {

inline constexpr std::size_t SAVE_MAX_BYTES = 67'108'864;  // 64 MiB
inline constexpr std::size_t SAFE_NAME_MAX_CHARS = 120;
inline constexpr std::string_view DEFAULT_SAVE_NAME = "kiv-file";

inline constexpr std::string_view MSG_SAVE_NOT_LOCAL = "الحفظ يجري على جهاز البرنامج نفسه، لا عبر الشبكة.";
inline constexpr std::string_view MSG_SAVE_EMPTY = "لا محتوى للحفظ.";
inline constexpr std::string_view MSG_SAVE_TOO_LARGE = "الملف أكبر من المسموح.";
inline constexpr std::string_view MSG_SAVE_BAD_EXTENSION = "امتداد غير مسموح.";

// The given name made safe: no folders, no reserved or control characters, no
// dots or blanks at either end, never empty, at most 120 characters (counted
// as characters, not bytes; bytes that are not UTF-8 become underscores), and
// the ends cleaned again after the cut. nullopt when its extension is one that
// runs code.
std::optional<std::string> safe_filename(std::string_view given);

// The extension from the last dot, lower-cased, dot included; empty when there
// is none (a name whose only dot is its first character has none).
std::string extension_of(std::string_view name);

// Home/Downloads, else home/التنزيلات, else home; home is $HOME, else the
// account's home folder.
std::filesystem::path downloads_folder();
std::filesystem::path downloads_folder(const std::filesystem::path& home);

class SaveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes bytes as a new file named `safe_name` in `folder`, or "{stem} ({n}){suffix}"
// with the first n from 1 whose name is free. The file is created exclusively
// and never through a link, so nothing existing is overwritten; a failed write
// removes what it created. Returns the path written; throws SaveError with the
// system's reason.
std::filesystem::path save_new_file(const std::filesystem::path& folder, const std::string& safe_name,
                                    std::string_view bytes);

}  // namespace kiv::services
