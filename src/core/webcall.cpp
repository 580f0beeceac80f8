/*
 * Performs one blocking HTTP call through libcurl and, on top of it, a signed call whose answer is
 * checked. webcall sets up a fresh handle, and on_header and on_body fill the WebAnswer while
 * curl_easy_perform runs; transport failures and redirects are thrown, and other statuses are
 * returned. signed_webcall checks the address, builds the headers, calls webcall and verifies the
 * raw answer against the nonce it sent. A failed verification is reported in the result, not
 * thrown.
 */
#include "core/webcall.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/endpoint.h"
#include "core/signing.h"

namespace kiv::core {

namespace {

// Folds ASCII letters only, independent of the locale, which is enough for header names.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The tail also loses CR and LF, because curl hands over header lines with their line ending.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// State shared with on_body for one call. too_large lets webcall tell its own stop at the cap from
// other write errors.
struct Reading {
  WebAnswer* answer;
  std::size_t cap;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Reading*>(user);
  const std::size_t len = size * n;
  // The test comes before the append, so the body does not grow past the cap. With a cap of 10 and
  // 8 bytes held, 2 more fit and 3 stop the transfer.
  if (r->answer->body.size() + len > r->cap) {
    r->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  r->answer->body.append(data, len);
  return len;
}

// curl passes one complete header line per call. The blank line that ends the headers has no colon
// and is skipped; returning anything but len would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* a = static_cast<WebAnswer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // A new status line (after a 100 Continue) starts the header list afresh.
  if (line.starts_with("HTTP/")) {
    a->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    a->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Must run before the first handle is created; call_once keeps concurrent first calls from
// initialising curl twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// 304 is left out, since it does not send the client to another address, and is returned like any
// other status.
bool is_redirect(long code) { return code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

std::optional<std::string> WebAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

RedirectRefused::RedirectRefused(int code, const std::string& new_url)
    : WebcallError("العنوان يُحوَّل (" + std::to_string(code) + ") إلى " + new_url +
                   " — اضبط العنوان النهائي، فالتحويلُ يُفقد صيغةَ الطلب ويجعل الإيداعَ سحباً."),
      code(code),
      new_url(new_url) {}

WebAnswer webcall(const WebRequest& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw WebcallError("تعذّر تهيئة الاتصال");
  CURL* h = curl.get();

  WebAnswer answer;
  Reading reading{&answer, request.max_answer_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool has_expect = false;
  for (const auto& [k, v] : request.headers) {
    if (iequal(k, "Expect")) has_expect = true;
    std::string line = k + ": " + v;
    // curl_slist_append copies the line and returns the list's head. The pointer is released first
    // so that reset does not free the list just extended.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No "Expect: 100-continue" pause before a larger body.
  if (!has_expect) headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which matters in a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Refuses early when the server announces too large a length; on_body enforces the cap where no
  // length is announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer_bytes));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reading);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Replaces only the method word; whether a body is sent or expected is set by the options below.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Without this curl would wait for the body that a HEAD answer announces but does not carry.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // curl keeps this pointer without copying, so request.body must stay unchanged until the call
    // ends. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (reading.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      throw AnswerTooLarge("ردّ الخادم أكبر من الحدّ (" + std::to_string(request.max_answer_bytes) + " بايت)");
    if (rc == CURLE_OPERATION_TIMEDOUT)
      throw WebcallError("انتهت مهلة الاتصال (" + std::to_string((request.timeout.count() + 999) / 1000) + " ث)");
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw WebcallError("تعذّر الاتصال بالخادم: " + detail);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  answer.status = static_cast<int>(code);
  if (is_redirect(code)) {
    char* target = nullptr;
    // curl gives the target as an absolute address in memory owned by the handle, so it is copied
    // into a string at once.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
    std::string to = target ? target : answer.header("Location").value_or("");
    throw RedirectRefused(static_cast<int>(code), to);
  }
  return answer;
}

SignedAnswer signed_webcall(const SignedCall& call) {
  auto transport = endpoint::transport_ok(call.central_url);
  if (!transport.allowed) throw TransportRefused(transport.reason);
  auto headers = signing::build_headers(call.key, call.instance, call.body, call.method, call.path);
  std::string nonce;
  // The nonce sent is kept because the answer's signature is checked against it; it has to be read
  // before the headers are moved into the request.
  for (const auto& [k, v] : headers)
    if (k == signing::HEADER_NONCE) nonce = v;

  WebRequest req;
  req.method = call.method;
  req.url = endpoint::normalize(call.central_url) + call.path;
  req.headers = std::move(headers);
  req.body = call.body;
  req.timeout = call.timeout;
  req.max_answer_bytes = call.max_answer_bytes;
  WebAnswer a = webcall(req);

  SignedAnswer out;
  out.status = a.status;
  auto get = [&](std::string_view n) { return a.header(n); };
  auto f = signing::read_signed_fields(get);
  // Runs on the body as received, before it is moved into the result.
  auto v = signing::verify_answer(call.key, nonce, call.path, a.status, f.timestamp, f.signature, f.instance, a.body);
  out.verified = v.accepted;
  out.refusal = v.reason;
  out.body = std::move(a.body);
  return out;
}

}  // namespace kiv::core
