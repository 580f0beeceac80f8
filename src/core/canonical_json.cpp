/*
 * Turns a JSON tree into one exact text by appending to a single growing string. Both canonical
 * overloads run the same recursive template, which sends strings and object keys through
 * append_json_string and finite reals through format_real, and sorts keys afresh at every nesting
 * level. The functions share no state. format_percent stands apart from the serialiser and only
 * formats a figure with one decimal.
 */
#include "core/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

namespace kiv::core {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass the test below; as signed chars they would
    // be negative and get escaped.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;  // copied with its run
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
  }
  // If the last byte was escaped, run equals s.size() and substr gives an empty view instead of
  // throwing.
  out.append(s.substr(run));
  out += '"';
}

namespace {

// One body serves json and ordered_json, whose value_t is the same enum. Recursion goes as deep as
// the value is nested.
template <class Json>
void put(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // Python's json writes these spellings; they never come from parsed input.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += format_real(d);
      break;
    }
    case nlohmann::json::value_t::string: append_json_string(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        put(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // UTF-8 byte order is code point order, so a plain byte sort suffices.
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      // Pointers into v avoid copying the keys; they hold because v is not changed here.
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, *k);
        out += ": ";
        put(out, v.at(*k));
      }
      out += '}';
      break;
    }
    // Neither kind has a JSON text, so both become null and the output stays parseable.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

std::string canonical(const nlohmann::json& value) {
  std::string out;
  put(out, value);
  return out;
}

std::string canonical(const nlohmann::ordered_json& value) {
  std::string out;
  put(out, value);
  return out;
}

std::string format_real(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that round-trip, at most about
  // 24 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  // The sign is taken off first, so negative zero comes out as -0.0.
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a leading minus but not a plus.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (digits == "0") exp10 = 0;

  // decpt: where the decimal point falls relative to the digits (0.d1d2… × 10^decpt).
  int decpt = exp10 + 1;
  int n = static_cast<int>(digits.size());
  // Positional form covers decpt -3 to 16: 0.0001 has decpt -3 and stays as it is, 0.00001 has -4
  // and becomes 1e-05; 1e15 is written out, 1e16 becomes 1e+16.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= n) {
      // 100 has digits "1" and decpt 3: two zeros are added, then ".0" marks it as a real.
      out += digits;
      out.append(static_cast<std::size_t>(decpt - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    int e = decpt - 1;
    out += e < 0 ? "e-" : "e+";
    int a = e < 0 ? -e : e;
    // The exponent has at least two digits: 1e-05, but 1e+100.
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
  return out;
}

std::string format_percent(double v) {
  // to_chars rounds the exact binary value half to even, as printf's %.1f
  // does, but never reads the process locale: a decimal comma would corrupt
  // every figure written to the database and the sync payloads.
  char buf[400];
  // The largest double has 309 integer digits, so sign, point and decimal still fit in the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

}  // namespace kiv::core
