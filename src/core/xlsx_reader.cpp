/*
 * Reads the active sheet of an xlsx workbook into a Table of typed cells. An xlsx file is a zip of
 * XML parts: Archive inflates a part under a size cap, parse_xml loads it, and relationship files
 * lead from the package root to the workbook and from there to the sheet, shared strings and
 * styles. Strings and styles are loaded before the sheet, because cells refer to both by index.
 * cell_value then turns each cell into text, number, boolean, date or time. Damage that prevents a
 * reading is thrown as XlsxError, while a missing strings or styles part is tolerated.
 */
#include "core/xlsx_reader.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/csv.h"

namespace kiv::core {
namespace {

constexpr std::string_view NOT_A_WORKBOOK = "الملف ليس مصنّف xlsx صالحاً";
constexpr std::string_view NO_SHEETS = "لا أوراق في المصنّف";
constexpr int MAX_ROWS = 1'048'576;  // the format's own bounds
constexpr int MAX_COLUMNS = 16'384;

// Names and references that come from the file go into messages; keep them
// short and valid UTF-8.
std::string shown(std::string_view s) { return to_valid_utf8(s.substr(0, 40)); }

[[noreturn]] void fail_missing(std::string_view part) {
  throw XlsxError(fmt::format("جزء مفقود من المصنّف: {}", shown(part)));
}
[[noreturn]] void fail_damaged(std::string_view part) {
  throw XlsxError(fmt::format("جزء تالف من المصنّف: {}", shown(part)));
}

// ---------------------------------------------------------------- the archive

struct ZipCloser {
  // zip_discard closes the archive without trying to write anything back, unlike zip_close.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

class Archive {
 public:
  Archive(std::string_view bytes, std::size_t max_part_bytes) : max_part_bytes_(max_part_bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // libzip reads the caller's buffer in place; it outlives the archive.
    zip_source_t* src = zip_source_buffer_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), 0, &error);
    if (src == nullptr) {
      zip_error_fini(&error);
      throw XlsxError(std::string(NOT_A_WORKBOOK));
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (z == nullptr) {
      // An opened archive takes ownership of the source, so it is freed here only because opening
      // failed.
      zip_source_free(src);
      throw XlsxError(std::string(NOT_A_WORKBOOK));
    }
    zip_.reset(z);
  }

  // The entry's bytes, or nothing when the archive has no such entry.
  std::optional<std::string> read(const std::string& name) {
    // The exact name is tried first, so a differently cased entry is used only when there is no
    // exact match.
    zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
    if (index < 0) index = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return std::nullopt;
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) fail_damaged(name);
    std::string out;
    zip_stat_t st;
    zip_stat_init(&st);
    // The stated size serves only to reserve memory, and is clipped to the cap so that a false
    // figure cannot cause a huge allocation.
    if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      out.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, max_part_bytes_)));
    // The sizes in the directory can lie; count what actually inflates.
    char buffer[1 << 16];
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      if (n < 0) fail_damaged(name);
      if (n == 0) break;
      // Tested before the append: a part of exactly max_part_bytes_ passes, and one byte more is
      // refused without inflating the rest.
      if (out.size() + static_cast<std::size_t>(n) > max_part_bytes_)
        throw XlsxError(fmt::format("جزء من المصنّف أكبر من الحدّ المسموح: {}", shown(name)));
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::unique_ptr<zip_t, ZipCloser> zip_;
  std::size_t max_part_bytes_;
};

// ---------------------------------------------------------------- XML helpers

// Element names compared without their namespace prefix: most writers use
// none, some write x:row or similar.
std::string_view local_name(const char* name) {
  // "x:row" becomes "row"; a name with no colon is returned whole. The view points into the XML
  // document and is valid only while that lives.
  std::string_view s(name);
  const auto colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// Visits direct children only, in document order. A null node has no children, so a missing parent
// element simply means no calls.
template <typename F>
void for_children(const pugi::xml_node& node, std::string_view name, F&& f) {
  for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_element && local_name(n.name()) == name) f(n);
}

// Returns the first match or a null node. Lookups on a null node give null again, which is why
// calls can be chained without checking each level.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_element && local_name(n.name()) == name) return n;
  return {};
}

// An absent attribute and an empty one both come back as an empty view. Because prefixes are
// ignored, "r:id" is found as "id". The view must not outlive the document.
std::string_view attr(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (local_name(a.name()) == name) return a.value();
  return {};
}

