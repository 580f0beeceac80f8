/*
 * Shapes answers on their way out and answers CORS preflights. apply_filters takes a finished
 * answer, compresses a string body first, then adds the cross-origin headers and last the cache
 * headers; gzip and CORS both go through add_vary, so neither wipes the other's token.
 * cors_preflight stands apart and builds a whole answer of its own. GzipStream holds one zlib
 * deflate state that takes any number of feeds and then a finish, and gzip_compress runs that same
 * sequence over a single buffer.
 */
#include "http/filters.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

#include "http/errors.h"

namespace kiv::http {

namespace {

// The same four names are tested one by one in cors_preflight; a method added in one place must be
// added in the other.
constexpr std::string_view kCorsMethods = "GET, POST, PATCH, DELETE";
constexpr std::string_view kCorsHeaders = "Authorization, Content-Type";
// Headers a browser may list in a preflight although they need no grant.
constexpr std::array<std::string_view, 5> kCorsRequestHeadersOk{"authorization", "content-type", "accept",
                                                                 "accept-language", "content-language"};
constexpr std::string_view kCorsRefusedDetail = "طلب عبر المنشأ غير مسموح";

constexpr int kGzipLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // +16: gzip wrapper rather than zlib

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares the whole origin byte for byte, so another port or a trailing slash is a mismatch.
// origin_out may be null and is left untouched on a refusal.
bool allowed_origin(const Request& req, const FilterOptions& opts, std::string* origin_out) {
  auto origin = req.headers.get("Origin");
  if (!origin) return false;
  if (std::find(opts.cors_origins.begin(), opts.cors_origins.end(), *origin) == opts.cors_origins.end())
    return false;
  if (origin_out) *origin_out = *origin;
  return true;
}

// The q-value of one Accept-Encoding entry ("gzip;q=0.5"); 1 when absent,
// 0 when unreadable.
double q_value(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    auto p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    // Other parameters are passed over and the first q decides: "level=1;q=0.5" gives 0.5. The
    // number is not clamped to 1, as accepts_gzip asks just whether it is above zero.
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      auto v = trim(p.substr(2));
      double q = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
      if (ec != std::errc{} || end != v.data() + v.size()) return 0;
      return q;
    }
  }
  return 1;
}

}  // namespace

void apply_cache_headers(std::string_view path, Headers& out) {
  auto last_slash = path.rfind('/');
  std::string_view last = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  bool under_known = path.starts_with("/api") || path.starts_with("/assets") || path.starts_with("/fonts") ||
                     path.starts_with("/icons");
  // A last segment without a dot, outside the known prefixes, is taken for a client-side route:
  // "/rooms/12" is not stored, while "/logo.png" and "/api/rooms" keep the caching headers they
  // came with.
  if (path == "/" || (!under_known && last.find('.') == std::string_view::npos)) {
    out.set("Cache-Control", "no-store, must-revalidate");
    out.set("Pragma", "no-cache");
  } else if (path.starts_with("/assets/")) {
    out.set("Cache-Control", "public, max-age=31536000, immutable");
  }
}

std::optional<Response> cors_preflight(const Request& req, const FilterOptions& opts) {
  if (req.method != Method::OPTIONS) return std::nullopt;
  auto wanted_method = req.headers.get("Access-Control-Request-Method");
  if (!wanted_method) return std::nullopt;
  std::string origin;
  if (!allowed_origin(req, opts, &origin)) return std::nullopt;

  // The method check can turn ok true; after it, an unlisted header can turn it back to false, so
  // both have to pass.
  bool ok = false;
  for (std::string_view m : {"GET", "POST", "PATCH", "DELETE"})
    if (*wanted_method == m) ok = true;
  if (auto wanted_headers = req.headers.get("Access-Control-Request-Headers")) {
    std::string_view list = *wanted_headers;
    while (!list.empty()) {
      auto comma = list.find(',');
      auto h = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (h.empty()) continue;
      bool known = std::any_of(kCorsRequestHeadersOk.begin(), kCorsRequestHeadersOk.end(),
                               [&](std::string_view k) { return iequals(k, h); });
      if (!known) ok = false;
    }
  }
  if (!ok) {
    Response r = detail_response(400, kCorsRefusedDetail);
    r.headers.set("Vary", "Origin");
    return r;
  }
  Response r = text(200, "OK");
  // The origin is echoed rather than "*" because browsers reject the wildcard on requests with
  // credentials; Vary then keeps a shared cache from handing one origin's answer to another.
  r.headers.set("Access-Control-Allow-Origin", origin);
  r.headers.set("Access-Control-Allow-Credentials", "true");
  r.headers.set("Access-Control-Allow-Methods", std::string(kCorsMethods));
  r.headers.set("Access-Control-Allow-Headers", std::string(kCorsHeaders));
  r.headers.set("Access-Control-Max-Age", "600");
  r.headers.set("Vary", "Origin");
  return r;
}

void apply_cors(const Request& req, Headers& out, const FilterOptions& opts) {
  std::string origin;
  if (!allowed_origin(req, opts, &origin)) return;
  out.set("Access-Control-Allow-Origin", origin);
  out.set("Access-Control-Allow-Credentials", "true");
  add_vary(out, "Origin");
}

