/*
 * Reckons absence from ended sessions, check-ins and overrides. For the report over a range,
 * Gathered::read loads lectures, roster, marks and windows into memory, visit walks the students
 * on up to four threads without using the database, and absence_report turns each visit into a row
 * and sorts the result. The daily list and the sheet of one session run smaller queries of their
 * own. Which lectures count for a student is decided by the enrolment functions that these paths
 * call. The warning thresholds live in a single alert_policy row, and Policy's defaults stand in
 * while it is missing.
 */
#include "services/reporting.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <set>
#include <tuple>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/canonical_json.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/db_error.h"
#include "models/session.h"
#include "models/user.h"
#include "services/audit.h"
#include "services/enrolment.h"

namespace kiv::services::reporting {

namespace {

namespace en = enrolment;

// The one selection of sessions, shared by the session query and the two
// mark queries: the marks are read through a join on the same conditions,
// never through a list of session ids (SQLite caps bound parameters, and a
// whole college holds thousands of sessions).
#define KIV_SELECTED_SESSIONS                           \
  "cs.ended_at IS NOT NULL "                            \
  "AND (?1 = '' OR cs.stage_name = ?1) "                \
  "AND (?2 = '' OR cs.subject_name = ?2) "              \
  "AND (?3 = '' OR cs.instructor_name = ?3) "           \
  "AND (?4 = '' OR cs.session_date >= ?4) "             \
  "AND (?5 = '' OR cs.session_date <= ?5) "             \
  "AND (?6 IS NULL OR cs.instructor_id = ?6)"

// An empty text or a NULL instructor id switches its condition off. The order by id carries over
// into each subject's list of lectures.
constexpr const char* kSessions =
    "SELECT cs.id, cs.uid, cs.stage_name, cs.subject_name, cs.session_date, cs.study_group, cs.group_declared, "
    "cs.merged_groups FROM class_sessions cs WHERE " KIV_SELECTED_SESSIONS " ORDER BY cs.id";
// CROSS JOIN keeps the sessions the outer loop: the selection is applied
// once per session, and each session's marks are one range of the
// (session_id, student_id) index.
constexpr const char* kCheckins =
    "SELECT a.student_id, cs.id FROM class_sessions cs CROSS JOIN attendance a ON a.session_id = cs.id "
    "WHERE " KIV_SELECTED_SESSIONS;
// The third column is already 1 for excused and 0 for any other status, so IntRows can read it as
// an integer.
constexpr const char* kOverrides =
    "SELECT o.student_id, cs.id, o.status = 'excused' FROM class_sessions cs "
    "CROSS JOIN attendance_overrides o ON o.session_id = cs.id WHERE " KIV_SELECTED_SESSIONS;
#undef KIV_SELECTED_SESSIONS

// Students without a stage (or whose stage row is gone) carry the empty
// stage name and are reckoned against sessions whose stage name is empty.
constexpr const char* kRoster =
    "SELECT st.id, st.student_no, st.full_name, st.department, st.enrolled_from, COALESCE(sg.name, '') "
    "FROM students st LEFT JOIN stages sg ON sg.id = st.stage_id "
    "WHERE st.is_active = 1 AND (?1 = '' OR sg.name = ?1) AND (?2 = '' OR st.department = ?2) "
    "ORDER BY st.import_order, st.id";

constexpr const char* kPolicy = "SELECT warning1_pct, warning2_pct, final_pct FROM alert_policy WHERE id = 1";
// On a conflict the existing row wins; ensure_policy reads the table again afterwards and so
// returns what is really stored.
constexpr const char* kCreatePolicy =
    "INSERT INTO alert_policy (id, warning1_pct, warning2_pct, final_pct, created_at, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?4) ON CONFLICT (id) DO NOTHING";
// On a conflict created_at is left out of the update and keeps its first value.
constexpr const char* kStorePolicy =
    "INSERT INTO alert_policy (id, warning1_pct, warning2_pct, final_pct, created_at, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?4) ON CONFLICT (id) DO UPDATE SET warning1_pct = excluded.warning1_pct, "
    "warning2_pct = excluded.warning2_pct, final_pct = excluded.final_pct, updated_at = excluded.updated_at";

// A roster this large is counted on several threads.
constexpr std::size_t kStudentsPerThread = 1000;
constexpr std::size_t kMaxThreads = 4;

// The order must match ?1 to ?6 in KIV_SELECTED_SESSIONS, and the bindings in IntRows must match
// it too; otherwise sessions and marks would be selected differently.
void bind_selection(core::Stmt& st, const Filters& f) {
  st.bind_all(f.stage, f.subject, f.instructor, f.date_from, f.date_to, f.instructor_id);
}

// A raw read of many rows of integers: the mark queries return a row per
// check-in of the whole college, and copying each into a Row costs more than
// the query itself.
class IntRows {
 public:
  // The texts are bound without a copy (SQLITE_STATIC), so the Filters object must outlive the
  // reader. An instructor id that is not set is left unbound, which SQLite reads as NULL, and that
  // turns the condition off. If preparing fails, the destructor does not run, but stmt_ is then
  // null and there is nothing to finalize.
  IntRows(core::UnitOfWork& uow, const char* sql, const Filters& f) : db_(uow.raw_handle()) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
    auto text = [&](int i, const std::string& v) {
      sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    text(1, f.stage);
    text(2, f.subject);
    text(3, f.instructor);
    text(4, f.date_from);
    text(5, f.date_to);
    if (f.instructor_id) sqlite3_bind_int64(stmt_, 6, *f.instructor_id);
  }
  ~IntRows() { sqlite3_finalize(stmt_); }
  IntRows(const IntRows&) = delete;
  IntRows& operator=(const IntRows&) = delete;
  // at() is valid only after this returned true, and only until the next call. An error while
  // stepping throws, so a broken read cannot pass for the end of the rows.
  bool next() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  int64_t at(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  [[noreturn]] void fail() { throw core::DbError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)); }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Dense positions of record ids (students, sessions): a flat table while the
// ids are not far apart, which is how SQLite hands them out.
class Positions {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;
  void add(int64_t id, uint32_t pos) { pairs_.emplace_back(id, pos); }
  // Call once, after the last add() and before the first of(). The flat table is used while the
  // largest id is at most 8 times the count plus 1,000,000: 1,000 ids allow ids up to 1,008,000,
  // and a largest id of 5,000 takes 5,001 slots. Sparser ids go to the hash map, which keeps one
  // huge id from forcing a huge table.
  void freeze() {
    int64_t max_id = 0;
    for (const auto& [id, pos] : pairs_) max_id = std::max(max_id, id);
    flat_ = max_id < 0 || max_id > static_cast<int64_t>(pairs_.size()) * 8 + 1'000'000 ? false : true;
    if (flat_) {
      table_.assign(static_cast<std::size_t>(max_id) + 1, NONE);
      for (const auto& [id, pos] : pairs_)
        if (id >= 0) table_[static_cast<std::size_t>(id)] = pos;
    } else {
      for (const auto& [id, pos] : pairs_) hash_.emplace(id, pos);
    }
    pairs_.clear();
  }
  uint32_t of(int64_t id) const {
    // An id past the end of the table was not added, so it gives NONE just like an unused slot.
    if (flat_) return id >= 0 && static_cast<std::size_t>(id) < table_.size() ? table_[static_cast<std::size_t>(id)] : NONE;
    auto it = hash_.find(id);
    return it == hash_.end() ? NONE : it->second;
  }

