/*
 * Turns route patterns into lists of parts, finds the route for a request's decoded segments and
 * runs it. Declarations through Router or Group end in Router::add, which compiles the pattern and
 * stores a heap-allocated Route; the returned RouteRef then edits that Route in place. A request
 * passes through match, then the optional before_body check, then dispatch, which runs the around
 * hook, the guards and the handler and turns exceptions into answers. The matched Route is shared
 * through req.route, so handlers and body readers can consult its declarations. Matching and
 * dispatching leave the table unchanged.
 */
#include "http/router.h"

#include <algorithm>
#include <stdexcept>

#include "http/errors.h"
#include "http/static_files.h"

namespace kiv::http {

namespace {

// Walks parts and segments in step. With params given, values are added as they are found, even if
// a later part then fails, so match first tests with null and fills the parameters only for the
// route it has chosen.
bool path_matches(const Route& r, const std::vector<std::string>& segments, Params* params) {
  const auto& parts = r.parts;
  std::size_t i = 0;
  for (; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part.kind == Route::Part::Kind::Rest) {
      // A Rest part needs at least one segment, though it may be empty: "/assets/{path:path}"
      // matches "/assets/" with an empty path but not "/assets".
      if (i >= segments.size()) return false;
      if (params) {
        std::string rest;
        for (std::size_t j = i; j < segments.size(); ++j) {
          if (j > i) rest.push_back('/');
          rest += segments[j];
        }
        params->add(part.text, std::move(rest));
      }
      return true;
    }
    if (i >= segments.size()) return false;
    if (part.kind == Route::Part::Kind::Literal) {
      if (segments[i] != part.text) return false;
    } else {
      // A parameter never takes an empty segment, so "/users/" does not match "/users/{id}".
      if (segments[i].empty()) return false;
      if (params) params->add(part.text, segments[i]);
    }
  }
  // Leftover segments mean no match: "/a/{id}" has two parts, while "/a/7/" splits into "a", "7"
  // and "".
  return i == segments.size();
}

// True when the segments after a static folder's prefix climb above that
// folder: ".." pieces, also inside a segment whose slash arrived encoded.
// Such a path is not the folder's: it goes to the catch-all like any other.
bool climbs_out(const std::vector<std::string>& segments, std::size_t skip) {
  // Depth below the folder, tested at each step and not just at the end: "a/../b" goes 1, 0, 1 and
  // stays inside, while "../assets/x" is refused at -1 although it would end at 1.
  long depth = 0;
  for (std::size_t i = skip; i < segments.size(); ++i) {
    std::string_view rest(segments[i]);
    for (;;) {
      auto slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      if (piece == "..") {
        if (--depth < 0) return true;
      } else if (!piece.empty() && piece != ".") {
        ++depth;
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return false;
}

bool method_serves(Method route_method, Method asked) {
  return route_method == asked || (asked == Method::HEAD && route_method == Method::GET);
}

}  // namespace

std::vector<std::string> Route::guard_names() const {
  std::vector<std::string> out;
  for (const auto& g : guards) out.push_back(g.name);
  return out;
}

// ---- RouteRef --------------------------------------------------------------

RouteRef& RouteRef::max_body(std::size_t bytes, std::string message) {
  r_->max_body = bytes;
  r_->max_body_message = std::move(message);
  return *this;
}
RouteRef& RouteRef::before_body(BodyCheck check) {
  r_->before_body = std::move(check);
  return *this;
}
RouteRef& RouteRef::writes(bool on) {
  r_->writes = on;
  return *this;
}
RouteRef& RouteRef::served_first(bool on) {
  r_->served_first = on;
  return *this;
}
RouteRef& RouteRef::commit_off_worker(bool on) {
  r_->commit_off_worker = on;
  return *this;
}
RouteRef& RouteRef::summary(std::string text) {
  r_->summary = std::move(text);
  return *this;
}
RouteRef& RouteRef::body_schema(nlohmann::json schema, std::string media) {
  r_->body_schema = std::move(schema);
  r_->body_media = std::move(media);
  return *this;
}
// For the field "roster" the schema is an object whose property "roster" is a binary string and
// whose required list is ["roster"]. Setting the media type as well is what lets
// check_body_declared accept a multipart read.
RouteRef& RouteRef::upload(std::string field, std::string description) {
  nlohmann::json file = {{"type", "string"}, {"format", "binary"}};
  if (!description.empty()) file["description"] = std::move(description);
  r_->body_schema = {{"type", "object"}, {"properties", {{field, file}}}, {"required", {field}}};
  r_->body_media = "multipart/form-data";
  return *this;
}
RouteRef& RouteRef::query(std::string name, QueryParam::Kind kind, std::string description) {
  r_->query_params.push_back({std::move(name), kind, std::move(description)});
  return *this;
}
RouteRef& RouteRef::query(const std::vector<QueryParam>& params) {
  r_->query_params.insert(r_->query_params.end(), params.begin(), params.end());
  return *this;
}
// Appended behind the guards already present, so a chained guard runs after those of the group and
// of the declaration.
RouteRef& RouteRef::guard(Guard g) {
  r_->guards.push_back(std::move(g));
  return *this;
}
// Skips only the hook; dispatch still runs the guards and the handler.
RouteRef& RouteRef::bypass_around() {
  r_->use_around = false;
  return *this;
}

// ---- Group -----------------------------------------------------------------

Group Group::group(std::string_view prefix, std::optional<Guard> guard) const {
  auto guards = guards_;
  if (guard) guards.push_back(std::move(*guard));
  return Group(*router_, prefix_ + std::string(prefix), std::move(guards));
}

RouteRef Group::add(Method m, std::string_view pattern, std::optional<Guard> guard, Handler h) const {
  // Registered without a guard so that the Route's list starts empty; the group's guards go in
  // first and the route's own after them.
  RouteRef ref = router_->add(m, prefix_ + std::string(pattern), std::nullopt, std::move(h));
  auto& guards = ref.route().guards;
  guards.insert(guards.begin(), guards_.begin(), guards_.end());
  if (guard) guards.push_back(std::move(*guard));
  return ref;
}

// ---- Router ----------------------------------------------------------------

std::vector<Route::Part> compile_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  std::vector<Route::Part> parts;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    // Runs for the piece after a Rest part, even an empty one, so "/{p:path}/" is refused too.
    if (!parts.empty() && parts.back().kind == Route::Part::Kind::Rest)
      throw std::invalid_argument("a {name:path} parameter must come last: " + std::string(pattern));
    if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
      std::string_view inner = piece.substr(1, piece.size() - 2);
      auto colon = inner.find(':');
      std::string_view name = inner.substr(0, colon);
      if (name.empty() || name.find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("bad parameter in route pattern: " + std::string(pattern));
      if (colon == std::string_view::npos) {
        parts.push_back({Route::Part::Kind::Param, std::string(name)});
      } else if (inner.substr(colon + 1) == "path") {
        parts.push_back({Route::Part::Kind::Rest, std::string(name)});
      } else {
        throw std::invalid_argument("unknown parameter converter in route pattern: " + std::string(pattern));
      }
    } else {
      if (piece.find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("bad braces in route pattern: " + std::string(pattern));
      parts.push_back({Route::Part::Kind::Literal, std::string(piece)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return parts;
}

Router::Router() = default;

Group Router::group(std::string_view prefix, std::optional<Guard> guard) {
  std::vector<Guard> guards;
  if (guard) guards.push_back(std::move(*guard));
  return Group(*this, std::string(prefix), std::move(guards));
}

RouteRef Router::add(Method m, std::string_view pattern, std::optional<Guard> guard, Handler h) {
  auto r = std::make_unique<Route>();
  r->method = m;
  r->pattern = std::string(pattern);
  r->parts = compile_pattern(pattern);
  if (guard) r->guards.push_back(std::move(*guard));
  r->handler = std::move(h);
  // Routes are held by pointer, so a RouteRef and req.route stay valid when the vector grows.
  routes_.push_back(std::move(r));
  return RouteRef(*routes_.back());
}

RouteRef Router::static_dir(std::string_view prefix, std::filesystem::path folder) {
  // Trailing slashes are dropped so that "/assets/" and "/assets" declare the same pattern.
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  const std::size_t skip = compile_pattern(p.empty() ? "/" : p).size();
  // The handler captures nothing and reads the folder from req.route at request time, which is why
  // the folder and skip count can be filled in after add.
  auto ref = add(Method::GET, p + "/{path:path}", std::nullopt, [](Request& req) -> Response {
    auto found = req.route ? static_target(*req.route, req.segments) : std::nullopt;
    if (!found) return not_found_response();
    return file(*found);
  });
  ref.route().static_folder = std::move(folder);
  ref.route().static_skip = skip;
  ref.bypass_around().summary("static files");
  return ref;
}

std::optional<std::filesystem::path> static_target(const Route& route, const std::vector<std::string>& segments,
                                                   struct ::stat* status) {
  // Checked before the iterator arithmetic, which would otherwise run past the end. With a skip of
  // 1, {"assets", "a", "b.css"} leaves {"a", "b.css"} to resolve.
  if (!route.static_folder || segments.size() <= route.static_skip) return std::nullopt;
  std::vector<std::string> rest(segments.begin() + static_cast<std::ptrdiff_t>(route.static_skip), segments.end());
  return resolve_inside(*route.static_folder, rest, status);
}

// A second call destroys the earlier fallback Route, so a RouteRef to it must not be used
// afterwards.
RouteRef Router::fallback(Handler h) {
  fallback_ = std::make_unique<Route>();
  fallback_->pattern.assign(1, '*');  // not = "*": g++ 12 warns falsely (-Wrestrict) on that
  fallback_->handler = std::move(h);
  return RouteRef(*fallback_);
}

// Scans in declaration order, so for the same method "/{id}" declared before "/start" also takes
// "/start"; put the literal route first.
Router::Match Router::match(Method m, const std::vector<std::string>& segments) const {
  Match out;
  for (const auto& r : routes_) {
    if (!path_matches(*r, segments, nullptr)) continue;
    if (r->static_folder && climbs_out(segments, r->static_skip)) continue;
    if (r->method == m) {
      // Starts afresh, dropping methods collected from earlier routes and a GET route
      // provisionally chosen for HEAD.
      out = Match{};
      out.kind = Match::Kind::Found;
      out.route = r.get();
      path_matches(*r, segments, &out.path_params);
      return out;
    }
    // The first matching GET route is kept as the candidate for HEAD, and the scan goes on.
    if (method_serves(r->method, m) && out.kind != Match::Kind::Found) {
      // HEAD served by a GET route, unless a HEAD route of its own comes later.
      out.kind = Match::Kind::Found;
      out.route = r.get();
      continue;
    }
    // Collects each method once for the Allow header, with HEAD added beside GET: a DELETE on a
    // path that has GET and PUT routes yields GET, HEAD, PUT.
    if (std::find(out.allowed.begin(), out.allowed.end(), r->method) == out.allowed.end())
      out.allowed.push_back(r->method);
    if (r->method == Method::GET &&
        std::find(out.allowed.begin(), out.allowed.end(), Method::HEAD) == out.allowed.end())
      out.allowed.push_back(Method::HEAD);
    if (out.kind == Match::Kind::NotFound) out.kind = Match::Kind::MethodNotAllowed;
  }
  if (out.kind == Match::Kind::Found) {
    out.allowed.clear();
    path_matches(*out.route, segments, &out.path_params);
    return out;
  }
  // A path known under another method is already MethodNotAllowed here, so the fallback does not
  // hide a 405.
  if (out.kind == Match::Kind::NotFound && fallback_) {
    out.kind = Match::Kind::Found;
    out.route = fallback_.get();
  }
  return out;
}

// req.route must be set, as it is dereferenced without a check. The error answer is built inside
// the catch block because std::current_exception is only meaningful there.
Response Router::dispatch(Request& req) const {
  try {
    const Route& route = *req.route;
    req.query.read_only(&route.query_params);
    // Captures locals by reference, so the around hook must call next before it returns and must
    // not store it. A guard that throws stops the later guards and the handler.
    const std::function<Response()> next = [&]() -> Response {
      for (const auto& g : route.guards)
        if (g.check) g.check(req);
      return route.handler(req);
    };
    if (around_ && route.use_around) return around_(req, route, next);
    return next();
  } catch (...) {
    return error_response(std::current_exception(), req);
  }
}

Response Router::handle(Request& req) const {
  auto m = match(req.method, req.segments);
  if (m.kind == Match::Kind::NotFound) return not_found_response();
  if (m.kind == Match::Kind::MethodNotAllowed) return method_not_allowed_response(m.allowed);
  req.route = m.route;
  req.path_params = std::move(m.path_params);
  // Set here as well as in dispatch because before_body runs earlier and may read the query.
  req.query.read_only(&m.route->query_params);
  if (m.route->before_body) {
    // This check runs outside dispatch and the around hook, so its exceptions need their own
    // conversion to an answer.
    try {
      m.route->before_body(req);
    } catch (...) {
      return error_response(std::current_exception(), req);
    }
  }
  return dispatch(req);
}

// A name in both lists ends up nullable yet still required, since the second loop overwrites its
// property. The "required" key is left out when there are no required names.
nlohmann::json text_fields_doc(const std::vector<std::string>& required, const std::vector<std::string>& optional) {
  nlohmann::json props = nlohmann::json::object();
  for (const auto& name : required) props[name] = {{"type", "string"}};
  for (const auto& name : optional) props[name] = {{"type", "string"}, {"nullable", true}};
  nlohmann::json doc = {{"type", "object"}, {"properties", props}};
  if (!required.empty()) doc["required"] = required;
  return doc;
}

// A request without a route is not checked. The media type is compared exactly, so the caller
// passes the bare type without parameters such as a charset.
void check_body_declared(const Request& req, std::string_view media) {
  if (!req.route) return;
  if (req.route->body_schema.is_null() || req.route->body_media != media)
    throw std::logic_error("a " + std::string(media) + " body is read on " + std::string(to_string(req.route->method)) +
                           " " + req.route->pattern + ", which does not declare one");
}

Response not_found_response() { return text(404, "Not Found"); }

Response method_not_allowed_response(const std::vector<Method>& allowed) {
  Response r = detail_response(405, kMethodNotAllowedDetail);
  std::string allow;
  for (Method m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += to_string(m);
  }
  if (!allow.empty()) r.headers.set("Allow", allow);
  return r;
}

}  // namespace kiv::http
