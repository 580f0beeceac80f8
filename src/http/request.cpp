/*
 * Holds the request's lookups and the parsing of its target. parse_target splits the raw target
 * into a decoded path, its segments and a still encoded query string, the form that parse_query
 * turns into Params. Decoding comes in two kinds: percent_decode fails on a bad escape and serves
 * paths, while decode_query_piece keeps it as text and serves queries. Lookups differ too: header
 * names ignore case and get takes the first value, whereas query names are exact and get takes the
 * last.
 */
#include "http/request.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kiv::http {

namespace {

// Read in both directions, by to_string and method_from_string. A Method left out here would print
// as "GET" and not be recognised when parsed.
constexpr std::array<std::pair<Method, std::string_view>, 7> kMethods{{
    {Method::GET, "GET"},
    {Method::POST, "POST"},
    {Method::PUT, "PUT"},
    {Method::PATCH, "PATCH"},
    {Method::DELETE_, "DELETE"},
    {Method::HEAD, "HEAD"},
    {Method::OPTIONS, "OPTIONS"},
}};

// Handles ASCII letters alone, whatever the locale; other bytes pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient decoding for query strings: a '%' that does not start a valid escape
// is kept as written, the way browsers' and Python's parsers read them.
std::string decode_query_piece(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a literal '+', whereas a bare '+' became a space above.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view to_string(Method m) {
  for (const auto& [method, name] : kMethods)
    if (method == m) return name;
  return "GET";
}

// Case matters, as in HTTP itself: "get" gives nullopt.
std::optional<Method> method_from_string(std::string_view s) {
  for (const auto& [method, name] : kMethods)
    if (name == s) return method;
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// ---- Headers ---------------------------------------------------------------

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
}

void Headers::set(std::string name, std::string value) {
  // Every field of that name goes, in any letter case, and the new one is appended at the end. The
  // removal must come before name is moved from.
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// ---- Params ----------------------------------------------------------------

void Params::check_declared(std::string_view name) const {
  // Without a declared list any name may be read. With one, an undeclared read throws even if the
  // client did not send the parameter, so the mistake does not wait for a particular request.
  if (!declared_) return;
  for (const auto& q : *declared_)
    if (q.name == name) return;
  throw std::logic_error("query parameter \"" + std::string(name) + "\" is read but not declared on the route");
}

std::optional<std::string> Params::get(std::string_view name) const {
  check_declared(name);
  // Searches from the back, so "a=1&a=2" gives "2"; all returns both in the order sent.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

std::vector<std::string> Params::all(std::string_view name) const {
  check_declared(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (k == name) out.push_back(v);
  return out;
}

bool Params::contains(std::string_view name) const {
  check_declared(name);
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.first == name; });
}

void Params::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Params::set(std::string name, std::string value) {
  std::erase_if(items_, [&](const Item& i) { return i.first == name; });
  items_.emplace_back(std::move(name), std::move(value));
}

// ---- Request ---------------------------------------------------------------

bool Request::peer_is_loopback() const {
  std::string_view p = peer;
  // An IPv4 peer on a dual-stack socket is written as "::ffff:" and the dotted address; those 7
  // characters are dropped so that the "127." test fits both forms.
  if (p.starts_with("::ffff:")) p.remove_prefix(7);
  return p.starts_with("127.") || p == "::1";
}

// ---- parsing ---------------------------------------------------------------

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two more bytes: "%4" at the end fails here. One bad escape fails the whole
    // text, and '+' stays a plus.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<Target> parse_target(std::string_view target) {
  // Absolute form: keep what follows the authority.
  if (!target.empty() && target.front() != '/') {
    auto scheme_end = target.find("://");
    // Refuses targets without a scheme, such as "*" or "host:443".
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    for (char c : target.substr(0, scheme_end))
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
            c == '-' || c == '.'))
        return std::nullopt;
    auto rest = target.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos) {
      target = "/";
    } else if (rest[path_start] == '/') {
      target = rest.substr(path_start);
    } else if (rest[path_start] == '?') {
      // "http://h?q" has an empty path, which means "/".
      Target t;
      t.path = "/";
      // One empty segment is also what the loop at the end produces for "/", so both ways to the
      // root look alike.
      t.segments = {""};
      t.raw_query = std::string(rest.substr(path_start + 1));
      if (auto hash = t.raw_query.find('#'); hash != std::string::npos) t.raw_query.resize(hash);
      return t;
    } else {
      target = "/";
    }
  }
  if (target.empty() || target.front() != '/') return std::nullopt;

  // A fragment is never sent by browsers; drop one if a client does.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);

  Target t;
  std::string_view encoded_path = target;
  // Split before decoding, so that "%3F" stays part of the path.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    encoded_path = target.substr(0, q);
    t.raw_query = std::string(target.substr(q + 1));
  }
  auto path = percent_decode(encoded_path);
  if (!path) return std::nullopt;
  t.path = std::move(*path);

  // Segments are cut from the encoded path so that an escaped slash does not split: "/a%2Fb/c" has
  // the path "/a/b/c" but the segments "a/b" and "c". A trailing slash adds an empty last segment.
  std::string_view rest = encoded_path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    auto piece = rest.substr(0, slash);
    auto decoded = percent_decode(piece);
    if (!decoded) return std::nullopt;
    t.segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return t;
}

Params parse_query(std::string_view raw) {
  Params out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", add nothing.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.add(decode_query_piece(piece), "");
    } else {
      // Cut at the first '=' and decoded after that: "a=b=c" gives "b=c", and an escaped '&' or
      // '=' stays inside the value.
      out.add(decode_query_piece(piece.substr(0, eq)), decode_query_piece(piece.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace kiv::http
