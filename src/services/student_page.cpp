/*
 * Builds the text of the two pages a phone can get. join_page writes the code-entry form from
 * fixed markup and passes its two variable texts through html_escape. For the interface's page,
 * refused_boot or accepted_boot makes the object, boot_text turns it into JSON that can sit inside
 * a script element, and insert_boot places it. The two escapes are not interchangeable: entities
 * suit markup and attribute values, while script content is not entity-decoded and needs a JSON
 * escape.
 */
#include "services/student_page.h"

namespace kiv::services::student_page {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += ch;
    }
  }
  return out;
}

// An ordered_json keeps the keys in the order they are assigned, so "ok" comes first in the text.
nlohmann::ordered_json refused_boot(std::string_view reason) {
  nlohmann::ordered_json j;
  j["ok"] = false;
  j["reason"] = std::string(reason);
  return j;
}

nlohmann::ordered_json accepted_boot(std::string_view ticket, std::string_view subject, std::string_view stage,
                                     std::string_view date) {
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["ticket"] = std::string(ticket);
  j["subject"] = std::string(subject);
  j["stage"] = std::string(stage);
  j["date"] = std::string(date);
  return j;
}

std::string boot_text(const nlohmann::ordered_json& boot) {
  // Names come from spreadsheets: a damaged byte must not fail the page.
  const std::string raw = boot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  // Each "<" grows from one byte to six, so the 16 spare bytes cover three of them before the
  // string has to grow.
  out.reserve(raw.size() + 16);
  for (char ch : raw) {
    if (ch == '<')
      out += "\\u003c";
    else
      out += ch;
  }
  return out;
}

std::string insert_boot(std::string_view index_html, const nlohmann::ordered_json& boot) {
  const std::string script = "\n<script>window.__KIV_BOOT__=" + boot_text(boot) + "</script>";
  std::string out(index_html);
  auto at = out.find(ROOT_ELEMENT);
  if (at == std::string::npos) {
    out += script;
    return out;
  }
  // Placed after the element's closing tag, so the root itself stays empty.
  out.insert(at + ROOT_ELEMENT.size(), script);
  return out;
}

std::string join_page(std::string_view message, std::string_view typed) {
  std::string h;
  h.reserve(2048);
  h += "<!doctype html>\n<html lang=\"ar\" dir=\"rtl\">\n<head>\n<meta charset=\"utf-8\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  h += "<title>";
  h += PAGE_TITLE;
  h += "</title>\n<style>\n";
  h += "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
       "background:#020617;font-family:\"Noto Sans Arabic\",Tahoma,Arial,sans-serif}\n";
  h += ".card{box-sizing:border-box;width:100%;max-width:380px;margin:16px;padding:24px;border-radius:16px;"
       "background:#0f172a;color:#f1f5f9;text-align:center}\n";
  h += "h1{margin:0 0 8px;font-size:1.5rem}\n";
  h += ".hint{margin:0 0 16px;color:#94a3b8}\n";
  h += ".error{margin:0 0 16px;padding:10px 12px;border-radius:10px;background:#7f1d1d;color:#fecaca}\n";
  h += "input{box-sizing:border-box;width:100%;margin:0 0 12px;padding:12px;border-radius:10px;border:1px solid "
       "#334155;background:#020617;color:#f1f5f9;font-size:2rem;text-align:center;direction:ltr;"
       "font-variant-numeric:tabular-nums;letter-spacing:0.4em}\n";
  // White on this blue reads only as large text (bold from 14 pt): the
  // button's label is set that large.
  h += "button{width:100%;padding:12px;border:0;border-radius:10px;background:#0284c7;color:#ffffff;"
       "font-size:1.25rem;font-weight:bold}\n";
  h += "</style>\n</head>\n<body>\n<main class=\"card\">\n";
  h += "<h1>";
  h += PAGE_TITLE;
  h += "</h1>\n";
  h += "<p class=\"hint\">اكتب الأرقام الستّة المعروضة على الشاشة</p>\n";
  if (!message.empty()) {
    h += "<div class=\"error\">";
    h += html_escape(message);
    h += "</div>\n";
  }
  h += "<form method=\"get\" action=\"/j\">\n";
  // An Arabic keyboard types ٠-٩ (or ۰-۹): the field accepts them and shows
  // them as the digits on the screen; the server converts them too.
  h += "<input name=\"code\" inputmode=\"numeric\" pattern=\"[0-9٠-٩۰-۹]*\" maxlength=\"6\" autofocus "
       "autocomplete=\"off\" dir=\"ltr\" placeholder=\"------\" value=\"";
  // The value attribute is delimited by double quotes, so a quote in the typed text must be an
  // entity or it would end the attribute early.
  h += html_escape(typed);
  h += "\">\n<button type=\"submit\">دخول</button>\n</form>\n</main>\n";
  h += "<script>(function(){var f=document.querySelector('input[name=code]');"
       "f.addEventListener('input',function(){var v=f.value.replace(/[\\u0660-\\u0669]/g,function(d){"
       "return String(d.charCodeAt(0)-0x660)}).replace(/[\\u06f0-\\u06f9]/g,function(d){"
       "return String(d.charCodeAt(0)-0x6f0)});if(v!==f.value)f.value=v})})()</script>\n";
  h += "</body>\n</html>\n";
  return h;
}

}  // namespace kiv::services::student_page
