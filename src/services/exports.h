#pragma once
// The absence engine's rows as files and answers: the JSON of the absence
// list (written directly: a whole college is tens of thousands of rows), the
// CSV files (through the one CSV writer) and the stage spreadsheet.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv.h"
#include "services/absence_runs.h"
#include "services/reporting.h"

namespace kiv::services::exports {

// {"rows": [...], "policy": {...}, "sessions_considered": n}, every row with
// its thirteen fields in order. Invalid UTF-8 in stored text is replaced.
std::string absence_json(const std::vector<reporting::StudentRow>& rows, const reporting::Policy& policy,
                         int64_t sessions_considered);

// {"rows": [...], "min": n}: the consecutive-absence list, every row with
// its seven fields in order. Invalid UTF-8 in stored text is replaced.
std::string runs_json(const std::vector<absence_runs::RunRow>& rows, int64_t min);

// A text cell as it goes into a CSV file: valid UTF-8, and a leading ' when
// a spreadsheet would otherwise run it as a formula (it begins with =, +, -,
// @, a tab or a carriage return). Numbers are written as numbers, never
// through here.
std::string csv_text(std::string_view text);
std::string csv_int(int64_t v);
std::string csv_real(double v);

// kiv-absence.csv: student_no, full_name, department, stage, subject,
// sessions_total, present_count, excused_count, absent_count, absence_pct,
// alert_label.
std::string absence_csv(const std::vector<reporting::StudentRow>& rows);
// kiv-{period}-{date_from}.csv: the ready report's eight fields.
std::string ready_csv(const std::vector<reporting::StudentRow>& rows);

// Text as it goes into a spreadsheet cell: valid UTF-8 without the control
// characters XML cannot hold (tab, line feed and carriage return stay).
std::string xlsx_text(std::string_view text);

inline constexpr std::string_view STAGE_SHEET = "كشف الغياب";
inline constexpr std::string_view STAGE_SHEET_FALLBACK_TITLE = "كشف نِسَب الغياب";
// The stage spreadsheet: one right-to-left sheet "كشف الغياب" with the title
// (A1), the scope (A2), the header (row 4) and a row per engine row from row 5,
// numbers as numeric cells, the four top rows frozen. Throws
// std::runtime_error when the workbook cannot be written.
std::string stage_workbook(std::string_view title, std::string_view scope_line,
                           const std::vector<reporting::StudentRow>& rows);

}  // namespace kiv::services::exports
