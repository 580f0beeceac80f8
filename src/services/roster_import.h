#pragma once
// Roster upload: a workbook or CSV file with Arabic or English headers, read
// into rows of students, then written into the roster. Columns are found by
// their header text, never by position, since every college's file differs.
// A partly bad file still stores its good rows and says, line by line, what
// was wrong with the others.
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::core {
class UnitOfWork;
}
// Only declared here, so that this header stays clear of the database's
// headers (the file reader's cell rows must not meet the result rows).
namespace kiv::services {
struct Actor;
}

namespace kiv::services::roster_import {

inline constexpr std::size_t MAX_UPLOAD_BYTES = 5242880;
inline constexpr std::string_view MSG_TOO_LARGE = "الملف أكبر من 5 ميغابايت";
inline constexpr std::string_view MSG_EMPTY_FILE = "الملف فارغ";
inline constexpr std::string_view MSG_NO_HEADER =
    "لم يُعثر على عمودَي «الرقم الجامعي» و«الاسم». أضف صفّ عناوين في الأعلى بهذين الاسمين.";
inline constexpr std::string_view MSG_ROWS_WITHOUT_STAGE =
    "الملفّ فيه صفوفٌ بلا مرحلة. أضف عمود «المرحلة» أو اختر مرحلةً افتراضيّةً للملفّ كلِّه — فطالبٌ بلا مرحلةٍ "
    "لا يظهر في أيّ محاضرة.";
inline constexpr std::string_view MSG_REPLACE_CANCELLED =
    "لم يُطابَق أيُّ طالبٍ من الملفّ — أُلغي «تعطيل من ليس في الملف» حفاظاً على السجلّ. راجع عمود المرحلة "
    "وترويسة الملفّ.";
inline constexpr std::string_view MSG_CONTROL_CHARACTER = "فيه محرف تحكّم لا يُقبل في الأسماء والأرقام";
inline constexpr std::string_view MSG_DEFAULT_STAGE_CONTROL_CHARACTER = "في اسم المرحلة الافتراضيّة محرف تحكّم";
inline constexpr std::size_t MAX_REPORTED_ERRORS = 20;

struct Alias {
  std::string_view field;
  bool required;
  std::array<std::string_view, 6> headers;  // unused places are empty
};
// The header texts each field answers to, compared after trimming,
// lower-casing and turning "_" into a blank on both sides.
inline constexpr std::array<Alias, 4> ALIASES{{
    {"student_no", true, {"الرقم", "رقم الطالب", "الرقم الجامعي", "id", "student_id", "student_no"}},
    {"full_name", true, {"الاسم", "اسم الطالب", "الاسم الكامل", "name", "full_name", ""}},
    {"department", false, {"القسم", "dept", "department", "", "", ""}},
    {"stage", false, {"الصف", "المرحلة", "level", "stage", "", ""}},
}};

// A header cell as it is compared with the aliases.
std::string header_key(std::string_view header);

struct ParsedRow {
  std::string student_no;
  std::string full_name;
  std::string department;
  std::string stage;
};

struct ParseResult {
  std::vector<ParsedRow> rows;
  std::vector<std::string> errors;
  // Every non-empty normalised number in the file, refused rows included, so
  // that a replacing import never deactivates a student whose row had a fault.
  std::set<std::string> all_numbers;
  // (field, the header text found for it), in the order of ALIASES.
  std::vector<std::pair<std::string, std::string>> columns_found;
  // Rows refused while reading (a missing number or name, a repeated
  // number), however many there are; the errors keep only their sentences.
  int rejected = 0;
  // For each row missing its number or its name: (row, "student_no" or
  // "full_name"), so a screen can name the field the sentence leaves open.
  std::vector<std::pair<int, std::string>> missing;
};

// Reads the file by its name's ending. Never throws for a bad file: an
// unsupported, unreadable, empty or headerless file gives no rows and its
// error; faulty rows give their errors by line.
ParseResult parse(std::string_view file_name, std::string_view bytes, std::string_view default_stage);

struct ImportResult {
  int inserted = 0;
  int updated = 0;
  int skipped = 0;
  int deactivated = 0;
  std::vector<std::string> errors;  // at most MAX_REPORTED_ERRORS
  std::vector<std::pair<std::string, std::string>> columns_found;
  // Beyond the counts above, so that every row of the file is in one count:
  // of `updated`, the rows whose student was active and already held exactly
  // what the row says; the rows refused while reading (not in `skipped`,
  // which counts the unknown stages); the missing fields (at most
  // MAX_REPORTED_ERRORS).
  int unchanged = 0;
  int rejected = 0;
  std::vector<std::pair<int, std::string>> missing;
};

// Parses (before any lock is taken), then writes the rows in file order and,
// with replace, deactivates the active students whose numbers are not in the
// file. Audited roster_import. A file that cannot be imported at all throws
// StudentError 400 and writes nothing.
ImportResult import_roster(core::UnitOfWork& uow, std::string_view file_name, std::string_view bytes,
                           std::string_view default_stage, bool replace, const Actor& actor);

}  // namespace kiv::services::roster_import
