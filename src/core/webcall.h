#pragma once
// The one outbound HTTP client (libcurl, used in webcall.cpp only). It never
// follows a redirect: following turns a POST into a GET of the same path, and
// on the relay box that GET is the collect call, so a deposit would "succeed"
// while nothing was deposited. Every call has a total deadline and a cap on
// the answer's size that holds while the answer is read, chunked or not.
//
//   auto a = core::webcall({.method = "POST", .url = url, .headers = h, .body = body});
//
// signed_webcall is the room's call to its central server: address check,
// signed headers, the call, and the check of the central server's signature
// on the answer.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::core {

using WebHeaders = std::vector<std::pair<std::string, std::string>>;

struct WebRequest {
  std::string method = "GET";
  std::string url;
  WebHeaders headers;
  std::string body;  // sent as is (also on a GET when not empty)
  std::chrono::milliseconds timeout{20000};  // the whole call, connection included
  std::size_t max_answer_bytes = 8 * 1024 * 1024;
};

struct WebAnswer {
  int status = 0;
  WebHeaders headers;  // as received; names compare ignoring case in header()
  std::string body;    // exactly the bytes received (no content coding is asked for)

  std::optional<std::string> header(std::string_view name) const;
};

// Any failure to get a whole answer: no connection, the deadline, a cut
// answer, a refused scheme. The message is Arabic and may be shown as is.
class WebcallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A 3xx answer, refused instead of followed.
class RedirectRefused : public WebcallError {
 public:
  RedirectRefused(int code, const std::string& new_url);
  int code;
  std::string new_url;
};
// The answer grew past max_answer_bytes; reading stopped there.
class AnswerTooLarge : public WebcallError {
 public:
  using WebcallError::WebcallError;
};

// Only http and https; the answer's status whatever it is, except a redirect.
WebAnswer webcall(const WebRequest& request);

// ---- The room's signed call to its central server.

// transport_ok refused the address; nothing was sent.
class TransportRefused : public WebcallError {
 public:
  using WebcallError::WebcallError;
};

struct SignedCall {
  std::string central_url;  // as configured; normalised here
  std::string key;          // the sync key
  std::string instance;     // this installation's identity
  std::string method = "GET";
  std::string path;         // with its query, exactly as signed ("/api/sync/registry/students?stage=")
  std::string body;         // empty for GET
  std::chrono::milliseconds timeout{20000};
  std::size_t max_answer_bytes = 8 * 1024 * 1024;
};

struct SignedAnswer {
  int status = 0;
  std::string body;
  // The central server's signature on the answer verified. Act on nothing of
  // an unverified answer, its status included: it is only a hint of what
  // happened (an old central server, a proxy's error page, a forgery).
  bool verified = false;
  std::string refusal;  // why it did not verify; empty when verified
};

// transport_ok (TransportRefused), then the call with fresh signed headers
// (WebcallError and its kinds), then verify_answer against the nonce sent.
SignedAnswer signed_webcall(const SignedCall& call);

}  // namespace kiv::core