 private:
  std::vector<std::pair<int64_t, uint32_t>> pairs_;
  bool flat_ = true;
  std::vector<uint32_t> table_;
  std::unordered_map<int64_t, uint32_t> hash_;
};

// One mark of a roster student on a selected lecture (its global position).
struct Mark {
  uint32_t student;
  uint32_t lecture;
  uint8_t flag;
};

}  // namespace

// An empty department in the filter means every department, so a head without one needs
// no_students; otherwise they would see the whole college. For an instructor the id is added to
// the filters already given, which narrows them. Other roles keep their filters unchanged.
Filters scoped(Filters f, const models::User& user) {
  if (user.role == "dept_head") {
    f.department = user.department;
    if (user.department.empty()) f.no_students = true;
  } else if (user.role == "instructor") {
    f.instructor_id = user.id;
  }
  return f;
}

// Tested from the highest threshold down, each one inclusive. With thresholds 10, 20 and 30, a
// percentage of 20 gives warning 2 and 9.9 gives no level but still the label LABEL_NONE.
Level level_of(double pct, const Policy& p) {
  if (pct >= p.final_pct) return {LEVEL_FINAL, LABEL_FINAL};
  if (pct >= p.warning2_pct) return {LEVEL_WARNING2, LABEL_WARNING2};
  if (pct >= p.warning1_pct) return {LEVEL_WARNING1, LABEL_WARNING1};
  return {{}, LABEL_NONE};
}

// An empty or unknown level gives an empty text here, not LABEL_NONE.
std::string_view label_of(std::string_view level) {
  if (level == LEVEL_FINAL) return LABEL_FINAL;
  if (level == LEVEL_WARNING2) return LABEL_WARNING2;
  if (level == LEVEL_WARNING1) return LABEL_WARNING1;
  return {};
}

Policy load_policy(core::UnitOfWork& uow) {
  auto r = uow.query_one(kPolicy);
  if (!r) return Policy{};
  return Policy{r->get<double>(0), r->get<double>(1), r->get<double>(2)};
}

// Writes the default row when there is none, so it needs a unit of work the caller will commit;
// load_policy returns the same defaults without writing.
Policy ensure_policy(core::UnitOfWork& uow) {
  if (auto r = uow.query_one(kPolicy)) return Policy{r->get<double>(0), r->get<double>(1), r->get<double>(2)};
  const Policy d;
  uow.exec(kCreatePolicy, d.warning1_pct, d.warning2_pct, d.final_pct, core::utcnow());
  return load_policy(uow);
}

// The thresholds must rise strictly: 10/10/20 fails because 10 < 10 is false. Only the final one
// may reach 100. NaN and infinities fail as well.
bool policy_in_order(const Policy& p) {
  auto within = [](double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; };
  return within(p.warning1_pct, 1, 99) && within(p.warning2_pct, 1, 99) && within(p.final_pct, 1, 100) &&
         p.warning1_pct < p.warning2_pct && p.warning2_pct < p.final_pct;
}

// Stores the values as given; the range and order test is the separate policy_in_order. The policy
// and its audit line go through one unit of work, and the commit is the caller's.
Policy store_policy(core::UnitOfWork& uow, const Policy& p, std::string_view actor, std::string_view actor_role) {
  uow.begin_write();  // the old values in the audit line are the ones replaced
  const Policy old = load_policy(uow);
  uow.exec(kStorePolicy, p.warning1_pct, p.warning2_pct, p.final_pct, core::utcnow());
  using core::format_real;
  audit(uow, actor, actor_role, "alert_policy_update",
        format_real(old.warning1_pct) + "/" + format_real(old.warning2_pct) + "/" + format_real(old.final_pct) +
            " → " + format_real(p.warning1_pct) + "/" + format_real(p.warning2_pct) + "/" +
            format_real(p.final_pct));
  return load_policy(uow);
}

// The order of the steps matters: lectures come first because the roster keeps only students whose
// stage held one, and marks come after both because they are translated into positions in the two.
// An early return leaves the roster empty, while sessions_considered_ keeps the number found.
Gathered Gathered::read(core::UnitOfWork& uow, const Filters& f) {
  Gathered g;
  // stage name → subject name → its selected lectures; std::map orders the
  // UTF-8 names by code point.
  std::map<std::string, std::map<std::string, std::vector<en::Lecture>>> grouped;
  {
    auto st = uow.prepare(kSessions);
    bind_selection(st, f);
    while (st.step()) {
      const auto r = st.row();
      en::Lecture l = en::Lecture::from_row(r);
      ++g.sessions_considered_;
      grouped[l.stage_name][r.get<std::string>("subject_name")].push_back(std::move(l));
    }
  }
  if (g.sessions_considered_ == 0 || f.no_students) return g;

  // Every (stage, subject)'s lectures prepared once, laid out one after
  // another so a student's marks on them are one flat array.
  Positions lecture_at;
  // Gives each lecture a global position. If the first subject has 3 lectures and the second 2,
  // their offsets are 0 and 3 and the second one's lectures sit at 3 and 4. The flags later passed
  // with a subject follow this order of rows.
  for (auto& [stage, subjects] : grouped) {
    auto& list = g.stages_[stage];
    for (auto& [name, rows] : subjects) {
      for (std::size_t i = 0; i < rows.size(); ++i)
        lecture_at.add(rows[i].id, static_cast<uint32_t>(g.lecture_count_ + i));
      // Taken before the move on the next line, which empties rows.
      const std::size_t n = rows.size();
      list.push_back(Subject{name, en::SubjectLectures(std::move(rows)), g.lecture_count_});
      g.lecture_count_ += n;
    }
  }
  grouped.clear();
  lecture_at.freeze();

  Positions student_at;
  for (const auto& r : uow.query(kRoster, f.stage, f.department)) {
    Student s{r.get<int64_t>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3),
              r.get<std::string>(4), r.get<std::string>(5)};
    // This also guarantees that stages_.at() in visit finds the stage of every student kept.
    if (!g.stages_.count(s.stage)) continue;  // nothing was held for this student's stage
    student_at.add(s.id, static_cast<uint32_t>(g.roster_.size()));
    g.roster_.push_back(std::move(s));
  }
  if (g.roster_.empty()) return g;
  student_at.freeze();

