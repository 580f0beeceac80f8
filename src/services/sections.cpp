/*
 * Keeps the sections of a stage and the dated memberships that tie students to them, running its
 * SQL constants through the caller's unit of work. Incoming text is trimmed before it is looked
 * up, and a refused request leaves as a SectionError carrying a status. Leaving is a flag, not a
 * delete, so the functions that add a section or a membership first look for an existing row and
 * revive an inactive one. Single assignment and stage-wide distribution both write memberships
 * through place(), but only assignment ends the student's other memberships first.
 */
#include "services/sections.h"

#include <chrono>
#include <cstdio>
#include <set>

#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "services/audit.h"

namespace kiv::services {

namespace {

constexpr const char* kFindStage = "SELECT id, name FROM stages WHERE name = ?";
// Stops before WHERE, with a trailing space, so that callers can append their own condition.
// section_from reads these columns by position, so the two must change together.
constexpr const char* kSectionOut =
    "SELECT s.id, s.stage_name, s.code, s.title, "
    "(SELECT COUNT(*) FROM section_members m WHERE m.stage_name = s.stage_name AND m.code = s.code "
    "AND m.is_active = 1) AS members FROM stage_sections s ";
constexpr const char* kFindSectionByCode = "SELECT id, is_active FROM stage_sections WHERE stage_name = ? AND code = ?";
constexpr const char* kInsertSection =
    "INSERT INTO stage_sections (stage_id, stage_name, code, title, display_order, is_active, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6)";
constexpr const char* kReviveSection = "UPDATE stage_sections SET is_active = 1, updated_at = ? WHERE id = ?";
constexpr const char* kRetireSection = "UPDATE stage_sections SET is_active = 0, updated_at = ? WHERE id = ?";
// Counts inactive sections too, because the result is used as the first free display_order.
constexpr const char* kCountStageSections = "SELECT COUNT(*) FROM stage_sections WHERE stage_name = ?";
constexpr const char* kFindStudent = "SELECT id, student_no FROM students WHERE student_no = ?";
// A closed membership, with to_date set, still has is_active = 1 and is returned here;
// assign_students depends on seeing its end date.
constexpr const char* kActiveMemberships =
    "SELECT id, code, from_date, to_date FROM section_members WHERE student_id = ? AND stage_name = ? "
    "AND is_active = 1 ORDER BY id";
// Closing leaves is_active at 1, so the slice goes on standing for its past dates. Deactivating,
// below, takes the row out of the member lists and counts.
constexpr const char* kCloseMembership = "UPDATE section_members SET to_date = ?, updated_at = ? WHERE id = ?";
constexpr const char* kDeactivateMembership =
    "UPDATE section_members SET is_active = 0, updated_at = ? WHERE id = ?";
// Does not filter on is_active: place() must find inactive rows as well, or it would insert a
// second row for the same key.
constexpr const char* kFindSlice =
    "SELECT id, is_active FROM section_members WHERE stage_name = ? AND code = ? AND student_id = ? "
    "AND from_date = ?";
// Clears to_date as well, so a slice that was closed before it was deactivated comes back open.
constexpr const char* kReviveSlice =
    "UPDATE section_members SET is_active = 1, to_date = '', updated_at = ? WHERE id = ?";
constexpr const char* kInsertMembership =
    "INSERT INTO section_members (stage_name, code, student_id, student_no, from_date, to_date, is_active, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, '', 1, ?6, ?6)";
// This order decides which section receives the first students and, in block mode, which ones take
// the extra student.
constexpr const char* kDistributeSections =
    "SELECT id, code FROM stage_sections WHERE stage_name = ? AND is_active = 1 ORDER BY display_order, id";
constexpr const char* kStageStudents =
    "SELECT st.id, st.student_no FROM students st JOIN stages sg ON sg.id = st.stage_id "
    "WHERE sg.name = ?1 AND st.is_active = 1 ORDER BY st.import_order, st.id";
// Only is_active is tested, so a student whose sole membership in the stage is already closed
// still counts as assigned.
constexpr const char* kUnassignedStageStudents =
    "SELECT st.id, st.student_no FROM students st JOIN stages sg ON sg.id = st.stage_id "
    "WHERE sg.name = ?1 AND st.is_active = 1 AND NOT EXISTS (SELECT 1 FROM section_members m "
    "WHERE m.student_id = st.id AND m.stage_name = ?1 AND m.is_active = 1) ORDER BY st.import_order, st.id";

// The section is joined for ordering only. LEFT JOIN keeps a membership listed when no section row
// matches its code, and members of a retired section are listed too.
constexpr const char* kStageMembers =
    "SELECT m.code, m.student_no, st.full_name, m.from_date, m.to_date FROM section_members m "
    "JOIN students st ON st.id = m.student_id "
    "LEFT JOIN stage_sections s ON s.stage_name = m.stage_name AND s.code = m.code "
    "WHERE m.stage_name = ? AND m.is_active = 1 "
    "ORDER BY s.display_order, s.id, m.code, st.import_order, st.id, m.from_date";

// More than one byte in UTF-8, so bulk_codes matches it as a substring and not as a single char.
constexpr std::string_view kArabicComma = "،";

[[noreturn]] void refuse(int status, std::string_view message) { throw SectionError(status, std::string(message)); }

struct StageRef {
  int64_t id;
  std::string name;
};

// Returns the name as stored, and callers write that name into section rows rather than the text
// of the request.
StageRef stage_or_refuse(core::UnitOfWork& uow, std::string_view stage_name) {
  auto row = uow.query_one(kFindStage, core::trim_ascii(stage_name));
  if (!row) refuse(400, MSG_UNKNOWN_STAGE);
  return {row->get<int64_t>(0), row->get<std::string>(1)};
}

SectionOut section_from(const core::Row& r) {
  return {r.get<int64_t>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3), r.get<int64_t>(4)};
}

// The id must exist, since the row is dereferenced unchecked; callers pass one they have just read
// or inserted in the same unit of work.
SectionOut section_by_id(core::UnitOfWork& uow, int64_t id) {
  return section_from(*uow.query_one(std::string(kSectionOut) + "WHERE s.id = ?", id));
}

// A new open membership, or the slice of the same start date brought back:
// the table holds one row per (stage, section, student, start date), inactive
// rows included.
void place(core::UnitOfWork& uow, std::string_view stage, std::string_view code, int64_t student_id,
           std::string_view student_no, std::string_view from_date, core::Instant now) {
  if (auto slice = uow.query_one(kFindSlice, stage, code, student_id, from_date)) {
    // An active slice is left exactly as it is, so placing a student twice with the same start
    // date changes nothing.
    if (!slice->get<bool>(1)) uow.exec(kReviveSlice, now, slice->get<int64_t>(0));
    return;
  }
  uow.exec(kInsertMembership, stage, code, student_id, student_no, from_date, now);
}

}  // namespace

