/*
 * Maintains the table of who teaches which subject in which stage, and answers which rows belong
 * to a user. Rows carry names as typed, and Directory resolves them to ids when a row is inserted,
 * reactivated or relinked. for_user tries username, then id, then normalised name; options_for
 * asks the timetable first and falls back on it. Removal only clears is_active, and adding the
 * same names again revives the row. Nothing here commits, so writes wait for the caller's unit of
 * work.
 */
#include "services/assignments.h"

#include <algorithm>
#include <map>

#include "core/clock.h"
#include "core/csv.h"
#include "core/db.h"

namespace kiv::services {

namespace {

using models::TeachingAssignment;

// The column list is built once from the model. The WHERE and ORDER BY fragments are appended to
// it directly, so each has to begin with a space.
const std::string& select_assignments() {
  static const std::string sql = models::select_from<TeachingAssignment>();
  return sql;
}

constexpr const char* kStages = "SELECT id, name FROM stages";
constexpr const char* kSubjectsById = "SELECT id, name FROM subjects ORDER BY id";
constexpr const char* kUsersById = "SELECT id, username, display_name FROM users ORDER BY id";

constexpr const char* kByUsername =
    " WHERE is_active = 1 AND instructor_username <> '' AND instructor_username = ? ORDER BY id";
constexpr const char* kByInstructorId =
    " WHERE is_active = 1 AND instructor_id IS NOT NULL AND instructor_id = ? ORDER BY id";
// Matching by name is limited to rows without a username: a row that names a username is not
// handed to somebody else with a similar name.
constexpr const char* kWithoutUsername = " WHERE is_active = 1 AND instructor_username = '' ORDER BY id";
constexpr const char* kAllActiveSorted = " WHERE is_active = 1 ORDER BY stage_name, subject_name, id";
constexpr const char* kAllById = " ORDER BY id";
constexpr const char* kById = " WHERE id = ?";
// Leaves out is_active on purpose of the lookup in add_assignment, which has to find removed rows
// in order to revive them.
constexpr const char* kByNames = " WHERE stage_name = ? AND subject_name = ? AND instructor_name = ?";

constexpr const char* kTimetablePairs =
    "SELECT stage_name, subject_name FROM timetable WHERE is_active = 1 AND instructor_username = ?";

constexpr const char* kUnmatched =
    "SELECT DISTINCT instructor_name FROM teaching_assignments "
    "WHERE is_active = 1 AND instructor_id IS NULL AND instructor_name <> '' ORDER BY instructor_name";

constexpr const char* kInsert =
    "INSERT INTO teaching_assignments (instructor_id, instructor_name, instructor_username, subject_id, "
    "subject_name, stage_id, stage_name, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Changes only the ids and the time; the typed names stay, so a later relink can start from them
// again.
constexpr const char* kUpdateKeys =
    "UPDATE teaching_assignments SET instructor_id = ?, subject_id = ?, stage_id = ?, updated_at = ? WHERE id = ?";
constexpr const char* kReactivate =
    "UPDATE teaching_assignments SET is_active = 1, instructor_id = ?, subject_id = ?, stage_id = ?, "
    "updated_at = ? WHERE id = ?";
constexpr const char* kDeactivate = "UPDATE teaching_assignments SET is_active = 0, updated_at = ? WHERE id = ?";

std::string trimmed(std::string_view s) { return std::string(core::trim_space(s)); }

// Binds args to the question marks of where in order and reads all rows into memory, so callers
// may write to the table while going through the result.
template <class... A>
std::vector<TeachingAssignment> assignments_where(core::UnitOfWork& uow, std::string_view where, const A&... args) {
  std::vector<TeachingAssignment> out;
  for (const auto& r : uow.query(select_assignments() + std::string(where), args...))
    out.push_back(TeachingAssignment::from_row(r));
  return out;
}

// Everything link_names compares against, read once so that relinking every
// row does not read the users table again for each of them.
class Directory {
 public:
  explicit Directory(core::UnitOfWork& uow) {
    for (const auto& r : uow.query(kStages)) stage_ids_.emplace(r.get<std::string>(1), r.get<int64_t>(0));
    // emplace keeps the first: the lowest id of subjects named alike in several stages.
    for (const auto& r : uow.query(kSubjectsById)) subject_ids_.emplace(r.get<std::string>(1), r.get<int64_t>(0));
    // Users are kept in id order, and instructor_for takes the first match, so the lowest id wins
    // when two share a name.
    for (const auto& r : uow.query(kUsersById)) {
      Person p{r.get<int64_t>(0), r.get<std::string>(1), r.get<std::string>(2), {}, {}};
      p.username_key = normalize_name(p.username);
      p.display_key = normalize_name(p.display_name);
      people_.push_back(std::move(p));
    }
  }

