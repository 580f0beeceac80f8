#pragma once
// JSON calls over loopback HTTP, as the API tests make them: a bearer token
// when one is given, a JSON body when one is given, and the answer parsed
// (a body that isn't JSON parses to a discarded value, never throws).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"

namespace kiv::test {

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;  // the answer's text as sent, for byte-exact checks
  std::string detail() const {
    return body.is_object() && body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>()
                                                                                      : std::string();
  }
};

inline HttpResponse json_request(std::uint16_t port, std::string_view method, std::string_view target,
                                 const std::optional<nlohmann::json>& body, const std::string& token,
                                 const std::string& host = "127.0.0.1") {
  HttpClient::HeaderList headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  std::string payload;
  if (body) {
    headers.emplace_back("Content-Type", "application/json");
    payload = body->dump();
  }
  HttpClient client(port, host);
  return client.request(method, target, headers, payload);
}

inline Reply reply_of(const HttpResponse& r) {
  Reply out;
  out.status = r.status;
  out.raw = r.text();
  out.body = nlohmann::json::parse(out.raw, nullptr, /*allow_exceptions=*/false);
  return out;
}

inline Reply call(std::uint16_t port, std::string_view method, std::string_view target,
                  const std::optional<nlohmann::json>& body = std::nullopt, const std::string& token = {},
                  const std::string& host = "127.0.0.1") {
  return reply_of(json_request(port, method, target, body, token, host));
}

// One file uploaded as the form field "file", as a browser's file input sends it.
inline Reply upload(std::uint16_t port, std::string_view target, const std::string& token, std::string_view name,
                    std::string_view content) {
  constexpr std::string_view boundary = "kiv-upload-boundary";
  std::string body = "--";
  body.append(boundary).append("\r\nContent-Disposition: form-data; name=\"file\"; filename=\"").append(name);
  body.append("\"\r\nContent-Type: application/octet-stream\r\n\r\n").append(content);
  body.append("\r\n--").append(boundary).append("--\r\n");
  HttpClient client(port);
  return reply_of(client.post(target, body, "multipart/form-data; boundary=" + std::string(boundary),
                              {{"Authorization", "Bearer " + token}}));
}

// The answer's top-level keys in the order they were sent (json sorts them).
inline std::vector<std::string> sent_keys(const Reply& r) {
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(r.raw, nullptr, /*allow_exceptions=*/false);
  if (ordered.is_object())
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  return keys;
}

}  // namespace kiv::test
