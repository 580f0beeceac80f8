#pragma once
// One request's bytes as they arrive: the header section, then the body under
// the limit the route sets. Parsing happens here, in plain calls, so that
// whatever the parser throws is caught for the one request it belongs to, and
// so that the same path can be fed from a test or a fuzzer without a socket.
//
// Everything the parser keeps in hand is bounded: the header section by
// max_header_bytes (431), and the unparsed part of a chunked body — a chunk
// line, or the last chunk with its trailer fields, which the parser holds
// whole before reading — by what the header left of the same limit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::http::wire {

struct Head {
  std::string method;  // as sent; the server maps it to Method
  std::string target;
  int version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> fields;
  bool keep_alive = true;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  std::size_t bytes = 0;  // of the header section, final blank line included

  bool has_body() const { return chunked || (content_length && *content_length > 0); }
};

// The server's own answer to a request it cannot read.
struct Refusal {
  int status = 400;
  std::string detail;
};

class RequestReader {
 public:
  enum class State {
    header,      // reading the header section
    head_ready,  // head() is complete; call read_body() or stop here
    body,        // reading the body
    done,        // take_body() holds the whole body
    refused,     // refusal() says why; nothing more is read
    ended,       // the peer closed before sending a byte
  };

  explicit RequestReader(std::size_t max_header_bytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Offers the bytes received and not yet used; returns how many were used
  // (the rest must be offered again, with more behind them). Never throws for
  // what the bytes hold. In the header state it stops after the header
  // section, leaving the body's first bytes unused.
  std::size_t feed(std::string_view bytes);
  // The peer closed its sending side: a request cut short is refused (400);
  // nothing at all received is `ended`.
  void end_of_input();

  // From head_ready: read a body of at most `limit` bytes; over it, 413 with
  // `too_large`.
  void read_body(std::size_t limit, std::string too_large);

  State state() const { return state_; }
  const Head& head() const { return head_; }
  const Refusal& refusal() const { return refusal_; }
  std::string take_body();

 private:
  struct Parsers;
  void refuse(int status, std::string_view detail);
  void finish_head();
  std::size_t feed_header(std::string_view bytes);
  std::size_t feed_body(std::string_view bytes);

  std::size_t max_header_;
  std::unique_ptr<Parsers> p_;
  State state_ = State::header;
  Head head_;
  Refusal refusal_;
  std::string too_large_;
  bool seen_bytes_ = false;
  bool held_back_ = false;  // the parser left bytes unused last time
};

// A Transfer-Encoding the server reads: exactly "chunked" (any letter case),
// once. Anything else — another coding, a list, "chunked" twice — is refused
// with 501, since a body framed some other way cannot be found reliably.
bool transfer_encoding_supported(const std::vector<std::string>& values);

}  // namespace kiv::http::wire
