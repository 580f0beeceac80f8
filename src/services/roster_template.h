#pragma once
// The workbook a registrar downloads, fills in and uploads again: the roster
// sheet with the headers the import looks for, and a sheet of guidance that
// lists this college's stages exactly as they must be typed.
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core {
class UnitOfWork;
}

namespace kiv::services {

inline constexpr std::string_view TEMPLATE_FILE_NAME = "kiv-students-template.xlsx";
inline constexpr std::string_view TEMPLATE_SHEET = "الطلبة";
inline constexpr std::string_view GUIDANCE_SHEET = "إرشادات";
inline constexpr std::string_view DEFAULT_SAMPLE_STAGE = "المرحلة الأولى";

// What the template is made of, read from the database.
struct TemplateContent {
  std::string college_name;
  std::vector<std::string> stages;  // every stage, active or not, by display_order then id
};
TemplateContent template_content(core::UnitOfWork& uow);

// The guidance sheet, one text per row ("" for an empty row).
std::vector<std::string> guidance_lines(const std::vector<std::string>& stages);

// The XLSX bytes of the template. Throws std::runtime_error when the
// workbook cannot be written (no room in the temporary folder).
std::string template_workbook(const TemplateContent& content);

}  // namespace kiv::services
