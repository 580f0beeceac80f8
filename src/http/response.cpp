/*
 * Builds Response values for handlers, pairing a Content-Type header with one of the three body
 * kinds. The JSON builders serialize at once through dump_compact, while file and stream only
 * record a path or a callable, so disk and producer errors can't show up here. The type table and
 * the attachment header builder feed file, and both can also be called alone. Nothing is shared
 * between calls except constant tables.
 */
#include "http/response.h"

#include <array>
#include <utility>

namespace kiv::http {

namespace {

// Both views point at string literals, which live as long as the program. ext keeps its dot
// because path::extension returns it that way.
struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// The interface's build output and the few file kinds the server sends itself.
constexpr std::array<TypeEntry, 26> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "application/xml"},
}};

// A template so that json and ordered_json are each dumped as they are; converting an ordered_json
// to json first would sort its keys.
std::string dump_compact(const auto& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Response json(int status, const nlohmann::json& body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = dump_compact(body);
  return r;
}

Response json_ordered(int status, const nlohmann::ordered_json& body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = dump_compact(body);
  return r;
}

Response text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response html(int status, std::string body) { return text(status, std::move(body), "text/html; charset=utf-8"); }

// The status stays at the default 200, and the file is not opened or checked for existence.
Response file(std::filesystem::path path, std::optional<std::string> download_name, std::string content_type) {
  Response r;
  r.headers.set("Content-Type", content_type.empty() ? content_type_for(path) : std::move(content_type));
  if (download_name) r.headers.set("Content-Disposition", attachment_disposition(*download_name));
  // The moves come last because the two headers above still read path and download_name.
  r.body = FileBody{std::move(path), std::move(download_name)};
  return r;
}

Response stream(std::function<std::optional<std::string>()> next, std::string content_type) {
  Response r;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = StreamBody{std::move(next)};
  return r;
}

// Only the last extension counts: "Photo.JPG" gives image/jpeg, "a.tar.gz" is looked up as ".gz"
// and gets the default. A name without an extension, or a dotfile such as ".html", yields an empty
// ext that matches no entry.
std::string content_type_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  for (const auto& e : kTypes)
    if (iequals(e.ext, ext)) return std::string(e.type);
  return "application/octet-stream";
}

// Builds the percent-encoded form while scanning and uses it only if some byte needed encoding:
// "report.csv" stays quoted, "a b.csv" becomes filename*=utf-8''a%20b.csv. Quotes and line breaks
// are encoded too, so they can't end the header value early.
std::string attachment_disposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string quoted;
  bool plain = true;
  // Unsigned, since a negative char would give c >> 4 a negative index into kHex. The byte 0xC3
  // gives digits 12 and 3, so "%C3".
  for (unsigned char c : name) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '-' || c == '~' || c == '/';
    if (safe) {
      quoted.push_back(static_cast<char>(c));
    } else {
      plain = false;
      quoted.push_back('%');
      quoted.push_back(kHex[c >> 4]);
      quoted.push_back(kHex[c & 15]);
    }
  }
  if (plain) return "attachment; filename=\"" + std::string(name) + "\"";
  return "attachment; filename*=utf-8''" + quoted;
}

}  // namespace kiv::http
