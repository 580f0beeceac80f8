// The sections router. Sections are kept on the central server only: a room
// receives them with the registry and refuses every change, even while it is
// not paired, so that codes carried by sessions always come from one place.
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/sections.h"
#include "core/settings.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/sections.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;

// Sent by central_writes_only with status 409, so it reaches the person who tried the change on a
// room installation.
constexpr std::string_view MSG_ROOM_RECEIVES = "الشُّعَب تُدار في نسخة التسجيل. هذا الجهاز يستقبل ولا ينشئ.";

// Built once per route at mount time, but the lambda reads the settings through the request's own
// context, so the mode is judged on each request. A room is refused with 409, because the request
// may be well formed and still conflict with the kind of installation. The two GET routes do not
// carry this guard, so a room can still read its sections.
http::Guard central_writes_only() {
  return {"sections_central_only", [](http::Request& req) {
            if (ctx_of(req).app.settings().is_room()) throw http::ApiError(409, std::string(MSG_ROOM_RECEIVES));
          }};
}

// The username and role pair that the five changing handlers below pass to the service with their
// change.
services::Actor actor_of(Ctx& c) {
  const auto& u = current_user(c);
  return {u.username, u.role};
}

// Service refusals carry their own status.
template <class F>
decltype(auto) refusing(F&& fn) {
  // Only SectionError is translated; any other exception passes through unchanged. decltype(auto)
  // keeps the exact result type of fn, so the same wrapper serves create, which needs a value
  // back, and retire, whose lambda returns nothing.
  try {
    return fn();
  } catch (const services::SectionError& e) {
    throw http::ApiError(e.status(), e.what());
  }
}

// Reads the whole path segment as a signed decimal number. "12" gives 12, while "12a", "+5", an
// empty segment and a number too large for int64_t all end in a validation error. "-3" is a valid
// integer and goes on to the service.
int64_t section_id_param(const http::Request& req) {
  // The text is kept in a local string because from_chars returns a pointer into it, which the
  // check below compares with its end.
  const std::string text = req.path_params.get("section_id").value_or("");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer must be checked as well: for "12a" it stops at the "a" with 12 already stored.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw http::ValidationError({{{std::string("path"), std::string("section_id")},
                                  "يجب أن تكون القيمة عدداً صحيحاً",
                                  "int_parsing"}});
  return id;
}

// Starting from array() matters: a default json value is null, so with no sections the client
// would get null instead of an empty list.
http::Response list(Ctx& c) {
  ordered_json out = ordered_json::array();
  for (const auto& s : services::list_sections(c.db())) out.push_back(section_out(s));
  return http::json(200, out);
}

// A missing stage parameter is not refused here; the fallback text goes to the service, which
// decides what it selects. The keys leave in the order they are assigned, since ordered_json keeps
// insertion order.
http::Response members(Ctx& c) {
  ordered_json out = ordered_json::array();
  for (const auto& m : services::list_members(c.db(), c.req.query.get("stage").value_or(""))) {
    ordered_json j;
    j["code"] = m.code;
    j["student_no"] = m.student_no;
    j["full_name"] = m.full_name;
    j["from_date"] = m.from_date;
    j["to_date"] = m.to_date;
    out.push_back(std::move(j));
  }
  return http::json(200, out);
}

// The body is parsed outside refusing, so a malformed body keeps its own error and only the
// service's refusal is translated.
http::Response create(Ctx& c) {
  auto in = parse_body<SectionCreateRequest>(c.req);
  auto s = refusing([&] { return services::create_section(c.db(), in.stage_name, in.code, in.title, actor_of(c)); });
  return http::json(201, section_out(s));
}

// The names, count, prefix and starting number are all handed over untouched; choosing between
// them is left to the service. The answer is 200 with two counts rather than the created sections.
http::Response bulk(Ctx& c) {
  auto in = parse_body<SectionBulkRequest>(c.req);
  auto r = refusing([&] {
    return services::bulk_create_sections(c.db(), in.stage_name, in.names, in.count, in.prefix, in.start_at,
                                          actor_of(c));
  });
  return http::json(200, ordered_json{{"created", r.created}, {"total", r.total}});
}

// The number returned is the service's own count, not the length of the list that was sent.
http::Response assign(Ctx& c) {
  auto in = parse_body<SectionAssignRequest>(c.req);
  int assigned = refusing([&] {
    return services::assign_students(c.db(), in.stage_name, in.code, in.student_nos, in.from_date, actor_of(c));
  });
  return http::json(200, ordered_json{{"assigned", assigned}});
}

http::Response distribute(Ctx& c) {
  auto in = parse_body<SectionDistributeRequest>(c.req);
  auto r = refusing([&] {
    return services::distribute_stage(c.db(), in.stage_name, in.mode, in.from_date, in.only_unassigned,
                                      actor_of(c));
  });
  return http::json(200, ordered_json{{"placed", r.placed}, {"sections", r.sections}});
}

// The id is parsed first, so a bad one is reported before the service is called. Success has
// nothing to return, hence 204 without a body.
http::Response retire(Ctx& c) {
  const int64_t id = section_id_param(c.req);
  refusing([&] { services::retire_section(c.db(), id, actor_of(c)); });
  http::Response done;
  done.status = 204;
  return done;
}

}  // namespace

// The App argument is unused because handlers reach the application through their context.
void mount_sections(http::Router& r, App&) {
  auto g = r.group("/api/sections");
  g.get("", current_user_guard, handler(list)).summary("الشُّعَب");
  // Who sits in which section names students: the registry office's view, in both modes.
  g.get("/members", require_registrar, handler(members))
      .query("stage", http::QueryParam::Kind::text, "المرحلة")
      .summary("أعضاء شُعَب المرحلة");
  // Each writing route here needs both checks: require_roster_owner for who is asking and
  // central_writes_only for where the server runs. A new writing route without the second would
  // let a room change sections.
  g.post("", require_roster_owner, handler(create))
      .guard(central_writes_only())
      .writes()
      .body_schema(body_doc<SectionCreateRequest>())
      .summary("إنشاء شعبة");
  g.post("/bulk", require_roster_owner, handler(bulk))
      .guard(central_writes_only())
      .writes()
      .body_schema(body_doc<SectionBulkRequest>())
      .summary("إنشاء شُعَب دفعةً واحدة");
  g.post("/assign", require_roster_owner, handler(assign))
      .guard(central_writes_only())
      .writes()
      .body_schema(body_doc<SectionAssignRequest>())
      .summary("توزيع طلبة على شعبة");
  g.post("/distribute", require_roster_owner, handler(distribute))
      .guard(central_writes_only())
      .writes()
      .body_schema(body_doc<SectionDistributeRequest>())
      .summary("توزيع المرحلة على شُعَبها");
  // The placeholder name must stay the same as the one section_id_param reads. The id is the whole
  // input, so no body schema is declared.
  g.del("/{section_id}", require_roster_owner, handler(retire))
      .guard(central_writes_only())
      .writes()
      .summary("إيقاف شعبة");
}

}  // namespace kiv::api
