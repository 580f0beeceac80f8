/*
 * Describes how the JSON bodies of section requests are read into their structs, and turns a
 * SectionOut into its JSON answer. Each schema() builds a table that ties a JSON key to a member,
 * with its length or range limits and any fallback. The table is a function-local static, built on
 * the first call and shared by later ones, so the returned reference stays valid while the program
 * runs.
 */
#include "api/schemas/sections.h"

namespace kiv::api {

const schema::Schema<SectionCreateRequest>& SectionCreateRequest::schema() {
  using R = SectionCreateRequest;
  static const auto s = schema::fields<R>(schema::text("stage_name", &R::stage_name).len(1, 120),
                                          schema::text("code", &R::code).len(1, 24),
                                          schema::text("title", &R::title).max(120).fallback(""));
  return s;
}

const schema::Schema<SectionBulkRequest>& SectionBulkRequest::schema() {
  using R = SectionBulkRequest;
  // Only stage_name lacks a fallback, so a body that names just the stage reads as empty names,
  // count 0 and start_at 1. Whether that asks for any section is not decided here.
  static const auto s = schema::fields<R>(schema::text("stage_name", &R::stage_name).len(1, 120),
                                          schema::text("names", &R::names).max(4000).multiline().fallback(""),
                                          schema::integer("count", &R::count).range(0, 200).fallback(0),
                                          schema::text("prefix", &R::prefix).max(16).fallback("مجموعة"),
                                          schema::integer("start_at", &R::start_at).range(0, 999).fallback(1));
  return s;
}

const schema::Schema<SectionAssignRequest>& SectionAssignRequest::schema() {
  using R = SectionAssignRequest;
  static const auto s = schema::fields<R>(schema::text("stage_name", &R::stage_name).len(1, 120),
                                          schema::text("code", &R::code).len(1, 24),
                                          schema::text_list("student_nos", &R::student_nos),
                                          schema::text("from_date", &R::from_date).max(10).fallback(""));
  return s;
}

const schema::Schema<SectionDistributeRequest>& SectionDistributeRequest::schema() {
  using R = SectionDistributeRequest;
  // The table puts no list of permitted values on mode; it only supplies "sequential" when the key
  // is left out.
  static const auto s =
      schema::fields<R>(schema::text("stage_name", &R::stage_name).len(1, 120),
                        schema::text("mode", &R::mode).fallback("sequential"),
                        schema::text("from_date", &R::from_date).max(10).fallback(""),
                        schema::boolean("only_unassigned", &R::only_unassigned).fallback(true));
  return s;
}

nlohmann::ordered_json section_out(const services::SectionOut& s) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // answer.
  j["id"] = s.id;
  j["stage_name"] = s.stage_name;
  j["code"] = s.code;
  j["title"] = s.title;
  j["members"] = s.members;
  return j;
}

}  // namespace kiv::api
