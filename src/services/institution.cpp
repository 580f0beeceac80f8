/*
 * Keeps the institution's identity, a single row with id 1, and its lists of stages and subjects.
 * update_institution saves a user's edit: names, then optional logos, then each list through
 * apply_name_list, then an audit entry. pull_institution fills the same identity row from a remote
 * answer and leaves the lists alone. Names dropped from a list are deactivated, not deleted. The
 * saving path does not call logo_problem or clean_name_list, so it takes its input as already
 * checked by them.
 */
#include "services/institution.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "models/record.h"
#include "models/roster.h"
#include "services/audit.h"

namespace kiv::services {

namespace {

constexpr std::string_view kLogoPrefix = "data:image/";
constexpr std::string_view kBase64Marker = ";base64,";
constexpr std::string_view kLogoKinds[] = {"png", "jpeg", "jpg", "gif", "webp"};

constexpr const char* kSelectInstitution = "WHERE id = 1";
// Creates the empty row once; later runs meet the existing id 1 and change nothing. The UPDATE
// statements below would match no row without it.
constexpr const char* kEnsureInstitution =
    "INSERT OR IGNORE INTO institution (id, university_name, college_name, university_logo, college_logo, "
    "vendor_name, created_at, updated_at) VALUES (1, '', '', '', '', '', ?1, ?1)";
constexpr const char* kUpdateNames =
    "UPDATE institution SET university_name = ?, college_name = ?, vendor_name = ?, updated_at = ? WHERE id = 1";
constexpr const char* kUpdateUniversityLogo =
    "UPDATE institution SET university_logo = ?, updated_at = ? WHERE id = 1";
constexpr const char* kUpdateCollegeLogo = "UPDATE institution SET college_logo = ?, updated_at = ? WHERE id = 1";
constexpr const char* kActiveStageNames = "SELECT name FROM stages WHERE is_active = 1 ORDER BY display_order, id";
constexpr const char* kActiveSubjectNames = "SELECT name FROM subjects WHERE is_active = 1 ORDER BY name, id";

constexpr const char* kAuditUpdate = "update_institution";

bool is_base64_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
         ch == '/' || ch == '=';
}

// Checked by hand: a regular expression over 400,000 characters recurses
// deep enough to overflow a worker thread's stack.
bool logo_format_ok(std::string_view v) {
  if (!v.starts_with(kLogoPrefix)) return false;
  v.remove_prefix(kLogoPrefix.size());
  bool kind_ok = false;
  for (std::string_view kind : kLogoKinds) {
    // The marker must follow the kind directly, so "svg+xml" is refused and the order of the kinds
    // does not matter. "data:image/png;base64,iVBO" leaves "iVBO" to be checked.
    if (v.starts_with(kind) && v.substr(kind.size()).starts_with(kBase64Marker)) {
      v.remove_prefix(kind.size() + kBase64Marker.size());
      kind_ok = true;
      break;
    }
  }
  // The empty check is needed because all_of is true for an empty text.
  if (!kind_ok || v.empty()) return false;
  return std::all_of(v.begin(), v.end(), is_base64_char);
}

std::string_view table_of(NameKind kind) { return kind == NameKind::stage ? "stages" : "subjects"; }

struct NamedRow {
  int64_t id = 0;
  std::string name;
  bool is_active = false;
  int64_t display_order = 0;
};

// Every row of the kind in id order; the map keeps the first row of each name
// (subjects of different stages may share one).
struct KindRows {
  std::vector<NamedRow> rows;
  // Holds positions in `rows` rather than pointers, which would dangle when the vector grows.
  std::map<std::string, std::size_t> by_name;
};

KindRows read_rows(core::UnitOfWork& uow, NameKind kind) {
  // Subjects have no order of their own; the constant 0 gives both statements the same four
  // columns, so one loop reads either.
  const std::string sql = kind == NameKind::stage
                              ? "SELECT id, name, is_active, display_order FROM stages ORDER BY id"
                              : "SELECT id, name, is_active, 0 AS display_order FROM subjects ORDER BY id";
  KindRows out;
  for (const auto& r : uow.query(sql)) {
    out.rows.push_back({r.get<int64_t>(0), r.get<std::string>(1), r.get<bool>(2), r.get<int64_t>(3)});
    // emplace leaves an existing key alone, so with rows sorted by id the lowest id represents a
    // shared name.
    out.by_name.emplace(out.rows.back().name, out.rows.size() - 1);
  }
  return out;
}

std::string rename_question(std::string_view removed, std::string_view added) {
  std::string m = "«";
  m += removed;
  m += "» له سجلٌّ من محاضراتٍ وحضور، و«";
  m += added;
  m +=
      "» جديد. أهذا تصحيحُ اسمٍ أم استبدالُ مادّةٍ بأخرى؟ اختر من الشاشة — فالتخمينُ يُفسد كشوف الغياب في "
      "الحالتين.";
  return m;
}

}  // namespace

