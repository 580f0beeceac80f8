/*
 * Drives the router from a request target to a response: how patterns match, which route wins, in
 * what order hooks, guards and handlers run, and how a refusal turns into a status. Handlers
 * answer with a tag or record their name in a shared call list, so the tests read from the outcome
 * which code ran and when. Requests come from make_request, which parses a target into decoded
 * segments for the router to match. Most tests then call handle; the matching table instead calls
 * match, copies its result into the request and calls dispatch. The last test serves real files
 * from a temporary folder.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "http/errors.h"
#include "support/temp_dir.h"

namespace kiv::http {
namespace {

// The tag is captured by value, since the handler outlives this call. It comes back as the body
// and so tells which route answered.
Handler answer(std::string tag) {
  return [tag](Request&) { return text(200, tag); };
}

// Fills the request from the target alone; peer, route and path_params stay as constructed, and a
// test that needs them sets them. A target that does not parse throws, so a mistyped table row
// cannot pass as a 404.
Request make_request(Method m, const std::string& target) {
  Request r;
  r.method = m;
  auto t = parse_target(target);
  if (!t) throw std::invalid_argument(target);
  r.target = target;
  r.path = t->path;
  r.segments = t->segments;
  r.raw_query = t->raw_query;
  r.query = parse_query(r.raw_query);
  return r;
}

// Throws std::bad_variant_access when the body is not a string, for instance a FileBody.
std::string body_of(const Response& r) { return std::get<std::string>(r.body); }

TEST(HttpRouter, MatchesOnDecodedSegments) {
  Router r;
  auto g = r.group("/api/sessions");
  // Declared ahead of the parameter routes, as the first match in declaration order wins.
  g.get("/current", answer("current"));
  g.get("/{uid}/roster", answer("roster"));
  // This makes /api/sessions/x a known path, so POST to it is MethodNotAllowed rather than
  // NotFound.
  g.del("/{uid}", answer("delete"));
  r.get("/s/{token}/{nonce}", answer("student"));
  // A :path parameter takes all remaining segments, joined by slashes: /files/a/b/c.txt gives
  // a/b/c.txt. It may be empty, as in /files/, but /files without the slash does not match.
  r.get("/files/{rest:path}", answer("files"));
  r.get("/", answer("root"));
  r.get("/api", answer("api-exact"));

  struct Case {
    const char* name;
    Method method;
    std::string target;
    Router::Match::Kind kind;
    std::string tag;  // handler that answers, when found
    std::vector<std::pair<std::string, std::string>> params;
  };
  using K = Router::Match::Kind;
  // Matching works on segments that were split before decoding, so a%2Fb stays one segment and uid
  // becomes a/b. A plain {name} needs a non-empty segment, which is why /api/sessions//roster
  // finds nothing.
  const std::vector<Case> cases = {
      {"literal before parameter", Method::GET, "/api/sessions/current", K::Found, "current", {}},
      {"parameter", Method::GET, "/api/sessions/abc/roster", K::Found, "roster", {{"uid", "abc"}}},
      {"encoded slash stays one segment", Method::GET, "/api/sessions/a%2Fb/roster", K::Found, "roster",
       {{"uid", "a/b"}}},
      {"decoded parameter", Method::GET, "/api/sessions/%D8%A3/roster", K::Found, "roster", {{"uid", "أ"}}},
      {"two parameters", Method::GET, "/s/tok/123", K::Found, "student", {{"token", "tok"}, {"nonce", "123"}}},
      {"rest parameter", Method::GET, "/files/a/b/c.txt", K::Found, "files", {{"rest", "a/b/c.txt"}}},
      {"rest may be empty after the slash", Method::GET, "/files/", K::Found, "files", {{"rest", ""}}},
      {"root", Method::GET, "/", K::Found, "root", {}},
      {"exact prefix", Method::GET, "/api", K::Found, "api-exact", {}},
      {"HEAD served by GET", Method::HEAD, "/api/sessions/current", K::Found, "current", {}},
      {"empty segment is no parameter", Method::GET, "/api/sessions//roster", K::NotFound, "", {}},
      {"trailing slash differs", Method::GET, "/api/sessions/current/", K::NotFound, "", {}},
      {"too short", Method::GET, "/s/tok", K::NotFound, "", {}},
      {"too long", Method::GET, "/s/tok/1/2", K::NotFound, "", {}},
      {"rest needs its segment", Method::GET, "/files", K::NotFound, "", {}},
      {"method not allowed", Method::POST, "/api/sessions/x", K::MethodNotAllowed, "", {}},
      {"case-sensitive literal", Method::GET, "/API/sessions/current", K::NotFound, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = make_request(c.method, c.target);
    auto m = r.match(c.method, req.segments);
    ASSERT_EQ(m.kind, c.kind);
    // The other kinds carry no route, so there is nothing to dispatch.
    if (c.kind != K::Found) continue;
    // The copy into a vector makes the comparison ordered: token must come before nonce, as in the
    // pattern and not by alphabet.
    std::vector<std::pair<std::string, std::string>> got(m.path_params.begin(), m.path_params.end());
    EXPECT_EQ(got, c.params);
    // dispatch runs the route stored in the request, so the match result has to be copied in
    // first; handle needs no such preparation.
    req.route = m.route;
    req.path_params = m.path_params;
    EXPECT_EQ(body_of(r.dispatch(req)), c.tag);
  }
}

TEST(HttpRouter, FirstDeclaredRouteWins) {
  Router r;
  r.get("/x/{id}", answer("param"));
  r.get("/x/special", answer("literal"));
  // Both routes fit this target. Being literal gives no precedence, so moving a declaration can
  // change which handler answers.
  Request req = make_request(Method::GET, "/x/special");
  EXPECT_EQ(body_of(r.handle(req)), "param");
}

TEST(HttpRouter, MethodNotAllowedListsTheMethodsOfThePath) {
  Router r;
  r.get("/api/x/{id}", answer("get"));
  r.del("/api/x/{id}", answer("del"));
  r.post("/api/x/new", answer("post"));
  // The segment 7 fits the two {id} routes but not the literal new, so POST must stay out of
  // Allow. HEAD is listed because GET serves it.
  Request req = make_request(Method::PATCH, "/api/x/7");
  Response resp = r.handle(req);
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(resp.headers.get("Allow"), "GET, HEAD, DELETE");
  EXPECT_EQ(nlohmann::json::parse(body_of(resp))["detail"], std::string(kMethodNotAllowedDetail));
}

TEST(HttpRouter, NothingMatchedIsThePlain404OrTheFallback) {
  Router r;
  r.get("/api/health", answer("health"));
  Request req = make_request(Method::GET, "/nowhere");
  Response plain = r.handle(req);
  EXPECT_EQ(plain.status, 404);
  // An unknown path answers in plain text, unlike the 405 above, whose body is JSON with a detail
  // field.
  EXPECT_EQ(body_of(plain), "Not Found");

  // The fallback takes over from the plain 404 whatever the method: it is set without one and here
  // answers a POST.
  r.fallback([](Request& q) { return text(200, "fallback " + std::string(to_string(q.method)) + " " + q.path); });
  Request again = make_request(Method::POST, "/nowhere/else");
  EXPECT_EQ(body_of(r.handle(again)), "fallback POST /nowhere/else");
  // A path that does match keeps its 405 rather than reaching the fallback.
  Request wrong_method = make_request(Method::POST, "/api/health");
  EXPECT_EQ(r.handle(wrong_method).status, 405);
}

TEST(HttpRouter, GroupGuardThenRouteGuardsThenHandler) {
  std::vector<std::string> calls;
  // Makes a guard that records its name and then, if asked, refuses by throwing. The name and the
  // flag are captured by value because they are parameters gone after the return; calls is
  // captured by reference and is declared before the router, so it outlives the guards.
  auto guard = [&](std::string name, bool refuse = false) {
    return Guard{name, [&calls, name, refuse](Request&) {
                   calls.push_back(name);
                   if (refuse) throw ApiError(403, "ممنوع");
                 }};
  };
  Router r;
  auto g = r.group("/api/alerts", guard("require_central"));
  // Guards can be given in the declaration or added afterwards with guard(); the added one runs
  // after those already there.
  g.get("/list", guard("signed_in"), [&](Request&) {
     calls.push_back("handler");
     return text(200, "ok");
   }).guard(guard("extra"));
  g.get("/refused", guard("refuser", true), [&](Request&) {
    calls.push_back("handler");
    return text(200, "never");
  });

  Request ok = make_request(Method::GET, "/api/alerts/list");
  EXPECT_EQ(r.handle(ok).status, 200);
  EXPECT_EQ(calls, (std::vector<std::string>{"require_central", "signed_in", "extra", "handler"}));
  // Routes are listed in declaration order, and guard_names includes the group's guard, so the
  // table shows the full chain as it runs.
  EXPECT_EQ(r.routes()[0]->guard_names(), (std::vector<std::string>{"require_central", "signed_in", "extra"}));

  calls.clear();
  Request refused = make_request(Method::GET, "/api/alerts/refused");
  Response resp = r.handle(refused);
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(nlohmann::json::parse(body_of(resp))["detail"], "ممنوع");
  // The group guard passes, the second throws, and the chain stops there: the handler is not
  // recorded. The ApiError reaches the client as its status with the message under detail.
  EXPECT_EQ(calls, (std::vector<std::string>{"require_central", "refuser"}));
}

TEST(HttpRouter, AroundWrapsGuardsAndHandlerAndSeesFailures) {
  std::vector<std::string> calls;
  Router r;
  Guard g{"g", [&](Request&) { calls.push_back("guard"); }};
  r.post("/ok", g, [&](Request&) {
     calls.push_back("handler");
     return text(201, "made");
   }).writes();
  r.get("/boom", g, [&](Request&) -> Response {
    calls.push_back("handler");
    throw std::runtime_error("secret detail");
  });
  // The wrapper is set after both routes were declared and still applies to them. next() runs the
  // guards and then the handler, so whatever is opened before it already covers the guards.
  r.around([&](Request& req, const Route& route, const std::function<Response()>& next) {
    // route.writes is true just for the route declared with writes(), which is how a wrapper can
    // pick a writing or a read-only unit before anything runs.
    calls.push_back(std::string("open ") + (route.writes ? "rw" : "ro"));
    try {
      Response resp = next();
      calls.push_back("commit " + std::to_string(resp.status));
      return resp;
    } catch (...) {
      calls.push_back("rollback");
      // The rethrow matters: it hands the failure on to handle, which turns it into the 500
      // checked below.
      throw;
    }
  });

  Request ok = make_request(Method::POST, "/ok");
  EXPECT_EQ(r.handle(ok).status, 201);
  EXPECT_EQ(calls, (std::vector<std::string>{"open rw", "guard", "handler", "commit 201"}));

  calls.clear();
  Request boom = make_request(Method::GET, "/boom");
  Response resp = r.handle(boom);
  EXPECT_EQ(calls, (std::vector<std::string>{"open ro", "guard", "handler", "rollback"}));
  EXPECT_EQ(resp.status, 500);
  // The text of an unexpected exception stays out of the body; an ApiError's message, by contrast,
  // is sent.
  EXPECT_EQ(body_of(resp).find("secret"), std::string::npos);
}

TEST(HttpRouter, BeforeBodyRefusesAheadOfGuardsAndHandler) {
  bool ran = false;
  Router r;
  r.post("/api/auth/setup", [&](Request&) {
     ran = true;
     return text(200, "ok");
   }).before_body([](const Request& req) {
    if (!req.peer_is_loopback()) throw ApiError(403, "من هذا الجهاز فقط");
  });
  Request remote = make_request(Method::POST, "/api/auth/setup");
  remote.peer = "10.1.2.3";
  EXPECT_EQ(r.handle(remote).status, 403);
  EXPECT_FALSE(ran);
  Request local = make_request(Method::POST, "/api/auth/setup");
  local.peer = "127.0.0.1";
  EXPECT_EQ(r.handle(local).status, 200);
  EXPECT_TRUE(ran);
}

// The chained calls after a declaration write into the same Route that routes() later exposes. The
// pattern read back is the full one, with the group prefix joined on.
TEST(HttpRouter, TableExposesWhatTheDocsNeed) {
  Router r;
  auto g = r.group("/api/sessions", Guard{"signed_in", [](Request&) {}});
  g.post("/start", [](Request&) { return text(200, ""); })
      .writes()
      .summary("بدء محاضرة")
      .max_body(4096, "كبير")
      .body_schema({{"type", "object"}});
  // An ASSERT, because the next line dereferences the first entry.
  ASSERT_EQ(r.routes().size(), 1u);
  const Route& route = *r.routes()[0];
  EXPECT_EQ(route.method, Method::POST);
  EXPECT_EQ(route.pattern, "/api/sessions/start");
  EXPECT_EQ(route.summary, "بدء محاضرة");
  EXPECT_EQ(route.max_body, 4096u);
  EXPECT_EQ(route.max_body_message, "كبير");
  EXPECT_TRUE(route.writes);
  EXPECT_EQ(route.body_schema["type"], "object");
  EXPECT_EQ(route.guard_names(), std::vector<std::string>{"signed_in"});
}

TEST(HttpRouter, MalformedPatternsAreRefusedAtDeclaration) {
  // In order: an empty pattern, no leading slash, an unclosed brace, a parameter without a name,
  // an unknown converter, a rest parameter that is not last, and a parameter sharing its segment
  // with literal text.
  for (std::string bad : {"", "api/x", "/a/{", "/a/{}", "/a/{x:int}", "/a/{rest:path}/b", "/a/x{y}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(compile_pattern(bad), std::invalid_argument);
  }
}

TEST(HttpRouter, StaticDirServesFilesBelowItsPrefixOnly) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "assets" / "sub");
  std::ofstream(dir.path() / "assets" / "app.js") << "console.log(1)";
  std::ofstream(dir.path() / "assets" / "sub" / "x.css") << "a{}";
  // The file really exists beside the served folder, so a 404 for it shows a refusal and not a
  // missing file.
  std::ofstream(dir.path() / "secret.txt") << "no";

  Router r;
  r.static_dir("/assets", dir.path() / "assets");
  struct Case {
    std::string target;
    int status;
    std::string file;  // expected file name when found
  };
  // The encoded rows check the path after decoding: sub%2Fx.css is one segment that still names a
  // file below the root, while ..%2Fsecret.txt is one segment that climbs out. A folder is
  // answered like a missing file, without a listing.
  const std::vector<Case> cases = {
      {"/assets/app.js", 200, "app.js"},
      {"/assets/sub/x.css", 200, "x.css"},
      {"/assets/sub%2Fx.css", 200, "x.css"},
      {"/assets/../secret.txt", 404, ""},
      {"/assets/%2E%2E/secret.txt", 404, ""},
      {"/assets/..%2Fsecret.txt", 404, ""},
      {"/assets/sub", 404, ""},
      {"/assets/missing.js", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req = make_request(Method::GET, c.target);
    Response resp = r.handle(req);
    EXPECT_EQ(resp.status, c.status);
    if (c.status != 200) continue;
    auto* f = std::get_if<FileBody>(&resp.body);
    // Must stop the test here, as f is dereferenced next.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path.filename(), c.file);
  }
  Request js = make_request(Method::GET, "/assets/app.js");
  EXPECT_EQ(r.handle(js).headers.get("Content-Type"), "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace kiv::http
