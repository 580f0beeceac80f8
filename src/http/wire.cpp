#include "http/wire.h"

#include <algorithm>
#include <stdexcept>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/request.h"
#include "http/server.h"

namespace kiv::http::wire {

namespace bhttp = boost::beast::http;

namespace {

// A chunk line always gets this much room, however much of the limit the
// header took: "0\r\n" and a size with a short extension.
constexpr std::size_t kChunkLineRoom = 256;
constexpr std::size_t kLastChunkBytes = 5;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool transfer_encoding_supported(const std::vector<std::string>& values) {
  if (values.size() != 1) return false;
  return iequals(trim(values.front()), "chunked");
}

struct RequestReader::Parsers {
  std::optional<bhttp::request_parser<bhttp::empty_body>> head;
  std::optional<bhttp::request_parser<bhttp::string_body>> body;
};

RequestReader::RequestReader(std::size_t max_header_bytes)
    : max_header_(std::max<std::size_t>(max_header_bytes, 64)), p_(std::make_unique<Parsers>()) {
  p_->head.emplace();
  p_->head->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_, UINT32_MAX)));
  // The declared length is judged by the server against the route's own
  // limit, which is only known once the header has been read.
  p_->head->body_limit(boost::none);
}

RequestReader::~RequestReader() = default;

void RequestReader::refuse(int status, std::string_view detail) {
  state_ = State::refused;
  refusal_ = {status, std::string(detail)};
  p_->head.reset();
  p_->body.reset();
}

std::size_t RequestReader::feed(std::string_view bytes) {
  if (!bytes.empty()) seen_bytes_ = true;
  // A field the parser's own containers cannot hold (values over 64 KiB when
  // the limit allows that much) is thrown rather than reported: it is the
  // same fault as an oversize header.
  try {
    if (state_ == State::header) return feed_header(bytes);
    if (state_ == State::body) return feed_body(bytes);
  } catch (const std::length_error&) {
    refuse(431, kHeaderTooLargeDetail);
  } catch (...) {
    refuse(400, kBadRequestDetail);
  }
  return 0;
}

std::size_t RequestReader::feed_header(std::string_view bytes) {
  auto& hp = *p_->head;
  boost::beast::error_code ec;
  std::size_t used = hp.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  head_.bytes += used;
  if (ec == bhttp::error::need_more) return used;
  if (ec == bhttp::error::header_limit) {
    refuse(431, kHeaderTooLargeDetail);
  } else if (ec == bhttp::error::bad_transfer_encoding) {
    // A second Transfer-Encoding, or one beside Content-Length: the body's
    // end would be a guess. Against a length it is a malformed request, else
    // a coding the server does not read.
    const bool has_length = hp.get().find(bhttp::field::content_length) != hp.get().end();
    refuse(has_length ? 400 : 501, has_length ? kBadRequestDetail : kTransferEncodingDetail);
  } else if (ec) {
    refuse(400, kBadRequestDetail);
  } else if (hp.is_header_done()) {
    finish_head();
  }
  return used;
}

void RequestReader::finish_head() {
  auto& hp = *p_->head;
  const auto& msg = hp.get();
  head_.method = std::string(msg.method_string());
  head_.target = std::string(msg.target());
  head_.version = msg.version() == 10 ? 10 : 11;
  std::vector<std::string> codings;
  for (const auto& f : msg) {
    head_.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (f.name() == bhttp::field::transfer_encoding) codings.emplace_back(f.value());
  }
  head_.keep_alive = msg.keep_alive();
  head_.chunked = hp.chunked();
  if (auto n = hp.content_length()) head_.content_length = *n;
  if (!codings.empty() && !transfer_encoding_supported(codings)) {
    refuse(501, kTransferEncodingDetail);
    return;
  }
  state_ = State::head_ready;
}

void RequestReader::read_body(std::size_t limit, std::string too_large) {
  if (state_ != State::head_ready) throw std::logic_error("read_body before the head or twice");
  too_large_ = std::move(too_large);
  p_->body.emplace(std::move(*p_->head));
  p_->head.reset();
  p_->body->body_limit(static_cast<std::uint64_t>(limit));
  // One call parses every complete piece it is given, so a chunked body
  // never waits in the buffer longer than its own bytes take to arrive.
  p_->body->eager(true);
  state_ = p_->body->is_done() ? State::done : State::body;
}

std::size_t RequestReader::feed_body(std::string_view bytes) {
  auto& bp = *p_->body;
  // Beast asserts that a last chunk it is waiting on is offered again with at
  // least five bytes, which a client sending it a byte at a time breaks. A
  // complete last chunk ("0\r\n\r\n") has five, so waiting costs nothing.
  if (held_back_ && bytes.size() < kLastChunkBytes) return 0;
  boost::beast::error_code ec;
  std::size_t used = bp.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  held_back_ = ec == bhttp::error::need_more && used < bytes.size();
  if (ec == bhttp::error::need_more) ec = {};
  if (ec == bhttp::error::body_limit) {
    refuse(413, too_large_);
    return used;
  }
  if (ec) {
    refuse(400, kBadRequestDetail);
    return used;
  }
  if (bp.is_done()) {
    // The trailer fields join the header's in the message: together they
    // stay within the header limit.
    std::size_t n = 0, trailer = 0;
    for (const auto& f : bp.get())
      if (n++ >= head_.fields.size()) trailer += f.name_string().size() + f.value().size() + 4;
    if (trailer > 0 && head_.bytes + trailer > max_header_) {
      refuse(431, kHeaderTooLargeDetail);
      return used;
    }
    state_ = State::done;
    return used;
  }
  // What the parser leaves unused is a piece it needs whole: a chunk line, or
  // the last chunk and its trailer fields, which count against the header
  // limit together with the header itself.
  const std::size_t pending = bytes.size() - used;
  const std::size_t room = std::max(max_header_ > head_.bytes ? max_header_ - head_.bytes : 0, kChunkLineRoom);
  if (pending > room) refuse(431, kHeaderTooLargeDetail);
  return used;
}

void RequestReader::end_of_input() {
  if (state_ == State::header && !seen_bytes_) {
    state_ = State::ended;
    p_->head.reset();
    return;
  }
  if (state_ == State::header || state_ == State::body) refuse(400, kBadRequestDetail);
}

std::string RequestReader::take_body() {
  if (state_ != State::done || !p_->body) return {};
  return std::move(p_->body->get().body());
}

}  // namespace kiv::http::wire
