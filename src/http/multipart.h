#pragma once
// multipart/form-data bodies (file uploads and their fields).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace kiv::http {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present for file fields (may be empty)
  std::string content_type;             // as sent; empty when the part has none
  std::string data;
};

// Most parts one form may carry; more is refused rather than parsed.
inline constexpr std::size_t kMaxFormParts = 1000;

// Parses the body of a multipart/form-data request. Throws ApiError 400 with an
// Arabic detail when the content type is not multipart/form-data with a
// boundary, or the body is malformed or truncated (no closing delimiter), or a
// part lacks its form-data name.
std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body);
std::vector<FormPart> parse_multipart(const Request& req);

// The first part of that name, if any.
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name);

// The boundary parameter of a multipart content type; nullopt when absent or
// when the type is not multipart/form-data.
std::optional<std::string> multipart_boundary(std::string_view content_type);

inline constexpr std::string_view kNotMultipartDetail = "الطلب ليس نموذجاً متعدد الأجزاء";
inline constexpr std::string_view kBadMultipartDetail = "نموذج الرفع تالف أو ناقص";
inline constexpr std::string_view kTooManyPartsDetail = "عدد أجزاء النموذج أكبر من المسموح";

}  // namespace kiv::http
