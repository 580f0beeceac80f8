/*
 * Splits a multipart/form-data body into parts. parse_multipart takes the boundary from the
 * content type and then moves one index, pos, forward through the body: past a delimiter, over
 * header lines up to the blank one, then to the next delimiter, with the bytes between copied out
 * as the part's data. parse_header_value serves both the content type and each
 * Content-Disposition. A broken body throws out of the loop, so callers get a whole form or
 * nothing.
 */
#include "http/multipart.h"

#include <algorithm>
#include <functional>

#include "http/errors.h"
#include "http/router.h"

namespace kiv::http {

namespace {

constexpr std::size_t kMaxBoundary = 200;
constexpr std::size_t kMaxPartHeaderLines = 32;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void malformed() { throw ApiError(400, std::string(kBadMultipartDetail)); }

struct HeaderValue {
  std::string value;  // the part before the first ';', trimmed
  std::vector<std::pair<std::string, std::string>> params;

  // The first match wins. The pointer goes into params and lasts as long as this HeaderValue does.
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (iequals(k, name)) return &v;
    return nullptr;
  }
};

// "form-data; name=\"a\"; filename=\"b;c.txt\"" → value + parameters; quoted
// strings may hold ';' and backslash escapes.
HeaderValue parse_header_value(std::string_view s) {
  HeaderValue out;
  std::size_t i = s.find(';');
  out.value = std::string(trim(s.substr(0, i)));
  // At the top of each round i stands on a ';'. A value without one leaves i at npos and has no
  // parameters.
  while (i != std::string_view::npos && i < s.size()) {
    ++i;  // past ';'
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    std::string name(trim(s.substr(name_start, i - name_start)));
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < s.size() && s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
          // A backslash makes the next byte literal, so an escaped quote does not close the
          // string; a backslash at the very end is kept.
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value.push_back(s[i]);
          ++i;
        }
        if (i < s.size()) ++i;  // closing quote
        while (i < s.size() && s[i] != ';') ++i;
      } else {
        std::size_t v_start = i;
        while (i < s.size() && s[i] != ';') ++i;
        value = std::string(trim(s.substr(v_start, i - v_start)));
      }
    }
    // A parameter without '=' is kept with an empty value; one without a name, as after a stray
    // ';', is dropped.
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// RFC 5987 ext-value: charset'language'percent-encoded; nullopt when unreadable.
std::optional<std::string> decode_ext_value(std::string_view v) {
  // Charset and language are skipped over: "UTF-8'en'a%20b.txt" gives "a b.txt".
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return percent_decode(v.substr(second + 1));
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  HeaderValue ct = parse_header_value(content_type);
  if (!iequals(ct.value, "multipart/form-data")) return std::nullopt;
  const std::string* b = ct.param("boundary");
  if (!b || b->empty() || b->size() > kMaxBoundary) return std::nullopt;
  return *b;
}

std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) throw ApiError(400, std::string(kNotMultipartDetail));

  // The line break in front belongs to the delimiter, so it is not counted as part data. The
  // searcher keeps iterators into delim, which must therefore outlive it.
  const std::string delim = "\r\n--" + *boundary;
  const std::boyer_moore_horspool_searcher searcher(delim.begin(), delim.end());

  // A delimiter is "--boundary" at a line start, followed by "--" (the close)
  // or by optional padding and the line end; "--boundaryX" is content.
  auto delimiter_end = [&](std::size_t after) -> std::optional<std::size_t> {
    // after is at most body.size(), because the boundary matched in full, so substr cannot throw.
    if (body.substr(after, 2) == "--") return after;
    std::size_t i = after;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    if (body.substr(i, 2) == "\r\n") return i;
    if (body.substr(i, 1) == "\n") return i;
    return std::nullopt;
  };
  // Finds the next delimiter at or after from; returns its start (the CR) and
  // the position just past the boundary.
  auto find_delimiter = [&](std::size_t from) -> std::optional<std::pair<std::size_t, std::size_t>> {
    while (from <= body.size()) {
      auto it = std::search(body.begin() + static_cast<std::ptrdiff_t>(from), body.end(), searcher);
      if (it == body.end()) return std::nullopt;
      std::size_t start = static_cast<std::size_t>(it - body.begin());
      std::size_t after = start + delim.size();
      if (delimiter_end(after)) return std::pair{start, after};
      from = start + 1;
    }
    return std::nullopt;
  };

  // The first delimiter may open the body without a preceding line break.
  std::size_t pos;
  std::string_view opening = std::string_view(delim).substr(2);
  // For the boundary "b" the opening is the 3 bytes "--b", so pos starts at 3. Otherwise whatever
  // stands ahead of the first delimiter is skipped.
  if (body.substr(0, opening.size()) == opening && delimiter_end(opening.size())) {
    pos = opening.size();
  } else {
    auto d = find_delimiter(0);
    if (!d) malformed();
    pos = d->second;
  }

  std::vector<FormPart> parts;
  for (;;) {
    // pos stands just past a boundary here. The endings accepted below mirror delimiter_end, and
    // the two must change together.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter; the epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      malformed();
    }

    // Tested after the closing delimiter, so exactly 1000 parts pass and the start of another
    // throws.
    if (parts.size() >= kMaxFormParts) throw ApiError(400, std::string(kTooManyPartsDetail));
    FormPart part;
    bool has_disposition = false;
    for (std::size_t lines = 0;; ++lines) {
      // Leaves room for 32 header lines and the blank one: lines is 32 at the 33rd line, and
      // reading on after that throws.
      if (lines > kMaxPartHeaderLines) malformed();
      auto eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) malformed();
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) malformed();
      std::string_view name = trim(line.substr(0, colon));
      std::string_view value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        HeaderValue cd = parse_header_value(value);
        if (!iequals(cd.value, "form-data")) malformed();
        const std::string* n = cd.param("name");
        if (!n) malformed();
        has_disposition = true;
        part.name = *n;
        // filename* wins wherever it stands in the header; when it cannot be decoded, the plain
        // filename is used.
        if (const std::string* ext = cd.param("filename*")) {
          if (auto decoded = decode_ext_value(*ext)) part.filename = *decoded;
        }
        if (!part.filename) {
          if (const std::string* f = cd.param("filename")) part.filename = *f;
        }
      } else if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) malformed();

    auto d = find_delimiter(pos);
    if (!d) malformed();  // truncated: the part never ends
    // An empty part has d->first equal to pos and gets empty data. The bytes are copied, so the
    // parts do not depend on body.
    part.data.assign(body.substr(pos, d->first - pos));
    parts.push_back(std::move(part));
    pos = d->second;
  }
}

std::vector<FormPart> parse_multipart(const Request& req) {
  check_body_declared(req, "multipart/form-data");
  auto ct = req.headers.get("Content-Type");
  // A missing header becomes an empty type, which the other overload refuses with a 400. ct is a
  // named variable because the view points into it.
  return parse_multipart(ct ? *ct : std::string_view{}, req.body);
}

const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name) {
  // Names are compared exactly, case included, and the returned pointer is good until the vector
  // changes or goes away.
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace kiv::http
