#include "core/csv.h"

#include <fmt/format.h>

namespace kiv::core {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view BOM = "\xEF\xBB\xBF";

struct Decoded {
  char32_t cp;      // valid only when ok
  std::size_t len;  // bytes consumed: the whole character, or the ill-formed subpart
  bool ok;
};

// One UTF-8 character at s[i]. An ill-formed sequence consumes its longest
// prefix that could still have begun a valid character, at least one byte.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return {0, k, false};
    cp = (cp << 6) | (t & 0x3F);
  }
  return {cp, k, true};
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case; copy them without decoding.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i >= bytes.size()) break;
    const Decoded d = decode_at(bytes, i);
    if (d.ok)
      out.append(bytes.substr(i, d.len));
    else
      out.append(REPLACEMENT);
    i += d.len;
  }
  return out;
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!d.ok || !is_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Decoded d = decode_at(text, start);
    if (!d.ok || start + d.len != end || !is_space(d.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<CsvRow> read_csv(std::string_view bytes, const CsvLimits& limits) {
  if (bytes.substr(0, BOM.size()) == BOM) bytes.remove_prefix(BOM.size());
  const std::string text = to_valid_utf8(bytes);

  enum class State { start_record, start_field, in_field, in_quoted, quote_in_quoted };
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string field;
  std::size_t cells = 0;
  State state = State::start_record;

  const auto save_field = [&] {
    if (++cells > limits.max_cells)
      throw CsvError(fmt::format("الملف أكبر من الحدّ المسموح ({} خلية)", limits.max_cells));
    row.push_back(std::move(field));
    field.clear();
  };
  const auto end_record = [&] {
    rows.push_back(std::move(row));
    row.clear();
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_end = c == '\n' || c == '\r';
    // CRLF is one line end: swallow the LF after a CR that ended something.
    const auto eat_crlf = [&] {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    };
    switch (state) {
      case State::start_record:
        if (line_end) {
          eat_crlf();
          end_record();  // a blank line: an empty row, keeping line positions
          break;
        }
        [[fallthrough]];
      case State::start_field:
        if (c == '"') {
          state = State::in_quoted;
        } else if (c == ',') {
          save_field();
          state = State::start_field;
        } else if (line_end) {
          save_field();
          end_record();
          eat_crlf();
          state = State::start_record;
        } else {
          field.push_back(c);
          state = State::in_field;
        }
        break;
      case State::in_field:
      case State::quote_in_quoted:
        if (state == State::quote_in_quoted && c == '"') {
          field.push_back('"');
          state = State::in_quoted;
        } else if (c == ',') {
          save_field();
          state = State::start_field;
        } else if (line_end) {
          save_field();
          end_record();
          eat_crlf();
          state = State::start_record;
        } else {
          // Text after a closing quote is kept as written, like spreadsheets do.
          field.push_back(c);
          state = State::in_field;
        }
        break;
      case State::in_quoted:
        if (c == '"')
          state = State::quote_in_quoted;
        else
          field.push_back(c);
        break;
    }
  }
  // The last record needs no line end; an unclosed quote keeps what it holds.
  if (state != State::start_record) {
    save_field();
    end_record();
  }
  return rows;
}

std::string formula_guarded(std::string text) {
  if (!text.empty()) {
    const char c = text.front();
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') text.insert(text.begin(), '\'');
  }
  return text;
}

std::string write_csv(const std::vector<CsvRow>& rows, const CsvWriteOptions& options) {
  std::string out(BOM);
  bool first_row = true;
  for (const auto& row : rows) {
    if (!first_row) out.push_back('\n');
    first_row = false;
    bool first_field = true;
    for (const auto& cell : row) {
      if (!first_field) out.push_back(',');
      first_field = false;
      std::string mended;
      if (options.valid_utf8 || options.guard_formulas) {
        mended = options.valid_utf8 ? to_valid_utf8(cell) : cell;
        if (options.guard_formulas) mended = formula_guarded(std::move(mended));
      }
      const std::string& f = (options.valid_utf8 || options.guard_formulas) ? mended : cell;
      // A bare CR is quoted too: our reader (and spreadsheets) end a row there.
      if (f.find_first_of(",\"\n\r") == std::string::npos) {
        out.append(f);
        continue;
      }
      out.push_back('"');
      for (char c : f) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
    }
  }
  return out;
}

}  // namespace kiv::core
