/*
 * Checks the bodies for accounts, profiles and instructors, reads numeric ids from the path, and
 * shapes the account answers. The create and update tables differ on purpose in their fallbacks:
 * creating fills in left-out values, while updating leaves them without a default. The output
 * functions pick single fields from the user record, so a field newly added to that record does
 * not reach clients until it is assigned here.
 */
#include "api/schemas/users.h"

#include <charconv>

#include "api/schemas/auth.h"
#include "core/clock.h"
#include "http/errors.h"

namespace kiv::api {

const schema::Schema<UserCreate>& UserCreate::schema() {
  using R = UserCreate;
  // Without a role the account becomes an instructor. A given role is taken as text, with no list
  // of permitted values in this table.
  static const auto s = schema::fields<R>(
      schema::text("username", &R::username).len(3, 80).pattern(LOGIN_NAME_PATTERN),
      schema::text("password", &R::password).len(8, 128).secret(),
      schema::text("display_name", &R::display_name).max(200).fallback(""),
      schema::text("role", &R::role).fallback("instructor"),
      schema::text("department", &R::department).max(200).fallback(""));
  return s;
}

const schema::Schema<UserUpdate>& UserUpdate::schema() {
  using R = UserUpdate;
  // The new password has the same 8 to 128 limits as on creation; keep the two tables in step.
  static const auto s = schema::fields<R>(schema::text("display_name", &R::display_name).max(200),
                                          schema::text("role", &R::role),
                                          schema::text("department", &R::department).max(200),
                                          schema::boolean("is_active", &R::is_active),
                                          schema::text("new_password", &R::new_password).len(8, 128).secret());
  return s;
}

const schema::Schema<ProfileUpdate>& ProfileUpdate::schema() {
  using R = ProfileUpdate;
  // A left-out department reads as empty text here, unlike in UserUpdate, which has no fallback
  // for it.
  static const auto s = schema::fields<R>(schema::text("display_name", &R::display_name).len(1, 200),
                                          schema::text("department", &R::department).max(200).fallback(""));
  return s;
}

const schema::Schema<InstructorIn>& InstructorIn::schema() {
  using R = InstructorIn;
  static const auto s = schema::fields<R>(schema::text("full_name", &R::full_name).len(2, 200),
                                          schema::text("department", &R::department).max(200).fallback(""));
  return s;
}

const schema::Schema<InstructorPatch>& InstructorPatch::schema() {
  using R = InstructorPatch;
  static const auto s = schema::fields<R>(schema::text("full_name", &R::full_name).len(2, 200),
                                          schema::text("department", &R::department).max(200),
                                          schema::boolean("is_active", &R::is_active));
  return s;
}

int64_t path_id(const http::Request& req, const std::string& name) {
  const std::string text = req.path_params.get(name).value_or("");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be one number. "12a" stops at the a, so end falls short; a number too
  // large for int64_t sets ec; a missing parameter reads as empty text. All three give the same
  // validation error. A minus sign is accepted, so "-5" returns -5.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw http::ValidationError({{{std::string("path"), name}, "يجب أن تكون القيمة عدداً صحيحاً", "int_parsing"}});
  return id;
}

nlohmann::ordered_json user_row_out(const services::UserRow& r) {
  const auto& u = r.user;
  nlohmann::ordered_json j;
  j["id"] = u.id;
  j["username"] = u.username;
  j["display_name"] = u.display_name;
  j["role"] = u.role;
  j["role_label"] = std::string(services::role_label(u.role));
  j["department"] = u.department;
  j["is_active"] = u.is_active;
  j["must_change_password"] = u.must_change_password;
  // The explicit ordered_json gives both branches a JSON type, so an account that never logged in
  // gets null.
  j["last_login_at"] = u.last_login_at ? nlohmann::ordered_json(core::to_iso(*u.last_login_at)) : nullptr;
  j["sessions_count"] = r.sessions_count;
  return j;
}

nlohmann::ordered_json instructor_row_out(const services::InstructorRow& r) {
  const auto& u = r.user;
  nlohmann::ordered_json j;
  j["id"] = u.id;
  j["username"] = u.username;
  // An account without a display name is shown under its username, so full_name is empty only if
  // both are.
  j["full_name"] = u.display_name.empty() ? u.username : u.display_name;
  j["department"] = u.department;
  j["is_active"] = u.is_active;
  j["must_change_password"] = u.must_change_password;
  j["subjects"] = r.subjects;
  return j;
}

nlohmann::ordered_json instructor_created_out(const services::InstructorRow& r, const std::string& password) {
  // Builds on the normal row and appends the password in plain form. The other output functions
  // here leave it out, so use this one solely for the answer to a creation.
  auto j = instructor_row_out(r);
  j["password"] = password;
  return j;
}

nlohmann::ordered_json profile_out(const services::Profile& p) {
  // Each inner pair starts with a string, which makes the JSON library build an object from the
  // braces rather than an array of arrays.
  return {{"display_name", p.display_name}, {"department", p.department}};
}

}  // namespace kiv::api
