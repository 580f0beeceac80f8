// The request reader fed the way sockets deliver: whole, or a byte at a time.
#include <gtest/gtest.h>

#include <string>

#include "http/server.h"
#include "http/wire.h"

namespace kiv::http::wire {
namespace {

using State = RequestReader::State;

// How one reading ended; status stays 0 unless the reader refused.
struct Outcome {
  State state;
  std::string body;
  int status = 0;
};

// Feeds `bytes` in pieces of `piece` bytes as a connection would, reading the
// body under `limit`.
Outcome read(const std::string& bytes, std::size_t piece, std::size_t max_header = 1024, std::size_t limit = 4096) {
  RequestReader r(max_header);
  std::string buffer;
  // offered counts the bytes handed over so far, while buffer holds those the reader has not yet
  // consumed.
  std::size_t offered = 0;
  for (;;) {
    // feed returns how many bytes it took. The rest must stay in front, to be offered again
    // together with the next piece.
    buffer.erase(0, r.feed(buffer));
    if (r.state() == State::head_ready) {
      if (!r.head().has_body()) return {State::head_ready, "", 0};
      r.read_body(limit, "too large");
      // Go round before adding input: when everything came in one piece the body is already in the
      // buffer, and going on would report the end of input too early.
      continue;
    }
    if (r.state() != State::header && r.state() != State::body) break;
    if (offered == bytes.size()) {
      // Only the end of input tells these apart: with no bytes at all the state becomes ended,
      // while a body cut short is refused with 400.
      r.end_of_input();
      break;
    }
    const std::size_t n = std::min(piece, bytes.size() - offered);
    buffer.append(bytes, offered, n);
    offered += n;
  }
  if (r.state() == State::refused) return {State::refused, "", r.refusal().status};
  return {r.state(), r.take_body(), 0};
}

TEST(RequestReader, ChunkedBodiesWithTrailersArriveWholeOrByteByByte) {
  // These 57 bytes and the trailer share the header limit of 1024. The long trailer line is 1007
  // bytes, which would fit alone, but 57 + 1007 = 1064 does not, hence 431.
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    State state;
    // The over-limit row announces 1001, which is hexadecimal for 4097, one byte above the default
    // limit of 4096.
    std::string read;
    int status;
  } cases[] = {
      {"chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", State::done, "abcde", 0},
      {"a trailer", "1\r\nz\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", State::done, "z", 0},
      {"only the last chunk", "0\r\n\r\n", State::done, "", 0},
      {"a trailer over what the header left", "0\r\nX-T: " + std::string(1000, 'a') + "\r\n\r\n", State::refused, "",
       431},
      {"a chunk line that never ends", std::string(2000, '1'), State::refused, "", 431},
      {"over the body limit", "1001\r\n" + std::string(4097, 'b') + "\r\n0\r\n\r\n", State::refused, "", 413},
      {"cut short", "3\r\nab", State::refused, "", 400},
  };
  for (const auto& c : cases) {
    // Pieces of 1 split every CR LF, pieces of 7 cut at uneven places, and 100000 exceeds every
    // input and so delivers it whole. The outcome must not depend on the cuts.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto out = read(head + c.body, piece);
      EXPECT_EQ(out.state, c.state);
      EXPECT_EQ(out.body, c.read);
      EXPECT_EQ(out.status, c.status);
    }
  }
}

// A request without a body stops at head_ready, as read() then asks for none; one with a length
// goes on to done. A coding other than chunked is refused with 501, apart from the 400 for a
// malformed header.
TEST(RequestReader, TheHeaderAndItsFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    int status;
  } cases[] = {
      {"no body", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", State::head_ready, 0},
      {"a length", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", State::done, 0},
      {"nothing at all", "", State::ended, 0},
      {"an oversize header", "GET /x HTTP/1.1\r\nCookie: " + std::string(2000, 'c') + "\r\n\r\n", State::refused, 431},
      {"a coding", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", State::refused, 501},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", State::refused, 400},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto out = read(c.bytes, piece);
      EXPECT_EQ(out.state, c.state);
      EXPECT_EQ(out.status, c.status);
    }
  }
  // Case and surrounding blanks do not matter, but chunked may be applied only once.
  EXPECT_TRUE(transfer_encoding_supported({" Chunked "}));
  EXPECT_FALSE(transfer_encoding_supported({"chunked", "chunked"}));
}

}  // namespace
}  // namespace kiv::http::wire
