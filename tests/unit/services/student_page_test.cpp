// The phone's pages as text: the boot object cannot end its script element,
// lands right after the empty root element, and the code-entry page escapes
// what it echoes back.
#include "services/student_page.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::services::student_page {
namespace {

// Escaping '<' alone is enough here, since neither an end tag nor a comment opener can begin
// without it; '>' and '/' may stay as they are. The first check searches the whole text, the
// second only the subject's part.
TEST(StudentPageBoot, EveryLessThanIsEscapedAndTextStaysUtf8) {
  struct Case {
    const char* name;
    std::string subject;
    std::string expected_fragment;
  };
  const Case cases[] = {
      {"script end tag", "</script><script>alert(1)</script>", R"("subject":"\u003c/script>\u003cscript>alert(1)\u003c/script>")"},
      {"html comment opener", "<!--", R"("subject":"\u003c!--")"},
      {"arabic as is", "برمجة <1>", "\"subject\":\"برمجة \\u003c1>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = boot_text(accepted_boot("t.sig", c.subject, "الأولى", "2026-03-10"));
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_NE(text.find(c.expected_fragment), std::string::npos) << text;
  }
}

// Compares the complete text, so the order of the keys and the lack of blanks between them count
// too. A comparison of parsed JSON would let a reordering pass.
TEST(StudentPageBoot, KeysInTheirOrder) {
  EXPECT_EQ(boot_text(accepted_boot("abc", "s", "st", "2026-03-10")),
            R"({"ok":true,"ticket":"abc","subject":"s","stage":"st","date":"2026-03-10"})");
  EXPECT_EQ(boot_text(refused_boot("لا توجد محاضرة مفتوحة بهذا الرمز")),
            R"({"ok":false,"reason":"لا توجد محاضرة مفتوحة بهذا الرمز"})");
}

// The page holds the root element twice, so the expected text shows that only the first one gets a
// script after it.
TEST(StudentPageBoot, InsertedOnANewLineAfterTheFirstEmptyRoot) {
  const std::string html = "<html><body><div id=\"root\"></div><div id=\"root\"></div></body></html>";
  const std::string out = insert_boot(html, refused_boot("x"));
  EXPECT_EQ(out,
            "<html><body><div id=\"root\"></div>\n<script>window.__KIV_BOOT__={\"ok\":false,\"reason\":\"x\"}</script>"
            "<div id=\"root\"></div></body></html>");
}

// With no root to anchor on, the script goes to the very end, even after the closing html tag,
// rather than being dropped.
TEST(StudentPageBoot, APageWithoutTheRootStillCarriesTheBoot) {
  const std::string out = insert_boot("<html></html>", refused_boot("x"));
  EXPECT_EQ(out, "<html></html>\n<script>window.__KIV_BOOT__={\"ok\":false,\"reason\":\"x\"}</script>");
}

// Searches for each piece on its own, so the markup between them can change freely. The pattern
// has to list both Arabic digit ranges beside 0-9, or the browser would refuse to submit digits
// still in Arabic form.
TEST(StudentPageJoin, EmptyPageHasTheFieldAndNoMessage) {
  const std::string page = join_page();
  for (const char* needle :
       {"<html lang=\"ar\" dir=\"rtl\">", "<meta charset=\"utf-8\">",
        "content=\"width=device-width, initial-scale=1\"", "<title>تسجيل الحضور</title>", "<h1>تسجيل الحضور</h1>",
        "اكتب الأرقام الستّة المعروضة على الشاشة", "max-width:380px", "#0f172a", "#f1f5f9", "#94a3b8", "#0284c7",
        "<form method=\"get\" action=\"/j\">", "name=\"code\"", "inputmode=\"numeric\"", "pattern=\"[0-9٠-٩۰-۹]*\"",
        "maxlength=\"6\"", "autofocus", "autocomplete=\"off\"", "dir=\"ltr\"", "placeholder=\"------\"",
        "value=\"\"", "tabular-nums", "letter-spacing", ">دخول</button>"}) {
    SCOPED_TRACE(needle);
    EXPECT_NE(page.find(needle), std::string::npos);
  }
  EXPECT_EQ(page.find("class=\"error\""), std::string::npos);
}

// The typed code sits inside a quoted attribute, where a raw quote would end the value early:
// 12"><script> would close the input and open a script.
TEST(StudentPageJoin, MessageAndTypedCodeAreEscaped) {
  const std::string page = join_page("<b>خطأ</b> & \"x\"", "12\"><script>");
  EXPECT_NE(page.find("<div class=\"error\">&lt;b&gt;خطأ&lt;/b&gt; &amp; &quot;x&quot;</div>"), std::string::npos);
  EXPECT_NE(page.find("value=\"12&quot;&gt;&lt;script&gt;\""), std::string::npos);
  // The page's one script element is its own digit converter, after the form.
  const auto script = page.find("<script>");
  // Stops the test if nothing is found, because npos + 1 wraps to 0 and the next search would
  // start again from the top.
  ASSERT_NE(script, std::string::npos);
  EXPECT_EQ(page.find("<script", script + 1), std::string::npos);
  EXPECT_GT(script, page.find("</form>"));
  EXPECT_NE(page.find("#7f1d1d"), std::string::npos);
  EXPECT_NE(page.find("#fecaca"), std::string::npos);
}

TEST(StudentPageJoin, MessageComesBeforeTheForm) {
  const std::string page = join_page("الرقم ستّة أرقام.", "1234");
  auto hint = page.find("اكتب الأرقام");
  auto msg = page.find("الرقم ستّة أرقام.");
  auto form = page.find("<form");
  // A missing message would give npos, the largest size_t, so its presence is settled before
  // positions are compared.
  ASSERT_NE(msg, std::string::npos);
  EXPECT_LT(hint, msg);
  EXPECT_LT(msg, form);
  EXPECT_NE(page.find("value=\"1234\""), std::string::npos);
}

}  // namespace
}  // namespace kiv::services::student_page
