// Raw request bytes through the server's reading path, as the server drives
// it: the header, the target and query, then the body under a limit, request
// after request on one connection, the bytes arriving in pieces of varying
// size. Nothing may throw, the bytes held unparsed stay within the header
// limit, a body never passes its limit, and a refusal is one of the server's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/wire.h"

namespace {

using kiv::http::wire::RequestReader;
using State = RequestReader::State;

constexpr std::size_t kMaxHeader = 512;
constexpr std::size_t kMaxBody = 4096;
// What a chunk line may hold however much the header took (see wire.cpp).
constexpr std::size_t kChunkLineRoom = 256;

// Starts that steer the fuzzer into bodies: chunked ones above all, whose
// trailers the parser holds whole.
constexpr std::string_view kStarts[] = {
    "",
    "POST /api/x?a=1&b=%41 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
    "POST /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
    "POST /api/x HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
    "GET /s/a%2Fb/c HTTP/1.1\r\nHost: x\r\n",
    "PUT /x HTTP/1.0\r\nTransfer-Encoding: ",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  std::string input(kStarts[data[1] % std::size(kStarts)]);
  input.append(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string buffer;  // received, not yet used
  std::size_t offered = 0;
  auto receive = [&]() -> bool {
    if (offered >= input.size()) return false;
    const std::size_t n = std::min(piece, input.size() - offered);
    buffer.append(input, offered, n);
    offered += n;
    return true;
  };

  for (int requests = 0; requests < 64; ++requests) {
    RequestReader reader(kMaxHeader);
    bool body_wanted = false;
    for (;;) {
      buffer.erase(0, reader.feed(buffer));
      const State s = reader.state();
      if (s == State::head_ready) {
        const auto& head = reader.head();
        (void)kiv::http::method_from_string(head.method);
        if (auto target = kiv::http::parse_target(head.target)) (void)kiv::http::parse_query(target->raw_query);
        if (!head.has_body()) break;
        if (head.content_length && *head.content_length > kMaxBody) return 0;  // the server's 413, then the close
        reader.read_body(kMaxBody, "too large");
        body_wanted = true;
        continue;
      }
      if (s == State::header || s == State::body) {
        if (buffer.size() > kMaxHeader + kChunkLineRoom) __builtin_trap();
        if (!receive()) reader.end_of_input();
        continue;
      }
      break;
    }
    switch (reader.state()) {
      case State::done:
        if (!body_wanted || reader.take_body().size() > kMaxBody) __builtin_trap();
        break;
      case State::refused: {
        const int status = reader.refusal().status;
        if (status != 400 && status != 413 && status != 431 && status != 501) __builtin_trap();
        if (reader.refusal().detail.empty()) __builtin_trap();
        return 0;  // the server closes the connection
      }
      case State::ended:
        return 0;
      case State::head_ready:
        break;  // a request without a body; the next one follows
      default:
        __builtin_trap();
    }
    if (buffer.empty() && offered >= input.size()) return 0;
  }
  return 0;
}
