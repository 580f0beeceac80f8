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
constexpr const char* kAllNumbers = "SELECT id, student_no FROM students";
constexpr const char* kActiveNumbers = "SELECT id, student_no FROM students WHERE is_active = 1";
constexpr const char* kInsertHead =
    "INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, is_active, "
    "created_at, updated_at) VALUES ";
// New students go in by many rows a statement: a roster of thousands is
// mostly the statement's own overhead when sent one row at a time.
constexpr std::size_t kInsertBatch = 64;
constexpr int kInsertParams = 6;
// An empty department in the file keeps the one already on record.
constexpr const char* kUpdate =
    "UPDATE students SET full_name = ?1, department = CASE WHEN ?2 = '' THEN department ELSE ?2 END, "
    "stage_id = ?3, is_active = 1, updated_at = ?4 WHERE id = ?5";
constexpr const char* kDeactivate = "UPDATE students SET is_active = 0, updated_at = ? WHERE id = ?";

std::string join_first(const std::vector<std::string>& texts, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size() && i < n; ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

// "INSERT … VALUES (?, ?, ?, ?, ?, '', 1, ?, ?), …" for `rows` rows; the
// instant is bound once per row, twice used.
std::string insert_sql(std::size_t rows) {
  std::string sql = kInsertHead;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t base = i * kInsertParams;
    if (i) sql += ", ";
    sql += "(?" + std::to_string(base + 1) + ", ?" + std::to_string(base + 2) + ", ?" + std::to_string(base + 3) +
           ", ?" + std::to_string(base + 4) + ", ?" + std::to_string(base + 5) + ", '', 1, ?" +
           std::to_string(base + 6) + ", ?" + std::to_string(base + 6) + ")";
  }
  return sql;
}

struct NewRow {
  const ParsedRow* row;
  int64_t stage_id;
  int64_t order;
};

void insert_rows(core::UnitOfWork& uow, const std::vector<NewRow>& rows, const std::string& now) {
  std::optional<core::Stmt> full, tail;
  for (std::size_t start = 0; start < rows.size(); start += kInsertBatch) {
    const std::size_t n = std::min(kInsertBatch, rows.size() - start);
    core::Stmt& st = n == kInsertBatch ? (full ? *full : full.emplace(uow.prepare(insert_sql(n))))
                                       : tail.emplace(uow.prepare(insert_sql(n)));
    for (std::size_t i = 0; i < n; ++i) {
      const NewRow& r = rows[start + i];
      const int base = static_cast<int>(i) * kInsertParams;
      st.bind(base + 1, r.row->student_no)
          .bind(base + 2, r.row->full_name)
          .bind(base + 3, r.row->department)
          .bind(base + 4, r.stage_id)
          .bind(base + 5, r.order)
          .bind(base + 6, now);
    }
    st.exec();
  }
}

}  // namespace

ImportResult import_roster(core::UnitOfWork& uow, std::string_view file_name, std::string_view bytes,
                           std::string_view default_stage, bool replace, const Actor& actor) {
  // Reading the file is the slow part: it runs before the write lock is taken.
  ParseResult parsed = parse(file_name, bytes, default_stage);
  if (parsed.rows.empty() && !parsed.errors.empty())
    throw StudentError(400, join_first(parsed.errors, 3, " · "));
  if (default_stage.empty())
    for (const auto& r : parsed.rows)
      if (r.stage.empty()) throw StudentError(400, std::string(MSG_ROWS_WITHOUT_STAGE));

  ImportResult result;
  result.columns_found = parsed.columns_found;
  std::vector<std::string> errors = std::move(parsed.errors);

  // The lookups and the writes share one lock: a student added by another
  // request in between could not turn an insert here into a duplicate.
  uow.begin_write();
  std::unordered_map<std::string, int64_t> stages;
  for (const auto& r : uow.query(kAllStages)) stages.emplace(r.get<std::string>(1), r.get<int64_t>(0));
  std::unordered_map<std::string, int64_t> existing;
  {
    auto all = uow.prepare(kAllNumbers);
    while (all.step()) {
      const auto r = all.row();
      existing.emplace(r.get<std::string>(1), r.get<int64_t>(0));
    }
  }

  const auto now = core::utcnow();
  const std::string now_text = core::to_db_text(now);
  int64_t order = next_import_order(uow);
  std::vector<NewRow> fresh;
  auto update = uow.prepare(kUpdate);
  for (const auto& row : parsed.rows) {
    auto stage = stages.find(row.stage);
    if (stage == stages.end()) {
      errors.push_back(row.student_no + ": المرحلة «" + row.stage + "» غير معرّفة في الإعدادات");
      ++result.skipped;
      continue;
    }
    // parse() lets a number through once, so a new one cannot come again.
    if (auto found = existing.find(row.student_no); found != existing.end()) {
      update.bind_all(row.full_name, row.department, stage->second, now_text, found->second).exec();
      ++result.updated;
    } else {
      fresh.push_back({&row, stage->second, order++});
      ++result.inserted;
    }
  }
  insert_rows(uow, fresh, now_text);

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
      auto deactivate = uow.prepare(kDeactivate);
      for (int64_t id : gone) deactivate.bind_all(now, id).exec();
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
