/*
 * Defines the checks on the session request bodies: starting one, overriding a student's status,
 * merging sections, setting a number of minutes and rebinding a student. Each schema() keeps its
 * table in a function-local static, built on first use and returned by reference.
 */
#include "api/schemas/sessions.h"

namespace kiv::api {

const schema::Schema<SessionStart>& SessionStart::schema() {
  using R = SessionStart;
  static const auto s = schema::fields<R>(
      schema::text("subject_name", &R::subject_name).len(1, 200),
      schema::text("stage_name", &R::stage_name).len(1, 120),
      schema::text("session_date", &R::session_date).pattern(R"(\d{4}-\d{2}-\d{2})").optional(),
      schema::text("study_group", &R::study_group).max(24).fallback(""));
  return s;
}

const schema::Schema<OverrideRequest>& OverrideRequest::schema() {
  using R = OverrideRequest;
  // A null status leaves the optional empty instead of failing, and no list of permitted words is
  // applied here.
  static const auto s = schema::fields<R>(schema::text("student_no", &R::student_no).min(1),
                                          schema::text("status", &R::status).nullable(),
                                          schema::text("note", &R::note).max(500).multiline().fallback(""));
  return s;
}

const schema::Schema<MergeIn>& MergeIn::schema() {
  using R = MergeIn;
  // A body without codes reads as an empty list, so it undoes the merge just as an explicit []
  // does.
  static const auto s = schema::fields<R>(schema::text_list("codes", &R::codes).fallback({}));
  return s;
}

const schema::Schema<WindowIn>& WindowIn::schema() {
  using R = WindowIn;
  static const auto s = schema::fields<R>(schema::integer("minutes", &R::minutes).range(0, 180));
  return s;
}

const schema::Schema<RebindIn>& RebindIn::schema() {
  using R = RebindIn;
  static const auto s = schema::fields<R>(schema::text("student_no", &R::student_no).len(1, 60));
  return s;
}

}  // namespace kiv::api
