#include "services/reporting.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/canonical_json.h"
#include "core/clock.h"
#include "core/db.h"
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

constexpr const char* kSessions =
    "SELECT cs.id, cs.uid, cs.stage_name, cs.subject_name, cs.session_date, cs.study_group, cs.group_declared, "
    "cs.merged_groups FROM class_sessions cs WHERE " KIV_SELECTED_SESSIONS " ORDER BY cs.id";
constexpr const char* kCheckins =
    "SELECT a.student_id, a.session_id FROM class_sessions cs JOIN attendance a ON a.session_id = cs.id "
    "WHERE " KIV_SELECTED_SESSIONS;
constexpr const char* kOverrides =
    "SELECT o.student_id, o.session_id, o.status FROM class_sessions cs "
    "JOIN attendance_overrides o ON o.session_id = cs.id WHERE " KIV_SELECTED_SESSIONS;
#undef KIV_SELECTED_SESSIONS

// Students without a stage (or whose stage row is gone) carry the empty
// stage name and are reckoned against sessions whose stage name is empty.
constexpr const char* kRoster =
    "SELECT st.id, st.student_no, st.full_name, st.department, st.enrolled_from, COALESCE(sg.name, '') "
    "FROM students st LEFT JOIN stages sg ON sg.id = st.stage_id "
    "WHERE st.is_active = 1 AND (?1 = '' OR sg.name = ?1) AND (?2 = '' OR st.department = ?2) "
    "ORDER BY st.import_order, st.id";

constexpr const char* kPolicy = "SELECT warning1_pct, warning2_pct, final_pct FROM alert_policy WHERE id = 1";
constexpr const char* kCreatePolicy =
    "INSERT INTO alert_policy (id, warning1_pct, warning2_pct, final_pct, created_at, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?4) ON CONFLICT (id) DO NOTHING";
constexpr const char* kStorePolicy =
    "INSERT INTO alert_policy (id, warning1_pct, warning2_pct, final_pct, created_at, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?4) ON CONFLICT (id) DO UPDATE SET warning1_pct = excluded.warning1_pct, "
    "warning2_pct = excluded.warning2_pct, final_pct = excluded.final_pct, updated_at = excluded.updated_at";

struct RosterStudent {
  int64_t id = 0;
  std::string student_no, full_name, department, enrolled_from, stage;
};

void bind_selection(core::Stmt& st, const Filters& f) {
  st.bind_all(f.stage, f.subject, f.instructor, f.date_from, f.date_to, f.instructor_id);
}

// Marks of the roster's students, as the counting rule wants them: one set of
// lecture ids per student. Read as pairs and sorted first, so each set is
// built in order (no rebalancing search per insert).
using MarkPairs = std::vector<std::pair<std::size_t, int64_t>>;  // (roster index, session id)

std::vector<std::set<int64_t>> to_sets(MarkPairs& pairs, std::size_t n) {
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::set<int64_t>> out(n);
  for (const auto& [who, sid] : pairs) out[who].emplace_hint(out[who].end(), sid);
  return out;
}

}  // namespace

Filters scoped(Filters f, const models::User& user) {
  if (user.role == "dept_head") {
    f.department = user.department;
    if (user.department.empty()) f.no_students = true;
  } else if (user.role == "instructor") {
    f.instructor_id = user.id;
  }
  return f;
}

Level level_of(double pct, const Policy& p) {
  if (pct >= p.final_pct) return {LEVEL_FINAL, LABEL_FINAL};
  if (pct >= p.warning2_pct) return {LEVEL_WARNING2, LABEL_WARNING2};
  if (pct >= p.warning1_pct) return {LEVEL_WARNING1, LABEL_WARNING1};
  return {{}, LABEL_NONE};
}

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

Policy ensure_policy(core::UnitOfWork& uow) {
  if (auto r = uow.query_one(kPolicy)) return Policy{r->get<double>(0), r->get<double>(1), r->get<double>(2)};
  const Policy d;
  uow.exec(kCreatePolicy, d.warning1_pct, d.warning2_pct, d.final_pct, core::utcnow());
  return load_policy(uow);
}

bool policy_in_order(const Policy& p) {
  auto within = [](double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; };
  return within(p.warning1_pct, 1, 99) && within(p.warning2_pct, 1, 99) && within(p.final_pct, 1, 100) &&
         p.warning1_pct < p.warning2_pct && p.warning2_pct < p.final_pct;
}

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

