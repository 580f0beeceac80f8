// The API description, generated from the route table and the declared body
// shapes, and a small page of our own that lists it (no outside assets: a
// lecture hall has no internet).
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/routes/routes.h"
#include "http/router.h"

namespace kiv::api {

namespace {

// OpenAPI names operations in lower case ("get", "put"). The cast to unsigned char is needed
// because tolower is undefined for negative values, which a plain char may hold.
std::string lower_method(http::Method m) {
  std::string s(http::to_string(m));
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Text leaves the switch and shares the final return, so a kind not listed here would also be
// described as a string.
std::string_view openapi_type(http::QueryParam::Kind k) {
  switch (k) {
    case http::QueryParam::Kind::flag:
      return "boolean";
    case http::QueryParam::Kind::integer:
      return "integer";
    case http::QueryParam::Kind::text:
      break;
  }
  return "string";
}

// "/x/{rest:path}" is written "/x/{rest}" in the document.
std::string openapi_path(const http::Route& route) {
  // Literal parts are copied and the others are put in braces, so "api", "assignments" and the
  // parameter assignment_id give "/api/assignments/{assignment_id}". A route without parts is the
  // root, hence the "/" at the end.
  std::string out;
  for (const auto& part : route.parts) {
    out += '/';
    out += part.kind == http::Route::Part::Kind::Literal ? part.text : "{" + part.text + "}";
  }
  return out.empty() ? "/" : out;
}

// Walks the route table anew on each call and adds optional fields only where the route declares
// them. Nothing is cached, so the document follows the routes without a second list to maintain.
nlohmann::json openapi_document(const http::Router& router, const core::Settings& s) {
  nlohmann::json paths = nlohmann::json::object();
  for (const auto& route : router.routes()) {
    if (!route->use_around) continue;  // static folders are not API
    nlohmann::json op = nlohmann::json::object();
    if (!route->summary.empty()) op["summary"] = route->summary;
    nlohmann::json params = nlohmann::json::array();
    for (const auto& part : route->parts)
      if (part.kind != http::Route::Part::Kind::Literal)
        params.push_back({{"name", part.text}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
    // Query parameters are all listed as optional, with the type taken from their kind and a
    // description only if one was declared.
    for (const auto& q : route->query_params) {
      nlohmann::json p = {{"name", q.name}, {"in", "query"}, {"required", false}, {"schema", {{"type", openapi_type(q.kind)}}}};
      if (!q.description.empty()) p["description"] = q.description;
      params.push_back(std::move(p));
    }
    if (!params.empty()) op["parameters"] = params;
    // A null schema means the route declared none, and the operation then gets no requestBody. The
    // nested braces matter: they build an object keyed by the media type, where one level fewer
    // could turn the pair into a JSON array.
    if (!route->body_schema.is_null())
      op["requestBody"] = {{"required", true}, {"content", {{route->body_media, {{"schema", route->body_schema}}}}}};
    auto guards = route->guard_names();
    if (!guards.empty()) {
      op["x-guards"] = guards;
      // The name "bearer" must match the scheme declared under components below. The explicit
      // array call keeps this a list holding one object; the empty inner array says that no scopes
      // are asked for.
      op["security"] = nlohmann::json::array({{{"bearer", nlohmann::json::array()}}});
    }
    if (route->max_body) op["x-max-body-bytes"] = *route->max_body;
    op["responses"] = {{"200", {{"description", "OK"}}}};
    // Methods on one path gather under one key: GET and PUT of /api/alerts/policy become two
    // entries of the same object. A second route with the same path and method would replace the
    // first. Plain json sorts its keys, so paths come out alphabetically, not in mounting order.
    paths[openapi_path(*route)][lower_method(route->method)] = op;
  }
  return {{"openapi", "3.0.3"},
          {"info", {{"title", s.app_name_en}, {"version", s.version}}},
          {"components", {{"securitySchemes", {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}}}}}},
          {"paths", paths}};
}

// The raw string's own delimiter lets the page hold quotes and parentheses unescaped. The script
// fetches the JSON document and puts paths and summaries in through textContent, so they show as
// plain text and are not parsed as markup.
constexpr std::string_view DOCS_PAGE = R"html(<!doctype html>
<html lang="ar" dir="rtl"><head><meta charset="utf-8"><title>KIV API</title>
<style>
body{font-family:"Noto Sans Arabic",Tahoma,sans-serif;margin:2rem;background:#f7f7f9;color:#222}
h1{font-size:1.4rem} .op{background:#fff;border:1px solid #ddd;border-radius:6px;margin:.4rem 0;padding:.5rem .8rem}
.m{display:inline-block;min-width:4.5rem;font-weight:bold;direction:ltr} code{direction:ltr;unicode-bidi:embed}
pre{direction:ltr;text-align:left;background:#f0f0f4;padding:.5rem;overflow:auto;font-size:.8rem}
</style></head><body><h1>واجهة KIV البرمجيّة</h1><p><a href="/api/openapi.json">openapi.json</a></p>
<div id="ops">…</div>
<script>
fetch('/api/openapi.json').then(r=>r.json()).then(doc=>{
  const box=document.getElementById('ops'); box.textContent='';
  for (const [path, ops] of Object.entries(doc.paths)) for (const [m, op] of Object.entries(ops)) {
    const d=document.createElement('details'); d.className='op';
    const s=document.createElement('summary');
    const mm=document.createElement('span'); mm.className='m'; mm.textContent=m.toUpperCase();
    const c=document.createElement('code'); c.textContent=path;
    s.append(mm,' ',c,' ',op.summary||''); d.append(s);
    const pre=document.createElement('pre'); pre.textContent=JSON.stringify(op,null,2); d.append(pre);
    box.append(d);
  }
});
</script></body></html>
)html";

}  // namespace

void mount_docs(http::Router& r, App& app) {
  // With the setting off neither path is registered, so the page and the document it reads come
  // and go together.
  if (!app.settings().api_docs) return;
  // The handler keeps this pointer and reads the table when a request comes, so routes mounted
  // after this one are listed too. The router must therefore stay at the same address while it
  // serves.
  const http::Router* router = &r;
  r.get("/api/openapi.json", handler([router](Ctx& c) {
     return http::json(200, openapi_document(*router, c.app.settings()));
   })).summary("وصف الواجهة البرمجيّة");
  r.get("/api/docs", handler([](Ctx&) { return http::html(200, std::string(DOCS_PAGE)); }))
      .summary("صفحة وصف الواجهة البرمجيّة");
}

}  // namespace kiv::api
