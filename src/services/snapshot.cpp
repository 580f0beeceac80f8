/*
 * Carries the central records to the rooms as one JSON document. build_snapshot reads them from
 * the database, snapshot_fingerprint reduces a document to a short hash, and apply_snapshot writes
 * a document into a room's database inside the caller's unit of work, with no commit here. The
 * applying side depends on order: renames run before names are added, and stages and students are
 * in place before the sections and members that look up their local ids. Stages and subjects are
 * added when missing, while assignments, sections, members and timetable rows are wiped and
 * rebuilt. A part whose own list is missing from the document is skipped.
 */
#include "services/snapshot.h"

#include <map>
#include <set>

#include "core/canonical_json.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/files.h"
#include "core/logging.h"
#include "models/timetable.h"
#include "services/assignments.h"
#include "services/names.h"
#include "services/sync_client.h"

namespace kiv::services {

namespace {

using nlohmann::json;

// What the central records give, in the order the document lists them.
constexpr const char* kInstitution =
    "SELECT university_name, college_name, university_logo, college_logo, vendor_name FROM institution WHERE id = 1";
// The fixed order matters twice: arrays keep their order in the hashed document, so equal records
// give an equal fingerprint, and a room creates missing stages in this order.
constexpr const char* kStageNames = "SELECT name FROM stages ORDER BY id";
constexpr const char* kSubjectNames = "SELECT name FROM subjects ORDER BY id";
// The left join keeps a student without a stage in the document, with an empty stage name instead
// of being dropped.
constexpr const char* kActiveStudents =
    "SELECT st.student_no, st.full_name, st.department, COALESCE(sg.name, '') FROM students st "
    "LEFT JOIN stages sg ON sg.id = st.stage_id WHERE st.is_active = 1 ORDER BY st.import_order, st.id";
constexpr const char* kActiveSections =
    "SELECT stage_name, code, title FROM stage_sections WHERE is_active = 1 ORDER BY display_order, id";
// Members are named by student number because row ids belong to one database; apply_sections turns
// the number back into the room's own id.
constexpr const char* kActiveMembers =
    "SELECT stage_name, code, student_no, from_date, to_date FROM section_members WHERE is_active = 1 ORDER BY id";
constexpr const char* kActiveAssignments =
    "SELECT instructor_username, instructor_name, subject_name, stage_name FROM teaching_assignments "
    "WHERE is_active = 1 ORDER BY id";
// Replayed oldest first, so a chain works: A to B and then B to C ends at C, while the reverse
// order would look for B before it existed.
constexpr const char* kRenames = "SELECT kind, old_name, new_name FROM name_changes ORDER BY id";
// Only the entries in force: an entry taken out of the timetable must not
// come back to life on the rooms.
constexpr const char* kActiveTimetable =
    "SELECT stage_name, subject_name, instructor_username, study_group, instructor_name, weekday, start_time, "
    "end_time, room FROM timetable WHERE is_active = 1 ORDER BY weekday, start_time, id";

// What a room writes.
constexpr const char* kHasInstitution = "SELECT 1 FROM institution WHERE id = 1";
constexpr const char* kInsertInstitution =
    "INSERT INTO institution (id, university_name, college_name, university_logo, college_logo, vendor_name, "
    "synced_at, created_at, updated_at) VALUES (1, '', '', '', '', '', NULL, ?1, ?1)";
constexpr const char* kStageByName = "SELECT id FROM stages WHERE name = ?";
// An empty table gives -1 + 1 = 0; with a highest order of 4 the new stage gets 5.
constexpr const char* kNextStageOrder = "SELECT COALESCE(MAX(display_order), -1) + 1 FROM stages";
constexpr const char* kInsertStage = "INSERT INTO stages (name, display_order, is_active) VALUES (?, ?, 1)";
constexpr const char* kSubjectExists = "SELECT 1 FROM subjects WHERE name = ? LIMIT 1";
constexpr const char* kInsertSubject = "INSERT INTO subjects (name, stage_id, is_active) VALUES (?, NULL, 1)";
constexpr const char* kLocalStudents = "SELECT id, student_no FROM students";
// "WHERE 1": a bare DELETE is SQLite's truncation, which the change hook never sees.
constexpr const char* kDeleteAssignments = "DELETE FROM teaching_assignments WHERE 1";
constexpr const char* kDeleteMembers = "DELETE FROM section_members WHERE 1";
constexpr const char* kDeleteSections = "DELETE FROM stage_sections WHERE 1";
constexpr const char* kDeleteTimetable = "DELETE FROM timetable WHERE 1";
constexpr const char* kInsertSection =
    "INSERT INTO stage_sections (stage_id, stage_name, code, title, display_order, is_active, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6)";
constexpr const char* kInsertMember =
    "INSERT INTO section_members (stage_name, code, student_id, student_no, from_date, to_date, is_active, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7)";
// Names only: a room's timetable rows are not linked to its own records.
constexpr const char* kInsertEntry =
    "INSERT INTO timetable (weekday, start_time, end_time, subject_id, subject_name, stage_id, stage_name, "
    "instructor_id, instructor_name, instructor_username, study_group, room, is_active, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, NULL, ?4, NULL, ?5, NULL, ?6, ?7, ?8, ?9, 1, ?10, ?10)";

// Must stay in the column order of kInstitution, since build_snapshot pairs the two by index. The
// entries are also pasted into the UPDATE in apply_institution, so each must be a real column
// name.
constexpr std::array<const char*, 5> IDENTITY_FIELDS{"university_name", "college_name", "university_logo",
                                                     "college_logo", "vendor_name"};

// A text value of an object, "" for an absent key or a value of another kind.
std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Null means the list is absent or of another kind, which callers treat as "leave this part
// alone". An empty array is returned as such, and for the replaced tables it means "clear them".
const json* array_at(const json& doc, const char* key) {
  auto it = doc.find(key);
  return (it != doc.end() && it->is_array()) ? &*it : nullptr;
}

// An empty or unknown name gives no id rather than an error, so a section whose stage this room
// lacks is still inserted under its stage name.
std::optional<int64_t> stage_id_of(core::UnitOfWork& uow, std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto row = uow.query_one(kStageByName, name);
  if (!row) return std::nullopt;
  return row->get<int64_t>(0);
}

// The stage of that name, created (at the end of the display order) when missing.
struct StageMaker {
  core::UnitOfWork& uow;
  int created = 0;

