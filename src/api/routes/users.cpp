// The users router: the administrator's screen for accounts of all four roles,
// and every user's own profile (open to any signed-in account; reading it stays
// open to one who must still replace a temporary password).
#include <optional>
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
#include "services/users.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;

// Service refusals carry their own status.
template <class F>
decltype(auto) refusing(F&& fn) {
  // The callable's result is returned with its exact type, including none at all, so checks and
  // deletions can be wrapped as well as calls that yield a row. Only UserError is translated.
  try {
    return fn();
  } catch (const services::UserError& e) {
    throw http::ApiError(e.status(), e.what());
  }
}

http::Response list(Ctx& c) {
  ordered_json out = ordered_json::array();
  for (const auto& r : services::list_users(c.db())) out.push_back(user_row_out(r));
  return http::json(200, out);
}

// Built from the service's label table, so the choices offered follow that table and its order.
http::Response roles(Ctx&) {
  ordered_json out = ordered_json::array();
  for (const auto& [value, label] : services::ROLE_LABELS)
    out.push_back(ordered_json{{"value", std::string(value)}, {"label", std::string(label)}});
  return http::json(200, out);
}

http::Response create(Ctx& c) {
  auto in = parse_body<UserCreate>(c.req);
  // The account data handed to the service leaves the password out; the plain text goes only to
  // the hasher, and the service receives the hash.
  const services::UserCreate account{in.username, in.display_name, in.role, in.department};
  // Refused requests answer before the hash is paid for; the hash is made
  // before the write lock is taken.
  refusing([&] { services::check_user_create(c.db(), account); });
  std::string hash = c.app.hasher().hash(in.password);
  // Wrapped a second time because the state may have changed while the hash was being made, so a
  // refusal is still possible here.
  auto row = refusing(
      [&] { return services::create_user_account(c.db(), current_user(c), account, std::move(hash)); });
  return http::json(201, user_row_out(row));
}

// The password is the only costly part, so the early check runs only when a new one is sent; other
// changes go straight to update_user, where refusals are translated the same way.
http::Response update(Ctx& c) {
  const int64_t id = path_id(c.req, "user_id");
  auto in = parse_body<UserUpdate>(c.req);
  // The last field says only that a password change was asked for. The hash travels separately and
  // stays empty when there is none.
  const services::UserChanges changes{in.display_name, in.role, in.department, in.is_active,
                                      in.new_password.has_value()};
  const models::User& actor = current_user(c);
  std::optional<std::string> hash;
  if (in.new_password) {
    refusing([&] { services::check_user_update(c.db(), actor, id, changes); });
    hash = c.app.hasher().hash(*in.new_password);
  }
  auto row = refusing([&] { return services::update_user(c.db(), actor, id, changes, hash); });
  return http::json(200, user_row_out(row));
}

http::Response remove(Ctx& c) {
  const int64_t id = path_id(c.req, "user_id");
  // The caller's own account goes along with the target id, so the service knows who is deleting
  // whom.
  refusing([&] { services::delete_user(c.db(), current_user(c), id); });
  http::Response done;
  done.status = 204;
  return done;
}

http::Response get_profile(Ctx& c) { return http::json(200, profile_out(services::profile_of(current_user(c)))); }

// The account changed is the signed-in one; no id is read from the request, so a caller cannot
// name another user. Room mode is passed on for the service to take into account.
http::Response put_profile(Ctx& c) {
  auto in = parse_body<ProfileUpdate>(c.req);
  auto p = refusing([&] {
    return services::update_profile(c.db(), current_user(c), in.display_name, c.app.settings().is_room());
  });
  return http::json(200, profile_out(p));
}

}  // namespace

// Managing accounts needs the administrator guard, while the two profile routes ask only for a
// signed-in user. The profile path has two segments and so does not match the one-segment id
// pattern.
void mount_users(http::Router& r, App&) {
  auto g = r.group("/api/users");
  g.get("", require_admin, handler(list)).summary("المستخدمون");
  g.get("/roles", require_admin, handler(roles)).summary("الأدوار");
  g.post("", require_admin, handler(create)).writes().body_schema(body_doc<UserCreate>()).summary("إنشاء مستخدم");
  g.get("/me/profile", current_user_guard, handler(get_profile)).summary("ملفي");
  g.put("/me/profile", current_user_guard, handler(put_profile))
      .writes()
      .body_schema(body_doc<ProfileUpdate>())
      .summary("تعديل ملفي");
  g.put("/{user_id}", require_admin, handler(update))
      .writes()
      .body_schema(body_doc<UserUpdate>())
      .summary("تعديل مستخدم");
  g.del("/{user_id}", require_admin, handler(remove)).writes().summary("حذف مستخدم");
}

}  // namespace kiv::api
