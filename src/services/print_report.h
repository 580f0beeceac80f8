#pragma once
// The college's four official documents as self-contained HTML pages sized
// for A4, printed or saved as PDF from the browser: the absence sheet, the
// daily absence order, the absence-ratio order and the ready (daily, weekly,
// monthly) report. Each carries the institution's names and logos, a title,
// a scope line, a table, signature boxes and a footer.
//
// Every value that comes from data is escaped before it goes into the page,
// so a name holding markup prints as text; text that is not valid UTF-8 is
// repaired first.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/institution.h"
#include "services/reporting.h"

namespace kiv::core {
class UnitOfWork;
class Settings;
}  // namespace kiv::core

namespace kiv::services::print_report {

// What every sheet takes from outside its own arguments.
struct SheetFrame {
  models::Institution institution;  // all empty when no record exists
  std::string app_name;             // the Arabic display name of the application
  std::string generated_at;         // local "YYYY-MM-DD HH:MM"
};
// The institution record, the display name and the local time now.
SheetFrame sheet_frame(core::UnitOfWork& uow, const core::Settings& settings);

// The university and college names joined by " - " (the non-empty ones), or
// the application's name when both are empty.
std::string organisation_line(const SheetFrame& frame);

// "12.5%": the real number followed by a percent sign.
std::string percent_text(double v);

std::string absence_sheet_html(const SheetFrame& frame, const reporting::AbsenceReport& report,
                               const reporting::Filters& filters);

struct AbsentRow {
  std::string student_no;
  std::string full_name;
  std::string stage;
  std::string subject;
  std::string instructor;
};
struct HeldLecture {
  std::string subject;
  std::string stage;
};
std::string daily_absence_order_html(const SheetFrame& frame, std::string_view day, const std::vector<AbsentRow>& rows,
                                     const std::vector<HeldLecture>& sessions);

// The level's name on the order: "الإنذار الأول", "الإنذار الثاني", "الإنذار النهائي".
std::string_view order_level_name(std::string_view level);
// The report already reduced to the rows of that one level.
std::string absence_ratio_order_html(const SheetFrame& frame, const reporting::AbsenceReport& report,
                                     const reporting::Filters& filters, std::string_view level);

// One row of a ready report: field → text (a missing field prints empty).
using ReadyRow = std::vector<std::pair<std::string, std::string>>;
using ReadyColumns = std::vector<std::pair<std::string, std::string>>;  // (field, label)
std::string ready_report_html(const SheetFrame& frame, std::string_view title, std::string_view period,
                              const std::vector<ReadyRow>& rows, const ReadyColumns& columns);

}  // namespace kiv::services::print_report