AbsenceReport absence_report(core::UnitOfWork& uow, const Filters& f) {
  AbsenceReport report;
  report.policy = load_policy(uow);

  // stage name → subject name → its selected lectures; std::map orders the
  // UTF-8 names by code point.
  std::map<std::string, std::map<std::string, std::vector<en::Lecture>>> by_stage;
  std::vector<en::Lecture> all;
  {
    auto st = uow.prepare(kSessions);
    bind_selection(st, f);
    while (st.step()) {
      const auto r = st.row();
      en::Lecture l = en::Lecture::from_row(r);
      by_stage[l.stage_name][r.get<std::string>("subject_name")].push_back(l);
      all.push_back(std::move(l));
    }
  }
  report.sessions_considered = static_cast<int64_t>(all.size());
  if (all.empty() || f.no_students) return report;
  const auto day_of = en::day_of(all);
  all.clear();

  std::vector<RosterStudent> roster;
  std::unordered_map<int64_t, std::size_t> index_of;
  for (const auto& r : uow.query(kRoster, f.stage, f.department)) {
    RosterStudent s{r.get<int64_t>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3),
                    r.get<std::string>(4), r.get<std::string>(5)};
    if (!by_stage.count(s.stage)) continue;  // nothing was held for this student's stage
    index_of.emplace(s.id, roster.size());
    roster.push_back(std::move(s));
  }
  if (roster.empty()) return report;

  MarkPairs attended_pairs, excused_pairs;
  {
    auto st = uow.prepare(kCheckins);
    bind_selection(st, f);
    while (st.step()) {
      const auto r = st.row();
      auto it = index_of.find(r.get<int64_t>(0));
      if (it != index_of.end()) attended_pairs.emplace_back(it->second, r.get<int64_t>(1));
    }
  }
  {
    auto st = uow.prepare(kOverrides);
    bind_selection(st, f);
    while (st.step()) {
      const auto r = st.row();
      auto it = index_of.find(r.get<int64_t>(0));
      if (it == index_of.end()) continue;
      (r.get<std::string>(2) == "excused" ? excused_pairs : attended_pairs).emplace_back(it->second,
                                                                                         r.get<int64_t>(1));
    }
  }
  const auto attended = to_sets(attended_pairs, roster.size());
  const auto excused = to_sets(excused_pairs, roster.size());

  std::map<std::string, en::WindowsMap> windows;
  for (const auto& s : roster)
    if (!windows.count(s.stage)) windows.emplace(s.stage, en::windows_map(uow, s.stage));
  const en::Windows none;

  for (std::size_t i = 0; i < roster.size(); ++i) {
    const RosterStudent& s = roster[i];
    const auto& stage_windows = windows.at(s.stage);
    auto w = stage_windows.find(s.id);
    const en::Windows& mine = w == stage_windows.end() ? none : w->second;
    for (const auto& [subject, lectures] : by_stage.at(s.stage)) {
      const auto reckoning = en::reckon(uow, s.id, s.stage, lectures, attended[i], &mine);
      const auto t = en::tally(reckoning, day_of, attended[i], excused[i], s.enrolled_from);
      StudentRow row;
      row.student_no = s.student_no;
      row.full_name = s.full_name;
      row.department = s.department;
      row.stage = s.stage;
      row.subject = subject;
      row.sessions_total = t.total;
      row.stage_sessions = t.total + t.excused;
      row.present_count = t.present;
      row.excused_count = t.excused;
      row.absent_count = t.absent;
      row.absence_pct = t.pct;
      const Level lv = level_of(t.pct, report.policy);
      row.alert_level = lv.level;
      row.alert_label = lv.label;
      row.blocking = reckoning.blocking();
      row.student_id = s.id;
      report.rows.push_back(std::move(row));
    }
  }

  std::stable_sort(report.rows.begin(), report.rows.end(), [](const StudentRow& a, const StudentRow& b) {
    if (a.absence_pct != b.absence_pct) return a.absence_pct > b.absence_pct;
    if (int c = a.full_name.compare(b.full_name)) return c < 0;
    return a.subject < b.subject;
  });
  return report;
}

std::vector<StudentRow> worst_per_student(const std::vector<StudentRow>& rows) {
  std::vector<StudentRow> out;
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

}  // namespace kiv::services::reporting
