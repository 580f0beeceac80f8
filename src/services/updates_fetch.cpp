/*
 * Performs blocking HTTP GETs over libcurl, either collecting a small body in memory up to a cap
 * or passing a body block by block to callbacks. Both calls initialise the library once, own a
 * fresh handle and share the basic options. libcurl reaches the write and progress functions with
 * a pointer to state on the caller's stack. After curl_easy_perform, the flags in that state tell
 * a deliberate stop from a real failure.
 */
#include "services/updates_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kiv::services {

namespace {

// call_once keeps concurrent first calls from initialising libcurl twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the handle for one call and frees it even when FetchError is thrown. Keep it a local and
// don't copy it: a copy would free the same handle again.
struct Easy {
  Easy() : h(curl_easy_init()) {
    if (!h) throw FetchError("curl_easy_init", false);
  }
  ~Easy() { curl_easy_cleanup(h); }
  CURL* h;
};

// A certificate that fails verification is not in this list, so it is reported with libcurl's own
// text rather than as an unreachable server.
bool unreachable_code(CURLcode c) {
  return c == CURLE_COULDNT_CONNECT || c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_RESOLVE_PROXY ||
         c == CURLE_OPERATION_TIMEDOUT || c == CURLE_SSL_CONNECT_ERROR || c == CURLE_RECV_ERROR ||
         c == CURLE_SEND_ERROR || c == CURLE_GOT_NOTHING;
}

void common_options(CURL* h, const std::string& url, const std::string& user_agent) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Other schemes, such as file, are refused both for the first address and for redirects.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

struct SmallSink {
  std::string* body;
  std::size_t cap;
  bool truncated = false;
};

size_t small_write(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<SmallSink*>(user);
  const size_t bytes = size * n;
  // Leaves room for one byte beyond the cap, which proves the excess. With a cap of 65536 and
  // 65000 bytes held, a block of 1000 adds 537, giving 65537 and truncated; a body of exactly
  // 65536 passes.
  const size_t room = s->cap + 1 > s->body->size() ? s->cap + 1 - s->body->size() : 0;
  s->body->append(data, bytes < room ? bytes : room);
  if (s->body->size() > s->cap) {
    s->truncated = true;
    return 0;  // enough: stop reading a body that is already too large
  }
  return bytes;
}

struct StreamState {
  const StreamCallbacks* cb;
  CURL* h;
  bool headers_done = false;
  bool stopped = false;  // a callback asked to stop
  bool redirect = false;
};

// Reports the headers at most once, from the first body block or after the transfer; later calls
// only repeat the decision.
bool headers_once(StreamState* s) {
  if (s->headers_done) return !s->stopped;
  s->headers_done = true;
  long status = 0;
  curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl gives -1 for an unknown length, which is passed on as 0.
  curl_off_t length = -1;
  curl_easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (status >= 300 && status < 400) s->redirect = true;
  // The callback stands first in the condition so that it still sees a 3xx status before the
  // redirect stops the transfer.
  if (!s->cb->on_headers(status, length > 0 ? static_cast<std::uint64_t>(length) : 0) || s->redirect)
    s->stopped = true;
  return !s->stopped;
}

size_t stream_write(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<StreamState*>(user);
  if (!headers_once(s)) return 0;
  if (!s->cb->on_block(data, size * n)) {
    s->stopped = true;
    return 0;
  }
  return size * n;
}

// A non-zero return makes libcurl abort. keep_going may be left empty, whereas on_headers and
// on_block are called without a test and must be set.
int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<StreamState*>(user);
  if (s->cb->keep_going && !s->cb->keep_going()) {
    s->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

SmallFetch fetch_small(const std::string& url, const std::string& user_agent, std::chrono::milliseconds timeout,
                       std::size_t max_bytes, long max_redirects) {
  global_init();
  Easy e;
  SmallFetch out;
  SmallSink sink{&out.body, max_bytes};
  common_options(e.h, url, user_agent);
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, max_redirects);
  // Bounds the whole call, redirects included.
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, small_write);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(e.h);
  out.truncated = sink.truncated;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &out.status);
  // Stopping at the cap surfaces as a write error, so that pairing counts as success and the
  // caller reads truncated instead.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated))
    throw FetchError(curl_easy_strerror(rc), unreachable_code(rc));
  return out;
}

long fetch_stream(const std::string& url, const std::string& user_agent, const StreamLimits& limits,
                  const StreamCallbacks& callbacks) {
  global_init();
  Easy e;
  StreamState state{&callbacks, e.h};
  common_options(e.h, url, user_agent);
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  // Together with the next option: less than one byte per second throughout read_timeout ends the
  // call as a time-out.
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.read_timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT, static_cast<long>(limits.total.count()));
  // A requested size only: blocks may arrive smaller, so on_block must accept any length.
  curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, static_cast<long>(limits.block_bytes));
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, stream_write);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &state);
  // Progress calls are off by default; without this keep_going would never be asked.
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, stream_progress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &state);
  const CURLcode rc = curl_easy_perform(e.h);
  // An empty body never reaches the write callback: the headers are reported here.
  if (rc == CURLE_OK) headers_once(&state);
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  // Tested before rc, because a requested stop also makes libcurl return an error. A 302 thus
  // returns 302 rather than throwing, and a stop before any response returns 0.
  if (state.stopped) return status;
  if (rc != CURLE_OK) throw FetchError(curl_easy_strerror(rc), unreachable_code(rc));
  return status;
}

}  // namespace kiv::services
