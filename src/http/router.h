#pragma once
// The route table: method + pattern + guards + options per endpoint, matched on
// decoded path segments. One table per router, visible at a glance:
//
//   auto g = r.group("/api/sessions");
//   g.get("/{uid}/roster", signed_in, roster);
//   g.post("/start", signed_in, start).writes().max_body(64 * 1024);
//
// Declare every route before the server starts; the table is only read while
// serving.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/response.h"

struct stat;

namespace kiv::http {

using Handler = std::function<Response(Request&)>;
// Runs on the headers alone, before the body is read; throws ApiError to refuse.
using BodyCheck = std::function<void(const Request&)>;

// A named check that throws ApiError to refuse; the name is for the API docs.
struct Guard {
  std::string name;
  std::function<void(Request&)> check;
};

struct Route {
  struct Part {
    enum class Kind { Literal, Param, Rest } kind;
    std::string text;  // the literal, or the parameter's name
  };

  Method method = Method::GET;
  std::string pattern;        // full pattern, prefix included
  std::vector<Part> parts;    // compiled from the pattern
  std::vector<Guard> guards;  // the group's first, then the route's own
  Handler handler;
  std::optional<std::size_t> max_body;  // the server's default when unset
  std::string max_body_message;         // the 413 detail; a generic sentence when empty
  BodyCheck before_body;
  bool writes = false;     // for the application's unit of work
  // Queued ahead of other requests for a worker: a short request that
  // finishes work a user already started (a student's check-in after the
  // page), so that a burst of new arrivals does not hold it up.
  bool served_first = false;
  // The shared COMMIT of the request's writes is waited for on the
  // connection's event loop, not on the worker: the answer still leaves only
  // after it, but the worker is free for the next request meanwhile.
  bool commit_off_worker = false;
  bool use_around = true;  // static files skip the around hook
  // Set by Router::static_dir: the folder the files come from and how many
  // leading segments its prefix takes. The server may answer such a route
  // from its file cache without running the handler.
  std::optional<std::filesystem::path> static_folder;
  std::size_t static_skip = 0;
  std::string summary;
  // What the route reads besides its path, declared with it: the API document
  // is made from these, and reading an undeclared query parameter or a body
  // of a route that declares none is refused as a programming fault.
  std::vector<QueryParam> query_params;
  nlohmann::json body_schema;  // null when the route takes no body
  std::string body_media = "application/json";

  std::vector<std::string> guard_names() const;
};

// Returned by every declaration, to add options in a chain.
class RouteRef {
 public:
  explicit RouteRef(Route& r) : r_(&r) {}
  RouteRef& max_body(std::size_t bytes, std::string message = {});
  RouteRef& before_body(BodyCheck check);
  RouteRef& writes(bool on = true);
  RouteRef& served_first(bool on = true);
  RouteRef& commit_off_worker(bool on = true);
  RouteRef& summary(std::string text);
  RouteRef& body_schema(nlohmann::json schema, std::string media = "application/json");
  // A multipart/form-data body carrying one file in the named field.
  RouteRef& upload(std::string field, std::string description = {});
  RouteRef& query(std::string name, QueryParam::Kind kind = QueryParam::Kind::text, std::string description = {});
  RouteRef& query(const std::vector<QueryParam>& params);  // a set that one reader shares between routes
  RouteRef& guard(Guard g);
  RouteRef& bypass_around();
  Route& route() const { return *r_; }

 private:
  Route* r_;
};

class Router;

// A path prefix plus guards shared by its routes.
class Group {
 public:
  Group(Router& router, std::string prefix, std::vector<Guard> guards)
      : router_(&router), prefix_(std::move(prefix)), guards_(std::move(guards)) {}

  Group group(std::string_view prefix, std::optional<Guard> guard = std::nullopt) const;

  RouteRef add(Method m, std::string_view pattern, std::optional<Guard> guard, Handler h) const;
  RouteRef get(std::string_view p, Handler h) const { return add(Method::GET, p, std::nullopt, std::move(h)); }
  RouteRef get(std::string_view p, Guard g, Handler h) const { return add(Method::GET, p, std::move(g), std::move(h)); }
  RouteRef post(std::string_view p, Handler h) const { return add(Method::POST, p, std::nullopt, std::move(h)); }
  RouteRef post(std::string_view p, Guard g, Handler h) const { return add(Method::POST, p, std::move(g), std::move(h)); }
  RouteRef put(std::string_view p, Handler h) const { return add(Method::PUT, p, std::nullopt, std::move(h)); }
  RouteRef put(std::string_view p, Guard g, Handler h) const { return add(Method::PUT, p, std::move(g), std::move(h)); }
  RouteRef patch(std::string_view p, Handler h) const { return add(Method::PATCH, p, std::nullopt, std::move(h)); }
  RouteRef patch(std::string_view p, Guard g, Handler h) const {
    return add(Method::PATCH, p, std::move(g), std::move(h));
  }
  RouteRef del(std::string_view p, Handler h) const { return add(Method::DELETE_, p, std::nullopt, std::move(h)); }
  RouteRef del(std::string_view p, Guard g, Handler h) const {
    return add(Method::DELETE_, p, std::move(g), std::move(h));
  }

