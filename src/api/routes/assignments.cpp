// The teaching assignments router: reading the list, the room's session-start
// choices, the registrar's additions and removals, and the repair of links to
// accounts. Open in both modes.
#include <charconv>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/assignments.h"
#include "api/schemas/parse.h"
#include "core/db.h"
#include "http/errors.h"
#include "http/router.h"
#include "services/assignments.h"
#include "services/audit.h"
#include "services/names.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view MSG_ALREADY_ASSIGNED = "هذا التكليف موجود سلفاً";
constexpr std::string_view MSG_UNKNOWN_ASSIGNMENT = "تكليف غير معروف";

// "{instructor} | {subject} | {stage}"
std::string audit_detail(const models::TeachingAssignment& a) {
  return a.instructor_name + " | " + a.subject_name + " | " + a.stage_name;
}

// Accepts the path text only if the whole of it is one 64-bit integer. For "12abc" from_chars
// stops at the "a", so end is short of the text's end and the value is refused; "+5", " 5" and a
// number too large are refused too. "-5" parses and is left to the lookup.
int64_t assignment_id(const http::Request& req) {
  const std::string text = req.path_params.get("assignment_id").value_or("");
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw http::ValidationError(
        {{{"path", "assignment_id"}, "يجب أن تكون القيمة عدداً صحيحاً", "int_parsing"}});
  return id;
}

// Starts from an explicit array because a default-constructed JSON value is null: with no rows the
// client gets [], not null.
ordered_json list_out(const std::vector<models::TeachingAssignment>& rows) {
  auto out = ordered_json::array();
  for (const auto& a : rows) out.push_back(assignment_out(a));
  return out;
}

http::Response list(Ctx& c) { return http::json(200, list_out(services::visible_to(c.db(), current_user(c)))); }

// Three ways out: an assignment already active is a 409, a created one is audited and answered
// with 201, and an outcome that is neither of these gets the same 201 with its row but no audit
// entry.
http::Response add(Ctx& c) {
  const auto in = parse_body<AssignmentIn>(c.req);
  const auto& user = current_user(c);
  auto result = services::add_assignment(c.db(), in.stage_name, in.subject_name, in.instructor_name);
  if (result.outcome == services::AddOutcome::already_active)
    throw http::ApiError(409, std::string(MSG_ALREADY_ASSIGNED));
  if (result.outcome == services::AddOutcome::created)
    services::audit(c.db(), user.username, user.role, "assignment_add", audit_detail(result.row));
  return http::json(201, assignment_out(result.row));
}

// The id is parsed before the database is touched, so bad text fails as a validation error and an
// unknown number as a 404.
http::Response remove(Ctx& c) {
  const int64_t id = assignment_id(c.req);
  const auto& user = current_user(c);
  auto row = services::remove_assignment(c.db(), id);
  if (!row) throw http::ApiError(404, std::string(MSG_UNKNOWN_ASSIGNMENT));
  // remove_assignment hands back the row it dealt with, which is how the audit entry can still
  // name the instructor, subject and stage afterwards.
  services::audit(c.db(), user.username, user.role, "assignment_remove", audit_detail(*row));
  http::Response done;
  done.status = 204;
  return done;
}

http::Response mine(Ctx& c) { return http::json(200, start_options_out(services::options_for(c.db(), current_user(c)))); }

http::Response unmatched(Ctx& c) {
  return http::json(200, ordered_json{{"names", services::unmatched(c.db())}});
}

// Repeating the call is harmless to the audit trail: when no link changed, no entry is written,
// and the answer still carries changed = 0 with the names left over.
http::Response relink(Ctx& c) {
  const auto& user = current_user(c);
  const int changed = services::relink_all(c.db());
  if (changed > 0)
    services::audit(c.db(), user.username, user.role, "assignment_relink", std::to_string(changed) + " تكليفاً");
  ordered_json body;
  body["changed"] = changed;
  // Asked for after relink_all, so that the list reflects the links just made; read earlier, it
  // could still name instructors who now have an account linked.
  body["unmatched"] = services::unmatched(c.db());
  return http::json(200, body);
}

// How many sessions, assignments and timetable rows carry a stage or subject
// name: what a rename would carry along, shown before the registrar decides.
http::Response history(Ctx& c) {
  const std::string kind = c.req.query.get("kind").value_or("");
  // A missing kind has become an empty string and fails here as well. The match is exact, so
  // "Stage" is refused. A missing name is not refused: it is counted as the empty name.
  if (kind != "stage" && kind != "subject")
    throw http::ValidationError({{{"query", "kind"}, "القيمة يجب أن تكون stage أو subject", "literal_error"}});
  const std::string name = c.req.query.get("name").value_or("");
  // Relies on the check above: whatever is not "stage" is taken as subject, so a third kind would
  // have to be added in both places.
  const auto k = kind == "stage" ? services::NameKind::stage : services::NameKind::subject;
  ordered_json body;
  body["kind"] = kind;
  body["name"] = name;
  body["count"] = services::history_count(c.db(), k, name);
  return http::json(200, body);
}

}  // namespace

// The group has no guard of its own, so each route names one: a signed-in account is enough to
// read the list and one's own start options, and the rest ask for the registrar.
void mount_assignments(http::Router& r, App&) {
  auto g = r.group("/api/assignments");
  g.get("", current_user_guard, handler(list)).summary("التكليفات");
  g.post("", require_registrar, handler(add))
      .writes()
      .body_schema(body_doc<AssignmentIn>())
      .summary("إضافة تكليف");
  g.get("/mine", current_user_guard, handler(mine)).summary("خيارات بدء المحاضرة");
  g.get("/unmatched", require_registrar, handler(unmatched)).summary("أسماء بلا حساب");
  g.get("/history", require_registrar, handler(history))
      .query("kind", http::QueryParam::Kind::text, "stage أو subject")
      .query("name", http::QueryParam::Kind::text, "الاسم")
      .summary("سجلّ اسم مرحلة أو مادّة");
  g.post("/relink", require_registrar, handler(relink)).writes().summary("إعادة ربط التكليفات");
  // The pattern would also match a word such as "mine", but it is bound to DELETE, apart from the
  // GET and POST paths above. DELETE /api/assignments/mine ends in assignment_id's validation
  // error.
  g.del("/{assignment_id}", require_registrar, handler(remove)).writes().summary("إزالة تكليف");
}

}  // namespace kiv::api
