#pragma once
// The body and the answer shapes of the weekly timetable router.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/schemas/schema.h"
#include "http/request.h"
#include "models/timetable.h"
#include "services/timetable.h"
#include "services/timetable_import.h"

namespace kiv::api {

inline constexpr std::string_view MSG_END_BEFORE_START = "وقت الانتهاء يجب أن يكون بعد البداية";

// One entry as a registrar sends it: times are 24-hour HH:MM.
struct EntryIn {
  int weekday = 0;
  std::string start_time;
  std::string end_time;
  std::string subject_name;
  std::string stage_name;
  std::string instructor_username;
  std::string study_group;
  std::string instructor_name;
  std::string room;
  static const schema::Schema<EntryIn>& schema();
  services::EntryFields fields() const;
};

// parse_body plus the rule across two fields: an end not later than the start
// is one more failed field (end_time) of the same 422.
EntryIn parse_entry(const http::Request& req);

// {"id", "weekday", "weekday_name", "start_time", "end_time", "subject_name",
// "stage_name", "instructor_username", "study_group", "instructor_name",
// "room", "is_active"}
nlohmann::ordered_json entry_out(const models::TimetableEntry& e);

// {"date", "weekday", "expected", "held", "missing": [{"subject", "stage",
// "instructor", "room", "study_group", "slot"}], "unscheduled": [{"subject",
// "stage", "instructor", "uid"}]}
nlohmann::ordered_json coverage_out(const services::Coverage& c);

// {"found": false}, or found with "subject_name", "stage_name", "room",
// "slot" and "starts_at".
nlohmann::ordered_json current_out(const std::optional<models::TimetableEntry>& e);

// {"inserted", "skipped", "errors"}
nlohmann::ordered_json import_out(const services::ImportResult& r);

}  // namespace kiv::api