void parse_xml(pugi::xml_document& doc, const std::string& bytes, const std::string& part) {
  // Embedded text keeps memory near the size of the part; a whitespace-only
  // text that is an element's only content (a blank between two runs) is kept.
  constexpr unsigned flags = pugi::parse_default | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single;
  // load_buffer parses a copy of its own, so the caller's bytes need not outlive the document.
  if (!doc.load_buffer(bytes.data(), bytes.size(), flags)) fail_damaged(part);
}

// Excel escapes characters XML cannot carry as _xHHHH_ (and a literal
// "_x" sequence as _x005F_x…).
std::string unescape_ooxml(std::string_view s) {
  // Most text has no escape and skips the character loop.
  if (s.find("_x") == std::string_view::npos) return to_valid_utf8(s);
  std::string out;
  out.reserve(s.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is 7 characters long. "_x0041_" gives 0x41, the letter A. In "_x005F_x0041_" the
    // first escape gives "_", and the scan resumes at "x0041_", which no longer starts with an
    // underscore, so the result is the literal "_x0041_".
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      int cp = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex(s[i + k]);
        if (h < 0) ok = false;
        cp = cp * 16 + std::max(h, 0);
      }
      // Zero and the surrogate range are left as written, since neither can stand as a character
      // of its own here. Four hex digits reach 0xFFFF at most, so three UTF-8 bytes are enough.
      if (ok && cp != 0 && (cp < 0xD800 || cp > 0xDFFF)) {
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        // Together with the loop's own increment this steps over all 7 characters.
        i += 6;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return to_valid_utf8(out);
}

// The text of a shared string or an inline string: its plain text, or its
// rich-text runs joined; phonetic guides are not part of the value.
std::string string_item_text(const pugi::xml_node& item) {
  std::string text;
  for (pugi::xml_node n = item.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    const auto name = local_name(n.name());
    if (name == "t")
      text += n.child_value();
    else if (name == "r")
      text += child(n, "t").child_value();
  }
  // Unescaping comes after the runs are joined, so it sees the item's text as one string.
  return unescape_ooxml(text);
}

// ---------------------------------------------------------------- package paths

std::string folder_of(const std::string& part) {
  // Keeps the trailing slash: "xl/workbook.xml" gives "xl/", and a name without a slash gives an
  // empty string, so a file name can be appended directly.
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

std::string rels_of(const std::string& part) {
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". An empty part gives "_rels/.rels", the
  // relationships of the package itself.
  return folder_of(part) + "_rels/" + part.substr(folder_of(part).size()) + ".rels";
}

// A relationship target, relative to the folder of the part that names it
// (or absolute from the package root), as an entry name.
std::string resolve(const std::string& base_folder, std::string_view target) {
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                : base_folder + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits on slashes and drops empty and "." segments. With base "xl/" and target "../a/./b.xml",
  // "xl" is pushed and popped again, leaving "a/b.xml". A ".." with nothing left to remove is
  // ignored, so the result stays below the package root.
  while (start <= joined.size()) {
    auto end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

struct Relationship {
  std::string type, target;
};

// Id → relationship of one part; an absent .rels file is no relationships.
std::map<std::string, Relationship, std::less<>> read_rels(Archive& zip, const std::string& part) {
  std::map<std::string, Relationship, std::less<>> rels;
  const std::string name = rels_of(part);
  const auto bytes = zip.read(name);
  if (!bytes) return rels;
  pugi::xml_document doc;
  parse_xml(doc, *bytes, name);
  for_children(child(doc, "Relationships"), "Relationship", [&](const pugi::xml_node& r) {
    // An external target is an address outside the package, not an entry that could be read.
    if (attr(r, "TargetMode") == "External") return;
    // emplace keeps the first relationship when an Id is repeated.
    rels.emplace(std::string(attr(r, "Id")),
                 Relationship{std::string(attr(r, "Type")), resolve(folder_of(part), attr(r, "Target"))});
  });
  return rels;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string> target_of_type(const std::map<std::string, Relationship, std::less<>>& rels,
                                          std::string_view suffix) {
  // Type addresses begin differently in the format's strict and transitional variants but share
  // their last segment, so only the ending is compared. With several matches, the smallest Id in
  // string order wins, not the first in the file.
  for (const auto& [id, r] : rels)
    if (ends_with(r.type, suffix)) return r.target;
  return std::nullopt;
}

// ---------------------------------------------------------------- styles

enum class TimeKind : unsigned char { none, date, elapsed };

// want must be a lower-case letter, because its capital is computed from it.
bool lower_is(char c, char want) { return c == want || c == want - 'a' + 'A'; }

// Whether a number format shows a date or a time: a d, m, y, h or s outside
// quoted text, escapes, fill/padding characters and bracketed codes — except
// [h], [m] or [s], the elapsed-time codes. Only the first section counts.
TimeKind classify_format(std::string_view code) {
  // "yyyy-mm-dd" gives date and "[h]:mm" gives elapsed. "[Red]0.00" gives none, because the
  // bracket is skipped whole; otherwise the d of Red would count as a day.
  bool date = false, elapsed = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after a backslash, underscore or asterisk is literal, padding or fill, so it
      // is passed over.
      ++i;
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const auto inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty()) {
        const char first = inside.front();
        bool same = lower_is(first, 'h') || lower_is(first, 'm') || lower_is(first, 's');
        // The XOR flips the case of an ASCII letter, so [hh] and [Hh] both count. [magenta] starts
        // with m but fails at its second letter.
        for (char k : inside) same = same && (k == first || k == (first ^ 0x20));
        if (same) elapsed = date = true;
      }
      i = close;
    } else if (lower_is(c, 'd') || lower_is(c, 'm') || lower_is(c, 'y') || lower_is(c, 'h') || lower_is(c, 's')) {
      date = true;
    }
  }
  if (elapsed) return TimeKind::elapsed;
  return date ? TimeKind::date : TimeKind::none;
}

// Answers for ids that the styles part does not define itself. An id outside these ranges is
// treated as a plain number.
TimeKind builtin_kind(long id) {
  if (id == 46) return TimeKind::elapsed;  // [h]:mm:ss
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58))
    return TimeKind::date;
  return TimeKind::none;
}

