/*
 * Decides which students a lecture counts for and turns attendance marks into absence figures; it
 * only reads the database. audience goes from one lecture to its students, while reckon with
 * tally, and SubjectLectures with count and current_run, go from one student to the lectures that
 * count. The second pair of routes shares status_of, lecture_counts and tally_days, so a rule
 * changed there changes both. Absence is counted in day keys, not lectures: lectures with the same
 * date and study group form one day.
 */
#include "services/enrolment.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/csv.h"
#include "core/db.h"
#include "core/logging.h"
#include "models/session.h"

namespace kiv::services::enrolment {

namespace {

constexpr const char* kSectionsOf =
    "SELECT id, stage_id, stage_name, code, title, display_order, is_active, created_at, updated_at "
    "FROM stage_sections WHERE stage_name = ? AND is_active = 1 ORDER BY display_order, id";
constexpr const char* kWindowsFor =
    "SELECT code, from_date, to_date FROM section_members "
    "WHERE student_id = ? AND stage_name = ? AND is_active = 1 ORDER BY id";
constexpr const char* kWindowsMap =
    "SELECT student_id, code, from_date, to_date FROM section_members "
    "WHERE stage_name = ? AND is_active = 1 ORDER BY id";
constexpr const char* kStageStudents =
    "SELECT st.id, st.student_no, st.full_name, st.department, st.stage_id, st.import_order, "
    "st.enrolled_from, st.is_active, st.created_at, st.updated_at "
    "FROM students st JOIN stages sg ON sg.id = st.stage_id "
    "WHERE sg.name = ? AND st.is_active = 1 ORDER BY st.import_order, st.id";
// UNION drops duplicates, so a student with both a check-in and an override comes back once; ?1
// lets one bound value serve both halves.
constexpr const char* kMarkedInLecture =
    "SELECT student_id FROM attendance WHERE session_id = ?1 "
    "UNION SELECT student_id FROM attendance_overrides WHERE session_id = ?1";

constexpr std::string_view kMergedSuffix = " — مضمومة";

// The first n code points (the text is valid UTF-8: it came out of the JSON parser).
std::string cut_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so the others mark where one starts, and
    // the cut falls just before character n + 1. With n = 1, "أب" (four bytes) yields its first
    // two bytes, never half a letter.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

// A merge list written by an older or foreign hand may hold any JSON here:
// read it the way a loosely typed reader would, never fail on it.
bool truthy(const nlohmann::json& v) {
  // For strings and containers only emptiness counts, so the strings "0" and "false" are true,
  // while the number 0 and the boolean false are not.
  switch (v.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return v.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !v.empty();
    default: return true;
  }
}

std::string text_of(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key, null, 0 and false all read as empty text, which makes merges_of drop an entry
  // with such a code. A code of 3 written as a number reads as "3".
  if (it == obj.end() || !truthy(*it)) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  if (it->is_number_float()) return core::format_real(it->get<double>());
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool any_admits(const Windows& windows, std::string_view group, std::string_view date) {
  return std::any_of(windows.begin(), windows.end(), [&](const Window& w) { return w.admits(group, date); });
}

std::string opt_text(const core::Row& r, const char* name) {
  return r.get<std::optional<std::string>>(name).value_or(std::string());
}

// The student's status in a subject: not yet placed in a split stage, or a
// split subject with a shared lecture from a release that knew no sections.
std::string_view status_of(bool split, bool undeclared_shared, bool no_windows) {
  // The order decides when both conditions hold: a student without windows in a split subject is
  // UNASSIGNED even if a shared lecture is undeclared. A subject that is not split is OK in every
  // case.
  if (split && no_windows) return UNASSIGNED;
  if (split && undeclared_shared) return UNDECLARED;
  return OK;
}

// Whether one lecture counts for the student.
bool lecture_counts(const Lecture& l, const Windows& w, bool unassigned, bool attended) {
  // A shared lecture counts for the whole stage, and an unassigned student is charged with every
  // lecture, because no window can tell which ones to leave out.
  if (l.study_group.empty() || unassigned || any_admits(w, l.study_group, l.session_date)) return true;
  for (const auto& m : l.merges) {
    // A merge recorded after the lecture ended creates no duty after the
    // fact: it only credits the merged section's members who were there.
    if ((m.live || attended) && any_admits(w, m.code, l.session_date)) return true;
  }
  return false;
}

double rounded_pct(int64_t absent, int64_t total) {
  const double raw = static_cast<double>(absent) / static_cast<double>(total) * 100.0;
  // Rounded once, on the exact binary value, the way every percentage is shown.
  const std::string text = core::format_percent(raw);
  double pct = 0.0;
  // Reading the shown text back makes the number equal to what is displayed; pct stays 0.0 if no
  // number can be read.
  std::from_chars(text.data(), text.data() + text.size(), pct);
  return pct;
}

// absent ÷ total × 100, one decimal; 0.0 without lectures. A college has few
// distinct (absent, total) pairs, each rounded through text once per thread.
double absence_pct(int64_t absent, int64_t total) {
  // Also keeps a total of zero away from the division in rounded_pct.
  if (total <= 0 || absent <= 0) return 0.0;
  constexpr int64_t kMemo = 256;
  // Both indexes must stay below 256 to fit the table. For 3 absences out of 20 the slot is 20 *
  // 256 + 3 = 5123 and holds 15.0.
  if (total >= kMemo || absent > total) return rounded_pct(absent, total);
  // -1.0 marks a slot not yet computed, which works because a percentage is never negative. The
  // table takes 512 KiB in each thread that gets here.
  thread_local std::vector<double> memo(static_cast<std::size_t>(kMemo * kMemo), -1.0);
  double& slot = memo[static_cast<std::size_t>(total * kMemo + absent)];
  if (slot < 0) slot = rounded_pct(absent, total);
  return slot;
}

// The tally over day keys: an excused day leaves both sides, days before
// enrolled_from are left out entirely, present never exceeds total.
// date_of(d) is the date of day key d.
template <class DateOf>
Tally tally_days(const std::vector<DayMarks>& marks, DateOf date_of, std::string_view enrolled_from) {
  Tally t;
  for (std::size_t d = 0; d < marks.size(); ++d) {
    const DayMarks& m = marks[d];
    if (!m.excused && !m.counted) continue;
    // Dates are compared as text, so they must be written year first with padded months and days;
    // the day of enrolment itself is counted.
    if (!enrolled_from.empty() && std::string_view(date_of(d)) < enrolled_from) continue;
    // An excuse wins over attendance on the same day. Of 10 counted days with 1 excused and 7
    // others attended, total is 9, present 7, absent 2 and the percentage 22.2.
    if (m.excused) {
      ++t.excused;
    } else {
      ++t.total;
      if (m.attended) ++t.present;
    }
  }
  t.absent = std::max<int64_t>(t.total - t.present, 0);
  t.pct = absence_pct(t.absent, t.total);
  return t;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::vector<MergeItem> merges_of(std::string_view merged_groups, std::string_view session_uid) {
  std::vector<MergeItem> out;
  if (merged_groups.empty()) return out;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(merged_groups);
  } catch (const nlohmann::json::exception&) {
    core::log("kiv.enrolment")->warn("merged_groups تالف على الجلسة {}", session_uid);
    return out;
  }
  // Valid JSON of another shape gives an empty list without a warning; only text that cannot be
  // parsed is logged.
  if (!doc.is_array()) return out;
  for (const auto& item : doc) {
    if (item.is_object()) {
      std::string code(core::trim_space(text_of(item, "code")));
      if (code.empty()) continue;
      MergeItem m;
      m.code = cut_chars(code, CODE_MAX);
      auto live = item.find("live");
      // A missing flag means not live, so the merge adds no students to audience_codes.
      m.live = live != item.end() && truthy(*live);
      m.at = cut_chars(text_of(item, "at"), MERGE_AT_MAX);
      m.by = cut_chars(text_of(item, "by"), MERGE_BY_MAX);
      out.push_back(std::move(m));
    } else if (item.is_string()) {
      // A bare string carries only a code and is taken as not live. Elements that are neither
      // objects nor strings are skipped.
      std::string_view code = core::trim_space(item.get_ref<const std::string&>());
      if (code.empty()) continue;
      out.push_back(MergeItem{cut_chars(code, CODE_MAX), false, {}, {}});
    }
  }
  return out;
}

std::vector<MergeItem> merges_of(const models::ClassSession& session) {
  return merges_of(session.merged_groups, session.uid);
}

Lecture Lecture::of(const models::ClassSession& session) {
  Lecture l;
  l.id = session.id;
  l.uid = session.uid;
  l.stage_name = session.stage_name;
  l.session_date = session.session_date;
  l.study_group = session.study_group;
  l.group_declared = session.group_declared;
  l.merges = merges_of(session);
  return l;
}

Lecture Lecture::from_row(const core::Row& row) {
  Lecture l;
  l.id = row.get<int64_t>("id");
  l.uid = opt_text(row, "uid");
  l.stage_name = opt_text(row, "stage_name");
  l.session_date = opt_text(row, "session_date");
  l.study_group = opt_text(row, "study_group");
  // NULL reads as undeclared, which matters for a lecture without a study group: it can turn the
  // status of a split subject to UNDECLARED.
  l.group_declared = row.get<std::optional<bool>>("group_declared").value_or(false);
  // The uid must be set before this call, since merges_of names it in its warning.
  l.merges = merges_of(opt_text(row, "merged_groups"), l.uid);
  return l;
}

// The lecture's own group comes first, then the live merges in their stored order without repeats:
// group A with live B, later C and live B again gives A, B. An empty result means a shared
// lecture, which audience reads as the whole stage.
std::vector<std::string> audience_codes(const Lecture& lecture) {
  std::vector<std::string> codes;
  if (lecture.study_group.empty()) return codes;
  codes.push_back(lecture.study_group);
  for (const auto& m : lecture.merges) {
    if (m.live && std::find(codes.begin(), codes.end(), m.code) == codes.end()) codes.push_back(m.code);
  }
  return codes;
}

std::vector<std::string> audience_codes(const models::ClassSession& session) {
  return audience_codes(Lecture::of(session));
}

std::vector<models::StageSection> sections_of(core::UnitOfWork& uow, std::string_view stage_name) {
  std::vector<models::StageSection> out;
  for (const auto& r : uow.query(kSectionsOf, stage_name)) out.push_back(models::StageSection::from_row(r));
  return out;
}

bool Window::admits(std::string_view group, std::string_view date) const {
  // Both ends are inclusive and an empty end is open: from 2025-10-01 without an end admits that
  // day and refuses 2025-09-30. An empty date passes both limits, so only the code decides.
  if (code != group) return false;
  if (!from.empty() && !date.empty() && date < std::string_view(from)) return false;
  if (!to.empty() && !date.empty() && date > std::string_view(to)) return false;
  return true;
}

Windows windows_for(core::UnitOfWork& uow, int64_t student_id, std::string_view stage_name) {
  Windows out;
  for (const auto& r : uow.query(kWindowsFor, student_id, stage_name))
    out.push_back(Window{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2)});
  return out;
}

// A student without an active membership has no entry at all, so callers must look ids up with
// find and treat a missing one as no windows.
WindowsMap windows_map(core::UnitOfWork& uow, std::string_view stage_name) {
  WindowsMap out;
  for (const auto& r : uow.query(kWindowsMap, stage_name))
    out[r.get<int64_t>(0)].push_back(Window{r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3)});
  return out;
}

std::vector<models::Student> Audience::rows() const {
  std::vector<models::Student> out = members;
  out.insert(out.end(), unassigned.begin(), unassigned.end());
  return out;
}

// The sizes can simply be added because audience puts a student in at most one of the two lists.
std::size_t Audience::count() const { return members.size() + unassigned.size(); }

std::set<int64_t> Audience::ids() const {
  std::set<int64_t> out;
  for (const auto& s : members) out.insert(s.id);
  for (const auto& s : unassigned) out.insert(s.id);
  return out;
}

Audience audience(core::UnitOfWork& uow, const Lecture& lecture, const WindowsMap* windows) {
  std::vector<models::Student> stage;
  for (const auto& r : uow.query(kStageStudents, lecture.stage_name)) stage.push_back(models::Student::from_row(r));

  Audience a;
  a.codes = audience_codes(lecture);
  if (a.codes.empty()) {
    a.members = std::move(stage);
    // The sections are checked first: in a stage that has none, an undeclared group is normal and
    // gets no notice. The members are the whole stage in all three cases; only the label, reason
    // and notice differ.
    if (sections_of(uow, lecture.stage_name).empty()) {
      a.reason = "stage";
    } else if (!lecture.group_declared) {
      a.label = LABEL_UNDECLARED;
      a.reason = "undeclared";
      a.notice = NOTICE_UNDECLARED;
    } else {
      a.label = LABEL_SHARED;
      a.reason = "shared";
    }
    return a;
  }

  WindowsMap loaded;
  // A caller with many lectures of one stage can pass the map and save a query per lecture; it
  // must belong to this lecture's stage. loaded is declared outside the block because windows may
  // point to it until the return.
  if (!windows) {
    loaded = windows_map(uow, lecture.stage_name);
    windows = &loaded;
  }
  for (const auto& s : stage) {
    auto it = windows->find(s.id);
    // Unassigned means no active window at all. A student whose windows do not cover this date has
    // been placed elsewhere or at another time, and lands in neither list.
    if (it == windows->end() || it->second.empty()) {
      a.unassigned.push_back(s);
      continue;
    }
    const bool in = std::any_of(a.codes.begin(), a.codes.end(),
                                [&](const std::string& c) { return any_admits(it->second, c, lecture.session_date); });
    if (in) a.members.push_back(s);
  }

  a.label = a.codes.size() == 1 ? a.codes.front() : join(a.codes, " + ") + std::string(kMergedSuffix);

  // One unassigned student is enough to avoid this fallback: the sheet then stays narrowed, with
  // an empty members list.
  if (a.members.empty() && a.unassigned.empty() && !stage.empty()) {
    // Sections exist but nobody has been placed in them for this date yet:
    // charging nobody would hide the lecture from every report.
    a.members = std::move(stage);
    a.reason = "no_members";
    a.notice = "لا طلبة في «" + a.label + "» بتاريخ " + lecture.session_date +
               " — الكشفُ على المرحلة كاملة حتى يصل التوزيع";
    return a;
  }
  // Set only past the whole-stage returns above, where nobody can be off group; off_group_ids
  // compares marks only when it is set.
  a.narrowed = true;
  a.reason = "narrow";
  return a;
}

Audience audience(core::UnitOfWork& uow, const models::ClassSession& session, const WindowsMap* windows) {
  return audience(uow, Lecture::of(session), windows);
}

std::set<int64_t> off_group_ids(core::UnitOfWork& uow, const Lecture& lecture, const Audience& audience) {
  std::set<int64_t> out;
  if (!audience.narrowed) return out;
  // Includes the unassigned, so their marks are not reported as off group.
  const auto expected = audience.ids();
  for (const auto& r : uow.query(kMarkedInLecture, lecture.id)) {
    const auto id = r.get<int64_t>(0);
    if (!expected.count(id)) out.insert(id);
  }
  return out;
}

Reckoning reckon(core::UnitOfWork& uow, int64_t student_id, std::string_view stage_name,
                 const std::vector<Lecture>& rows, const std::set<int64_t>& attended, const Windows* windows) {
  Windows loaded;
  if (!windows) {
    loaded = windows_for(uow, student_id, stage_name);
    windows = &loaded;
  }
  const Windows& w = *windows;

  // Both flags look at all the rows given, counted or not, so rows should hold the subject's full
  // list: leaving out its group lectures would make a split subject look unsplit and change the
  // status.
  const bool split = std::any_of(rows.begin(), rows.end(), [](const Lecture& l) { return !l.study_group.empty(); });
  const bool undeclared = std::any_of(rows.begin(), rows.end(), [](const Lecture& l) {
    return l.study_group.empty() && !l.group_declared;
  });
  Reckoning r;
  r.status = std::string(status_of(split, undeclared, w.empty()));
  const bool unassigned = r.status == UNASSIGNED;
  for (const auto& l : rows) {
    if (!lecture_counts(l, w, unassigned, attended.count(l.id) > 0)) continue;
    r.session_ids.push_back(l.id);
    // Two lectures of group A and one of group B on the same date give two day keys, while
    // session_ids keeps all three ids.
    r.day_keys.emplace(l.session_date, l.study_group);
  }

  // The set sorts the codes and drops repeats, so a student who left A for B and came back shows
  // as "A · B".
  std::set<std::string> codes;
  for (const auto& win : w) codes.insert(win.code);
  r.groups = join(std::vector<std::string>(codes.begin(), codes.end()), " · ");
  return r;
}

Tally tally(const Reckoning& reckoning, const std::map<int64_t, DayKey>& day_of, const std::set<int64_t>& attended,
            const std::set<int64_t>& excused, std::string_view enrolled_from) {
  std::map<DayKey, std::size_t> index;
  std::vector<DayMarks> marks;
  std::vector<const DayKey*> keys;
  // Finds or creates the marks of a day key. keys may point into index because a std::map does not
  // move its keys on insertion, but the returned reference points into a vector, so it must not be
  // kept across another call.
  auto at = [&](const DayKey& k) -> DayMarks& {
    auto [it, fresh] = index.emplace(k, marks.size());
    if (fresh) {
      marks.emplace_back();
      keys.push_back(&it->first);
    }
    return marks[it->second];
  };
  for (const auto& k : reckoning.day_keys) at(k).counted = true;
  for (int64_t id : reckoning.session_ids) {
    auto it = day_of.find(id);
    // A lecture missing from day_of has no known day, so its marks are ignored.
    if (it == day_of.end()) continue;
    const bool is_excused = excused.count(id) > 0, is_attended = attended.count(id) > 0;
    if (!is_excused && !is_attended) continue;
    DayMarks& m = at(it->second);
    // Marks are joined over the day: attending one of two lectures makes the day attended, and one
    // excused lecture excuses it whole.
    m.excused = m.excused || is_excused;
    m.attended = m.attended || is_attended;
  }
  return tally_days(marks, [&](std::size_t d) -> const std::string& { return keys[d]->first; }, enrolled_from);
}

std::map<int64_t, DayKey> day_of(const std::vector<Lecture>& rows) {
  std::map<int64_t, DayKey> out;
  for (const auto& l : rows) out.emplace(l.id, DayKey{l.session_date, l.study_group});
  return out;
}

// Done once per subject so that many students can be counted against it. day_ runs parallel to
// rows_ and points into days_: for two lectures of A on 2025-10-01 and one on 2025-10-08, day_ is
// 0, 0, 1 and recent_ is 1, 0.
SubjectLectures::SubjectLectures(std::vector<Lecture> rows) : rows_(std::move(rows)) {
  std::map<DayKey, uint32_t> index;
  for (const auto& l : rows_) {
    auto [it, fresh] = index.emplace(DayKey{l.session_date, l.study_group}, static_cast<uint32_t>(days_.size()));
    if (fresh) days_.push_back(it->first);
    day_.push_back(it->second);
    split_ = split_ || !l.study_group.empty();
    undeclared_ = undeclared_ || (l.study_group.empty() && !l.group_declared);
  }
  // The map holds the keys in order: walked backwards, the latest date first.
  recent_.reserve(index.size());
  for (auto it = index.rbegin(); it != index.rend(); ++it) recent_.push_back(it->second);
}

// marks must hold one byte per lecture, in the order of the rows given to the constructor; its
// length is not checked. days comes back in the order of days_.
std::string_view SubjectLectures::mark_days(const Windows& windows, const uint8_t* marks,
                                            std::vector<DayMarks>& days) const {
  const std::string_view status = status_of(split_, undeclared_, windows.empty());
  const bool unassigned = status == UNASSIGNED;
  // Clears the whole buffer, not just new elements: callers reuse it, and the previous student's
  // marks would otherwise leak into this count.
  days.assign(days_.size(), DayMarks{});
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const uint8_t m = marks[r];
    // Without sections every lecture is shared and counts.
    if (split_ && !lecture_counts(rows_[r], windows, unassigned, (m & MARK_ATTENDED) != 0)) continue;
    // Reached only for lectures that count, so an excuse on another group's lecture has no effect
    // on the day.
    DayMarks& d = days[day_[r]];
    d.counted = true;
    d.excused = d.excused || (m & MARK_EXCUSED) != 0;
    d.attended = d.attended || (m & MARK_ATTENDED) != 0;
  }
  return status;
}

