/*
 * Turns finished report rows into four kinds of answer: JSON, two CSV tables, an XLSX workbook and
 * a JSON list of absence runs. Figures are written as they arrive and nothing is recounted here.
 * Stored text is repaired to valid UTF-8 on its way out, and each format then adds its own step:
 * JSON escaping, the CSV formula guard, or removal of characters XML forbids. The JSON writers
 * share one row loop that relies on every field ending in a comma. The workbook is built in a
 * memory file that can be read back only after the library has closed it. No state is kept between
 * calls.
 */
#include "services/exports.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/canonical_json.h"

namespace kiv::services::exports {

namespace {

using reporting::StudentRow;

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s) {
  // Read as unsigned, since a signed char would make every byte from 0x80 up negative and fail the
  // range tests below.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // n is the number of bytes after the lead byte; lo and hi bound the first of them, which is
    // the only one whose range depends on the lead.
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    // The narrowed bounds do the exact work: E0 9F BF would be an overlong U+07FF, so E0 needs A0
    // or more; ED A0 80 would be the surrogate U+D800, so ED stops at 9F; F4 90 would pass
    // U+10FFFF, so F4 stops at 8F. C0, C1, F5 and above, and a stray continuation byte match no
    // branch.
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 2;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else return false;
    // The character needs n + 1 bytes. With E2 82 at the end of the text, n is 2 and 2 bytes
    // remain, so it is refused before p[2] is read.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += n + 1;
  }
  return true;
}

// Stored text may hold invalid UTF-8 (an old import, a hand-edited file):
// replaced here rather than failing the whole answer.
void put_string(std::string& out, std::string_view raw) {
  // The check comes first so that valid text goes straight to the output and only damaged text
  // pays for a repaired copy.
  if (is_valid_utf8(raw)) core::append_json_string(out, raw);
  else core::append_json_string(out, core::to_valid_utf8(raw));
}

// The key is written without escaping, so it must hold no quote, backslash or control character;
// the callers pass plain literals.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// The trailing comma is required even after the last field, because put_rows overwrites it with
// the closing brace.
void put_text_field(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  put_string(out, value);
  out += ',';
}

void put_int_field(std::string& out, std::string_view key, int64_t value) {
  put_key(out, key);
  out += std::to_string(value);
  out += ',';
}

// `{"rows":[` and each row as an object whose fields `fields` writes, each
// followed by a comma; the caller closes the array and the object.
template <class Rows, class Fields>
void put_rows(std::string& out, const Rows& rows, std::size_t bytes_per_row, Fields fields) {
  // bytes_per_row is only a size hint: 1,000 rows at 420 reserve 420,064 bytes, and longer rows
  // merely make the string grow. `fields` must write at least one field, or the closing brace
  // would replace the opening one.
  out.reserve(64 + rows.size() * bytes_per_row);
  out += "{\"rows\":[";
  bool first = true;
  for (const auto& r : rows) {
    if (!first) out += ',';
    first = false;
    out += '{';
    fields(r);
    out.back() = '}';  // the last field's comma
  }
}

}  // namespace

std::string absence_json(const std::vector<StudentRow>& rows, const reporting::Policy& policy,
                         int64_t sessions_considered) {
  std::string out;
  put_rows(out, rows, 420, [&](const StudentRow& r) {
    put_text_field(out, "student_no", r.student_no);
    put_text_field(out, "full_name", r.full_name);
    put_text_field(out, "department", r.department);
    put_text_field(out, "stage", r.stage);
    put_text_field(out, "subject", r.subject);
    put_int_field(out, "sessions_total", r.sessions_total);
    put_int_field(out, "stage_sessions", r.stage_sessions);
    put_int_field(out, "present_count", r.present_count);
    put_int_field(out, "excused_count", r.excused_count);
    put_int_field(out, "absent_count", r.absent_count);
    // Written by hand because no field helper takes a real; the comma added after it keeps to the
    // same rule as theirs.
    put_key(out, "absence_pct");
    out += core::format_real(r.absence_pct);
    out += ',';
    put_text_field(out, "alert_level", r.alert_level);
    put_text_field(out, "alert_label", r.alert_label);
  });
  // Closes what put_rows left open. With no rows the result is still a complete object, starting
  // {"rows":[],"policy":.
  out += "],\"policy\":{\"warning1_pct\":" + core::format_real(policy.warning1_pct) +
         ",\"warning2_pct\":" + core::format_real(policy.warning2_pct) +
         ",\"final_pct\":" + core::format_real(policy.final_pct) +
         "},\"sessions_considered\":" + std::to_string(sessions_considered) + "}";
  return out;
}