long to_long(std::string_view s, long fallback) {
  long v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be a number in range: an empty string, "12a" or an overflow gives the
  // fallback.
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

// Style index (the s of a cell) → what its number format shows.
std::vector<TimeKind> read_styles(Archive& zip, const std::optional<std::string>& part) {
  std::vector<TimeKind> kinds;
  if (!part) return kinds;
  const auto bytes = zip.read(*part);
  if (!bytes) return kinds;
  pugi::xml_document doc;
  parse_xml(doc, *bytes, *part);
  const auto sheet = child(doc, "styleSheet");
  std::unordered_map<long, TimeKind> custom;
  // The custom formats must be collected before the loop over cellXfs, which looks them up by id.
  for_children(child(sheet, "numFmts"), "numFmt", [&](const pugi::xml_node& f) {
    custom[to_long(attr(f, "numFmtId"), -1)] = classify_format(attr(f, "formatCode"));
  });
  for_children(child(sheet, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
    const long id = to_long(attr(xf, "numFmtId"), 0);
    const auto it = custom.find(id);
    // Every xf adds exactly one entry, even without a format id, so that a position in kinds
    // equals the style index cells use.
    kinds.push_back(it != custom.end() ? it->second : builtin_kind(id));
  });
  return kinds;
}

// ---------------------------------------------------------------- values

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long days_from_civil(long y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day last. For 1970-01-01 the year becomes 1969,
  // era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, and the result is 0.
  // m must be 1 to 12.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

void civil_from_days(long z, int& y, int& m, int& d) {
  // Reverses days_from_civil step by step. For day 0, z is 719468, which gives era 4, doe 135080,
  // yoe 369, doy 306 and mp 10: day 1, month 1, and the year goes back up by one to 1970.
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<long>(yoe) + era * 400 + (m <= 2));
}

TimeOfDay time_of(long seconds) {
  // Expects seconds within one day, 0 to 86399: 45296 is 12:34:56.
  return {static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60)};
}

