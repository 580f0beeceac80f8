// The students router: the roster and its stages, edits in place, removals
// that keep history, the new-year clear, the end-of-year move, and the
// spreadsheet import with its template. Writing is for the roster's owner.
#include "api/schemas/students.h"

#include <nlohmann/json.hpp>
#include <string>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "http/errors.h"
#include "http/multipart.h"
#include "http/router.h"
#include "services/roster_import.h"
#include "services/roster_template.h"
#include "services/students.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;
namespace roster = services::roster_import;

// Room for the form's own framing around a file of the largest size allowed,
// so that a file of exactly 5 MiB passes the streaming limit and is judged
// by its own size below.
constexpr std::size_t kImportMaxBody = roster::MAX_UPLOAD_BYTES + 64 * 1024;
// The standard media type of an .xlsx workbook, used for the template download.
constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Goes with each change of the roster to the service. The list handler passes the full user
// instead.
services::Actor actor_of(Ctx& c) {
  const auto& u = current_user(c);
  return {u.username, u.role};
}

// Service refusals carry their own status.
template <class F>
decltype(auto) refusing(F&& fn) {
  // Translates StudentError alone and keeps its status and text; a parse error or a database
  // failure passes through as it is.
  try {
    return fn();
  } catch (const services::StudentError& e) {
    throw http::ApiError(e.status(), e.what());
  }
}

// Turns a missing parameter into fallback text, so handlers need not deal with an optional. An
// absent parameter and an empty one therefore look the same to the service.
std::string query_text(const http::Request& req, std::string_view name) { return req.query.get(name).value_or(""); }

// The number stays text and is never converted, so "0042" keeps its leading zeros and does not
// become 42.
std::string student_no_param(const http::Request& req) { return req.path_params.get("student_no").value_or(""); }

http::Response list(Ctx& c) {
  ordered_json out = ordered_json::array();
  // `inactive` lists the deactivated students instead, so staff can find a
  // number that "already exists" but no longer shows in the roster.
  const bool inactive = query_flag(c.req, "inactive");
  // The signed-in user goes into the query, so what is listed can depend on who asks and not only
  // on the stage.
  for (const auto& s : services::list_students(c.db(), current_user(c), query_text(c.req, "stage"), inactive))
    out.push_back(student_out(s));
  return http::json(200, out);
}

// The request is converted with to_new() before the service sees it. The answer is built from the
// student the service returned, not from what the client sent.
http::Response create(Ctx& c) {
  auto in = parse_body<StudentCreateRequest>(c.req);
  auto s = refusing([&] { return services::add_student(c.db(), in.to_new(), actor_of(c)); });
  return http::json(201, student_out(s));
}

// One entry per stage with its student count, in the order the service gives them.
http::Response stages(Ctx& c) {
  ordered_json out = ordered_json::array();
  for (const auto& s : services::stages_with_counts(c.db())) {
    ordered_json j;
    j["name"] = s.name;
    j["students"] = s.students;
    out.push_back(j);
  }
  return http::json(200, out);
}

// Answers with the count and target stage that the service reports, so the client need not assume
// that each number it sent was moved.
http::Response bulk_stage(Ctx& c) {
  auto in = parse_body<BulkStageRequest>(c.req);
  auto r =
      refusing([&] { return services::bulk_stage(c.db(), in.student_nos, in.from_stage, in.to_stage, actor_of(c)); });
  return http::json(200, ordered_json{{"moved", r.moved}, {"to_stage", r.to_stage}});
}

// The number in the path says which student to edit; the body holds only the changes. A malformed
// body is reported before the student is looked up.
http::Response edit(Ctx& c) {
  auto in = parse_body<StudentUpdateRequest>(c.req);
  auto s = refusing([&] { return services::edit_student(c.db(), student_no_param(c.req), in.to_edit(), actor_of(c)); });
  return http::json(200, student_out(s));
}

// The service decides how the student is removed, and the client learns it from the answer, which
// has the same shape as that of clear.
http::Response remove(Ctx& c) {
  auto r = refusing([&] { return services::delete_student(c.db(), student_no_param(c.req), actor_of(c)); });
  return http::json(200, removal_out(r));
}