// Repair runs first, so the formula guard works on the final text.
std::string csv_text(std::string_view text) { return core::formula_guarded(core::to_valid_utf8(text)); }

std::string csv_int(int64_t v) { return std::to_string(v); }
std::string csv_real(double v) { return core::format_real(v); }

// The heading and the row cells are matched by position alone, so a column added to one must be
// added at the same place in the other.
std::string absence_csv(const std::vector<StudentRow>& rows) {
  std::vector<core::CsvRow> out;
  out.reserve(rows.size() + 1);
  out.push_back({"الرقم الجامعي", "الاسم", "القسم", "المرحلة", "المادة", "الجلسات", "الحضور", "الإجازات", "الغياب",
                 "النسبة%", "الإنذار"});
  for (const auto& r : rows)
    out.push_back({csv_text(r.student_no), csv_text(r.full_name), csv_text(r.department), csv_text(r.stage),
                   csv_text(r.subject), csv_int(r.sessions_total), csv_int(r.present_count),
                   csv_int(r.excused_count), csv_int(r.absent_count), csv_real(r.absence_pct),
                   csv_text(r.alert_label)});
  return core::write_csv(out);
}

// A narrower table than absence_csv: department, subject and the excused count are left out.
std::string ready_csv(const std::vector<StudentRow>& rows) {
  std::vector<core::CsvRow> out;
  out.reserve(rows.size() + 1);
  out.push_back({"الرقم الجامعي", "الاسم", "المرحلة", "الجلسات", "الحضور", "الغياب", "النسبة%", "الإنذار"});
  for (const auto& r : rows)
    out.push_back({csv_text(r.student_no), csv_text(r.full_name), csv_text(r.stage), csv_int(r.sessions_total),
                   csv_int(r.present_count), csv_int(r.absent_count), csv_real(r.absence_pct),
                   csv_text(r.alert_label)});
  return core::write_csv(out);
}

// Makes text fit for a worksheet cell by dropping characters XML 1.0 cannot hold, even escaped.
// The repair must come first: in valid UTF-8 the byte EF can only begin a three-byte character, so
// the match below never starts inside another one.
std::string xlsx_text(std::string_view text) {
  const std::string valid = core::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // NUL goes too, which lets stage_workbook pass the result as a C string without cutting it
    // short.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not XML characters either.
    if (c == 0xEF && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
        static_cast<unsigned char>(valid[i + 2]) >= 0xBE) {
      // Two here and one from the loop pass over all three bytes.
      i += 2;
      continue;
    }
    out += valid[i];
  }
  return out;
}

