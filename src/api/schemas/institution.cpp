/*
 * Checks the body of an institution update, hands it to the service layer as an InstitutionUpdate,
 * and turns an InstitutionView into the JSON answer. The optional members pass through to_update()
 * unchanged, so a logo or list that was not sent stays distinct from an empty one.
 */
#include "api/schemas/institution.h"

namespace kiv::api {

const schema::Schema<InstitutionUpdateRequest>& InstitutionUpdateRequest::schema() {
  using R = InstitutionUpdateRequest;
  // A null or absent logo or list becomes nullopt. An absent vendor_name becomes "", but a null
  // one is refused, because it has a fallback without being nullable.
  static const auto s = schema::fields<R>(
      schema::text("university_name", &R::university_name).len(1, 200),
      schema::text("college_name", &R::college_name).len(1, 200),
      schema::text("vendor_name", &R::vendor_name).max(200).fallback(""),
      schema::logo("university_logo", &R::university_logo).nullable(),
      schema::logo("college_logo", &R::college_logo).nullable(),
      schema::name_list("stages", &R::stages).nullable(),
      schema::name_list("subjects", &R::subjects).nullable(),
      schema::boolean("confirm_rename", &R::confirm_rename).fallback(false));
  return s;
}

// Copies member by member; a field added to the request has to be added here too, or it never
// reaches the service.
services::InstitutionUpdate InstitutionUpdateRequest::to_update() const {
  return {.university_name = university_name,
          .college_name = college_name,
          .vendor_name = vendor_name,
          .university_logo = university_logo,
          .college_logo = college_logo,
          .stages = stages,
          .subjects = subjects,
          .confirm_rename = confirm_rename};
}

nlohmann::ordered_json institution_out(const services::InstitutionView& v) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // answer.
  nlohmann::ordered_json j;
  j["university_name"] = v.identity.university_name;
  j["college_name"] = v.identity.college_name;
  j["university_logo"] = v.identity.university_logo;
  j["college_logo"] = v.identity.college_logo;
  j["vendor_name"] = v.identity.vendor_name;
  j["stages"] = v.stages;
  j["subjects"] = v.subjects;
  j["configured"] = v.configured;
  return j;
}

}  // namespace kiv::api
