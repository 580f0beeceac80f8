// The weekly timetable router: reading it (every signed-in account), the
// day's coverage and the caller's current lecture, and the registrar's
// entries and imports. Open in both modes.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/context.h"
#include "api/deps.h"
#include "api/routes/routes.h"
#include "api/schemas/parse.h"
#include "api/schemas/timetable.h"
#include "core/clock.h"
#include "core/db.h"
#include "http/errors.h"
#include "http/multipart.h"
#include "http/router.h"
#include "services/timetable.h"
#include "services/timetable_import.h"

namespace kiv::api {

namespace {

using nlohmann::ordered_json;
namespace tti = services::timetable_import;

// The form's boundaries and headers ride on top of the file itself.
constexpr std::size_t kFormOverhead = 64 * 1024;

// Reports one bad parameter as a validation error: the pair of place and name locates it, and type
// is the fixed code beside the readable message. Being noreturn, it lets the callers carry on
// below as if the value were good.
[[noreturn]] void bad_param(const char* where, const char* name, std::string msg, const char* type) {
  throw http::ValidationError({{{std::string(where), std::string(name)}, std::move(msg), type}});
}

// The whole text must be a number that fits 64 bits. from_chars stops at the first foreign
// character, so for "12a" it reads 12 and the comparison of end with the end of the text is what
// refuses it. An empty text, a leading space or a plus sign is refused too.
int64_t entry_id(const http::Request& req) {
  const std::string text = req.path_params.get("entry_id").value_or("");
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    bad_param("path", "entry_id", "يجب أن تكون القيمة عدداً صحيحاً", "int_parsing");
  return id;
}

// A yes/no query flag, spelled the ways forms and scripts spell it.
std::optional<int> query_weekday(const http::Request& req) {
  // An absent parameter means no filter, which is different from one sent empty: that is refused
  // as not a number. The optional is needed because 0 is a real day, Monday.
  const auto v = req.query.get("weekday");
  if (!v) return std::nullopt;
  int day = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), day);
  if (v->empty() || ec != std::errc() || end != v->data() + v->size())
    bad_param("query", "weekday", "يجب أن تكون القيمة عدداً صحيحاً", "int_parsing");
  // The range is checked after parsing so that each bound gets its own code: "-1" parses and is
  // refused here, "7" by the next line.
  if (day < 0) bad_param("query", "weekday", "يجب ألّا تقلّ القيمة عن 0", "greater_than_equal");
  if (day > 6) bad_param("query", "weekday", "يجب ألّا تزيد القيمة على 6", "less_than_equal");
  return day;
}

services::Actor actor_of(Ctx& c) {
  const auto& u = current_user(c);
  return {u.username, u.role};
}

// Turns a timetable refusal into an HTTP error with the service's own status and text; other
// exceptions pass through untouched. decltype(auto) keeps the callable's return type, so it also
// wraps calls that return nothing, as in remove.
template <class F>
decltype(auto) refusing(F&& fn) {
  try {
    return fn();
  } catch (const services::TimetableError& e) {
    throw http::ApiError(e.status(), e.what());
  }
}

// A missing stage or instructor is passed on as an empty string, a missing weekday as an empty
// optional.
http::Response list(Ctx& c) {
  const auto stage = c.req.query.get("stage").value_or("");
  const auto instructor = c.req.query.get("instructor").value_or("");
  const auto weekday = query_weekday(c.req);
  auto out = ordered_json::array();
  for (const auto& e : services::list_entries(c.db(), stage, instructor, weekday)) out.push_back(entry_out(e));
  return http::json(200, out);
}

// The body and the flag are parsed outside refusing, so malformed input keeps its own error and
// only the service's refusals are translated.
http::Response add(Ctx& c) {
  const auto in = parse_entry(c.req);
  const bool force = query_flag(c.req, "force");
  auto e = refusing([&] { return services::add_entry(c.db(), in.fields(), force, actor_of(c)); });
  return http::json(201, entry_out(e));
}

http::Response update(Ctx& c) {
  // The id is checked before the body, so a request with both wrong is answered for its id.
  const int64_t id = entry_id(c.req);
  const auto in = parse_entry(c.req);
  const bool force = query_flag(c.req, "force");
  auto e = refusing([&] { return services::update_entry(c.db(), id, in.fields(), force, actor_of(c)); });
  return http::json(200, entry_out(e));
}

http::Response remove(Ctx& c) {
  const int64_t id = entry_id(c.req);
  refusing([&] { services::delete_entry(c.db(), id, actor_of(c)); });
  http::Response done;
  done.status = 204;
  return done;
}

// The day is the local date of the present moment, not the UTC date, which can differ around
// midnight.
http::Response today(Ctx& c) {
  const auto date = core::local_date_text(core::utcnow());
  return http::json(200, coverage_out(services::coverage(c.db(), date)));
}

http::Response now(Ctx& c) {
  return http::json(200, current_out(services::current_for_instructor(c.db(), current_user(c))));
}

http::Response import(Ctx& c) {
  const bool replace = query_flag(c.req, "replace");
  const auto parts = http::parse_multipart(c.req);
  // This limit applies to the file alone. The route's body limit is 64 KiB higher, so a file of
  // exactly the largest size still gets through with its form framing, and both limits answer with
  // the same message.
  const auto& file = uploaded_file(parts, "file", tti::MAX_UPLOAD_BYTES, tti::MSG_FILE_TOO_LARGE);
  // A part sent without a filename is passed on with an empty name.
  const std::string name = file.filename.value_or("");
  auto result = refusing([&] { return services::import_timetable(c.db(), name, file.data, replace, actor_of(c)); });
  return http::json(200, import_out(result));
}

}  // namespace

// Reading is open to a signed-in account, and each change asks for the registrar guard. The id
// pattern is used with PUT and DELETE only, so it does not compete with the fixed GET and POST
// paths.
void mount_timetable(http::Router& r, App&) {
  auto g = r.group("/api/timetable");
  g.get("", current_user_guard, handler(list))
      .query("stage", http::QueryParam::Kind::text, "المرحلة")
      .query("instructor", http::QueryParam::Kind::text, "التدريسي")
      .query("weekday", http::QueryParam::Kind::integer, "اليوم: 0 الاثنين … 6 الأحد")
      .summary("الجدول الأسبوعي");
  g.post("", require_registrar, handler(add))
      .writes()
      .body_schema(body_doc<EntryIn>())
      .query("force", http::QueryParam::Kind::flag, "الحفظ رغم التعارض")
      .summary("إضافة محاضرة إلى الجدول");
  g.get("/today", current_user_guard, handler(today)).summary("تغطية اليوم");
  g.get("/now", current_user_guard, handler(now)).summary("محاضرتي الآن");
  g.post("/import", require_registrar, handler(import))
      .writes()
      .max_body(tti::MAX_UPLOAD_BYTES + kFormOverhead, std::string(tti::MSG_FILE_TOO_LARGE))
      .upload("file", "ملف الجدول (xlsx أو csv)")
      .query("replace", http::QueryParam::Kind::flag, "استبدال الجدول كلّه")
      .summary("استيراد الجدول من ملف");
  g.put("/{entry_id}", require_registrar, handler(update))
      .writes()
      .body_schema(body_doc<EntryIn>())
      .query("force", http::QueryParam::Kind::flag, "الحفظ رغم التعارض")
      .summary("تعديل محاضرة");
  g.del("/{entry_id}", require_registrar, handler(remove)).writes().summary("حذف محاضرة");
}

}  // namespace kiv::api
