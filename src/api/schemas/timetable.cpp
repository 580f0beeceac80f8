/*
 * Reads and checks a timetable entry and shapes the JSON answers of the timetable. parse_entry()
 * runs the field checks of EntryIn::schema() first, adds the rule that compares start with end,
 * and raises the collected issues together. The accepted entry then goes to the services through
 * fields(). The output functions only copy service and model values into JSON, apart from the
 * weekday name and the slot text, which they work out.
 */
#include "api/schemas/timetable.h"

#include <algorithm>

#include "api/schemas/parse.h"

namespace kiv::api {

namespace {
// Allows 00:00 to 23:59 and demands two-digit hours. The leading zero matters to parse_entry(),
// which compares times as text: "9:00" would sort after "10:00", but "09:00" sorts before it.
constexpr const char* kClockTime = R"(([01][0-9]|2[0-3]):[0-5][0-9])";

// Finds out whether a field already has an issue by comparing the full location, such as ["body",
// "start_time"]. An issue reported at any other location does not count.
bool failed(const std::vector<schema::Issue>& issues, const std::string& field) {
  const auto loc = nlohmann::json::array({"body", field});
  return std::any_of(issues.begin(), issues.end(), [&](const schema::Issue& i) { return i.loc == loc; });
}
}  // namespace

const schema::Schema<EntryIn>& EntryIn::schema() {
  static const auto s = schema::fields<EntryIn>(
      schema::integer("weekday", &EntryIn::weekday).range(0, 6),
      schema::text("start_time", &EntryIn::start_time).pattern(kClockTime),
      schema::text("end_time", &EntryIn::end_time).pattern(kClockTime),
      schema::text("subject_name", &EntryIn::subject_name).len(1, 200),
      schema::text("stage_name", &EntryIn::stage_name).len(1, 120),
      schema::text("instructor_username", &EntryIn::instructor_username).max(64).fallback(""),
      schema::text("study_group", &EntryIn::study_group).max(24).fallback(""),
      schema::text("instructor_name", &EntryIn::instructor_name).max(200).fallback(""),
      schema::text("room", &EntryIn::room).max(120).fallback(""));
  return s;
}

services::EntryFields EntryIn::fields() const {
  services::EntryFields f;
  f.weekday = weekday;
  f.start_time = start_time;
  f.end_time = end_time;
  f.subject_name = subject_name;
  f.stage_name = stage_name;
  f.instructor_username = instructor_username;
  f.study_group = study_group;
  f.instructor_name = instructor_name;
  f.room = room;
  return f;
}

EntryIn parse_entry(const http::Request& req) {
  EntryIn out{};
  // Issues are collected rather than thrown at once, so that the caller learns of all failed
  // fields in one answer. The order rule is skipped when either time failed or is still empty,
  // because comparing them would add a misleading second error. Equal times fail too: 09:00 to
  // 09:00 is not start < end, while 08:30 to 10:00 passes.
  auto issues = EntryIn::schema().read(json_body(req), out);
  // Both texts are HH:MM once they passed, so they compare as times.
  if (!failed(issues, "start_time") && !failed(issues, "end_time") && !out.start_time.empty() &&
      !out.end_time.empty() && !(out.start_time < out.end_time))
    issues.push_back({nlohmann::json::array({"body", "end_time"}), std::string(MSG_END_BEFORE_START), "value_error"});
  raise_issues(issues);
  return out;
}

nlohmann::ordered_json entry_out(const models::TimetableEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["weekday"] = e.weekday;
  // The range test comes before the lookup because the index is cast to an unsigned type: -1 would
  // become a huge index. A weekday outside 0 to 6 gets an empty name.
  j["weekday_name"] = e.weekday >= 0 && e.weekday < 7 ? services::WEEKDAY_NAMES[static_cast<std::size_t>(e.weekday)]
                                                      : std::string_view();
  j["start_time"] = e.start_time;
  j["end_time"] = e.end_time;
  j["subject_name"] = e.subject_name;
  j["stage_name"] = e.stage_name;
  j["instructor_username"] = e.instructor_username;
  j["study_group"] = e.study_group;
  j["instructor_name"] = e.instructor_name;
  j["room"] = e.room;
  j["is_active"] = e.is_active;
  return j;
}

nlohmann::ordered_json coverage_out(const services::Coverage& c) {
  nlohmann::ordered_json j;
  j["date"] = c.date;
  j["weekday"] = c.weekday;
  j["expected"] = c.expected;
  j["held"] = c.held;
  // Created as an array so that a day with nothing missing answers [] and not null; unscheduled
  // below does the same.
  auto missing = nlohmann::ordered_json::array();
  for (const auto& m : c.missing) {
    nlohmann::ordered_json o;
    o["subject"] = m.subject;
    o["stage"] = m.stage;
    o["instructor"] = m.instructor;
    o["room"] = m.room;
    o["study_group"] = m.study_group;
    o["slot"] = m.slot;
    missing.push_back(std::move(o));
  }
  j["missing"] = std::move(missing);
  auto unscheduled = nlohmann::ordered_json::array();
  for (const auto& u : c.unscheduled) {
    nlohmann::ordered_json o;
    o["subject"] = u.subject;
    o["stage"] = u.stage;
    o["instructor"] = u.instructor;
    o["uid"] = u.uid;
    unscheduled.push_back(std::move(o));
  }
  j["unscheduled"] = std::move(unscheduled);
  return j;
}

nlohmann::ordered_json current_out(const std::optional<models::TimetableEntry>& e) {
  nlohmann::ordered_json j;
  j["found"] = e.has_value();
  // Returning here leaves "found" as the sole key and keeps the lines below from dereferencing an
  // empty optional.
  if (!e) return j;
  j["subject_name"] = e->subject_name;
  j["stage_name"] = e->stage_name;
  j["room"] = e->room;
  j["slot"] = services::slot_text(e->start_time, e->end_time);
  j["starts_at"] = e->start_time;
  return j;
}

// Shares its name with the import_out() for the student roster in the same namespace; the
// parameter type picks the overload.
nlohmann::ordered_json import_out(const services::ImportResult& r) {
  nlohmann::ordered_json j;
  j["inserted"] = r.inserted;
  j["skipped"] = r.skipped;
  j["errors"] = r.errors;
  return j;
}

}  // namespace kiv::api