// Checks the shape, then the calendar, then steps back one day through sys_days, so month ends and
// leap years come out right: "2026-03-01" gives "2026-02-28", and "2026-02-30" gives nullopt.
std::optional<std::string> day_before(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  // Must run before num(), which subtracts '0' from each character without checking it.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (date[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(8, 2))}};
  // std::chrono accepts year 0 as valid, so it is excluded separately.
  if (!ymd.ok() || ymd.year() < year{1}) return std::nullopt;
  const year_month_day prev{sys_days{ymd} - days{1}};
  // Reached by "0001-01-01", whose previous day falls in year 0.
  if (prev.year() < year{1}) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(prev.year()), static_cast<unsigned>(prev.month()),
                static_cast<unsigned>(prev.day()));
  return std::string(buf);
}

std::vector<SectionOut> list_sections(core::UnitOfWork& uow) {
  std::vector<SectionOut> out;
  for (const auto& r : uow.query(std::string(kSectionOut) + "WHERE s.is_active = 1 ORDER BY s.stage_name, "
                                                           "s.display_order, s.id"))
    out.push_back(section_from(r));
  return out;
}

// An unknown stage gives an empty list, not an error.
std::vector<MemberOut> list_members(core::UnitOfWork& uow, std::string_view stage_name) {
  std::vector<MemberOut> out;
  for (const auto& r : uow.query(kStageMembers, core::trim_ascii(stage_name)))
    out.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3),
                   r.get<std::string>(4)});
  return out;
}

// Reviving keeps the stored title and display_order; the title argument is used only for a new
// row.
SectionOut create_section(core::UnitOfWork& uow, std::string_view stage_name, std::string_view code,
                          std::string_view title, const Actor& actor) {
  const StageRef stage = stage_or_refuse(uow, stage_name);
  const std::string wanted = core::trim_ascii(code);
  const core::Instant now = core::utcnow();
  if (auto existing = uow.query_one(kFindSectionByCode, stage.name, wanted)) {
    if (existing->get<bool>(1)) refuse(409, MSG_SECTION_EXISTS);
    uow.exec(kReviveSection, now, existing->get<int64_t>(0));
    return section_by_id(uow, existing->get<int64_t>(0));
  }
  uow.exec(kInsertSection, stage.id, stage.name, wanted, core::trim_ascii(title), 0, now);
  // Read before audit(), because another insert in between would change the last id.
  const int64_t id = uow.last_insert_id();
  audit(uow, actor.username, actor.role, "section_create", stage.name + " · " + wanted);
  return section_by_id(uow, id);
}