Count count(const SubjectLectures& lectures, const Windows& windows, const uint8_t* marks,
            std::string_view enrolled_from) {
  // A whole college calls this for every (student, subject): the day marks
  // live in one buffer per thread instead of one allocation per call.
  thread_local std::vector<DayMarks> days;
  Count out;
  // Must come before the tally: it fills days in the order of days_, so index d finds its own date
  // there.
  out.status = lectures.mark_days(windows, marks, days);
  out.tally = tally_days(
      days, [&](std::size_t d) -> const std::string& { return lectures.days_[d].first; }, enrolled_from);
  return out;
}

// Walks back from the latest date and adds up missed day keys until a date with attendance or an
// excuse. Missing 2025-10-22 and 2025-10-15 after attending 2025-10-08 gives length 2, since
// 2025-10-15 and last_lecture 2025-10-22.
Run current_run(const SubjectLectures& lectures, const Windows& windows, const uint8_t* marks,
                std::string_view enrolled_from) {
  thread_local std::vector<DayMarks> days;
  lectures.mark_days(windows, marks, days);
  Run run;
  const auto& recent = lectures.recent_;
  for (std::size_t i = 0; i < recent.size();) {
    const std::string_view date = lectures.days_[recent[i]].first;
    // The dates only get older from here, so the walk can stop instead of skipping.
    if (!enrolled_from.empty() && date < enrolled_from) break;
    // The day keys of this date (one per group), taken together.
    std::size_t end = i;
    int64_t missed = 0;
    bool counted = false, ended = false;
    for (; end < recent.size() && lectures.days_[recent[end]].first == date; ++end) {
      const DayMarks& m = days[recent[end]];
      if (!m.counted) continue;
      counted = true;
      // One attended or excused group ends the run for the whole date, and the other groups missed
      // on it are not added. Without such a mark, two missed groups on one date add 2.
      if (m.excused || m.attended) ended = true;
      else ++missed;
    }
    i = end;
    // A date on which nothing counts for this student neither extends the run nor breaks it.
    if (!counted) continue;
    // Set before the test for the end, so last_lecture is filled even when the latest date was
    // attended and the length stays 0.
    if (run.last_lecture.empty()) run.last_lecture = date;
    if (ended) break;
    run.length += missed;
    run.since = date;
  }
  return run;
}

}  // namespace kiv::services::enrolment
