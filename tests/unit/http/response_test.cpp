/*
 * Pins down the response builders: the content type picked from a file name, the exact text of a
 * JSON body, and the Content-Disposition value of a download. The type and download checks are
 * tables of input and exact output, each row run under SCOPED_TRACE so that a failure names it.
 * JSON bodies are read through std::get<std::string>, which throws if the builder stored another
 * kind of body.
 */
#include "http/response.h"

#include <gtest/gtest.h>

namespace kiv::http {
namespace {

TEST(HttpResponse, ContentTypeByExtension) {
  struct Case {
    std::string file;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"app-1a2b.js", "text/javascript; charset=utf-8"},
      {"APP.JS", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff2", "font/woff2"},
      {"f.woff", "font/woff"},
      {"f.ttf", "font/ttf"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"app.js.map", "application/json"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".js", "application/octet-stream"},  // a hidden file has no extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(content_type_for(c.file), c.type);
  }
}

TEST(HttpResponse, JsonIsCompactUtf8AndSurvivesInvalidUtf8) {
  nlohmann::json j;
  j["name"] = "علي";
  // The literal is split because a hex escape swallows the hex digits after it: written together,
  // \xffb would be one escape.
  j["bad"] = std::string("a\xff" "b");
  j["n"] = 12.5;
  Response r = json(201, j);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  // nlohmann::json sorts its keys, so bad comes first though name was set first. A lone 0xFF is
  // never valid UTF-8 and the library's default dump throws on it; here U+FFFD (EF BF BD) takes
  // its place.
  EXPECT_EQ(std::get<std::string>(r.body), "{\"bad\":\"a\xEF\xBF\xBD" "b\",\"n\":12.5,\"name\":\"علي\"}");

  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  // ordered_json keeps insertion order, so turning it into the sorting type on the way would give
  // a before z.
  EXPECT_EQ(std::get<std::string>(json(200, o).body), R"({"z":1,"a":2})");
  EXPECT_EQ(std::get<std::string>(json(200, {{"detail", "x"}}).body), R"({"detail":"x"})");
}

TEST(HttpResponse, DownloadNamesCannotBreakTheHeader) {
  struct Case {
    std::string name;
    std::string disposition;
  };
  // A space, a quote, CR, LF or a non-ASCII letter moves the whole name to the percent-encoded
  // form. CR LF becomes %0D%0A, so it cannot begin a second header line.
  const std::vector<Case> cases = {
      {"report-2026.csv", "attachment; filename=\"report-2026.csv\""},
      {"a b.csv", "attachment; filename*=utf-8''a%20b.csv"},
      {"تقرير.xlsx", "attachment; filename*=utf-8''%D8%AA%D9%82%D8%B1%D9%8A%D8%B1.xlsx"},
      {"x\"\r\nSet-Cookie: a=1", "attachment; filename*=utf-8''x%22%0D%0ASet-Cookie%3A%20a%3D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attachment_disposition(c.name), c.disposition);
  }
  Response f = file("/tmp/x.csv", "تقرير.csv");
  EXPECT_EQ(f.headers.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(f.headers.get("Content-Disposition")->starts_with("attachment; filename*=utf-8''"));
}

}  // namespace
}  // namespace kiv::http
