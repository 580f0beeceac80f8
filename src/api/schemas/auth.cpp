/*
 * Declares what each sign-in body must look like, as a table of field rules built on the first
 * call and then shared by later requests. parse_body runs a body through its table, which fills
 * the struct and collects an issue for a field that fails. New names and passwords are held to
 * stricter limits than those already in use.
 */
#include "api/schemas/auth.h"


namespace kiv::api {

namespace {
// "At least one character" with no upper bound of its own; the route's body
// limit bounds it.
}  // namespace

const schema::Schema<SetupRequest>& SetupRequest::schema() {
  static const auto s = schema::fields<SetupRequest>(
      schema::text("username", &SetupRequest::username).len(3, 80).pattern(LOGIN_NAME_PATTERN),
      schema::text("password", &SetupRequest::password).len(8, 200).secret(),
      schema::text("display_name", &SetupRequest::display_name).max(200).fallback(""));
  return s;
}

// No pattern and a minimum of one: a two-letter name or one with a blank passes here, though
// SetupRequest refuses both.
const schema::Schema<LoginRequest>& LoginRequest::schema() {
  static const auto s = schema::fields<LoginRequest>(
      schema::text("username", &LoginRequest::username).len(1, 80),
      schema::text("password", &LoginRequest::password).len(1, 200).secret());
  return s;
}

const schema::Schema<ChangePasswordRequest>& ChangePasswordRequest::schema() {
  // secret() lifts the control-character check, so a password containing a tab is accepted as
  // typed.
  static const auto s = schema::fields<ChangePasswordRequest>(
      schema::text("current_password", &ChangePasswordRequest::current_password).min(1).secret(),
      schema::text("new_password", &ChangePasswordRequest::new_password).len(8, 200).secret());
  return s;
}

// The pattern must match the whole text, so one blank or Arabic letter anywhere refuses the new
// name.
const schema::Schema<LoginNameRequest>& LoginNameRequest::schema() {
  static const auto s = schema::fields<LoginNameRequest>(
      schema::text("new_login_name", &LoginNameRequest::new_login_name).len(3, 80).pattern(LOGIN_NAME_PATTERN),
      schema::text("current_password", &LoginNameRequest::current_password).min(1).secret());
  return s;
}

}  // namespace kiv::api