  // Goes through everyone twice, exact names first and normalised keys second. An exact match on
  // user 9 therefore beats a merely similar name on user 3.
  std::optional<int64_t> instructor_for(std::string_view name) const {
    const std::string wanted = trimmed(name);
    if (wanted.empty()) return std::nullopt;
    for (const auto& p : people_)
      if (p.display_name == wanted || p.username == wanted) return p.id;
    const std::string key = normalize_name(wanted);
    // A name that normalises to nothing must stop here, or it would equal the empty key of any
    // user without a display name.
    if (key.empty()) return std::nullopt;
    for (const auto& p : people_)
      if (p.display_key == key || p.username_key == key) return p.id;
    return std::nullopt;
  }

  // An empty stage or subject name leaves the id as it was, while a name not found clears it. The
  // instructor id is replaced in every case, so an empty instructor name clears it.
  void link(TeachingAssignment& row) const {
    if (!row.stage_name.empty()) row.stage_id = find(stage_ids_, row.stage_name);
    if (!row.subject_name.empty()) row.subject_id = find(subject_ids_, row.subject_name);
    row.instructor_id = instructor_for(row.instructor_name);
  }

 private:
  struct Person {
    int64_t id;
    std::string username, display_name, username_key, display_key;
  };
  static std::optional<int64_t> find(const std::map<std::string, int64_t, std::less<>>& m, const std::string& name) {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, int64_t, std::less<>> stage_ids_, subject_ids_;
  std::vector<Person> people_;
};

// The key for_user compares with: the display name's, or the username's when
// the display name gives none.
std::string key_of(const models::User& user) {
  std::string key = normalize_name(user.display_name);
  if (key.empty()) key = normalize_name(user.username);
  return key;
}

// Used with a stable sort, so rows equal in stage and subject keep the id order they were read in.
bool by_stage_then_subject(const TeachingAssignment& a, const TeachingAssignment& b) {
  if (a.stage_name != b.stage_name) return a.stage_name < b.stage_name;
  return a.subject_name < b.subject_name;
}

void write_keys(core::UnitOfWork& uow, const TeachingAssignment& row, core::Instant now) {
  uow.exec(kUpdateKeys, row.instructor_id, row.subject_id, row.stage_id, now, row.id);
}

}  // namespace

std::optional<int64_t> instructor_for_name(core::UnitOfWork& uow, std::string_view name) {
  return Directory(uow).instructor_for(name);
}

// Reads stages, subjects and users for a single row. In a loop, build one Directory and call link
// on it, as relink_all does.
void link_names(core::UnitOfWork& uow, TeachingAssignment& row) { Directory(uow).link(row); }

// The first step that finds rows decides, and steps are never mixed: a user with one row under the
// username and three under the id gets only the one.
std::vector<TeachingAssignment> for_user(core::UnitOfWork& uow, const models::User& user) {
  if (!user.username.empty()) {
    auto rows = assignments_where(uow, kByUsername, user.username);
    if (!rows.empty()) return rows;
  }
  if (auto rows = assignments_where(uow, kByInstructorId, user.id); !rows.empty()) return rows;

  const std::string key = key_of(user);
  // Without a key the comparison below would match rows whose instructor name also normalises to
  // nothing.
  if (key.empty()) return {};
  // The filter runs here because the comparison needs normalize_name, which the query does not
  // have.
  auto rows = assignments_where(uow, kWithoutUsername);
  std::erase_if(rows, [&](const TeachingAssignment& a) { return normalize_name(a.instructor_name) != key; });
  return rows;
}

std::set<StageSubject> pairs_from_timetable(core::UnitOfWork& uow, const models::User& user) {
  std::set<StageSubject> pairs;
  // Stops before the query, which would otherwise return timetable rows that have no username.
  if (user.username.empty()) return pairs;
  for (const auto& r : uow.query(kTimetablePairs, user.username)) {
    auto stage = r.get<std::string>(0);
    auto subject = r.get<std::string>(1);
    if (stage.empty() || subject.empty()) continue;
    pairs.emplace(std::move(stage), std::move(subject));
  }
  return pairs;
}

// The assignments are consulted only when the timetable yields no pair at all; one timetable pair
// is enough to set them aside.
StartOptions options_for(core::UnitOfWork& uow, const models::User& user) {
  std::set<StageSubject> pairs = pairs_from_timetable(uow, user);
  if (pairs.empty())
    for (auto& a : for_user(uow, user)) pairs.emplace(std::move(a.stage_name), std::move(a.subject_name));

  StartOptions out;
  if (pairs.empty()) return out;
  // stages and subjects are flattened from pairs and do not say what belongs together: (A, x) and
  // (B, y) give stages A, B and subjects x, y, yet (A, y) is not a pair.
  out.matched = true;
  std::set<std::string> stages, subjects;
  for (const auto& [stage, subject] : pairs) {
    stages.insert(stage);
    subjects.insert(subject);
  }
  // A std::set of UTF-8 texts is already in code-point order.
  out.pairs.assign(pairs.begin(), pairs.end());
  out.stages.assign(stages.begin(), stages.end());
  out.subjects.assign(subjects.begin(), subjects.end());
  return out;
}

// Reads the stored instructor_id and tries no match itself, so a name stays listed until a link
// has been written for it.
std::vector<std::string> unmatched(core::UnitOfWork& uow) {
  std::vector<std::string> names;
  for (const auto& r : uow.query(kUnmatched)) names.push_back(r.get<std::string>(0));
  return names;
}

// Covers removed rows too. The result counts only changed instructors, though a row is also
// written when just its subject or stage id changed, so 0 does not mean that nothing was written.
int relink_all(core::UnitOfWork& uow) {
  const Directory directory(uow);
  const auto now = core::utcnow();
  int changed = 0;
  for (auto row : assignments_where(uow, kAllById)) {
    const auto before = row;
    directory.link(row);
    if (row.instructor_id != before.instructor_id) ++changed;
    if (row.instructor_id != before.instructor_id || row.subject_id != before.subject_id ||
        row.stage_id != before.stage_id)
      write_keys(uow, row, now);
  }
  return changed;
}

// Only the exact role text "instructor" is narrowed to its own rows. The statement sorts for the
// others; for_user returns rows by id, so they are sorted here.
std::vector<TeachingAssignment> visible_to(core::UnitOfWork& uow, const models::User& user) {
  if (user.role != "instructor") return assignments_where(uow, kAllActiveSorted);
  auto rows = for_user(uow, user);
  std::stable_sort(rows.begin(), rows.end(), by_stage_then_subject);
  return rows;
}

std::optional<TeachingAssignment> find_assignment(core::UnitOfWork& uow, int64_t id) {
  auto rows = assignments_where(uow, kById, id);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Takes a copy and returns it with ids and times filled in. last_insert_id belongs to the latest
// insert, so no other may come between.
TeachingAssignment insert_assignment(core::UnitOfWork& uow, TeachingAssignment row) {
  link_names(uow, row);
  row.created_at = row.updated_at = core::utcnow();
  uow.exec(kInsert, row.instructor_id, row.instructor_name, row.instructor_username, row.subject_id, row.subject_name,
           row.stage_id, row.stage_name, row.is_active, row.created_at, row.updated_at);
  row.id = uow.last_insert_id();
  return row;
}

AddResult add_assignment(core::UnitOfWork& uow, std::string_view stage_name, std::string_view subject_name,
                         std::string_view instructor_name) {
  const std::string stage = trimmed(stage_name), subject = trimmed(subject_name), instructor = trimmed(instructor_name);
  // Begun before the lookup, so that the check for an existing row and the write that depends on
  // it belong to the same transaction.
  uow.begin_write();
  auto existing = assignments_where(uow, kByNames, stage, subject, instructor);
  if (!existing.empty()) {
    auto row = std::move(existing.front());
    if (row.is_active) return {AddOutcome::already_active, std::move(row)};
    // The ids may be out of date since the row was removed, so names are resolved again before it
    // returns to use.
    link_names(uow, row);
    row.is_active = true;
    row.updated_at = core::utcnow();
    uow.exec(kReactivate, row.instructor_id, row.subject_id, row.stage_id, row.updated_at, row.id);
    return {AddOutcome::reactivated, std::move(row)};
  }
  TeachingAssignment row;
  row.stage_name = stage;
  row.subject_name = subject;
  row.instructor_name = instructor;
  return {AddOutcome::created, insert_assignment(uow, std::move(row))};
}

// Returns the row as it now stands, or nothing for an unknown id. Removing a row that is already
// inactive succeeds as well and renews updated_at.
std::optional<TeachingAssignment> remove_assignment(core::UnitOfWork& uow, int64_t id) {
  auto row = find_assignment(uow, id);
  if (!row) return std::nullopt;
  row->is_active = false;
  row->updated_at = core::utcnow();
  uow.exec(kDeactivate, row->updated_at, row->id);
  return row;
}

}  // namespace kiv::services
