/*
 * Builds the sample roster workbook that users fill in and upload. template_content reads the
 * college name and the stages from the database; template_workbook turns them into two sheets, one
 * with headers and sample rows and one with written guidance, and returns the file's bytes. Only
 * the first step needs a unit of work, so the workbook can be built from any TemplateContent. The
 * library writes to disk, so the bytes take a detour through a temporary file that is deleted
 * before the function returns.
 */
#include "services/roster_template.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/db.h"
#include "core/files.h"
#include "services/institution.h"

namespace kiv::services {

namespace {

// The first name in this order also becomes the stage of the sample rows; id settles equal
// display_order values.
constexpr const char* kStagesInOrder = "SELECT name FROM stages ORDER BY display_order, id";

constexpr lxw_color_t kHeaderFill = 0x1F3B63;
constexpr double kRosterColumnWidth = 26;
constexpr double kHeaderHeight = 24;
constexpr double kGuidanceColumnWidth = 90;
constexpr std::string_view kNoStagesYet = "(لم تُعرَّف مراحل بعد — أضِفها من الإعدادات ← هوية المؤسسة)";

// libxlsxwriter writes only to a named file: one of our own in the temporary
// folder, removed whatever happens.
class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-template-XXXXXX.xlsx").string();
    // The 5 is the length of ".xlsx", which mkstemps leaves in place while it replaces the X's in
    // the buffer. That is why path_ is set only afterwards. The file now exists, so the name stays
    // reserved after the descriptor is closed and the library opens it by name.
    const int fd = mkstemps(pattern.data(), 5);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemps");
    ::close(fd);
    path_ = pattern;
  }
  ~TempFile() {
    // The error_code form does not throw when the removal fails, which matters in a destructor
    // that may run during another exception.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A copy would delete the file while the other object still names it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_roster_sheet(lxw_workbook* wb, const TemplateContent& content) {
  // A string_view need not end in a null byte, so a temporary string supplies one; it lives until
  // the call returns.
  lxw_worksheet* ws = workbook_add_worksheet(wb, std::string(TEMPLATE_SHEET).c_str());
  worksheet_right_to_left(ws);
  lxw_format* header = workbook_add_format(wb);
  format_set_bold(header);
  format_set_font_color(header, LXW_COLOR_WHITE);
  format_set_font_size(header, 12);
  format_set_bg_color(header, kHeaderFill);
  format_set_align(header, LXW_ALIGN_CENTER);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);

  worksheet_set_column(ws, 0, 3, kRosterColumnWidth, nullptr);
  worksheet_set_row(ws, 0, kHeaderHeight, nullptr);
  // Each of these texts must remain among the ALIASES in roster_import.h, or parse would not find
  // the columns of a filled-in template.
  const char* headers[] = {"الرقم", "الاسم", "القسم", "المرحلة"};
  for (lxw_col_t c = 0; c < 4; ++c) worksheet_write_string(ws, 0, c, headers[c], header);
  worksheet_freeze_panes(ws, 1, 0);

  // Using a defined stage means the sample shows a name import_roster will recognise, as it
  // refuses rows whose stage is unknown.
  const std::string stage = content.stages.empty() ? std::string(DEFAULT_SAMPLE_STAGE) : content.stages.front();
  const char* samples[2][2] = {{"PH-2026-101", "اسم الطالب الكامل"}, {"PH-2026-102", "اسم طالب آخر"}};
  for (lxw_row_t r = 0; r < 2; ++r) {
    worksheet_write_string(ws, r + 1, 0, samples[r][0], nullptr);
    worksheet_write_string(ws, r + 1, 1, samples[r][1], nullptr);
    // Without a college name the department cell stays blank, which the import accepts.
    if (!content.college_name.empty()) worksheet_write_string(ws, r + 1, 2, content.college_name.c_str(), nullptr);
    worksheet_write_string(ws, r + 1, 3, stage.c_str(), nullptr);
  }
}

void write_guidance_sheet(lxw_workbook* wb, const TemplateContent& content) {
  lxw_worksheet* ws = workbook_add_worksheet(wb, std::string(GUIDANCE_SHEET).c_str());
  worksheet_right_to_left(ws);
  worksheet_set_column(ws, 0, 0, kGuidanceColumnWidth, nullptr);
  lxw_format* first = workbook_add_format(wb);
  format_set_bold(first);
  format_set_font_size(first, 12);
  const auto lines = guidance_lines(content.stages);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    worksheet_write_string(ws, static_cast<lxw_row_t>(i), 0, lines[i].c_str(), i == 0 ? first : nullptr);
  }
}

}  // namespace

TemplateContent template_content(core::UnitOfWork& uow) {
  TemplateContent out;
  out.college_name = load_institution(uow).college_name;
  for (const auto& r : uow.query(kStagesInOrder)) out.stages.push_back(r.get<std::string>(0));
  return out;
}

std::vector<std::string> guidance_lines(const std::vector<std::string>& stages) {
  std::vector<std::string> lines = {
      "املأ ورقة «الطلبة» ثم ارفع الملف من: الطلبة ← استيراد من ملف.",
      "",
      "· «الرقم» و«الاسم» و«المرحلة» إلزاميّة. «القسم» اختياريّ.",
      "· طالبٌ بلا مرحلةٍ لا يظهر في أيّ محاضرة، ولذلك يُرفض الصفّ.",
      "  فإن كان الملفُّ كلُّه لمرحلةٍ واحدة، اتركِ العمودَ فارغاً واختر  المرحلةَ عند الرفع.",
      "· لا تُغيّر أسماء الأعمدة في السطر الأول، ولا تحذفه.",
      "· احذف الصفّين المثالَين قبل الرفع.",
      "· الرقم الجامعي يجب أن يكون فريداً — المكرَّر يُحدِّث الصفَّ القائم ولا يُنشئ ثانياً.",
      "",
      "المراحل المعرَّفة في هذه الكلية — اكتبها كما هي حرفاً بحرف:",
  };
  if (stages.empty()) lines.push_back("    · " + std::string(kNoStagesYet));
  // Names are listed exactly as stored because the import looks a stage up by its exact text.
  for (const auto& s : stages) lines.push_back("    · " + s);
  return lines;
}

std::string template_workbook(const TemplateContent& content) {
  // Declared first so that it is destroyed last: the file outlives both the closing and the
  // reading back, and is removed when a step throws as well.
  TempFile file;
  lxw_workbook* wb = workbook_new(file.path().c_str());
  if (!wb) throw std::runtime_error("workbook_new failed");
  write_roster_sheet(wb, content);
  write_guidance_sheet(wb, content);
  // Closing is what writes the workbook to disk and frees wb, so it must come before the read, and
  // wb must not be used after it.
  if (const lxw_error err = workbook_close(wb); err != LXW_NO_ERROR)
    throw std::runtime_error(std::string("workbook_close: ") + lxw_strerror(err));
  // The bytes are held in memory from here, so the result does not depend on the file that is
  // about to be removed.
  auto bytes = core::read_text(file.path());
  if (!bytes) throw std::runtime_error("the template workbook could not be read back");
  return std::move(*bytes);
}

}  // namespace kiv::services
