/*
 * Covers how the raw pieces of a request are read. parse_target cuts the target into a decoded
 * path, its decoded segments and a query left as sent; parse_query decodes that query later under
 * looser rules, which is why a bad escape refuses a path but not a query. The lookups differ too:
 * Params matches keys by exact case and returns the last value, while Headers ignores case and
 * returns the first.
 */
#include "http/request.h"

#include <gtest/gtest.h>

namespace kiv::http {
namespace {

TEST(HttpTarget, SplitsDecodesAndKeepsTheRawQuery) {
  struct Case {
    const char* name;
    std::string target;
    std::string path;
    std::vector<std::string> segments;
    std::string raw_query;
  };
  // A slash at the end leaves an empty last segment, so "/a/b/" and "/a/b" can be told apart, and
  // "/" is one empty segment rather than none. The absolute form loses its scheme and host, and a
  // missing path becomes "/". Dot segments come through as they are, even when they were sent
  // encoded.
  const std::vector<Case> cases = {
      {"root", "/", "/", {""}, ""},
      {"plain", "/api/health", "/api/health", {"api", "health"}, ""},
      {"trailing slash", "/a/b/", "/a/b/", {"a", "b", ""}, ""},
      {"double slash", "//a", "//a", {"", "a"}, ""},
      {"query kept byte for byte", "/s?b=2&a=%2B+x&&c", "/s", {"s"}, "b=2&a=%2B+x&&c"},
      {"empty query", "/s?", "/s", {"s"}, ""},
      // An encoded slash decodes in the path but stays inside its segment.
      {"encoded slash", "/api/x/a%2Fb/y", "/api/x/a/b/y", {"api", "x", "a/b", "y"}, ""},
      {"arabic", "/%D8%B3%D9%84%D8%A7%D9%85", "/سلام", {"سلام"}, ""},
      {"plus is literal in a path", "/a+b", "/a+b", {"a+b"}, ""},
      {"dot segments are not collapsed", "/assets/../x", "/assets/../x", {"assets", "..", "x"}, ""},
      {"encoded dots", "/%2e%2e/etc", "/../etc", {"..", "etc"}, ""},
      {"fragment dropped", "/p?q=1#frag", "/p", {"p"}, "q=1"},
      {"absolute form", "http://example.test:8600/api/x?y=1", "/api/x", {"api", "x"}, "y=1"},
      {"absolute form without path", "http://example.test", "/", {""}, ""},
      {"absolute form query only", "http://example.test?k=v", "/", {""}, "k=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parse_target(c.target);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->segments, c.segments);
    EXPECT_EQ(t->raw_query, c.raw_query);
  }
}

TEST(HttpTarget, RefusesMalformedTargets) {
  // Three kinds of refusal: targets that neither start with a slash nor are absolute, escapes
  // without two hex digits, and absolute forms whose scheme is empty or holds a blank.
  for (std::string bad : {"", "*", "api/x", "/a%", "/a%2", "/a%zz/b", "/%G0", "://x/y", "ht tp://x/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_target(bad).has_value());
  }
  // A bad escape in the query is the query's business, not a refusal.
  EXPECT_TRUE(parse_target("/a?x=%zz").has_value());
}

TEST(HttpTarget, PercentDecodeIsStrict) {
  EXPECT_EQ(percent_decode("a%20b%2f%2F"), "a b//");
  // Built by count because the literal "\0" would convert to an empty string.
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  // Turning a plus into a blank is left to parse_query.
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_FALSE(percent_decode("%").has_value());
  EXPECT_FALSE(percent_decode("%4").has_value());
  EXPECT_FALSE(percent_decode("%4g").has_value());
}

TEST(HttpQuery, ParsesLikeAFormDecoder) {
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::pair<std::string, std::string>> items;
  };
  // Splitting and the change of plus to blank must come before percent-decoding, or "a%2Bb" would
  // end up as "a b" instead of "a+b". An escape that cannot be decoded stays in the value as text.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"pairs in order", "b=2&a=1", {{"b", "2"}, {"a", "1"}}},
      {"plus is a blank", "q=a+b", {{"q", "a b"}}},
      {"encoded plus", "q=a%2Bb", {{"q", "a+b"}}},
      {"key without value", "flag&x=", {{"flag", ""}, {"x", ""}}},
      {"empty pieces skipped", "&&a=1&&", {{"a", "1"}}},
      {"first '=' splits", "a=b=c", {{"a", "b=c"}}},
      {"bad escape kept", "a=%zz&b=%4", {{"a", "%zz"}, {"b", "%4"}}},
      {"arabic", "name=%D8%B9%D9%84%D9%8A", {{"name", "علي"}}},
      {"encoded key", "a%5B%5D=1", {{"a[]", "1"}}},
      {"semicolon is not a separator", "a=1;b=2", {{"a", "1;b=2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = parse_query(c.raw);
    // Copied into a list so that order and repeated keys are compared as well.
    std::vector<std::pair<std::string, std::string>> got(p.begin(), p.end());
    EXPECT_EQ(got, c.items);
  }
}

TEST(HttpQuery, RepeatedKeyReadsLastAndAllKeepsOrder) {
  Params p = parse_query("t=1&x=0&t=2");
  EXPECT_EQ(p.get("t"), "2");
  EXPECT_EQ(p.all("t"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(p.get("T").has_value());  // keys are case-sensitive
  EXPECT_FALSE(p.get("missing").has_value());
}

TEST(HttpHeaders, NamesAreCaseInsensitive) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.add("Content-Type", "text/plain");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.all("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // set replaces the existing entry although it was added under another spelling.
  h.set("content-type", "application/json");
  EXPECT_EQ(h.all("Content-Type"), (std::vector<std::string>{"application/json"}));
  h.remove("SET-cookie");
  EXPECT_FALSE(h.contains("Set-Cookie"));
  // remove took both cookies at once; of the three headers added, Content-Type is left.
  EXPECT_EQ(h.size(), 1u);
}

TEST(HttpRequest, LoopbackIsJudgedOnTheSocketAddress) {
  struct Case {
    std::string peer;
    bool loopback;
  };
  // The whole 127.x.x.x range counts, also when written as an IPv4-mapped IPv6 address.
  // "1127.0.0.1" shows that the prefix must match from the first character, and an empty peer is
  // not taken for loopback.
  const std::vector<Case> cases = {
      {"127.0.0.1", true}, {"127.10.0.3", true}, {"::1", true},         {"::ffff:127.0.0.1", true},
      {"10.0.0.5", false}, {"192.168.1.2", false}, {"::ffff:10.0.0.1", false}, {"", false},
      {"1127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    Request r;
    r.peer = c.peer;
    r.headers.add("X-Forwarded-For", "127.0.0.1");  // never consulted
    EXPECT_EQ(r.peer_is_loopback(), c.loopback);
  }
}

TEST(HttpRequest, MethodNamesRoundTripAndAreCaseSensitive) {
  for (Method m : {Method::GET, Method::POST, Method::PUT, Method::PATCH, Method::DELETE_, Method::HEAD,
                   Method::OPTIONS})
    EXPECT_EQ(method_from_string(to_string(m)), m);
  // The enumerator's trailing underscore must not reach the wire.
  EXPECT_EQ(to_string(Method::DELETE_), "DELETE");
  EXPECT_FALSE(method_from_string("get").has_value());
  // A method outside the list gives no value instead of falling back to some default.
  EXPECT_FALSE(method_from_string("TRACE").has_value());
}

}  // namespace
}  // namespace kiv::http
