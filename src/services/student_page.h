#pragma once
// What a phone is served: the code-entry page, and the interface's page with
// the boot object (refusal or ticket) written into it. Pure text functions, so
// the escaping that keeps a subject name from ending the script element can be
// checked without a server.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::services::student_page {

inline constexpr std::string_view ROOT_ELEMENT = "<div id=\"root\"></div>";
inline constexpr std::string_view PAGE_TITLE = "تسجيل الحضور";
inline constexpr std::string_view MSG_NO_SESSION = "لا توجد محاضرة مفتوحة بهذا الرمز";

// &, <, >, " and ' as entities.
std::string html_escape(std::string_view text);

// {"ok": false, "reason": …}
nlohmann::ordered_json refused_boot(std::string_view reason);
// {"ok": true, "ticket", "subject", "stage", "date"}
nlohmann::ordered_json accepted_boot(std::string_view ticket, std::string_view subject, std::string_view stage,
                                     std::string_view date);

// JSON text, UTF-8 as is, with every "<" written as \u003c.
std::string boot_text(const nlohmann::ordered_json& boot);

// The page with "<script>window.__KIV_BOOT__=…</script>" on a new line right
// after the first empty root element. A page without that element gets the
// script at its end, so the ticket still reaches the phone.
std::string insert_boot(std::string_view index_html, const nlohmann::ordered_json& boot);

// The code-entry page; `message` (a refusal) and `typed` are escaped here.
std::string join_page(std::string_view message = {}, std::string_view typed = {});

}  // namespace kiv::services::student_page
