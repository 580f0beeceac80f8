// The instructors router: the registrar's register of instructors. Reading it
// is open to every signed-in account in both modes; issuing and changing
// instructors happens on the central server only, because a room that made
// one would hold an identity the central server does not know.
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/users.h"
#include "core/passwords.h"
#include "core/settings.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/instructors.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;

// Builds a guard that looks at the mode on each request and answers 409 in a room. Any new route
// that changes instructors must add it by hand, since the group itself does not carry it.
http::Guard central_writes_only() {
  return {"instructors_central_only", [](http::Request& req) {
            if (ctx_of(req).app.settings().is_room())
              throw http::ApiError(409, std::string(services::MSG_INSTRUCTORS_ON_CENTRAL));
          }};
}

// Runs a service call and turns its UserError into an HTTP error with the same status and text.
// decltype(auto) keeps the callable's return type, so it serves both the checks that return
// nothing and the calls that return a row. Other exceptions pass through.
template <class F>
decltype(auto) refusing(F&& fn) {
  try {
    return fn();
  } catch (const services::UserError& e) {
    throw http::ApiError(e.status(), e.what());
  }
}

http::Response list(Ctx& c) {
  ordered_json out = ordered_json::array();
  for (const auto& r : services::list_instructors(c.db())) out.push_back(instructor_row_out(r));
  return http::json(200, out);
}

http::Response create(Ctx& c) {
  auto in = parse_body<InstructorIn>(c.req);
  // Refuses a bad request before the cost of hashing is paid. The result is not kept:
  // create_instructor is still wrapped in refusing, so a refusal at that point is answered in the
  // same way.
  refusing([&] { services::check_instructor_create(c.db(), in.full_name); });
  // Generated and hashed before the write lock is taken.
  const std::string password = services::generate_password();
  std::string hash = c.app.hasher().hash(password);
  auto row = refusing([&] {
    return services::create_instructor(c.db(), current_user(c), in.full_name, in.department, std::move(hash));
  });
  // The plain password leaves in this answer alone, as the service was given just the hash. If the
  // registrar loses it, the way on is reset_password, which issues another.
  return http::json(201, instructor_created_out(row, password));
}

http::Response update(Ctx& c) {
  const int64_t id = path_id(c.req, "instructor_id");
  auto in = parse_body<InstructorPatch>(c.req);
  // Two types share this name: the unqualified one is the request body, the services one is what
  // the service takes. The values are matched by position, so reordering fields in either struct
  // must be followed here.
  const services::InstructorPatch patch{in.full_name, in.department, in.is_active};
  auto row = refusing([&] { return services::update_instructor(c.db(), current_user(c), id, patch); });
  return http::json(200, instructor_row_out(row));
}

// Follows the same order as create: check the id, generate and hash, then write. An id the check
// refuses never reaches the hashing, and the slow step stays ahead of the write.
http::Response reset_password(Ctx& c) {
  const int64_t id = path_id(c.req, "instructor_id");
  refusing([&] { services::check_instructor(c.db(), id); });
  const std::string password = services::generate_password();
  std::string hash = c.app.hasher().hash(password);
  auto row =
      refusing([&] { return services::reset_instructor_password(c.db(), current_user(c), id, std::move(hash)); });
  return http::json(200, instructor_created_out(row, password));
}

}  // namespace

// The list needs just a signed-in account. The three writing routes each need the registrar, the
// central-only guard and the writes() mark.
void mount_instructors(http::Router& r, App&) {
  auto g = r.group("/api/instructors");
  g.get("", current_user_guard, handler(list)).summary("التدريسيّون");
  g.post("", require_registrar, handler(create))
      .guard(central_writes_only())
      .writes()
      .body_schema(body_doc<InstructorIn>())
      .summary("إضافة تدريسيّ");
  g.patch("/{instructor_id}", require_registrar, handler(update))
      .guard(central_writes_only())
      .writes()
      .body_schema(body_doc<InstructorPatch>())
      .summary("تعديل تدريسيّ");
  g.post("/{instructor_id}/reset-password", require_registrar, handler(reset_password))
      .guard(central_writes_only())
      .writes()
      .summary("كلمة مرور جديدة لتدريسيّ");
}

}  // namespace kiv::api
