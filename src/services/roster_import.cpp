#include "services/roster_import.h"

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
constexpr const char* kInsert =
    "INSERT INTO students (student_no, full_name, department, stage_id, import_order, enrolled_from, is_active, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, '', 1, ?6, ?6)";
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
  int64_t order = next_import_order(uow);
  auto insert = uow.prepare(kInsert);
  auto update = uow.prepare(kUpdate);
  for (const auto& row : parsed.rows) {
    auto stage = stages.find(row.stage);
    if (stage == stages.end()) {
      errors.push_back(row.student_no + ": المرحلة «" + row.stage + "» غير معرّفة في الإعدادات");
      ++result.skipped;
      continue;
    }
    if (auto found = existing.find(row.student_no); found != existing.end()) {
      update.bind_all(row.full_name, row.department, stage->second, now, found->second).exec();
      ++result.updated;
    } else {
      insert.bind_all(row.student_no, row.full_name, row.department, stage->second, order++, now).exec();
      existing.emplace(row.student_no, uow.last_insert_id());
      ++result.inserted;
    }
  }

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
