/*
 * Checks what happens to a response on its way out: cache headers chosen by path, CORS headers
 * chosen by origin, and gzip chosen by size and Accept-Encoding. Each step is first tested alone,
 * then apply_filters runs them together on one response, where they share the Vary header.
 * cors_preflight stands apart: it either answers an OPTIONS request itself or returns nothing, so
 * that the request goes on to routing. Compressed bodies are checked by unpacking them with
 * gunzip, not by comparing compressed bytes.
 */
#include "http/filters.h"

#include <gtest/gtest.h>

#include <random>

namespace kiv::http {
namespace {

Request request_for(std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                    Method m = Method::GET) {
  Request r;
  r.method = m;
  r.path = std::move(path);
  for (auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

TEST(HttpFilters, CacheHeadersByPath) {
  struct Case {
    std::string path;
    std::optional<std::string> cache_control;
    bool pragma;
  };
  const std::string no_store = "no-store, must-revalidate";
  const std::string year = "public, max-age=31536000, immutable";
  // nullopt means that no rule applies. A path whose last segment has no dot counts as a page and
  // must not be stored, but /api, /assets and /icons are exceptions to that. The year-long value
  // needs the full "/assets/" prefix: "/assets/sub/font" gets it without any dot, while "/assets"
  // and "/assetsx/a.js" do not.
  const std::vector<Case> cases = {
      {"/", no_store, true},
      {"/settings", no_store, true},
      {"/display/room/3", no_store, true},
      {"/j", no_store, true},
      {"/s/tok/123", no_store, true},
      {"/logo.png", std::nullopt, false},
      {"/dir.v2/page", no_store, true},  // only the last segment's dot counts
      {"/api/health", std::nullopt, false},
      {"/apiary", std::nullopt, false},  // begins with /api
      {"/assets/app-1a2b.js", year, false},
      {"/assets/sub/font", year, false},
      {"/assets", std::nullopt, false},
      {"/assetsx/a.js", std::nullopt, false},
      {"/fonts/x.woff2", std::nullopt, false},
      {"/icons/a", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Headers h;
    h.set("Cache-Control", "private");  // a handler's own value is replaced when a rule applies
    apply_cache_headers(c.path, h);
    // Where no rule applies, the "private" set above must survive untouched, hence the value_or.
    EXPECT_EQ(h.get("Cache-Control"), c.cache_control.value_or("private"));
    EXPECT_EQ(h.get("Pragma").has_value(), c.pragma);
    if (c.pragma) {
      EXPECT_EQ(h.get("Pragma"), "no-cache");
    }
  }
}

TEST(HttpFilters, CorsOnlyForTheDevelopmentOrigins) {
  FilterOptions opts;
  struct Case {
    std::string origin;
    bool granted;
  };
  // The origin is compared as a whole and by exact case: another scheme, another port, a missing
  // port or an upper-case host is enough to refuse it.
  const std::vector<Case> cases = {
      {"http://localhost:5173", true},   {"http://127.0.0.1:5173", true}, {"https://localhost:5173", false},
      {"http://localhost:5174", false},  {"http://localhost", false},     {"http://evil.test", false},
      {"http://LOCALHOST:5173", false},  {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Headers h;
    apply_cors(request_for("/api/x", {{"Origin", c.origin}}), h, opts);
    if (c.granted) {
      EXPECT_EQ(h.get("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(h.get("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(h.get("Vary"), "Origin");
    } else {
      // A refused origin leaves no trace at all, not even a Vary header.
      EXPECT_TRUE(h.empty());
    }
  }
  Headers none;
  apply_cors(request_for("/api/x"), none, opts);
  EXPECT_TRUE(none.empty());
}

TEST(HttpFilters, PreflightForAllowedOriginsOnly) {
  FilterOptions opts;
  // Builds the OPTIONS request a browser sends before a cross-origin call. Without a headers
  // argument, Access-Control-Request-Headers is left out rather than sent empty.
  auto preflight = [&](std::string origin, std::string method, std::string headers = {}) {
    std::vector<std::pair<std::string, std::string>> h{{"Origin", origin}, {"Access-Control-Request-Method", method}};
    if (!headers.empty()) h.emplace_back("Access-Control-Request-Headers", headers);
    return cors_preflight(request_for("/api/sessions/start", h, Method::OPTIONS), opts);
  };

  // The header names are asked for in lower case and still match; the answer lists them in its own
  // spelling.
  auto ok = preflight("http://localhost:5173", "POST", "authorization, content-type");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(ok->headers.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(ok->headers.get("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE");
  EXPECT_EQ(ok->headers.get("Access-Control-Allow-Headers"), "Authorization, Content-Type");

  // The origin is an allowed one here, so the 400 comes from the method in the first pair and from
  // the header in the second.
  for (auto [method, headers] : std::vector<std::pair<std::string, std::string>>{{"PUT", ""}, {"POST", "X-Other"}}) {
    SCOPED_TRACE(method + " " + headers);
    auto refused = preflight("http://127.0.0.1:5173", method, headers);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
    EXPECT_FALSE(refused->headers.contains("Access-Control-Allow-Origin"));
  }
  // Other origins, and OPTIONS that is no preflight, go through routing.
  EXPECT_FALSE(preflight("http://evil.test", "POST").has_value());
  // The first request lacks Access-Control-Request-Method; the second has it but is a GET. Both
  // marks are needed before a request counts as a preflight.
  EXPECT_FALSE(cors_preflight(request_for("/x", {{"Origin", "http://localhost:5173"}}, Method::OPTIONS), opts));
  EXPECT_FALSE(cors_preflight(
      request_for("/x", {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "GET"}}), opts));
}

TEST(HttpFilters, AcceptEncoding) {
  struct Case {
    std::string value;
    bool gzip;
  };
  // Asks whether gzip may be used, not whether it is preferred: "br;q=1.0, gzip;q=0.8" is a yes.
  // An entry naming gzip outranks the wildcard, so "gzip;q=0, *" is a no, and a weight that cannot
  // be read counts as a refusal.
  const std::vector<Case> cases = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"deflate, br", false},
      {"", false},
      {"identity", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"gzipx", false},
      {"gzip;q=junk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(accepts_gzip(c.value), c.gzip);
  }
}

TEST(HttpFilters, GzipFromFiveHundredTwelveBytesWhenAccepted) {
  FilterOptions opts;
  struct Case {
    const char* name;
    std::size_t size;
    std::string accept;
    int status;
    bool compressed;
  };
  // The limit is inclusive: 511 bytes stay plain and 512 are compressed. The status plays no part,
  // as the 404 case shows.
  const std::vector<Case> cases = {
      {"400 bytes", 400, "gzip", 200, false},   {"511 bytes", 511, "gzip", 200, false},
      {"512 bytes", 512, "gzip", 200, true},    {"600 bytes", 600, "gzip", 200, true},
      {"600 not accepted", 600, "", 200, false}, {"600 refused", 600, "gzip;q=0", 200, false},
      {"error bodies too", 600, "gzip", 404, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'a');
    Response r = text(c.status, body);
    std::vector<std::pair<std::string, std::string>> h;
    // An empty accept stands for a request without the header, not for one with an empty value.
    if (!c.accept.empty()) h.emplace_back("Accept-Encoding", c.accept);
    apply_filters(request_for("/api/x", h), r, opts);
    // Read after apply_filters has run, since compression replaces the body.
    const auto& out = std::get<std::string>(r.body);
    if (c.compressed) {
      EXPECT_EQ(r.headers.get("Content-Encoding"), "gzip");
      EXPECT_EQ(r.headers.get("Vary"), "Accept-Encoding");
      EXPECT_EQ(gunzip(out), body);
    } else {
      EXPECT_FALSE(r.headers.contains("Content-Encoding"));
      EXPECT_EQ(out, body);
    }
  }
}

TEST(HttpFilters, AlreadyEncodedBodiesAreLeftAlone) {
  Response r = text(200, std::string(1000, 'x'));
  // Packing a body that is already encoded would leave the single Content-Encoding value
  // describing just one of two layers, so the filter has to step aside although size and
  // Accept-Encoding both call for gzip.
  r.headers.set("Content-Encoding", "br");
  apply_filters(request_for("/api/x", {{"Accept-Encoding", "gzip"}}), r, FilterOptions{});
  EXPECT_EQ(r.headers.get("Content-Encoding"), "br");
  EXPECT_EQ(std::get<std::string>(r.body), std::string(1000, 'x'));
}

TEST(HttpFilters, AllThreeTogetherMergeVary) {
  Response r = text(200, std::string(2000, 'x'));
  apply_filters(request_for("/", {{"Accept-Encoding", "gzip"}, {"Origin", "http://localhost:5173"}}), r,
                FilterOptions{});
  // The whole string is compared, so the order of the two tokens counts as well.
  EXPECT_EQ(r.headers.get("Vary"), "Accept-Encoding, Origin");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store, must-revalidate");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");

  Headers h;
  // Tokens are matched without regard to case: "origin" already covers "Origin", so nothing is
  // appended and the old spelling stays.
  h.set("Vary", "origin");
  add_vary(h, "Origin");
  EXPECT_EQ(h.get("Vary"), "origin");
}

TEST(HttpFilters, GzipStreamMatchesOneShotOutput) {
  // The fixed seed gives the same data on every run. Six random letters carry about 2.6 bits each,
  // so 300000 of them cannot shrink much below 97000 bytes, and the stream has real output to
  // produce.
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + rng() % 6));
  GzipStream z;
  std::string out;
  // 300000 bytes in steps of 7000 make 43 pieces; substr cuts the last one to 6000. The pieces
  // that feed returns must be joined in order, with finish last, to form one gzip stream.
  for (std::size_t off = 0; off < data.size(); off += 7000) out += z.feed(std::string_view(data).substr(off, 7000), off % 2);
  out += z.finish();
  EXPECT_EQ(gunzip(out), data);
  EXPECT_EQ(gunzip(gzip_compress("")), "");
  EXPECT_THROW(gunzip("not gzip at all"), std::runtime_error);
  // The first 100 bytes still hold an intact gzip header, so this failure comes from the missing
  // end, unlike the text above, which fails at its first bytes.
  std::string truncated = gzip_compress(data).substr(0, 100);
  EXPECT_THROW(gunzip(truncated), std::runtime_error);
}

}  // namespace
}  // namespace kiv::http