 private:
  Router* router_;
  std::string prefix_;
  std::vector<Guard> guards_;
};

// Wraps guards + handler of every matched route (and the fallback): the
// application opens its unit of work, calls next(), commits before returning,
// and rolls back when next() throws; exceptions then reach error_response.
using Around = std::function<Response(Request&, const Route&, const std::function<Response()>& next)>;

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Group group(std::string_view prefix, std::optional<Guard> guard = std::nullopt);

  RouteRef add(Method m, std::string_view pattern, std::optional<Guard> guard, Handler h);
  RouteRef get(std::string_view p, Handler h) { return add(Method::GET, p, std::nullopt, std::move(h)); }
  RouteRef get(std::string_view p, Guard g, Handler h) { return add(Method::GET, p, std::move(g), std::move(h)); }
  RouteRef post(std::string_view p, Handler h) { return add(Method::POST, p, std::nullopt, std::move(h)); }
  RouteRef post(std::string_view p, Guard g, Handler h) { return add(Method::POST, p, std::move(g), std::move(h)); }
  RouteRef put(std::string_view p, Handler h) { return add(Method::PUT, p, std::nullopt, std::move(h)); }
  RouteRef patch(std::string_view p, Handler h) { return add(Method::PATCH, p, std::nullopt, std::move(h)); }
  RouteRef del(std::string_view p, Handler h) { return add(Method::DELETE_, p, std::nullopt, std::move(h)); }

  // Serves the folder's regular files below prefix ("/assets/x.js" →
  // folder/x.js), contained against ".." and links; anything else is the
  // plain 404.
  RouteRef static_dir(std::string_view prefix, std::filesystem::path folder);

  // Called for any method when no route's pattern matches the path.
  RouteRef fallback(Handler h);
  void around(Around fn) { around_ = std::move(fn); }

  struct Match {
    enum class Kind { Found, MethodNotAllowed, NotFound } kind = Kind::NotFound;
    const Route* route = nullptr;
    Params path_params;
    std::vector<Method> allowed;  // for 405's Allow header
  };
  // First route in declaration order whose pattern and method match; HEAD
  // falls back to the GET route of the same path. No pattern match gives the
  // fallback when one is set.
  Match match(Method m, const std::vector<std::string>& segments) const;

  // Runs req.route (set by the caller, with path_params): the around hook,
  // the guards in order, then the handler. Every exception becomes its answer.
  Response dispatch(Request& req) const;

  // match + dispatch for callers that already hold the whole request; 404 and
  // 405 answered as the server answers them.
  Response handle(Request& req) const;

  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

 private:
  std::vector<std::unique_ptr<Route>> routes_;
  std::unique_ptr<Route> fallback_;
  Around around_;
};

// The file a static_dir route's request names (the segments after its
// prefix, contained by resolve_inside), or nullopt; also nullopt for a route
// that is not a static_dir. status as for resolve_inside.
std::optional<std::filesystem::path> static_target(const Route& route, const std::vector<std::string>& segments,
                                                   struct ::stat* status = nullptr);

// The document of a JSON object of text fields, for bodies read by hand
// rather than through a declared shape.
nlohmann::json text_fields_doc(const std::vector<std::string>& required, const std::vector<std::string>& optional = {});

// A body is read on a route that declares none, or declares another kind:
// throws std::logic_error (the request is answered 500 and logged).
void check_body_declared(const Request& req, std::string_view media);

// The server's answers when routing fails.
Response not_found_response();
Response method_not_allowed_response(const std::vector<Method>& allowed);
inline constexpr std::string_view kMethodNotAllowedDetail = "الطريقة غير مسموحة";

// Compiles "/a/{id}/{rest:path}" into parts; throws std::invalid_argument on a
// malformed pattern.
std::vector<Route::Part> compile_pattern(std::string_view pattern);

}  // namespace kiv::http