// A serial day number shown with a date or time format. Below one day it is a
// time of day; otherwise a date-time. Times are taken to the nearest second:
// 08:00 stored as 0.3333333 is 08:00, not 07:59:59.997.
Cell serial_cell(double v, TimeKind kind, bool date1904) {
  if (!std::isfinite(v) || v < 0 || v >= 2958466.0) return v;  // no date in year 1..9999 reading
  double whole = std::floor(v);
  long seconds = std::lround((v - whole) * 86400.0);
  long days = static_cast<long>(whole);
  // Rounding can reach a full day. 45000.999999 rounds to 86400 seconds and becomes day 45001 at
  // 00:00:00, not an hour of 24.
  if (seconds >= 86400) ++days, seconds -= 86400;
  // Comes before the elapsed test, so a duration under one day is also returned as a time.
  if (days == 0 && v < 1) return time_of(seconds);
  if (kind == TimeKind::elapsed) return v;  // a duration of a day or more is not a clock time
  long base;
  if (date1904) {
    base = days_from_civil(1904, 1, 1);
  } else {
    // Day 60 is 1900-02-29, which never existed; days before it are one off.
    base = days_from_civil(1899, 12, 30);
    // Serial 61 is 1900-03-01 counted from 1899-12-30. Serial 1 would land on 1899-12-31, so the
    // early days are moved on by one to reach 1900-01-01.
    if (v > 0 && v < 60) ++days;
  }
  DateTime dt;
  civil_from_days(base + days, dt.year, dt.month, dt.day);
  // The 1904 base lies about four years later, so serials that pass the first range check can
  // still run beyond year 9999.
  if (dt.year > 9999) return v;
  const TimeOfDay t = time_of(seconds);
  dt.hour = t.hour, dt.minute = t.minute, dt.second = t.second;
  return dt;
}

bool parse_int(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  // Needs exactly len digits and refuses signs and spaces. out may hold a partial value after a
  // failure, so it counts only when the result is true.
  if (pos + len > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// ISO 8601 of a t="d" cell: YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS[.fff]], or HH:MM[:SS[.fff]].
std::optional<Cell> parse_iso(std::string_view s) {
  const auto time_at = [&](std::size_t pos, TimeOfDay& t) {
    int h, mi, sec = 0;
    // The order of the tests matters: the length is checked before s[pos + 2] is read. Seconds
    // stay 0 when they are not given.
    if (!parse_int(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !parse_int(s, pos + 3, 2, mi))
      return false;
    std::size_t end = pos + 5;
    if (end < s.size() && s[end] == ':') {
      if (!parse_int(s, end + 1, 2, sec)) return false;
      end += 3;
    }
    if (h > 23 || mi > 59 || sec > 59) return false;
    // Fractions of a second and a zone (Z, +03:00) are not part of a clock reading here.
    t = {h, mi, sec};
    return end == s.size() || s[end] == '.' || s[end] == 'Z' || s[end] == '+' || s[end] == '-';
  };
  DateTime dt;
  // Text shaped like a date is settled in this block. Only text of another shape goes on to be
  // tried as a bare time.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-' && parse_int(s, 0, 4, dt.year) && parse_int(s, 5, 2, dt.month) &&
      parse_int(s, 8, 2, dt.day)) {
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31) return std::nullopt;
    if (s.size() == 10) return Cell(dt);
    TimeOfDay t;
    if ((s[10] != 'T' && s[10] != ' ') || !time_at(11, t)) return std::nullopt;
    dt.hour = t.hour, dt.minute = t.minute, dt.second = t.second;
    return Cell(dt);
  }
  TimeOfDay t;
  if (time_at(0, t)) return Cell(t);
  return std::nullopt;
}

// "B12" → column 2, row 12 (1-based); false when it is no cell reference.
bool parse_ref(std::string_view ref, int& col, int& row) {
  std::size_t i = 0;
  col = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters are digits 1 to 26 in base 26: "AB" is 1 * 26 + 2 = 28, and "XFD" is 16384, the last
    // column allowed. Setting bit 0x20 makes the letter lower case. Checking the limit at each
    // letter keeps a long run from overflowing.
    col = col * 26 + ((ref[i] | 0x20) - 'a' + 1);
    if (col > MAX_COLUMNS) return false;
    ++i;
  }
  // A reference needs both parts, so "B" and "12" alone are refused.
  if (i == 0 || i == ref.size()) return false;
  row = 0;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    row = row * 10 + (ref[i] - '0');
    if (row > MAX_ROWS) return false;
  }
  return row >= 1;
}

// Holds references, so the string and style lists must outlive the reading of the sheet.
struct SheetContext {
  const std::vector<std::string>& shared;
  const std::vector<TimeKind>& styles;
  bool date1904;
};