  // The name must not be empty: the lookup finds nothing for an empty one and a nameless stage
  // would be inserted. apply_snapshot filters those out. A name repeated in the document finds the
  // row made the first time and is counted once.
  int64_t id_for(const std::string& name) {
    if (auto id = stage_id_of(uow, name)) return *id;
    uow.exec(kInsertStage, name, uow.scalar<int64_t>(kNextStageOrder));
    ++created;
    return uow.last_insert_id();
  }
};

// Keys are matched to the selected columns by position, so their order must follow the SELECT and
// there can be no more keys than columns. Each value is read as text; the timetable, with its
// integer weekday, is built separately.
json rows_as_objects(core::UnitOfWork& uow, const char* sql, std::initializer_list<const char*> keys) {
  json out = json::array();
  for (const auto& r : uow.query(sql)) {
    json o = json::object();
    int i = 0;
    for (const char* k : keys) o[k] = r.get<std::string>(i++);
    out.push_back(std::move(o));
  }
  return out;
}

// The single row is created first because the updates below touch only an existing id 1; this
// happens even when the document has no identity. A blank value is skipped, so a field left empty
// at the centre does not erase what the room already shows.
void apply_institution(core::UnitOfWork& uow, const json& identity) {
  const auto now = core::utcnow();
  if (!uow.query_one(kHasInstitution)) uow.exec(kInsertInstitution, now);
  if (!identity.is_object()) return;
  for (const char* field : IDENTITY_FIELDS) {
    const std::string value = text_of(identity, field);
    if (value.empty()) continue;
    // The field name comes from the fixed list above, never from the document.
    uow.exec(std::string("UPDATE institution SET ") + field + " = ?, updated_at = ? WHERE id = 1", value, now);
  }
}

// Entries with a missing name or an unknown kind are passed over. Only a database error is
// absorbed, by undoing that one rename; any other exception leaves the function and stops the
// snapshot.
void apply_renames(core::UnitOfWork& uow, const json& renames) {
  for (const auto& r : renames) {
    const std::string kind = text_of(r, "kind");
    const std::string from = text_of(r, "from");
    const std::string to = text_of(r, "to");
    if (from.empty() || to.empty() || (kind != "stage" && kind != "subject")) continue;
    // A rename onto a name this room already uses would fail on the unique
    // name and take every later snapshot down with it: it is skipped alone.
    auto sp = uow.savepoint("snapshot_rename");
    try {
      rename_in_place(uow, kind == "stage" ? NameKind::stage : NameKind::subject, from, to);
      sp.release();
    } catch (const core::DbError& e) {
      sp.rollback();
      core::log("kiv.snapshot")->warn("تُركت إعادة تسمية «{}» ← «{}»: الاسم الجديد مستعمل هنا ({})", from, to, e.what());
    }
  }
  uow.flush();
}

// A full replacement: an assignment missing from the list disappears from the room. Rows are
// marked active without asking the document, which carries only active ones.
int apply_assignments(core::UnitOfWork& uow, const json& rows) {
  uow.exec(kDeleteAssignments);
  int inserted = 0;
  for (const auto& r : rows) {
    models::TeachingAssignment a;
    a.instructor_username = text_of(r, "instructor_username");
    a.instructor_name = text_of(r, "instructor_name");
    a.subject_name = text_of(r, "subject_name");
    a.stage_name = text_of(r, "stage_name");
    a.is_active = true;
    insert_assignment(uow, std::move(a));
    ++inserted;
  }
  return inserted;
}

// Replaces both tables together. Members are deleted even when their list is null, which leaves
// the room with sections and no memberships. The result counts sections only.
int apply_sections(core::UnitOfWork& uow, const json& sections, const json* members) {
  uow.exec(kDeleteMembers);
  uow.exec(kDeleteSections);
  const auto now = core::utcnow();
  int inserted = 0;
  for (const auto& s : sections) {
    const std::string stage = text_of(s, "stage_name");
    // The position keeps the central display order.
    uow.exec(kInsertSection, stage_id_of(uow, stage), stage, text_of(s, "code"), text_of(s, "title"), inserted, now);
    ++inserted;
  }
  if (members) {
    std::map<std::string, int64_t> local;
    // Read once so that each member needs a map lookup instead of a query. The roster must already
    // be applied, or members who are new in this snapshot would be skipped.
    for (const auto& r : uow.query(kLocalStudents)) local.emplace(r.get<std::string>(1), r.get<int64_t>(0));
    for (const auto& m : *members) {
      const std::string no = text_of(m, "student_no");
      auto it = local.find(no);
      if (it == local.end()) continue;  // a student this room does not hold
      uow.exec(kInsertMember, text_of(m, "stage_name"), text_of(m, "code"), it->second, no, text_of(m, "from_date"),
               text_of(m, "to_date"), now);
    }
  }
  uow.flush();
  return inserted;
}

// A missing weekday, or one sent as text or as a fraction such as 3.0, reads as 0 instead of
// throwing.
int64_t weekday_of_entry(const json& e) {
  auto it = e.find("weekday");
  if (it == e.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// An empty list clears the timetable. Entries are inserted without looking up their subject, stage
// or instructor, so one naming something unknown to the room is kept.
int apply_timetable(core::UnitOfWork& uow, const json& entries) {
  uow.exec(kDeleteTimetable);
  const auto now = core::utcnow();
  int inserted = 0;
  for (const auto& e : entries) {
    uow.exec(kInsertEntry, weekday_of_entry(e), text_of(e, "start_time"), text_of(e, "end_time"),
             text_of(e, "subject_name"), text_of(e, "stage_name"), text_of(e, "instructor_name"),
             text_of(e, "instructor_username"), text_of(e, "study_group"), text_of(e, "room"), now);
    ++inserted;
  }
  return inserted;
}

}  // namespace

json build_snapshot(core::UnitOfWork& uow) {
  json doc = json::object();
  doc["kind"] = SNAPSHOT_KIND;
  json identity = json::object();
  auto inst = uow.query_one(kInstitution);
  // Without an institution row all five fields are still written as empty text, so the document
  // keeps its shape, and a room applying it keeps its own values.
  for (std::size_t i = 0; i < IDENTITY_FIELDS.size(); ++i)
    identity[IDENTITY_FIELDS[i]] = inst ? inst->get<std::string>(static_cast<int>(i)) : std::string();
  doc["institution"] = std::move(identity);

  json stages = json::array();
  for (const auto& r : uow.query(kStageNames)) stages.push_back(r.get<std::string>(0));
  doc["stages"] = std::move(stages);
  json subjects = json::array();
  for (const auto& r : uow.query(kSubjectNames)) subjects.push_back(r.get<std::string>(0));
  doc["subjects"] = std::move(subjects);

  doc["students"] = rows_as_objects(uow, kActiveStudents, {"student_no", "full_name", "department", "stage_name"});
  doc["sections"] = rows_as_objects(uow, kActiveSections, {"stage_name", "code", "title"});
  doc["section_members"] =
      rows_as_objects(uow, kActiveMembers, {"stage_name", "code", "student_no", "from_date", "to_date"});
  doc["assignments"] = rows_as_objects(uow, kActiveAssignments,
                                       {"instructor_username", "instructor_name", "subject_name", "stage_name"});
  doc["renames"] = rows_as_objects(uow, kRenames, {"kind", "from", "to"});

  // The indexes follow the column order of kActiveTimetable; changing one means changing the
  // other.
  json timetable = json::array();
  for (const auto& r : uow.query(kActiveTimetable)) {
    timetable.push_back({{"stage_name", r.get<std::string>(0)},
                         {"subject_name", r.get<std::string>(1)},
                         {"instructor_username", r.get<std::string>(2)},
                         {"study_group", r.get<std::string>(3)},
                         {"instructor_name", r.get<std::string>(4)},
                         {"weekday", r.get<int64_t>(5)},
                         {"start_time", r.get<std::string>(6)},
                         {"end_time", r.get<std::string>(7)},
                         {"room", r.get<std::string>(8)}});
  }
  doc["timetable"] = std::move(timetable);
  return doc;
}

// Hashing the canonical form makes the result independent of key order within objects, though not
// of array order. The first 32 of the 64 hex digits are kept, which is 128 bits.
std::string snapshot_fingerprint(const json& document) {
  return core::sha256_hex(core::canonical(document)).substr(0, 32);
}

// A document that is not an object changes nothing and returns the initial counts. In the result,
// stages and subjects count only names created here, students count inserted plus updated, and the
// other figures count rows written.
SnapshotCounts apply_snapshot(core::UnitOfWork& uow, const json& document) {
  SnapshotCounts counts;
  if (!document.is_object()) return counts;

  // The key is tested first because operator[] on a const JSON object is undefined for an absent
  // key. The null passed instead still lets the institution row be created.
  apply_institution(uow, document.contains("institution") ? document["institution"] : json());
  // Renames go before the name lists: if A became B, adding B first would leave the room with
  // both, and the rename would then hit a name already in use.
  if (const json* renames = array_at(document, "renames")) apply_renames(uow, *renames);

  StageMaker stages{uow};
  if (const json* names = array_at(document, "stages"))
    for (const auto& n : *names)
      if (n.is_string() && !n.get<std::string>().empty()) stages.id_for(n.get<std::string>());
  if (const json* names = array_at(document, "subjects")) {
    for (const auto& n : *names) {
      if (!n.is_string() || n.get<std::string>().empty()) continue;
      // Checking each name against the table also covers repeats within the document, since the
      // first insert is visible to the next lookup.
      if (uow.query_one(kSubjectExists, n.get<std::string>())) continue;
      uow.exec(kInsertSubject, n.get<std::string>());
      ++counts.subjects;
    }
  }

  if (const json* students = array_at(document, "students")) {
    const auto roster = apply_roster(uow, roster_rows(*students));
    counts.students = roster.inserted + roster.updated;
  }
  if (const json* rows = array_at(document, "assignments")) counts.assignments = apply_assignments(uow, *rows);
  if (const json* rows = array_at(document, "sections"))
    counts.sections = apply_sections(uow, *rows, array_at(document, "section_members"));
  if (const json* rows = array_at(document, "timetable")) counts.timetable = apply_timetable(uow, *rows);
  counts.stages = stages.created;

  core::log("kiv.snapshot")
      ->info("طُبّقت لقطة المركز: طلبة {} · مواد {} · مراحل {} · تكليفات {} · جدول {} · شُعَب {}", counts.students,
             counts.subjects, counts.stages, counts.assignments, counts.timetable, counts.sections);
  return counts;
}

}  // namespace kiv::services