std::vector<std::string> bulk_codes(std::string_view names, int count, std::string_view prefix, int start_at) {
  std::vector<std::string> codes;
  std::set<std::string> seen;
  // Repeats are compared after trimming and the first occurrence keeps its place: "B, A,B" gives
  // B, A.
  auto take = [&](std::string_view piece) {
    std::string code = core::trim_ascii(piece);
    if (!code.empty() && seen.insert(code).second) codes.push_back(std::move(code));
  };
  // begin marks the start of the current piece and i scans ahead byte by byte. That works on UTF-8
  // because an ASCII separator never occurs inside a multi-byte character.
  std::size_t begin = 0;
  for (std::size_t i = 0; i < names.size();) {
    std::size_t sep = 0;
    // "\r\n" counts as two separators; the empty piece between them is dropped by take().
    if (names[i] == ',' || names[i] == '\n' || names[i] == '\r') sep = 1;
    else if (names.substr(i).starts_with(kArabicComma)) sep = kArabicComma.size();
    if (sep) {
      take(names.substr(begin, i - begin));
      i += sep;
      begin = i;
    } else {
      ++i;
    }
  }
  // The last piece has no separator after it. With empty input this passes an empty piece, which
  // is dropped.
  take(names.substr(begin));

  // Also reached when names holds nothing but separators. Prefix "A", start_at 3 and count 2 give
  // "A 3" and "A 4"; with an empty prefix the outer trim removes the leading space and leaves "3"
  // and "4".
  if (codes.empty() && count > 0) {
    const std::string p = core::trim_ascii(prefix);
    for (int n = start_at; n < start_at + count; ++n) codes.push_back(core::trim_ascii(p + " " + std::to_string(n)));
  }
  return codes;
}

// Active codes are skipped rather than refused, so created can be lower than total, which counts
// every distinct code asked for.
BulkResult bulk_create_sections(core::UnitOfWork& uow, std::string_view stage_name, std::string_view names,
                                int count, std::string_view prefix, int start_at, const Actor& actor) {
  const StageRef stage = stage_or_refuse(uow, stage_name);
  const auto codes = bulk_codes(names, count, prefix, start_at);
  // Both limits are checked before the first write, so a refused request changes no section.
  if (codes.empty()) refuse(400, MSG_NOTHING_TO_CREATE);
  if (codes.size() > MAX_BULK_SECTIONS) refuse(400, MSG_TOO_MANY_SECTIONS);

  const auto base = uow.scalar<int64_t>(kCountStageSections, stage.name);
  const core::Instant now = core::utcnow();
  BulkResult result;
  result.total = static_cast<int>(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (auto existing = uow.query_one(kFindSectionByCode, stage.name, codes[i])) {
      if (existing->get<bool>(1)) continue;
      uow.exec(kReviveSection, now, existing->get<int64_t>(0));
    } else {
      // New sections go after the existing ones. With 3 rows in the stage and four codes of which
      // the second exists already, the new ones get 3, 5 and 6; the gap does not matter because
      // the value is only sorted on.
      uow.exec(kInsertSection, stage.id, stage.name, codes[i], "", base + static_cast<int64_t>(i), now);
    }
    ++result.created;
  }
  audit(uow, actor.username, actor.role, "section_bulk", stage.name + " · " + std::to_string(result.created) + " شعبة");
  return result;
}