// Picks the reading by the cell's type attribute. Empty text becomes an empty cell. A boolean,
// date or number that cannot be read as such is not an error: it falls through to the last lines
// and is kept as text.
Cell cell_value(const pugi::xml_node& c, const SheetContext& ctx) {
  const std::string_view type = attr(c, "t");
  const pugi::xml_node v = child(c, "v");
  const std::string_view raw = v.child_value();
  if (type == "inlineStr") {
    // Inline strings are handled before the test for v, because their text sits in an is element
    // and v is usually absent.
    const auto is = child(c, "is");
    std::string text = is ? string_item_text(is) : unescape_ooxml(raw);
    return text.empty() ? Cell() : Cell(std::move(text));
  }
  if (!v) return {};  // a formula never calculated, or a cell kept only for its style
  if (type == "s") {
    const long index = to_long(trim_space(raw), -1);
    // A missing or impossible index stops the whole reading instead of leaving a blank that would
    // look like real data.
    if (index < 0 || static_cast<std::size_t>(index) >= ctx.shared.size())
      throw XlsxError(fmt::format("نصّ مشترك غير موجود: {}", shown(raw)));
    const std::string& text = ctx.shared[static_cast<std::size_t>(index)];
    return text.empty() ? Cell() : Cell(text);
  }
  if (type == "b") {
    const auto t = trim_space(raw);
    if (t == "1" || t == "true") return true;
    if (t == "0" || t == "false") return false;
  }
  if (type == "d") {
    if (auto parsed = parse_iso(trim_space(raw))) return *parsed;
  }
  if (type.empty() || type == "n") {
    const auto t = trim_space(raw);
    if (t.empty()) return {};
    double number = 0;
    // from_chars ignores the locale, so the decimal point is a dot on any system and "1E-3" is
    // read. "1,5" is not consumed to the end and stays text.
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
    if (ec == std::errc() && p == t.data() + t.size() && std::isfinite(number)) {
      // A cell without a style uses style 0. An index beyond the loaded list, as when the styles
      // part is absent, counts as a plain number.
      const long style = to_long(attr(c, "s"), 0);
      const TimeKind kind =
          style >= 0 && static_cast<std::size_t>(style) < ctx.styles.size() ? ctx.styles[style] : TimeKind::none;
      return kind == TimeKind::none ? Cell(number) : serial_cell(number, kind, ctx.date1904);
    }
  }
  // Formula text results ("str"), error values ("e") and anything unusual:
  // the value as it is written.
  std::string text = unescape_ooxml(raw);
  return text.empty() ? Cell() : Cell(std::move(text));
}

Table read_sheet(const pugi::xml_document& doc, const SheetContext& ctx, const XlsxLimits& limits) {
  Table table;
  std::size_t cells = 0;
  int row_number = 0;
  const auto data = child(child(doc, "worksheet"), "sheetData");
  for_children(data, "row", [&](const pugi::xml_node& row) {
    const std::string_view r = attr(row, "r");
    if (!r.empty()) {
      const long n = to_long(r, -1);
      if (n < 1 || n > MAX_ROWS) throw XlsxError(fmt::format("مرجع خلية غير صالح: {}", shown(r)));
      row_number = static_cast<int>(n);
    } else {
      // A row without a number follows the one before it, so a plain sequence starts at 1. A
      // numbered row resets the count for those after it.
      ++row_number;
    }
    if (row_number > MAX_ROWS) throw XlsxError(fmt::format("مرجع خلية غير صالح: {}", row_number));
    int column = 0;
    for_children(row, "c", [&](const pugi::xml_node& c) {
      int cell_row = row_number;
      const std::string_view ref = attr(c, "r");
      if (!ref.empty()) {
        // The reference sets both column and row for this cell. column carries over, so a cell
        // without a reference after "B5" lands in column 3; cell_row does not, and the next one
        // returns to row_number.
        if (!parse_ref(ref, column, cell_row)) throw XlsxError(fmt::format("مرجع خلية غير صالح: {}", shown(ref)));
      } else if (++column > MAX_COLUMNS) {
        throw XlsxError(fmt::format("مرجع خلية غير صالح: {}", column));
      }
      Cell value = cell_value(c, ctx);
      // Blank cells leave before the table grows, so cells kept for their style take no room and
      // trailing blanks do not appear in the result.
      if (std::holds_alternative<std::monostate>(value)) return;
      // Rows that were skipped come into being here as empty rows, so a table index is the sheet's
      // row number less one.
      if (table.size() < static_cast<std::size_t>(cell_row)) table.resize(static_cast<std::size_t>(cell_row));
      TableRow& target = table[static_cast<std::size_t>(cell_row) - 1];
      if (target.size() < static_cast<std::size_t>(column)) {
        // Counts the gap as well as the cell: a row 3 wide that gets a value in column 10 adds 7.
        // The limit is tested before the resize, so an oversized sheet fails before the memory is
        // taken.
        cells += static_cast<std::size_t>(column) - target.size();
        if (cells > limits.max_cells)
          throw XlsxError(fmt::format("الورقة أكبر من الحدّ المسموح ({} خلية)", limits.max_cells));
        target.resize(static_cast<std::size_t>(column));
      }
      // When two cells name the same position, the later non-empty one wins.
      target[static_cast<std::size_t>(column) - 1] = std::move(value);
    });
  });
  return table;
}

}  // namespace