// The size limit covers the whole value, prefix included. An empty value is reported as a format
// problem, so a caller that allows clearing a logo has to handle that before calling.
std::optional<std::string_view> logo_problem(std::string_view value) {
  if (!logo_format_ok(value)) return MSG_LOGO_FORMAT;
  if (value.size() > MAX_LOGO_CHARS) return MSG_LOGO_SIZE;
  return std::nullopt;
}

// Blank entries are skipped, while a repeat refuses the whole list. Names are compared after
// trimming and with case: {"A ", "", "A"} gives nullopt, {"A", "a"} gives both.
std::optional<std::vector<std::string>> clean_name_list(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    std::string name = core::trim_ascii(e);
    if (name.empty()) continue;
    if (!seen.insert(name).second) return std::nullopt;
    out.push_back(std::move(name));
  }
  return out;
}

models::Institution load_institution(core::UnitOfWork& uow) {
  auto row = uow.query_one(models::select_from<models::Institution>() + " " + kSelectInstitution);
  // Before the first save there is no row, and callers get an empty identity instead of an error.
  if (!row) return {};
  return models::Institution::from_row(*row);
}

InstitutionView institution_view(core::UnitOfWork& uow) {
  InstitutionView v;
  v.identity = load_institution(uow);
  for (const auto& r : uow.query(kActiveStageNames)) v.stages.push_back(r.get<std::string>(0));
  for (const auto& r : uow.query(kActiveSubjectNames)) v.subjects.push_back(r.get<std::string>(0));
  // Both names are required; logos, vendor and lists do not count.
  v.configured = !v.identity.university_name.empty() && !v.identity.college_name.empty();
  return v;
}

// Makes the active rows match `names`, which must be trimmed and free of duplicates. For stages
// the index in the list becomes display_order.
void apply_name_list(core::UnitOfWork& uow, NameKind kind, const std::vector<std::string>& names,
                     bool confirm_rename) {
  const std::set<std::string> wanted(names.begin(), names.end());
  KindRows rows = read_rows(uow, kind);

  // A set, so several subject rows sharing one name count as one removed name.
  std::set<std::string> removed;
  for (const auto& r : rows.rows)
    if (r.is_active && !wanted.contains(r.name)) removed.insert(r.name);
  std::vector<std::string> added;
  // Inactive rows count as known here, so a returning name is revived below and is not "added".
  // With A and B active and {A, C} wanted, C is added if it has no row; if an inactive C exists, B
  // is switched off and C on, with no rename.
  for (const auto& n : names)
    if (!rows.by_name.contains(n)) added.push_back(n);

  // One name out and one in may be a correction or a replacement. With history behind the old name
  // the user has to decide; without history, or once confirmed, it is taken as a rename. Two out
  // and two in are not paired up: the old ones are deactivated and the new ones inserted.
  if (removed.size() == 1 && added.size() == 1) {
    const std::string& old_name = *removed.begin();
    if (!confirm_rename && history_count(uow, kind, old_name) > 0)
      throw InstitutionError(409, rename_question(old_name, added.front()));
    rename_in_place(uow, kind, old_name, added.front());
    // The map still holds the old name; without reading again, the loop below would insert the new
    // name as a second row.
    rows = read_rows(uow, kind);
  }

  const std::string table(table_of(kind));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto position = static_cast<int64_t>(i);
    // Finds the lowest id of a name. Other subjects sharing the name keep the state they have.
    auto it = rows.by_name.find(names[i]);
    if (it == rows.by_name.end()) {
      if (kind == NameKind::stage)
        uow.exec("INSERT INTO stages (name, display_order, is_active) VALUES (?, ?, 1)", names[i], position);
      else
        uow.exec("INSERT INTO subjects (name, stage_id, is_active) VALUES (?, NULL, 1)", names[i]);
      continue;
    }
    const NamedRow& r = rows.rows[it->second];
    if (kind == NameKind::stage) {
      // Writes just when something differs, so saving an unchanged list touches no row.
      if (!r.is_active || r.display_order != position)
        uow.exec("UPDATE stages SET is_active = 1, display_order = ? WHERE id = ?", position, r.id);
    } else if (!r.is_active) {
      uow.exec("UPDATE subjects SET is_active = 1 WHERE id = ?", r.id);
    }
  }
  // Walks the rows and not the map, so each active subject sharing a dropped name is switched off.
  // Rows inserted above are not in this snapshot.
  for (const auto& r : rows.rows)
    if (r.is_active && !wanted.contains(r.name)) uow.exec("UPDATE " + table + " SET is_active = 0 WHERE id = ?", r.id);
}