  // The marks, bucketed by student (a counting sort: no comparison sort of
  // the college's check-ins).
  std::vector<Mark> marks;
  // Marks of people outside the roster, such as inactive students or those of another department,
  // are dropped here. Column 2 is read only with with_status, as the check-in query has just two
  // columns. An override other than excused counts as attended.
  auto read_marks = [&](const char* sql, bool with_status) {
    IntRows rows(uow, sql, f);
    while (rows.next()) {
      const uint32_t who = student_at.of(rows.at(0));
      const uint32_t lecture = lecture_at.of(rows.at(1));
      if (who == Positions::NONE || lecture == Positions::NONE) continue;
      const uint8_t flag = with_status && rows.at(2) == 1 ? en::MARK_EXCUSED : en::MARK_ATTENDED;
      marks.push_back(Mark{who, lecture, flag});
    }
  };
  read_marks(kCheckins, false);
  read_marks(kOverrides, true);
  // Counts are stored one place further on and then summed, so that first_[i] to first_[i + 1] is
  // student i's range. For three students with 2, 0 and 1 marks the counts 0, 2, 0, 1 become 0, 2,
  // 2, 3, and the second student's range 2 to 2 is empty.
  g.first_.assign(g.roster_.size() + 1, 0);
  for (const auto& m : marks) ++g.first_[m.student + 1];
  for (std::size_t i = 1; i < g.first_.size(); ++i) g.first_[i] += g.first_[i - 1];
  g.marks_.resize(marks.size());
  {
    // A copy of the range starts that moves on as marks are placed; first_ itself must stay
    // unchanged, since visit reads it.
    std::vector<uint32_t> fill(g.first_.begin(), g.first_.end() - 1);
    for (const auto& m : marks) g.marks_[fill[m.student]++] = {m.lecture, m.flag};
  }

