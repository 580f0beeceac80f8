#pragma once
// Sections split a stage, not a subject: the registrar divides a stage once
// per term and every subject of the stage uses that split. Membership carries a
// start date, so a move in mid-term keeps the student's past lectures counted
// in the old section. Sections and memberships are never deleted: past
// sessions carry their codes.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/roster.h"
#include "services/institution.h"

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

class SectionError : public std::runtime_error {
 public:
  SectionError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

inline constexpr std::string_view MSG_UNKNOWN_STAGE = "مرحلة غير معروفة";
inline constexpr std::string_view MSG_SECTION_EXISTS = "هذه الشعبة موجودة";
inline constexpr std::string_view MSG_UNKNOWN_SECTION = "شعبة غير معروفة";
inline constexpr std::string_view MSG_NOTHING_TO_CREATE = "لا أسماء ولا عدد";
inline constexpr std::string_view MSG_TOO_MANY_SECTIONS = "أكثر من ٢٠٠ شعبة";
inline constexpr std::string_view MSG_STAGE_HAS_NO_SECTIONS = "لا شُعَب لهذه المرحلة بعد";
inline constexpr std::size_t MAX_BULK_SECTIONS = 200;

struct SectionOut {
  int64_t id = 0;
  std::string stage_name;
  std::string code;
  std::string title;
  int64_t members = 0;  // active memberships with this stage and code, whatever their dates
};

// The active sections, by stage name, display_order, id.
std::vector<SectionOut> list_sections(core::UnitOfWork& uow);

// A new section (audited), or the inactive one of that code made active again
// (not audited). 400 for an unknown stage, 409 when the code is active already.
SectionOut create_section(core::UnitOfWork& uow, std::string_view stage_name, std::string_view code,
                          std::string_view title, const Actor& actor);

// The codes a bulk request asks for: `names` split at commas, Arabic commas
// and line breaks, trimmed, empty ones and repeats dropped; when none and
// count > 0, "{prefix} {n}" for n from start_at (an empty prefix gives the
// bare number).
std::vector<std::string> bulk_codes(std::string_view names, int count, std::string_view prefix, int start_at);

struct BulkResult {
  int created = 0;
  int total = 0;
};
BulkResult bulk_create_sections(core::UnitOfWork& uow, std::string_view stage_name, std::string_view names,
                                int count, std::string_view prefix, int start_at, const Actor& actor);

// Places the listed students in the section from from_date (empty: the whole
// term), closing (with a date) or deactivating (without) their other active
// memberships of the stage. Returns how many were placed.
int assign_students(core::UnitOfWork& uow, std::string_view stage_name, std::string_view code,
                    const std::vector<std::string>& student_nos, std::string_view from_date, const Actor& actor);

struct DistributeResult {
  int placed = 0;
  int sections = 0;
};
// Spreads the stage's students over its active sections: "roundrobin" in turn,
// any other mode in consecutive blocks. only_unassigned leaves out students
// who already have an active membership in the stage.
DistributeResult distribute_stage(core::UnitOfWork& uow, std::string_view stage_name, std::string_view mode,
                                  std::string_view from_date, bool only_unassigned, const Actor& actor);

struct MemberOut {
  std::string code;
  std::string student_no;
  std::string full_name;
  std::string from_date;  // empty: from the start of term
  std::string to_date;    // empty: open
};
// The stage's active memberships with the student's name, by section order,
// then the roster's order; a closed slice is listed beside the open one.
std::vector<MemberOut> list_members(core::UnitOfWork& uow, std::string_view stage_name);

// Makes the section inactive (audited); its memberships stay. 404 for an unknown id.
void retire_section(core::UnitOfWork& uow, int64_t section_id, const Actor& actor);

// "YYYY-MM-DD" of the day before a valid date; nullopt for anything else.
std::optional<std::string> day_before(std::string_view date);

}  // namespace kiv::services