// The confirmation is not checked here: it is handed to the service with the stage, and a refusal
// comes back with the service's own status.
http::Response clear(Ctx& c) {
  auto in = parse_body<ClearRequest>(c.req);
  auto r = refusing([&] { return services::clear_students(c.db(), in.confirm, in.stage, actor_of(c)); });
  return http::json(200, removal_out(r));
}

// The workbook is built from the database on each request, so the template follows the current
// data. The body is binary and needs both headers: one for the type, the other so that a browser
// saves it under the fixed name.
http::Response import_template(Ctx& c) {
  http::Response r;
  r.body = services::template_workbook(services::template_content(c.db()));
  r.headers.set("Content-Type", std::string(kXlsxType));
  r.headers.set("Content-Disposition", http::attachment_disposition(services::TEMPLATE_FILE_NAME));
  return r;
}

http::Response import_roster(Ctx& c) {
  // The options travel in the query string because the body is taken up by the multipart form.
  const std::string default_stage = query_text(c.req, "default_stage");
  const bool replace = query_flag(c.req, "replace");
  // Must stay alive until the import is done: file below is a reference tied to these parts, not a
  // copy.
  const auto parts = http::parse_multipart(c.req);
  // The exact limit applies to the file alone. The largest file is 5,242,880 bytes, while the
  // route lets a body of 5,308,416 bytes through, and the 65,536 bytes between are for the form's
  // framing.
  const auto& file = uploaded_file(parts, "file", roster::MAX_UPLOAD_BYTES, roster::MSG_TOO_LARGE);
  auto r = refusing([&] {
    // A part may arrive without a filename, so fallback text is passed instead of reading an empty
    // optional.
    return roster::import_roster(c.db(), file.filename.value_or(""), file.data, default_stage, replace, actor_of(c));
  });
  return http::json(200, import_out(r));
}

}  // namespace

// Reading asks for a signed-in user and each change for require_roster_owner; a new writing route
// needs that guard and writes() as well.
void mount_students(http::Router& r, App&) {
  auto g = r.group("/api/students");
  g.get("", current_user_guard, handler(list))
      .query("stage", http::QueryParam::Kind::text, "المرحلة")
      .query("inactive", http::QueryParam::Kind::flag, "المعطَّلون أيضاً")
      .summary("قائمة الطلبة");
  g.post("", require_roster_owner, handler(create))
      .writes()
      .body_schema(body_doc<StudentCreateRequest>())
      .summary("إضافة طالب");
  g.get("/stages", current_user_guard, handler(stages)).summary("المراحل وعدد طلبتها");
  g.post("/bulk-stage", require_roster_owner, handler(bulk_stage))
      .writes()
      .body_schema(body_doc<BulkStageRequest>())
      .summary("نقل جماعي بين المراحل");
  // student_no_param reads this placeholder for both the edit and the removal, so its name must
  // match in all three places.
  g.put("/{student_no}", require_roster_owner, handler(edit))
      .writes()
      .body_schema(body_doc<StudentUpdateRequest>())
      .summary("تعديل طالب");
  g.del("/{student_no}", require_roster_owner, handler(remove)).writes().summary("حذف طالب أو تعطيله");
  g.post("/clear", require_roster_owner, handler(clear))
      .writes()
      .body_schema(body_doc<ClearRequest>())
      .summary("تفريغ سجل الطلبة");
  g.get("/import/template", current_user_guard, handler(import_template)).summary("قالب استيراد الطلبة");
  // The body limit is set on the route so that an oversized upload is refused while it streams in.
  // It uses the same message as the check on the file, so the user sees one wording for both.
  g.post("/import", require_roster_owner, handler(import_roster))
      .writes()
      .max_body(kImportMaxBody, std::string(roster::MSG_TOO_LARGE))
      .upload("file", "ملف الطلبة (xlsx أو csv)")
      .query("default_stage", http::QueryParam::Kind::text, "مرحلة الصفوف التي بلا مرحلة")
      .query("replace", http::QueryParam::Kind::flag, "تعطيل من ليس في الملف")
      .summary("استيراد الطلبة من ملف");
}

}  // namespace kiv::api