  // Loaded once per stage on this thread, so that visit needs no unit of work. Each stage in the
  // roster gets an entry, even one without windows, which visit's windows_.at() relies on.
  for (const auto& s : g.roster_)
    if (!g.windows_.count(s.stage)) g.windows_.emplace(s.stage, en::windows_map(uow, s.stage));
  return g;
}

// One slice per full thousand students, at least 1 and at most 4: 999 students give 1, 2,500 give
// 2 if there are two cores. hardware_concurrency() may return 0, and the inner max keeps the
// clamp's upper bound from falling below its lower one. Callers size their per-slice storage by
// this number.
std::size_t Gathered::slices() const {
  const std::size_t threads =
      std::clamp<std::size_t>(roster_.size() / kStudentsPerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
  return std::min(threads, kMaxThreads);
}

// Calls fn once per student and subject of the student's stage. Calls with different slice numbers
// may run at the same time, so fn may write only to storage of its own slice; within a slice the
// calls come one after another in roster order. It returns after all threads have ended.
void Gathered::visit(const std::function<void(std::size_t slice, const Visit&)>& fn) const {
  if (roster_.empty()) return;
  const en::Windows none;
  // Each student's figures depend on nothing but their own marks.
  auto run_slice = [&](std::size_t slice, std::size_t begin, std::size_t end) {
    // One array per slice, reused for each student. Only the entries a student set are cleared
    // afterwards, so the cost follows the number of marks and not students times lectures. Without
    // the clearing, marks would leak into the next student.
    std::vector<uint8_t> flags(lecture_count_, 0);
    for (std::size_t i = begin; i < end; ++i) {
      const Student& s = roster_[i];
      // The flags are merged, not overwritten, so a lecture with both a check-in and an excuse
      // hands both on to the counting.
      for (uint32_t k = first_[i]; k < first_[i + 1]; ++k) flags[marks_[k].first] |= marks_[k].second;
      const auto& stage_windows = windows_.at(s.stage);
      auto w = stage_windows.find(s.id);
      const en::Windows& mine = w == stage_windows.end() ? none : w->second;
      // The flags pointer starts at the subject's first lecture and is good only during the call,
      // because the array is reused.
      for (const auto& subject : stages_.at(s.stage))
        fn(slice, Visit{i, s, subject, mine, flags.data() + subject.offset});
      for (uint32_t k = first_[i]; k < first_[i + 1]; ++k) flags[marks_[k].first] = 0;
    }
  };
  const std::size_t n = slices();
  // One slot per slice, so the threads write without a lock. An exception leaving a thread's
  // function would end the program, hence the capture.
  std::vector<std::exception_ptr> failed(n);
  {
    // The jthread destructors join at the end of this block, so failed is complete when it is read
    // below.
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < n; ++t)
      workers.emplace_back([&, t] {
        try {
          // Slices are adjacent and cover the roster without gaps: 5,001 students in 4 slices
          // split at 1,250, 2,500 and 3,750, and the last slice takes the odd one.
          run_slice(t, roster_.size() * t / n, roster_.size() * (t + 1) / n);
        } catch (...) {
          failed[t] = std::current_exception();
        }
      });
    try {
      run_slice(0, 0, roster_.size() / n);
    } catch (...) {
      failed[0] = std::current_exception();
    }
  }
  // If several slices failed, the exception of the lowest one is thrown and the others are
  // dropped.
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

// Without a roster the report still carries the policy and the number of sessions considered, so a
// caller can tell "no sessions" from "no students".
AbsenceReport absence_report(core::UnitOfWork& uow, const Filters& f) {
  AbsenceReport report;
  report.policy = load_policy(uow);
  const Gathered g = Gathered::read(uow, f);
  report.sessions_considered = g.sessions_considered();
  const auto& roster = g.roster();
  if (roster.empty()) return report;

  // Ranks for the final order, taken once over the roster and the subject
  // names, so that sorting every row compares numbers, not texts.
  std::vector<uint32_t> name_rank(roster.size());
  {
    std::vector<uint32_t> by_name(roster.size());
    for (uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    std::stable_sort(by_name.begin(), by_name.end(),
                     [&](uint32_t x, uint32_t y) { return roster[x].full_name < roster[y].full_name; });
    // Equal names share a rank, so for namesakes the subject decides next: the names A, A, B get
    // 0, 0, 1.
    uint32_t rank = 0;
    for (std::size_t k = 0; k < by_name.size(); ++k) {
      if (k > 0 && roster[by_name[k]].full_name != roster[by_name[k - 1]].full_name) ++rank;
      name_rank[by_name[k]] = rank;
    }
  }
  // The keys are views into the names held by g, which outlives the map. A subject name used in
  // two stages has one rank. The map is filled completely before the threads start and only read
  // from then on.
  std::map<std::string_view, uint32_t> subject_rank;
  for (const auto& [stage, subjects] : g.stages())
    for (const auto& subject : subjects) subject_rank.emplace(subject.name, 0);
  {
    uint32_t rank = 0;
    for (auto& [name, r] : subject_rank) r = rank++;
  }

  // rows and key grow together, so index i means the same row in both.
  struct Slice {
    std::vector<StudentRow> rows;
    std::vector<uint64_t> key;  // name rank, subject rank
  };
  std::vector<Slice> slices(g.slices());
  g.visit([&](std::size_t slice, const Gathered::Visit& v) {
    const auto c = en::count(v.subject.lectures, v.windows, v.marks, v.student.enrolled_from);
    const auto& t = c.tally;
    const auto& s = v.student;
    StudentRow row;
    row.student_no = s.student_no;
    row.full_name = s.full_name;
    row.department = s.department;
    row.stage = s.stage;
    row.subject = v.subject.name;
    row.sessions_total = t.total;
    // The excused lectures are added back to the tally's total: a total of 8 with 2 excused gives
    // 10.
    row.stage_sessions = t.total + t.excused;
    row.present_count = t.present;
    row.excused_count = t.excused;
    row.absent_count = t.absent;
    row.absence_pct = t.pct;
    const Level lv = level_of(t.pct, report.policy);
    row.alert_level = lv.level;
    row.alert_label = lv.label;
    row.blocking = c.blocking();
    row.student_id = s.id;
    Slice& out = slices[slice];
    out.rows.push_back(std::move(row));
    // The name rank fills the upper 32 bits and the subject rank the lower, so comparing one
    // number compares names first and subjects second. Ranks 3 and 5 give 3 × 2^32 + 5.
    out.key.push_back(uint64_t{name_rank[v.position]} << 32 | subject_rank.at(v.subject.name));
  });
  std::vector<StudentRow> rows;
  std::vector<uint64_t> key;
  // Joining the slices in number order restores the roster order, whatever thread finished first;
  // the last tie-break below depends on it.
  for (auto& sl : slices) {
    rows.insert(rows.end(), std::make_move_iterator(sl.rows.begin()), std::make_move_iterator(sl.rows.end()));
    key.insert(key.end(), sl.key.begin(), sl.key.end());
  }

  std::vector<uint32_t> order(rows.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Highest percentage first, then name, then subject. The index as last criterion leaves no two
  // rows equal, so the result does not change with the number of threads.
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    if (rows[x].absence_pct != rows[y].absence_pct) return rows[x].absence_pct > rows[y].absence_pct;
    if (key[x] != key[y]) return key[x] < key[y];
    return x < y;  // the roster order
  });
  report.rows.reserve(order.size());
  for (uint32_t i : order) report.rows.push_back(std::move(rows[i]));
  return report;
}

// Keeps one row per student number, the one with the highest percentage; on a tie the row seen
// first stays. The input may come in any order, because the result is sorted again at the end.
std::vector<StudentRow> worst_per_student(const std::vector<StudentRow>& rows) {
  std::vector<StudentRow> out;
  // The keys point into the input rows and not into out, whose strings move when it grows or a row
  // is replaced.
  std::unordered_map<std::string_view, std::size_t> at;
  for (const auto& r : rows) {
    auto [it, fresh] = at.emplace(r.student_no, out.size());
    if (fresh) {
      out.push_back(r);
    } else if (r.absence_pct > out[it->second].absence_pct) {
      out[it->second] = r;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const StudentRow& a, const StudentRow& b) {
    if (a.absence_pct != b.absence_pct) return a.absence_pct > b.absence_pct;
    return a.full_name < b.full_name;
  });
  return out;
}

// An empty level means no filtering; it does not pick out the rows without an alert.
std::vector<StudentRow> with_level(std::vector<StudentRow> rows, std::string_view level) {
  if (level.empty()) return rows;
  std::erase_if(rows, [&](const StudentRow& r) { return r.alert_level != level; });
  return rows;
}

std::size_t distinct_students(const std::vector<StudentRow>& rows) {
  std::unordered_set<std::string_view> seen;
  for (const auto& r : rows) seen.insert(r.student_no);
  return seen.size();
}

namespace {

constexpr const char* kDaySessions =
    "SELECT id, uid, stage_name, subject_name, instructor_name, session_date, study_group, group_declared, "
    "merged_groups FROM class_sessions WHERE ended_at IS NOT NULL AND session_date = ?1 "
    "AND (?2 = '' OR stage_name = ?2) ORDER BY id";
constexpr const char* kDayCheckins =
    "SELECT a.student_id, a.session_id FROM class_sessions cs CROSS JOIN attendance a ON a.session_id = cs.id "
    "WHERE cs.ended_at IS NOT NULL AND cs.session_date = ?1 AND (?2 = '' OR cs.stage_name = ?2)";
constexpr const char* kDayOverrides =
    "SELECT o.student_id, o.session_id, o.status FROM class_sessions cs "
    "CROSS JOIN attendance_overrides o ON o.session_id = cs.id "
    "WHERE cs.ended_at IS NOT NULL AND cs.session_date = ?1 AND (?2 = '' OR cs.stage_name = ?2)";
// An inner join, unlike kRoster: a student without a stage row does not appear in the daily list.
constexpr const char* kStageRoster =
    "SELECT st.id, st.student_no, st.full_name, st.enrolled_from FROM students st JOIN stages sg ON sg.id = st.stage_id "
    "WHERE st.is_active = 1 AND sg.name = ?1 ORDER BY st.import_order, st.id";
constexpr const char* kSessionCheckins = "SELECT student_id, checked_in_at FROM attendance WHERE session_id = ?";
constexpr const char* kSessionOverrides = "SELECT student_id, status, note FROM attendance_overrides WHERE session_id = ?";

}  // namespace

// Lists who missed a lecture on one day. The day's sessions are grouped by stage and subject, then
// each student of the stage is checked against each subject, and a row is written for each study
// group whose counting records hold no mark of the student. An empty stage takes in the whole
// college.
DailyAbsence daily_absence(core::UnitOfWork& uow, std::string_view day, std::string_view stage) {
  DailyAbsence out;
  struct Held {
    en::Lecture lecture;
    std::string subject, instructor;
  };
  std::vector<Held> held;
  for (const auto& r : uow.query(kDaySessions, day, stage))
    held.push_back({en::Lecture::from_row(r), r.get<std::string>("subject_name"), r.get<std::string>("instructor_name")});

  // stage → subject → positions in `held`, subjects in the order first held.
  std::map<std::string, std::vector<std::pair<std::string, std::vector<std::size_t>>>> by_stage;
  std::set<std::tuple<std::string, std::string, std::string>> listed;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto& h = held[i];
    auto& subjects = by_stage[h.lecture.stage_name];
    auto it = std::find_if(subjects.begin(), subjects.end(), [&](const auto& p) { return p.first == h.subject; });
    if (it == subjects.end()) it = subjects.insert(subjects.end(), {h.subject, {}});
    it->second.push_back(i);
    // One entry per stage, subject and study group: a subject recorded twice for group A and once
    // for group B gives two entries.
    if (listed.emplace(h.lecture.stage_name, h.subject, h.lecture.study_group).second)
      out.lectures.push_back({h.subject, h.lecture.stage_name});
  }

  std::map<int64_t, std::set<int64_t>> attended;  // student → lectures attended (check-in, left early, manual)
  std::map<int64_t, std::set<int64_t>> marked;    // student → lectures with a check-in or any exception
  for (const auto& r : uow.query(kDayCheckins, day, stage)) {
    attended[r.get<int64_t>(0)].insert(r.get<int64_t>(1));
    marked[r.get<int64_t>(0)].insert(r.get<int64_t>(1));
  }
  for (const auto& r : uow.query(kDayOverrides, day, stage)) {
    // An excuse is no attendance, so it stays out of attended, but it does go into marked: an
    // excused student is not listed as absent.
    if (r.get<std::string>(2) != "excused") attended[r.get<int64_t>(0)].insert(r.get<int64_t>(1));
    marked[r.get<int64_t>(0)].insert(r.get<int64_t>(1));
  }
  // Stands in for students without marks, so that the lambda below can return a reference in
  // either case.
  const std::set<int64_t> nothing;
  auto of = [&](const std::map<int64_t, std::set<int64_t>>& m, int64_t id) -> const std::set<int64_t>& {
    auto it = m.find(id);
    return it == m.end() ? nothing : it->second;
  };

  for (const auto& [stage_name, subjects] : by_stage) {
    const auto windows = en::windows_map(uow, stage_name);
    const en::Windows none;
    for (const auto& r : uow.query(kStageRoster, stage_name)) {
      const int64_t id = r.get<int64_t>(0);
      const std::string enrolled_from = r.get<std::string>(3);
      // A comparison of texts, so both dates must be in a form that sorts by time. A student
      // enrolled from this very day is kept.
      if (!enrolled_from.empty() && std::string_view(enrolled_from) > day) continue;  // not yet enrolled
      auto w = windows.find(id);
      const en::Windows& mine = w == windows.end() ? none : w->second;
      for (const auto& [subject, positions] : subjects) {
        std::vector<en::Lecture> rows;
        for (auto p : positions) rows.push_back(held[p].lecture);
        // Only attended is passed on, since it says where the student really was; marked is used
        // afterwards to decide whether an absence is written.
        const auto reckoning = en::reckon(uow, id, stage_name, rows, of(attended, id), &mine);
        // The lectures that count, by day key: absent from the key when
        // marked in none of its records.
        std::map<std::string, std::pair<bool, std::size_t>> keys;  // group → (marked, first record)
        for (std::size_t k = 0; k < rows.size(); ++k) {
          const auto& l = rows[k];
          if (std::find(reckoning.session_ids.begin(), reckoning.session_ids.end(), l.id) ==
              reckoning.session_ids.end())
            continue;
          // Records of the same study group share one key, and a mark in any of them clears it: if
          // a lecture was recorded twice and the check-in is on the second record, no row is
          // written. The first counting record supplies the instructor's name.
          auto [it, fresh] = keys.emplace(l.study_group, std::make_pair(false, positions[k]));
          if (of(marked, id).count(l.id)) it->second.first = true;
        }
        for (const auto& [group, state] : keys) {
          if (state.first) continue;
          out.rows.push_back({r.get<std::string>(1), r.get<std::string>(2), stage_name, subject,
                              held[state.second].instructor});
        }
      }
    }
  }
  // The sort is stable, so a student's subjects stay in the order first held.
  std::stable_sort(out.rows.begin(), out.rows.end(), [](const DailyAbsent& a, const DailyAbsent& b) {
    if (a.stage != b.stage) return a.stage < b.stage;
    return a.full_name < b.full_name;
  });
  return out;
}