namespace {

// libxlsxwriter writes only to a named file: an anonymous memory file, named
// through /proc, read back and closed whatever happens.
class MemoryFile {
 public:
  // If this throws, the destructor does not run, so it never closes an invalid descriptor.
  MemoryFile() : fd_(memfd_create("kiv-stage-xlsx", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  }
  ~MemoryFile() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  // The name works only inside this process and while this object lives.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  std::string bytes() const {
    std::string out;
    char buf[1 << 16];
    off_t at = 0;
    for (;;) {
      // Reads by explicit offset, so the descriptor's own position neither matters nor moves; a
      // result of 0 marks the end of the file.
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0) throw std::system_error(errno, std::generic_category(), "pread");
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

// In the order of the labels in stage_workbook, one width per column.
constexpr double kStageWidths[12] = {5, 16, 30, 18, 14, 20, 9, 9, 9, 9, 10, 14};

}  // namespace

std::string stage_workbook(std::string_view title, std::string_view scope_line, const std::vector<StudentRow>& rows) {
  MemoryFile file;
  lxw_workbook_options options{};
  // In this mode a row is flushed once a later one begins, so cells must be written from the top
  // row down; the title, scope line, headings and data below follow that order.
  options.constant_memory = LXW_TRUE;  // rows go straight to the file: a whole college is 450,000 cells
  lxw_workbook* wb = workbook_new_opt(file.path().c_str(), &options);
  if (!wb) throw std::runtime_error("workbook_new_opt failed");
  lxw_worksheet* ws = workbook_add_worksheet(wb, std::string(STAGE_SHEET).c_str());
  worksheet_right_to_left(ws);
  for (lxw_col_t c = 0; c < 12; ++c) worksheet_set_column(ws, c, c, kStageWidths[c], nullptr);
  // Keeps rows 0 to 3 in view: title, scope line, an empty row and the headings.
  worksheet_freeze_panes(ws, 4, 0);
  lxw_format* header = workbook_add_format(wb);
  format_set_bold(header);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0xE2E8F0);
  format_set_align(header, LXW_ALIGN_CENTER);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);

  auto text = [&](lxw_row_t r, lxw_col_t c, std::string_view v, lxw_format* f = nullptr) {
    const std::string clean = xlsx_text(v);
    worksheet_write_string(ws, r, c, clean.c_str(), f);
  };
  text(0, 0, title);
  text(1, 0, scope_line);
  const char* labels[12] = {"ت",      "الرقم الجامعي", "الاسم",   "القسم",  "المرحلة",  "المادة",
                            "الجلسات", "الحضور",        "الإجازات", "الغياب", "النسبة %", "الإنذار"};
  for (lxw_col_t c = 0; c < 12; ++c) worksheet_write_string(ws, 3, c, labels[c], header);
  lxw_row_t r = 4;
  for (const auto& row : rows) {
    // The serial number: data starts at row 4, so the first student gets 4 - 3 = 1.
    worksheet_write_number(ws, r, 0, static_cast<double>(r - 3), nullptr);
    text(r, 1, row.student_no);
    text(r, 2, row.full_name);
    text(r, 3, row.department);
    text(r, 4, row.stage);
    text(r, 5, row.subject);
    worksheet_write_number(ws, r, 6, static_cast<double>(row.sessions_total), nullptr);
    worksheet_write_number(ws, r, 7, static_cast<double>(row.present_count), nullptr);
    worksheet_write_number(ws, r, 8, static_cast<double>(row.excused_count), nullptr);
    worksheet_write_number(ws, r, 9, static_cast<double>(row.absent_count), nullptr);
    worksheet_write_number(ws, r, 10, row.absence_pct, nullptr);
    text(r, 11, row.alert_label);
    ++r;
  }
  // The workbook is assembled and written here, and the close also frees the sheet and the format,
  // so none of these pointers may be used afterwards.
  if (const lxw_error err = workbook_close(wb); err != LXW_NO_ERROR)
    throw std::runtime_error(std::string("workbook_close: ") + lxw_strerror(err));
  return file.bytes();
}

// `min` is only echoed in the answer; rows are not filtered by it here, so the caller passes a
// list already cut to that length.
std::string runs_json(const std::vector<absence_runs::RunRow>& rows, int64_t min) {
  std::string out;
  put_rows(out, rows, 200, [&](const absence_runs::RunRow& r) {
    put_text_field(out, "student_no", r.student_no);
    put_text_field(out, "full_name", r.full_name);
    put_text_field(out, "stage", r.stage);
    put_text_field(out, "subject", r.subject);
    put_int_field(out, "run_length", r.run_length);
    put_text_field(out, "since", r.since);
    put_text_field(out, "last_lecture_date", r.last_lecture_date);
  });
  out += "],\"min\":" + std::to_string(min) + "}";
  return out;
}

}  // namespace kiv::services::exports
