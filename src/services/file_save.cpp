/*
 * Turns a suggested name into one plain file name and writes bytes under it as a new file.
 * safe_filename splits the name into characters, replaces the reserved ones, trims and cuts, and
 * judges the extension last. save_new_file joins the name it is given to the folder without
 * checking it again, so it relies on that step having run. No state is kept between calls: whether
 * a name is taken is learned from the file system at the moment of creation.
 */
#include "services/file_save.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace kiv::services {

namespace fs = std::filesystem;

namespace {

// Extensions of files that run code when opened.
constexpr std::array<std::string_view, 13> FORBIDDEN_EXTENSIONS{
    ".js", ".bat", ".cmd", ".com", ".dll", ".exe", ".jar", ".lnk", ".msi", ".ps1", ".reg", ".scr", ".vbs"};

// Splits bytes into UTF-8 characters; a byte that does not start a valid
// sequence becomes its own one-byte "character" flagged invalid.
struct Char {
  std::string bytes;
  bool valid;
};

// An invalid byte advances the scan by one, so nothing is dropped and a good character right after
// it is still found: C3 41 gives an invalid C3, then a valid "A".
std::vector<Char> characters(std::string_view s) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length; a continuation byte (10xxxxxx) or a byte from F8
    // up gives 0 and counts as invalid.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // The length test comes before the loop so that a sequence cut off at the end of the text is
    // not read past it.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not characters.
      char32_t cp = b & (0x7F >> len);
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
      // U+00E9.
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Indexed by sequence length, the smallest code point that needs that many bytes. C0 AF
      // decodes to 0x2F, below 0x80, so a slash cannot pass in a two-byte disguise.
      static constexpr char32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_for[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) len = 1;
    out.push_back({std::string(s.substr(i, len)), ok});
    i += len;
  }
  return out;
}

// Valid multi-byte characters are never reserved. A zero byte is caught by the < 0x20 test, before
// strchr could match it to its own terminator.
bool is_reserved(const Char& c) {
  if (!c.valid) return true;
  if (c.bytes.size() != 1) return false;
  const unsigned char ch = static_cast<unsigned char>(c.bytes[0]);
  return ch < 0x20 || std::strchr("<>:\"/\\|?*", ch) != nullptr;
}

// Inner dots and blanks stay. A name made of nothing else, such as "..", comes out empty, and the
// caller then puts the default name in its place.
void strip_dots_and_blanks(std::vector<Char>& cs) {
  auto edge = [](const Char& c) { return c.bytes == "." || c.bytes == " "; };
  while (!cs.empty() && edge(cs.back())) cs.pop_back();
  std::size_t lead = 0;
  while (lead < cs.size() && edge(cs[lead])) ++lead;
  cs.erase(cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(lead));
}

std::string joined(const std::vector<Char>& cs) {
  std::string out;
  for (const auto& c : cs) out += c.bytes;
  return out;
}

std::string trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

fs::path home_folder() {
  // An empty HOME counts as unset. The result of getpwuid lives in storage owned by the C library,
  // so it is copied into the path at once.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

// The n-th alternative of a taken name: "{stem} ({n}){suffix}".
std::string numbered(const std::string& name, int n) {
  // Lower-casing ASCII letters keeps the length, so the size of ext cuts the original name
  // correctly: "Report.PDF" with 2 gives "Report (2).pdf".
  const std::string ext = extension_of(name);
  const std::string stem = name.substr(0, name.size() - ext.size());
  return stem + " (" + std::to_string(n) + ")" + ext;
}

// Attempts before giving up on finding a free number.
constexpr int MAX_NUMBERED = 10'000;

}  // namespace

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot));
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

std::optional<std::string> safe_filename(std::string_view given) {
  std::string name(given);
  for (auto& ch : name)
    if (ch == '\\') ch = '/';
  // Tabs and line breaks at the ends have to go before the replacement below, which would turn
  // them into underscores.
  name = trim_blanks(name);
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);

  auto cs = characters(name);
  for (auto& c : cs)
    if (is_reserved(c)) c = {"_", true};
  strip_dots_and_blanks(cs);
  if (cs.empty()) cs = characters(DEFAULT_SAVE_NAME);
  // The list holds whole characters, so the cut cannot split a multi-byte one.
  if (cs.size() > SAFE_NAME_MAX_CHARS) {
    cs.resize(SAFE_NAME_MAX_CHARS);
    // The cut may leave a dot or a blank at the end ("report.exe ." cut after
    // the dot): cleaned again, so the name is judged as it will be written.
    strip_dots_and_blanks(cs);
    if (cs.empty()) cs = characters(DEFAULT_SAVE_NAME);
  }
  std::string safe = joined(cs);
  // Judged on the finished name: "a.exe. " is first trimmed to "a.exe" and is then refused.
  const std::string ext = extension_of(safe);
  for (auto bad : FORBIDDEN_EXTENSIONS)
    if (ext == bad) return std::nullopt;
  return safe;
}

fs::path downloads_folder() { return downloads_folder(home_folder()); }

fs::path downloads_folder(const fs::path& home) {
  std::error_code ec;
  // With the error code overload a missing folder counts as "not a directory" instead of throwing,
  // and the next name is tried.
  for (const char* sub : {"Downloads", "التنزيلات"})
    if (fs::is_directory(home / sub, ec)) return home / sub;
  return home;
}

fs::path save_new_file(const fs::path& folder, const std::string& safe_name, std::string_view bytes) {
  for (int n = 0; n <= MAX_NUMBERED; ++n) {
    const fs::path target = folder / (n == 0 ? safe_name : numbered(safe_name, n));
    // O_EXCL makes the test for a free name and the creation one step, so two saves at once cannot
    // get the same file.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken (a link counts as taken): the next number
      throw SaveError(std::strerror(errno));
    }
    std::size_t done = 0;
    int failure = 0;
    // write may accept fewer bytes than asked, so the loop goes on from what was taken; a call
    // interrupted by a signal is repeated.
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    // Reports disk errors that surface late, before the save counts as done. The first error is
    // the one kept, and close runs even after a failure so the descriptor is not leaked.
    if (!failure && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && !failure) failure = errno;
    if (failure) {
      ::unlink(target.c_str());
      throw SaveError(std::strerror(failure));
    }
    return target;
  }
  throw SaveError(std::strerror(EEXIST));
}

}  // namespace kiv::services
