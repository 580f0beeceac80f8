#include "services/roster_import.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "core/clock.h"
#include "core/db.h"
#include "services/audit.h"
#include "services/students.h"

namespace kiv::services::roster_import {

namespace {

constexpr const char* kAllStages = "SELECT id, name FROM stages";
constexpr const char* kAllNumbers =
    "SELECT id, student_no, full_name, department, stage_id, is_active FROM students";
constexpr const char* kActiveNumbers = "SELECT id, student_no FROM students WHERE is_active = 1";
// Rows go in by many a statement: for a roster of thousands, one statement a
// row is mostly the statement's own overhead.
constexpr std::size_t kBatch = 64;

constexpr const char* kInsertHead =
    "INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, is_active, "
    "created_at, updated_at) VALUES ";
constexpr const char* kInsertRow = "(?, ?, ?, ?, ?, '', 1, ?, ?)";
// An empty department in the file keeps the one already on record.
constexpr const char* kUpdateHead =
    "UPDATE students SET full_name = v.column2, "
    "department = CASE WHEN v.column3 = '' THEN students.department ELSE v.column3 END, "
    "stage_id = v.column4, is_active = 1, updated_at = v.column5 FROM (VALUES ";
constexpr const char* kUpdateRow = "(?, ?, ?, ?, ?)";
constexpr const char* kUpdateTail = ") AS v WHERE students.id = v.column1";
constexpr const char* kDeactivateHead = "UPDATE students SET is_active = 0, updated_at = ? WHERE id IN (";
constexpr const char* kDeactivateRow = "?";
constexpr const char* kDeactivateTail = ")";

std::string join_first(const std::vector<std::string>& texts, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size() && i < n; ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

struct BatchSql {
  const char* head;
  const char* row;
  const char* tail;
  int lead_params;  // bound once before the rows' own
};

std::string batch_sql(const BatchSql& b, std::size_t rows) {
  std::string sql = b.head;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) sql += ", ";
    sql += b.row;
  }
  return sql + b.tail;
}

// Runs the statement over the items kBatch at a time: lead(stmt) binds the
// parameters before the rows' own, bind_row(stmt, first index, item) those of one item.
template <class T, class Lead, class BindRow>
void run_batched(core::UnitOfWork& uow, const BatchSql& b, const std::vector<T>& items, Lead&& lead,
                 BindRow&& bind_row) {
  std::optional<core::Stmt> full, tail;
  for (std::size_t start = 0; start < items.size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, items.size() - start);
    core::Stmt& st = n == kBatch ? (full ? *full : full.emplace(uow.prepare(batch_sql(b, n))))
                                 : tail.emplace(uow.prepare(batch_sql(b, n)));
    lead(st);
    int next = b.lead_params + 1;
    for (std::size_t i = 0; i < n; ++i) next = bind_row(st, next, items[start + i]);
    st.exec();
  }
}

struct Write {
  const ParsedRow* row;
  int64_t stage_id;
  int64_t key;  // the import_order of a new student, the id of one on record
};

}  // namespace

