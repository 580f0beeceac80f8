/*
 * Holds the text checks that TextField relies on, whatever struct it fills. check_text goes from
 * type to trimming, length, control characters and pattern, and returns at the first failure, so a
 * field adds at most one issue and a returned text has passed them all.
 */
#include "api/schemas/schema.h"

#include "core/control_chars.h"

namespace kiv::api::schema {

std::size_t utf8_length(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool control_characters_allowed(const std::string& s, Lines lines) {
  return lines == Lines::any || !core::has_control_character(s, lines == Lines::many);
}

namespace {
std::string trim_blanks(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

std::optional<std::string> check_text(const nlohmann::json& v, std::size_t min, const std::optional<std::size_t>& max,
                                      const std::regex* pattern, bool trim, Lines lines, const std::string& name,
                                      std::vector<Issue>& issues) {
  auto loc = detail::loc_of(name);
  if (!v.is_string()) {
    issues.push_back({loc, "يجب أن تكون القيمة نصّاً", "string_type"});
    return std::nullopt;
  }
  // Trimming comes before the length check, so a text of blanks becomes empty and fails a minimum
  // of 1.
  std::string s = trim ? trim_blanks(v.get<std::string>()) : v.get<std::string>();
  std::size_t n = utf8_length(s);
  if (n < min) {
    issues.push_back({loc, min == 1 ? "لا يجوز أن يكون هذا الحقل فارغاً"
                                    : "يجب ألّا يقلّ النصّ عن " + std::to_string(min) + " محارف",
                      "string_too_short"});
    return std::nullopt;
  }
  if (max && n > *max) {
    issues.push_back({loc, "يجب ألّا يزيد النصّ على " + std::to_string(*max) + " محرفاً", "string_too_long"});
    return std::nullopt;
  }
  if (!control_characters_allowed(s, lines)) {
    issues.push_back({loc, std::string(kControlCharacterMessage), std::string(kControlCharacterType)});
    return std::nullopt;
  }
  // A null pattern means none was declared. The length limits have already run, so the regex sees
  // only text within them.
  if (pattern && !std::regex_match(s, *pattern)) {
    issues.push_back({loc, "صيغة القيمة غير صحيحة", "string_pattern_mismatch"});
    return std::nullopt;
  }
  return s;
}

}  // namespace kiv::api::schema
