#pragma once
// What a handler returns: a status, headers and a body that is either text in
// memory, a file streamed from disk, or chunks produced on demand.
#include <chrono>
#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/settlement.h"

namespace kiv::http {

// A file sent from disk in chunks; its size is taken when the answer is sent.
// With a download name the answer carries Content-Disposition: attachment.
struct FileBody {
  std::filesystem::path path;
  std::optional<std::string> download_name;
};

// Chunks produced on demand (on a worker thread), until nullopt; sent with
// chunked transfer coding. An exception thrown mid-stream cuts the connection,
// since the status line has already gone out.
struct StreamBody {
  std::function<std::optional<std::string>()> next;
};

using Body = std::variant<std::string, FileBody, StreamBody>;

struct Response {
  int status = 200;
  Headers headers;
  Body body;
  // Sent only after this delay, which the connection waits out on a timer
  // without holding a thread.
  std::chrono::milliseconds hold{0};
  // When set, sent only once settled (the hold, if any, counts from then),
  // or replaced by the error answer of the failure it settles with.
  std::shared_ptr<Settlement> settles_later;
};

// JSON answers: compact, UTF-8 as is, invalid UTF-8 replaced rather than thrown.
Response json(int status, const nlohmann::json& body);
Response json_ordered(int status, const nlohmann::ordered_json& body);
template <class J>
  requires std::same_as<J, nlohmann::ordered_json>
Response json(int status, const J& body) {
  return json_ordered(status, body);
}

Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
Response html(int status, std::string body);
// Content type from the extension unless one is given.
Response file(std::filesystem::path path, std::optional<std::string> download_name = std::nullopt,
              std::string content_type = {});
Response stream(std::function<std::optional<std::string>()> next, std::string content_type);

// The content type for a file name's extension (case-insensitive);
// application/octet-stream when unknown. Text types carry charset=utf-8.
std::string content_type_for(const std::filesystem::path& path);

// Content-Disposition for an attachment: a plain quoted name when it is safe
// ASCII, otherwise the RFC 5987 form filename*=utf-8''… .
std::string attachment_disposition(std::string_view download_name);

}  // namespace kiv::http