ImportResult import_roster(core::UnitOfWork& uow, std::string_view file_name, std::string_view bytes,
                           std::string_view default_stage, bool replace, const Actor& actor) {
  uow.write_alone();  // a long write: units done before it must not wait for its COMMIT
  // Reading the file is the slow part: it runs before the write lock is taken.
  ParseResult parsed = parse(file_name, bytes, default_stage);
  if (parsed.rows.empty() && !parsed.errors.empty()) throw StudentError(400, join_first(parsed.errors, 3, " · "));
  if (default_stage.empty())
    for (const auto& r : parsed.rows)
      if (r.stage.empty()) throw StudentError(400, std::string(MSG_ROWS_WITHOUT_STAGE));

  ImportResult result;
  result.columns_found = parsed.columns_found;
  result.rejected = parsed.rejected;
  result.missing = std::move(parsed.missing);
  if (result.missing.size() > MAX_REPORTED_ERRORS) result.missing.resize(MAX_REPORTED_ERRORS);
  std::vector<std::string> errors = std::move(parsed.errors);

  // The lookups and the writes share one lock: a student added by another
  // request in between could not turn an insert here into a duplicate.
  uow.begin_write();
  std::unordered_map<std::string, int64_t> stages;
  for (const auto& r : uow.query(kAllStages)) stages.emplace(r.get<std::string>(1), r.get<int64_t>(0));
  struct Existing {
    int64_t id;
    std::string full_name, department;
    std::optional<int64_t> stage_id;
    bool active;
  };
  std::unordered_map<std::string, Existing> existing;
  {
    auto all = uow.prepare(kAllNumbers);
    while (all.step()) {
      const auto r = all.row();
      existing.emplace(r.get<std::string>(1), Existing{r.get<int64_t>(0), r.get<std::string>(2), r.get<std::string>(3),
                                                       r.get<std::optional<int64_t>>(4), r.get<int64_t>(5) != 0});
    }
  }

  const std::string now = core::to_db_text(core::utcnow());
  int64_t order = next_import_order(uow);
  std::vector<Write> inserts, updates;
  for (const auto& row : parsed.rows) {
    auto stage = stages.find(row.stage);
    if (stage == stages.end()) {
      errors.push_back(row.student_no + ": المرحلة «" + row.stage + "» غير معرّفة في الإعدادات");
      ++result.skipped;
      continue;
    }
    // parse() lets each number through once, so a new one cannot come twice.
    if (auto found = existing.find(row.student_no); found != existing.end()) {
      const Existing& e = found->second;
      if (e.active && e.full_name == row.full_name && (row.department.empty() || e.department == row.department) &&
          e.stage_id == stage->second)
        ++result.unchanged;
      updates.push_back({&row, stage->second, e.id});
    } else
      inserts.push_back({&row, stage->second, order++});
  }
  run_batched(
      uow, {kUpdateHead, kUpdateRow, kUpdateTail, 0}, updates, [](core::Stmt&) {},
      [&](core::Stmt& st, int i, const Write& w) {
        st.bind(i, w.key).bind(i + 1, w.row->full_name).bind(i + 2, w.row->department).bind(i + 3, w.stage_id);
        st.bind(i + 4, now);
        return i + 5;
      });
  run_batched(
      uow, {kInsertHead, kInsertRow, "", 0}, inserts, [](core::Stmt&) {},
      [&](core::Stmt& st, int i, const Write& w) {
        st.bind(i, w.row->student_no).bind(i + 1, w.row->full_name).bind(i + 2, w.row->department);
        st.bind(i + 3, w.stage_id).bind(i + 4, w.key).bind(i + 5, now).bind(i + 6, now);
        return i + 7;
      });
  result.updated = static_cast<int>(updates.size());
  result.inserted = static_cast<int>(inserts.size());

  if (replace) {
    // The accepted rows are already among all_numbers.
    if (parsed.all_numbers.empty()) {
      errors.emplace_back(MSG_REPLACE_CANCELLED);
    } else {
      std::vector<int64_t> gone;
      {
        auto active = uow.prepare(kActiveNumbers);
        while (active.step()) {
          const auto r = active.row();
          if (!parsed.all_numbers.count(r.get<std::string>(1))) gone.push_back(r.get<int64_t>(0));
        }
      }
      run_batched(
          uow, {kDeactivateHead, kDeactivateRow, kDeactivateTail, 1}, gone, [&](core::Stmt& st) { st.bind(1, now); },
          [](core::Stmt& st, int i, int64_t id) {
            st.bind(i, id);
            return i + 1;
          });
      result.deactivated = static_cast<int>(gone.size());
    }
  }

  audit(uow, actor.username, actor.role, "roster_import",
        std::string(file_name) + " | جديد " + std::to_string(result.inserted) + " | محدَّث " +
            std::to_string(result.updated) + " | معطَّل " + std::to_string(result.deactivated));
  if (errors.size() > MAX_REPORTED_ERRORS) errors.resize(MAX_REPORTED_ERRORS);
  result.errors = std::move(errors);
  return result;
}

}  // namespace kiv::services::roster_import
