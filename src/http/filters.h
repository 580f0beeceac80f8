#pragma once
// The filters every answer passes on its way out, outermost first: cache
// headers by path, cross-origin headers for the development origins, gzip.
// Pure functions over our own types, so they are tested without a server.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace kiv::http {

struct FilterOptions {
  // Origins granted cross-origin access with credentials: the interface's
  // local development server.
  std::vector<std::string> cors_origins{"http://localhost:5173", "http://127.0.0.1:5173"};
  std::size_t gzip_min_bytes = 512;
};

// The page shell and client-side routes must never be served stale after an
// update; the built assets carry content hashes and can be kept a year.
void apply_cache_headers(std::string_view path, Headers& out);

// The answer to a CORS preflight (OPTIONS with Origin and
// Access-Control-Request-Method) from an allowed origin; nullopt for any other
// request, which then goes through routing as usual.
std::optional<Response> cors_preflight(const Request& req, const FilterOptions& opts);

// Access-Control-Allow-Origin/-Credentials and Vary: Origin for an allowed
// Origin; nothing at all for other origins.
void apply_cors(const Request& req, Headers& out, const FilterOptions& opts);

// Whether an Accept-Encoding value admits gzip (q=0 refuses it, "*" admits it).
bool accepts_gzip(std::string_view accept_encoding);

// Whether an answer with this status and these headers should be compressed
// for this request (its size is checked separately).
bool gzip_wanted(const Request& req, int status, const Headers& headers);

// Appends a token to Vary unless it is already listed.
void add_vary(Headers& out, std::string_view token);

// Cache headers, CORS, and gzip of a text body of at least gzip_min_bytes.
// File and stream bodies are compressed by the server as they are sent.
void apply_filters(const Request& req, Response& resp, const FilterOptions& opts);

std::string gzip_compress(std::string_view data);
// Inflates gzip (or zlib) data; throws std::runtime_error when it is corrupt.
std::string gunzip(std::string_view data);

// Incremental gzip for streamed bodies.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  // The compressed bytes available after this input (maybe none); with flush,
  // everything fed so far is pushed out, so a slow producer's chunks reach the
  // client as they come.
  std::string feed(std::string_view data, bool flush = false);
  // The remaining bytes and the gzip trailer.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kiv::http
