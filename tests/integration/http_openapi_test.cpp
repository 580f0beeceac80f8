// The API document comes from the route table: what a route reads from its
// query and its body is declared on the route, so it is in the document.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/app_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace kiv::test {
namespace {

using nlohmann::json;

// The query parameters of one operation, as name → type.
std::map<std::string, std::string> query_of(const json& op) {
  std::map<std::string, std::string> out;
  for (const auto& p : op.value("parameters", json::array()))
    if (p["in"] == "query") out[p["name"]] = p["schema"]["type"];
  return out;
}

TEST(ApiDocument, DeclaresTheQueryParametersAndBodiesRoutesRead) {
  TempDir ui;
  std::ofstream(ui.path() / "index.html") << "<!doctype html><title>KIV</title>";
  AppServer server({.api_docs = true, .static_dir = ui.path()});
  auto r = http_request(server.port(), "GET", "/api/openapi.json");
  ASSERT_EQ(r.status, 200);
  const json paths = json::parse(r.text())["paths"];

  struct Case {
    const char* path;
    const char* method;
    std::map<std::string, std::string> query;
  } cases[] = {
      {"/api/students", "get", {{"stage", "string"}, {"inactive", "boolean"}}},
      {"/api/students/import", "post", {{"default_stage", "string"}, {"replace", "boolean"}}},
      {"/api/timetable", "get", {{"stage", "string"}, {"instructor", "string"}, {"weekday", "integer"}}},
      {"/api/timetable", "post", {{"force", "boolean"}}},
      {"/api/timetable/{entry_id}", "put", {{"force", "boolean"}}},
      {"/api/timetable/import", "post", {{"replace", "boolean"}}},
      {"/api/public/session/{token}", "get", {{"nonce", "string"}}},
      {"/api/public/summary/{token}/{student_no}", "get", {{"ticket", "string"}}},
      {"/j", "get", {{"code", "string"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ASSERT_TRUE(paths.contains(c.path));
    EXPECT_EQ(query_of(paths[c.path][c.method]), c.query);
  }

  // Uploads are forms with their file; the ping's body is declared like any other.
  for (const char* path : {"/api/students/import", "/api/timetable/import"}) {
    SCOPED_TRACE(path);
    const auto& body = paths[path]["post"]["requestBody"]["content"];
    ASSERT_TRUE(body.contains("multipart/form-data"));
    EXPECT_EQ(body["multipart/form-data"]["schema"]["required"], json::array({"file"}));
  }
  const auto& ping = paths["/api/public/ping"]["post"]["requestBody"]["content"]["application/json"]["schema"];
  EXPECT_EQ(ping["properties"].size(), 3u);
  EXPECT_TRUE(ping["properties"].contains("student_no"));
}

}  // namespace
}  // namespace kiv::test