void update_institution(core::UnitOfWork& uow, const InstitutionUpdate& in, const Actor& actor) {
  const core::Instant now = core::utcnow();
  uow.exec(kEnsureInstitution, now);
  uow.exec(kUpdateNames, in.university_name, in.college_name, in.vendor_name, now);
  // An absent logo or list leaves what is stored. A list that is present but empty is different:
  // it deactivates every row of its kind.
  if (in.university_logo) uow.exec(kUpdateUniversityLogo, *in.university_logo, now);
  if (in.college_logo) uow.exec(kUpdateCollegeLogo, *in.college_logo, now);
  // This can throw the 409 question after names and logos have been written, so undoing them rests
  // with the caller's unit of work.
  if (in.stages) apply_name_list(uow, NameKind::stage, *in.stages, in.confirm_rename);
  if (in.subjects) apply_name_list(uow, NameKind::subject, *in.subjects, in.confirm_rename);
  audit(uow, actor.username, actor.role, kAuditUpdate, in.university_name + " - " + in.college_name);
}

PullResult pull_institution(core::UnitOfWork& uow, const InstitutionFetch& fetch) {
  // The fetch and the checks on its answer come before the first write, so a failed pull leaves
  // the stored identity as it was.
  const RegistryAnswer answer = fetch();
  if (answer.status == 0) return {false, "تعذّر الوصول: " + answer.error};
  if (answer.status != 200)
    return {false, answer.server_text.empty() ? "المركز ردّ " + std::to_string(answer.status) : answer.server_text};
  if (!answer.body.is_object() || answer.body.empty()) return {false, "المركز لم يضبط هوية المؤسسة بعد"};

  const core::Instant now = core::utcnow();
  uow.exec(kEnsureInstitution, now);
  constexpr const char* kFields[] = {"university_name", "college_name", "university_logo", "college_logo",
                                     "vendor_name"};
  for (const char* field : kFields) {
    auto it = answer.body.find(field);
    // A field that is missing, empty or not a text keeps its local value, so a partial answer
    // cannot blank a name or logo.
    if (it == answer.body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    // The column name comes from the fixed list above, never from the answer.
    uow.exec(std::string("UPDATE institution SET ") + field + " = ? WHERE id = 1", it->get<std::string>());
  }
  uow.exec("UPDATE institution SET synced_at = ?1, updated_at = ?1 WHERE id = 1", now);
  // Read back after the updates, so the message also shows stored names that the answer left out.
  const models::Institution inst = load_institution(uow);
  return {true, inst.university_name + " — " + inst.college_name};
}

}  // namespace kiv::services