int assign_students(core::UnitOfWork& uow, std::string_view stage_name, std::string_view code,
                    const std::vector<std::string>& student_nos, std::string_view from_date, const Actor& actor) {
  const std::string stage = core::trim_ascii(stage_name);
  // The stage is not looked up on its own, so an unknown stage is reported as an unknown section.
  auto section = uow.query_one(kFindSectionByCode, stage, core::trim_ascii(code));
  if (!section || !section->get<bool>(1)) refuse(404, MSG_UNKNOWN_SECTION);
  const std::string section_code = core::trim_ascii(code);
  const std::string start = core::trim_ascii(from_date);
  // Closing with a start date that is not a date leaves the end open.
  const std::string close_on = start.empty() ? std::string() : day_before(start).value_or("");
  const core::Instant now = core::utcnow();

  int assigned = 0;
  for (const auto& raw : student_nos) {
    auto student = uow.query_one(kFindStudent, core::trim_ascii(raw));
    // Unknown student numbers are passed over silently; the caller sees them only as a lower
    // returned count.
    if (!student) continue;
    const auto student_id = student->get<int64_t>(0);
    bool already_placed = false;
    for (const auto& m : uow.query(kActiveMemberships, student_id, stage)) {
      const auto membership_id = m.get<int64_t>(0);
      if (m.get<std::string>(1) == section_code && m.get<std::string>(2) == start) {
        already_placed = true;
        break;
      }
      if (!start.empty()) {
        // Closing only ever shortens: a membership that already ended earlier
        // keeps its end, or the student would be back in that section for
        // lectures it never attended.
        const std::string to = m.get<std::string>(3);
        // ISO dates compare correctly as text. For a move from 2026-03-10, close_on is 2026-03-09:
        // an open membership gets that end, one ending 2026-04-01 is shortened to it, and one that
        // ended 2026-02-01 is left alone.
        const bool shortens = to.empty() || (!close_on.empty() && close_on < to);
        // The second test avoids a pointless write when both ends are empty, which happens when
        // the start is not a valid date.
        if (shortens && to != close_on) uow.exec(kCloseMembership, close_on, now, membership_id);
      } else {
        // Without a start date the new placement covers the whole term, so no earlier slice may
        // remain beside it.
        uow.exec(kDeactivateMembership, now, membership_id);
      }
    }
    if (already_placed) continue;
    place(uow, stage, section_code, student_id, student->get<std::string>(1), start, now);
    ++assigned;
  }

  std::string detail = stage + " · " + section_code + " · " + std::to_string(assigned) + " طالباً";
  if (!start.empty()) detail += " · من " + start;
  // One audit row covers the whole call and is written even when nobody was placed.
  audit(uow, actor.username, actor.role, "section_assign", detail);
  return assigned;
}

DistributeResult distribute_stage(core::UnitOfWork& uow, std::string_view stage_name, std::string_view mode,
                                  std::string_view from_date, bool only_unassigned, const Actor& actor) {
  uow.write_alone();  // a long write: units done before it must not wait for its COMMIT
  const std::string stage = core::trim_ascii(stage_name);
  std::vector<std::string> codes;
  for (const auto& r : uow.query(kDistributeSections, stage)) codes.push_back(r.get<std::string>(1));
  // An unknown stage ends here too, as it has no sections. The check also keeps n above zero for
  // the divisions below.
  if (codes.empty()) refuse(400, MSG_STAGE_HAS_NO_SECTIONS);
  const auto students = uow.query(only_unassigned ? kUnassignedStageStudents : kStageStudents, stage);

  DistributeResult result;
  result.sections = static_cast<int>(codes.size());
  // Nothing was placed, so no audit row is written.
  if (students.empty()) return result;

  const std::size_t n = codes.size(), m = students.size();
  const std::string start = core::trim_ascii(from_date);
  const core::Instant now = core::utcnow();
  // Section of the i-th student: in turn, or consecutive blocks in roster
  // order where the first (m mod n) sections take one more.
  const std::size_t small = m / n, big_sections = m % n;
  for (std::size_t i = 0; i < m; ++i) {
    std::size_t s;
    if (mode == "roundrobin") {
      s = i % n;
    } else {
      // With 10 students and 3 sections, small is 3 and big_sections is 1, so in_big is 4:
      // students 0 to 3 go to section 0, 4 to 6 to section 1, and 7 to 9 to section 2.
      const std::size_t in_big = big_sections * (small + 1);
      // With fewer students than sections small is 0, but then in_big equals m, so the division by
      // small is never reached.
      s = i < in_big ? i / (small + 1) : big_sections + (i - in_big) / small;
    }
    place(uow, stage, codes[s], students[i].get<int64_t>(0), students[i].get<std::string>(1), start, now);
    // Counts every student handled, including one whose slice already existed.
    ++result.placed;
  }
  audit(uow, actor.username, actor.role, "section_distribute",
        stage + " · " + std::to_string(result.placed) + " طالباً على " + std::to_string(n) + " شعبة");
  return result;
}

void retire_section(core::UnitOfWork& uow, int64_t section_id, const Actor& actor) {
  // Read before the update, both to tell an unknown id from a known one and to get the stage and
  // code for the audit text.
  auto row = uow.query_one("SELECT stage_name, code FROM stage_sections WHERE id = ?", section_id);
  if (!row) refuse(404, MSG_UNKNOWN_SECTION);
  uow.exec(kRetireSection, core::utcnow(), section_id);
  audit(uow, actor.username, actor.role, "section_remove",
        row->get<std::string>(0) + " · " + row->get<std::string>(1));
}

}  // namespace kiv::services
