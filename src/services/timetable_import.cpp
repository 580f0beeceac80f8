/*
 * Turns the cells of a timetable file into checked lecture rows plus Arabic error texts, without
 * touching the database. Control runs from the header to the rows: parse maps header texts to
 * columns through the alias table, stops if a required one is absent, then takes each non-empty
 * row through day, time, name and duplicate checks. A row that fails one adds a numbered error and
 * the next row is read. The text helpers bring Arabic and English spellings to one form before
 * comparing, and times travel as zero-padded "HH:MM" so that comparing strings compares times.
 */
#include "services/timetable_import.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <variant>

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/control_chars.h"
#include "core/csv.h"
#include "core/table_file.h"

namespace kiv::services::timetable_import {

namespace {

// One target field with the header texts accepted for it. The label doubles as the required flag,
// so giving an optional field a label makes parse refuse files without that column.
struct FieldAliases {
  std::string_view field;
  std::string_view label;  // for the missing-columns message; empty: not required
  std::vector<std::string_view> texts;
};

// The order here is the order of columns_found and of the labels in the missing-columns message.
// End time, instructor and room carry no label, so a file may leave them out.
const std::array<FieldAliases, 7>& aliases() {
  static const std::array<FieldAliases, 7> table{{
      {"weekday", "اليوم", {"يوم", "اليوم", "day", "weekday"}},
      {"start_time", "من", {"البداية", "من الساعة", "وقت البدء", "من", "from", "start", "start_time"}},
      {"end_time", "", {"إلى", "الى", "النهاية", "إلى الساعة", "وقت الانتهاء", "to", "end", "end_time"}},
      {"subject_name", "المادة", {"المقرر", "اسم المادة", "المادة", "course", "subject"}},
      {"stage_name", "المرحلة", {"الصف", "المرحلة", "class", "level", "stage"}},
      {"instructor_name", "", {"المدرس", "الأستاذ", "الاستاذ", "التدريسي", "teacher", "lecturer", "instructor"}},
      {"room", "", {"الصالة", "القاعة", "المكان", "hall", "room"}},
  }};
  return table;
}

// The position in the table is the weekday number that read_weekday_text returns, Monday at 0 and
// Sunday at 6, so the lists must not be reordered. Words are compared after lower_text, hence the
// lower-case English.
const std::array<std::vector<std::string_view>, 7>& weekday_words() {
  static const std::array<std::vector<std::string_view>, 7> table{{
      {"الاثنين", "الإثنين", "monday", "mon"},
      {"الثلاثاء", "tuesday", "tue"},
      {"الأربعاء", "الاربعاء", "wednesday", "wed"},
      {"الخميس", "thursday", "thu"},
      {"الجمعة", "friday", "fri"},
      {"السبت", "saturday", "sat"},
      {"الأحد", "الاحد", "sunday", "sun"},
  }};
  return table;
}

std::string trimmed(std::string_view s) { return std::string(core::trim_space(s)); }

// The search resumes after the inserted text, so a replacement is not scanned again. from must not
// be empty: an empty text is found at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Applied to the file's header and to the aliases alike, so "Start_Time" and the alias
// "start_time" both become "start time" and match.
std::string header_key(std::string_view text) {
  std::string s = lower_text(trimmed(text));
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// Arabic-Indic (U+0660–0669) and Extended Arabic-Indic (U+06F0–06F9) digits as ASCII.
std::string ascii_digits(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // In UTF-8 both digit ranges take two bytes, led by 0xD9 or 0xDB. "٨" is D9 A8, and A8 − A0
    // gives 8. Other letters share these lead bytes, so the second byte is checked too, and a pair
    // outside the ranges is copied unchanged.
    if (i + 1 < s.size() && (b0 == 0xD9 || b0 == 0xDB)) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      if (b0 == 0xD9 && b1 >= 0xA0 && b1 <= 0xA9) {
        out.push_back(static_cast<char>('0' + (b1 - 0xA0)));
        ++i;
        continue;
      }
      if (b0 == 0xDB && b1 >= 0xB0 && b1 <= 0xB9) {
        out.push_back(static_cast<char>('0' + (b1 - 0xB0)));
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// False for an empty text, which is how "8:" with nothing after the colon gets refused.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits alone and has no overflow check; the callers pass at most two characters.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string hhmm(int hour, int minute) { return fmt::format("{:02}:{:02}", hour, minute); }

// Takes a padded "HH:MM". The hour stops at 23: 22:30 gives 23:30, but 23:30 gives 23:30 again,
// which parse refuses because the end is not later than the start.
std::string plus_one_hour(const std::string& start) {
  const int h = std::min(to_int(start.substr(0, 2)) + 1, 23);
  return hhmm(h, to_int(start.substr(3, 2)));
}

// Stands in an empty cell for an absent column or a row shorter than the header. That cell is
// static because a reference to it is returned.
const core::Cell& cell_at(const core::TableRow& row, std::optional<std::size_t> column) {
  static const core::Cell empty;
  if (!column || *column >= row.size()) return empty;
  return row[*column];
}

// A row with no cells at all counts as empty too.
bool row_is_empty(const core::TableRow& row) {
  return std::all_of(row.begin(), row.end(), [](const core::Cell& c) { return core::cell_text(c).empty(); });
}

std::optional<std::string> read_time(const core::Cell& cell) {
  if (const auto* t = std::get_if<core::TimeOfDay>(&cell)) return hhmm(t->hour, t->minute);
  if (const auto* d = std::get_if<core::DateTime>(&cell)) return hhmm(d->hour, d->minute);
  // A number from 0 up to 1 is a share of the day: 0.354167 × 1440 is about 510 minutes, so 08:30.
  // Rounding matters, since a product just under 510 would otherwise be cut to 08:29. Numbers from
  // 1 up fall through to the text reading, where 8 is an hour.
  if (const auto* v = std::get_if<double>(&cell); v && *v >= 0 && *v < 1) {
    const auto minutes = static_cast<int>(std::nearbyint(*v * 1440));
    // Just below midnight rounds up to a 24:00 that no clock shows.
    if (minutes >= 1440) return std::nullopt;
    return hhmm(minutes / 60, minutes % 60);
  }
  return read_time_text(core::cell_text(cell));
}

std::optional<int> read_weekday(const core::Cell& cell) { return read_weekday_text(core::cell_text(cell)); }

std::string line_error(std::size_t line, std::string_view what) { return "سطر " + std::to_string(line) + ": " + std::string(what); }

}  // namespace

std::string lower_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    // A zero or negative result means no valid sequence starts here. One byte is copied and
    // skipped, so the loop still advances.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

std::optional<std::string> read_time_text(std::string_view raw) {
  std::string text = ascii_digits(trimmed(raw));
  replace_all(text, ".", ":");
  replace_all(text, "،", ":");
  // Without a colon, find gives npos and hours is the whole text. The split is at the first colon,
  // so "8:30:00" leaves "30:00" as minutes and is refused for its second colon.
  const auto colon = text.find(':');
  const std::string_view hours = std::string_view(text).substr(0, colon);
  const std::string_view minutes =
      colon == std::string::npos ? std::string_view() : std::string_view(text).substr(colon + 1);
  if (!all_digits(hours) || hours.size() > 2) return std::nullopt;
  if (colon != std::string::npos && (!all_digits(minutes) || minutes.size() > 2)) return std::nullopt;
  const int h = to_int(hours), m = minutes.empty() ? 0 : to_int(minutes);
  if (h > 23 || m > 59) return std::nullopt;
  return hhmm(h, m);
}

std::optional<int> read_weekday_text(std::string_view raw) {
  std::string text = lower_text(trimmed(raw));
  // Removed before the second trim, so extra blanks between the prefix and the day name do no
  // harm.
  replace_all(text, "يوم ", "");
  text = trimmed(text);
  const auto& words = weekday_words();
  for (std::size_t day = 0; day < words.size(); ++day)
    for (auto w : words[day])
      if (text == w) return static_cast<int>(day);
  // Numbers are tried once no word has matched: "٣" becomes 3, Thursday, while 7 is refused.
  text = ascii_digits(text);
  if (!all_digits(text) || text.size() > 2) return std::nullopt;
  const int n = to_int(text);
  if (n > 6) return std::nullopt;
  return n;
}

// The view returned points into the static alias table, not into the header, so parse can keep it
// as a map key.
std::optional<std::string_view> field_of_header(std::string_view header) {
  const std::string key = header_key(header);
  if (key.empty()) return std::nullopt;
  for (const auto& f : aliases())
    for (auto text : f.texts)
      if (key == header_key(text)) return f.field;
  return std::nullopt;
}

ParseResult parse(std::string_view file_name, std::string_view bytes) {
  ParseResult out;
  core::Table table;
  try {
    table = core::read_table(file_name, bytes);
  } catch (const core::TableFileError& e) {
    out.errors.emplace_back(e.what());
    return out;
  }
  if (table.empty()) {
    out.errors.emplace_back(MSG_EMPTY_FILE);
    return out;
  }

  // The first column whose header names a field wins it.
  std::map<std::string_view, std::size_t> column_of;
  const auto& header = table.front();
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string text = core::cell_text(header[i]);
    if (auto field = field_of_header(text); field && !column_of.contains(*field)) column_of[*field] = i;
  }
  // Gathers all missing labels before refusing, so one message names them together. columns_found
  // stays filled even then.
  std::string missing;
  for (const auto& f : aliases()) {
    if (auto it = column_of.find(f.field); it != column_of.end()) {
      out.columns_found.emplace_back(std::string(f.field), core::cell_text(header[it->second]));
    } else if (!f.label.empty()) {
      if (!missing.empty()) missing += " · ";
      missing += f.label;
    }
  }
  if (!missing.empty()) {
    out.errors.push_back(std::string(MSG_MISSING_COLUMNS) + missing);
    return out;
  }
  const auto column = [&](std::string_view field) -> std::optional<std::size_t> {
    auto it = column_of.find(field);
    return it == column_of.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  };
  const auto c_day = column("weekday"), c_start = column("start_time"), c_end = column("end_time"),
             c_subject = column("subject_name"), c_stage = column("stage_name"),
             c_instructor = column("instructor_name"), c_room = column("room");

  std::set<std::tuple<int, std::string, std::string>> taken;
  for (std::size_t i = 1; i < table.size(); ++i) {
    const auto& row = table[i];
    const std::size_t line = i + 1;
    if (row_is_empty(row)) continue;

    const auto& day_cell = cell_at(row, c_day);
    const auto day = read_weekday(day_cell);
    if (!day) {
      out.errors.push_back(line_error(line, "يوم غير مفهوم «" + core::cell_text(day_cell) + "»"));
      continue;
    }
    const auto start = read_time(cell_at(row, c_start));
    std::optional<std::string> end = read_time(cell_at(row, c_end));
    // Covers a file with no end column as well as a cell that yields no time.
    if (start && !end) end = plus_one_hour(*start);
    // The padded form makes this text comparison one of time: "08:30" < "10:00". An end equal to
    // the start, or past midnight, is refused.
    if (!start || !end || !(*start < *end)) {
      out.errors.push_back(line_error(line, "وقت غير صالح"));
      continue;
    }
    ImportRow r;
    r.weekday = *day;
    r.start_time = *start;
    r.end_time = *end;
    r.subject_name = core::cell_text(cell_at(row, c_subject));
    r.stage_name = core::cell_text(cell_at(row, c_stage));
    if (r.subject_name.empty() || r.stage_name.empty()) {
      out.errors.push_back(line_error(line, "ينقصه المادة أو المرحلة"));
      continue;
    }
    r.instructor_name = core::cell_text(cell_at(row, c_instructor));
    r.room = core::cell_text(cell_at(row, c_room));
    if (core::has_control_character(r.subject_name) || core::has_control_character(r.stage_name) ||
        core::has_control_character(r.instructor_name) || core::has_control_character(r.room)) {
      out.errors.push_back(line_error(line, MSG_CONTROL_CHARACTER));
      continue;
    }
    // Comes last, so a row refused above does not reserve its slot. The first row for a day, start
    // and stage is kept and later ones become errors. Overlaps with different starts pass here.
    // The key copies the strings, leaving r whole for the move below.
    if (!taken.emplace(r.weekday, r.start_time, r.stage_name).second) {
      out.errors.push_back(line_error(line, "«" + r.stage_name + "» لها محاضرتان في الوقت نفسه"));
      continue;
    }
    out.rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace kiv::services::timetable_import
