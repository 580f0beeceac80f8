#pragma once
// What a handler sees of an HTTP request: method, decoded path and segments,
// the query both raw and decoded, headers, body and the socket's peer address.
#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::http {

struct Route;

// DELETE_ because DELETE is a macro on some platforms' headers.
enum class Method { GET, POST, PUT, PATCH, DELETE_, HEAD, OPTIONS };

std::string_view to_string(Method m);
// Methods are case-sensitive tokens: "get" is not GET.
std::optional<Method> method_from_string(std::string_view s);

// ASCII case-insensitive equality, for header names and tokens.
bool iequals(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare case-insensitively and a name
// may repeat.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// A query parameter a route reads, declared on the route: the API document
// lists it, and reading one that is not declared is refused (see
// Params::read_only).
struct QueryParam {
  enum class Kind { text, flag, integer };
  std::string name;
  Kind kind = Kind::text;
  std::string description;
};

// Decoded key/value pairs in their original order (query string, form body,
// path parameters).
class Params {
 public:
  using Item = std::pair<std::string, std::string>;

  // A repeated key reads as its last value, as form frameworks do; all() gives
  // every value in order.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  bool contains(std::string_view name) const;
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);

  // From now on get, all and contains of a name not among `declared` throw
  // std::logic_error — a route that reads a query parameter it does not
  // declare is a fault, and the first test of the route shows it, so the API
  // document cannot fall behind the code. Null lifts the restriction; the
  // list must outlive this object's reads.
  void read_only(const std::vector<QueryParam>* declared) { declared_ = declared; }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  void check_declared(std::string_view name) const;

  std::vector<Item> items_;
  const std::vector<QueryParam>* declared_ = nullptr;
};

struct Request {
  Method method = Method::GET;
  std::string target;     // the request target as received
  std::string path;       // percent-decoded, without the query
  std::string raw_query;  // exactly as received, without the '?' (signatures need it)
  Params query;           // decoded ('+' is a blank)
  Params path_params;     // filled by the router
  Headers headers;
  std::string body;       // empty until the body has been read
  std::string peer;       // the socket's remote address, never a forwarded header
  int http_version = 11;  // 10 or 11
  // The path split on '/' after the leading one, each piece decoded on its own,
  // so "%2F" stays inside its segment: "/" is {""}, "/a/b/" is {"a", "b", ""}.
  std::vector<std::string> segments;
  std::any locals;               // the application's per-request context
  const Route* route = nullptr;  // set once the router has matched

  bool peer_is_loopback() const;
};

// The parts of a request target. Absolute-form targets ("http://h/p?q") are
// reduced to their path and query.
struct Target {
  std::string path;
  std::vector<std::string> segments;
  std::string raw_query;
};

// Splits and decodes a request target; nullopt when it is not an origin-form or
// absolute-form target or when the path holds a malformed percent escape.
std::optional<Target> parse_target(std::string_view target);

// Strict percent-decoding: nullopt on '%' not followed by two hex digits.
// '+' stays '+' (it means a blank only in query strings and forms).
std::optional<std::string> percent_decode(std::string_view s);

// Parses "a=1&b=x+y&c" (query strings and urlencoded form bodies): pairs split
// on '&', '+' read as a blank, escapes decoded; a malformed escape is kept as
// written; empty pieces are skipped and a key without '=' has an empty value.
Params parse_query(std::string_view raw);

}  // namespace kiv::http
