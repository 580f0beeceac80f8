#include "services/exports.h"

#include "core/canonical_json.h"

namespace kiv::services::exports {

namespace {

using reporting::StudentRow;

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 2;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else return false;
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
  if (is_valid_utf8(raw)) core::append_json_string(out, raw);
  else core::append_json_string(out, core::to_valid_utf8(raw));
}

void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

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

}  // namespace

std::string absence_json(const std::vector<StudentRow>& rows, const reporting::Policy& policy,
                         int64_t sessions_considered) {
  std::string out;
  out.reserve(64 + rows.size() * 420);
  out += "{\"rows\":[";
  bool first = true;
  for (const auto& r : rows) {
    if (!first) out += ',';
    first = false;
    out += '{';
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
    put_key(out, "absence_pct");
    out += core::format_real(r.absence_pct);
    out += ',';
    put_text_field(out, "alert_level", r.alert_level);
    put_key(out, "alert_label");
    put_string(out, r.alert_label);
    out += '}';
  }
  out += "],\"policy\":{\"warning1_pct\":" + core::format_real(policy.warning1_pct) +
         ",\"warning2_pct\":" + core::format_real(policy.warning2_pct) +
         ",\"final_pct\":" + core::format_real(policy.final_pct) +
         "},\"sessions_considered\":" + std::to_string(sessions_considered) + "}";
  return out;
}

std::string csv_text(std::string_view text) {
  std::string out = core::to_valid_utf8(text);
  if (!out.empty()) {
    const char c = out.front();
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') out.insert(out.begin(), '\'');
  }
  return out;
}

std::string csv_int(int64_t v) { return std::to_string(v); }
std::string csv_real(double v) { return core::format_real(v); }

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

}  // namespace kiv::services::exports