Table read_xlsx(std::string_view bytes, const XlsxLimits& limits) {
  Archive zip(bytes, limits.max_part_bytes);

  std::string workbook_part = "xl/workbook.xml";
  // The package's own relationships name the workbook part; the usual path is used only when they
  // name none.
  if (auto main = target_of_type(read_rels(zip, ""), "/officeDocument")) workbook_part = *main;
  const auto workbook_bytes = zip.read(workbook_part);
  if (!workbook_bytes) {
    // Anything without a workbook part (an .ods, a .docx) is not a workbook.
    throw XlsxError(std::string(NOT_A_WORKBOOK));
  }
  pugi::xml_document workbook;
  parse_xml(workbook, *workbook_bytes, workbook_part);
  const auto wb = child(workbook, "workbook");

  const std::string_view d1904 = attr(child(wb, "workbookPr"), "date1904");
  const bool date1904 = d1904 == "1" || d1904 == "true";

  std::vector<std::string> sheet_ids;
  // A sheet without an id still adds an empty string, so positions keep matching activeTab.
  for_children(child(wb, "sheets"), "sheet", [&](const pugi::xml_node& s) { sheet_ids.emplace_back(attr(s, "id")); });
  if (sheet_ids.empty()) throw XlsxError(std::string(NO_SHEETS));
  long active = to_long(attr(child(child(wb, "bookViews"), "workbookView"), "activeTab"), 0);
  // A tab number outside the list falls back to the first sheet.
  if (active < 0 || static_cast<std::size_t>(active) >= sheet_ids.size()) active = 0;

  const auto rels = read_rels(zip, workbook_part);
  const auto sheet_rel = rels.find(sheet_ids[static_cast<std::size_t>(active)]);
  if (sheet_rel == rels.end()) fail_missing(sheet_ids[static_cast<std::size_t>(active)]);
  // Refers into rels, which has to stay alive until the sheet part has been read.
  const std::string& sheet_part = sheet_rel->second.target;

  std::vector<std::string> shared;
  {
    std::string part = target_of_type(rels, "/sharedStrings").value_or(folder_of(workbook_part) + "sharedStrings.xml");
    // The part may be absent, as when a workbook has no shared text; a cell that does refer to a
    // string then fails in cell_value. The inner scope frees this document before the sheet is
    // parsed.
    if (const auto sst_bytes = zip.read(part)) {
      pugi::xml_document sst;
      parse_xml(sst, *sst_bytes, part);
      // An empty item is stored too, because cells address strings by position.
      for_children(child(sst, "sst"), "si", [&](const pugi::xml_node& si) { shared.push_back(string_item_text(si)); });
    }
  }
  const auto styles =
      read_styles(zip, target_of_type(rels, "/styles").value_or(folder_of(workbook_part) + "styles.xml"));

  const auto sheet_bytes = zip.read(sheet_part);
  if (!sheet_bytes) fail_missing(sheet_part);
  pugi::xml_document sheet;
  parse_xml(sheet, *sheet_bytes, sheet_part);
  return read_sheet(sheet, SheetContext{shared, styles, date1904}, limits);
}

Table read_xlsx_file(const std::filesystem::path& path, const XlsxLimits& limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw XlsxError(fmt::format("لا يمكن فتح الملف: {}", shown(path.filename().string())));
  // The whole file is held in memory through the call, since Archive reads from this buffer
  // without copying it.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_xlsx(bytes, limits);
}

}  // namespace kiv::core