bool accepts_gzip(std::string_view accept_encoding) {
  // Unset means not listed, which differs from listed with q=0: "gzip;q=0, *" ends as false
  // because the named entry outranks the star, and "br, *" ends as true.
  std::optional<bool> gzip, star;
  std::string_view list = accept_encoding;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    auto semi = entry.find(';');
    auto name = trim(entry.substr(0, semi));
    double q = semi == std::string_view::npos ? 1.0 : q_value(entry.substr(semi + 1));
    if (iequals(name, "gzip") || iequals(name, "x-gzip")) {
      gzip = q > 0;
    } else if (name == "*") {
      star = q > 0;
    }
  }
  if (gzip) return *gzip;
  return star.value_or(false);
}

bool gzip_wanted(const Request& req, int status, const Headers& headers) {
  if (status < 200 || status == 204 || status == 304) return false;
  if (headers.contains("Content-Encoding")) return false;
  // Repeated Accept-Encoding fields mean the same as one comma-separated list, so they are joined
  // before parsing.
  std::string accept;
  for (const auto& v : req.headers.all("Accept-Encoding")) {
    if (!accept.empty()) accept += ',';
    accept += v;
  }
  return accepts_gzip(accept);
}

void add_vary(Headers& out, std::string_view token) {
  auto existing = out.get("Vary");
  if (!existing || trim(*existing).empty()) {
    out.set("Vary", std::string(token));
    return;
  }
  std::string_view list = *existing;
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  out.set("Vary", *existing + ", " + std::string(token));
}

void apply_filters(const Request& req, Response& resp, const FilterOptions& opts) {
  if (auto* body = std::get_if<std::string>(&resp.body)) {
    // The threshold is held against the uncompressed size. gzip_wanted refuses an answer that
    // already has Content-Encoding, so a second pass would not compress again.
    if (body->size() >= opts.gzip_min_bytes && gzip_wanted(req, resp.status, resp.headers)) {
      *body = gzip_compress(*body);
      resp.headers.set("Content-Encoding", "gzip");
      add_vary(resp.headers, "Accept-Encoding");
    }
  }
  apply_cors(req, resp.headers, opts);
  apply_cache_headers(req.path, resp.headers);
}

// ---- gzip ------------------------------------------------------------------

std::string gzip_compress(std::string_view data) {
  GzipStream z;
  std::string out = z.feed(data);
  out += z.finish();
  return out;
}

std::string gunzip(std::string_view data) {
  z_stream s{};
  // 15 is the largest window, and +32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&s, 15 + 32) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  std::string out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::array<char, 16384> buf;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = buf.size();
    rc = inflate(&s, Z_NO_FLUSH);
    // Empty input also lands here, as inflate reports an error when it can make no progress.
    // z_stream has no destructor, so inflateEnd must run before each throw.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&s);
      throw std::runtime_error("corrupt gzip data");
    }
    out.append(buf.data(), buf.size() - s.avail_out);
    // Input used up with room left in the buffer means the end mark cannot come any more. A full
    // buffer proves nothing, so the loop goes round again.
    if (rc == Z_OK && s.avail_in == 0 && s.avail_out != 0) {
      inflateEnd(&s);
      throw std::runtime_error("truncated gzip data");
    }
  }
  inflateEnd(&s);
  return out;
}

struct GzipStream::State {
  z_stream z{};
  bool done = false;
};

GzipStream::GzipStream() : s_(std::make_unique<State>()) {
  // State zeroed the stream, which selects zlib's default allocators. If this throws, the
  // destructor does not run, so deflateEnd is not called on a stream that was not set up.
  if (deflateInit2(&s_->z, kGzipLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
}

GzipStream::~GzipStream() { deflateEnd(&s_->z); }

namespace {
std::string run_deflate(z_stream& z, std::string_view data, int flush) {
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::array<char, 16384> buf;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = buf.size();
    int rc = deflate(&z, flush);
    // Z_BUF_ERROR is let through: it says this call had nothing to do, as after a call that filled
    // the buffer exactly.
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(buf.data(), buf.size() - z.avail_out);
    // Finishing goes on until zlib has written the trailer. Otherwise the loop stops once the
    // input is used up and the buffer was not filled; a full one may leave output waiting inside
    // zlib.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  return out;
}
}  // namespace

std::string GzipStream::feed(std::string_view data, bool flush) {
  if (s_->done) throw std::logic_error("GzipStream fed after finish");
  // A body larger than uInt is fed in slices.
  std::string out;
  // 1 GiB fits a 32-bit uInt: 2.5 GiB goes in as slices of 1, 1 and 0.5 GiB.
  constexpr std::size_t kSlice = 1u << 30;
  for (std::size_t off = 0; off < data.size(); off += kSlice)
    out += run_deflate(s_->z, data.substr(off, kSlice), Z_NO_FLUSH);
  if (flush) out += run_deflate(s_->z, {}, Z_SYNC_FLUSH);
  return out;
}

std::string GzipStream::finish() {
  if (s_->done) return {};
  // Set before deflating, so a later feed throws and a second finish returns nothing, even if this
  // call fails.
  s_->done = true;
  return run_deflate(s_->z, {}, Z_FINISH);
}

}  // namespace kiv::http