// The audience decides who gets a line; a check-in or exception of someone outside it is not
// shown. Those with neither stay STATE_ABSENT.
std::vector<SessionLine> session_lines(core::UnitOfWork& uow, const models::ClassSession& session) {
  std::map<int64_t, core::Instant> checkins;
  for (const auto& r : uow.query(kSessionCheckins, session.id))
    checkins.emplace(r.get<int64_t>(0), r.get<core::Instant>(1));
  std::map<int64_t, std::pair<std::string, std::string>> exceptions;
  for (const auto& r : uow.query(kSessionOverrides, session.id))
    exceptions.emplace(r.get<int64_t>(0), std::make_pair(r.get<std::string>(1), r.get<std::string>(2)));

  std::vector<SessionLine> out;
  for (const auto& s : en::audience(uow, session).rows()) {
    SessionLine line{s.student_no, s.full_name, STATE_ABSENT, {}, {}};
    auto ex = exceptions.find(s.id);
    if (ex != exceptions.end()) {
      // The note is kept even if a check-in below changes the state to present.
      line.note = ex->second.second;
      const auto& status = ex->second.first;
      // Any status other than the two named here is shown as manual.
      line.state = status == "excused" ? STATE_EXCUSED : status == "left_early" ? STATE_LEFT_EARLY : STATE_MANUAL;
    }
    auto ci = checkins.find(s.id);
    if (ci != checkins.end()) {
      line.state = STATE_PRESENT;  // a check-in outweighs any exception
      const std::tm t = core::to_local_tm(ci->second);
      char buf[16];
      // Local time padded to two digits: hour 9, minute 5 becomes "09:05". The remainders keep
      // each number short enough for buf.
      std::snprintf(buf, sizeof buf, "%02d:%02d", t.tm_hour % 100, t.tm_min % 100);
      line.checked_in = buf;
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kiv::services::reporting
