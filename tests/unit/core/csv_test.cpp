/*
 * Checks CSV in both directions, along with the mending of invalid UTF-8 and the trimming of
 * Unicode spaces. read_csv turns bytes into rows of fields, and write_csv turns rows into text
 * behind a byte-order mark. The reader drops one such mark, so plainly written rows come back
 * equal. With CSV_EXPORT the writer also changes cells, guarding formulas and replacing bad bytes.
 */
#include "core/csv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::core {
namespace {

using Rows = std::vector<CsvRow>;

TEST(CsvTest, Reading) {
  struct Case {
    const char* name;
    std::string input;
    Rows expected;
  };
  // Some literals are split, as in "\xBD" "b", because a hex escape would take the following b as
  // one more digit.
  const Case cases[] = {
      {"LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"CRLF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"lone CR", "a,b\rc,d", {{"a", "b"}, {"c", "d"}}},
      {"no final line break", "a,b\nc", {{"a", "b"}, {"c"}}},
      {"empty input", "", {}},
      {"byte-order mark dropped", "\xEF\xBB\xBF" "الرقم,الاسم\n1,علي", {{"الرقم", "الاسم"}, {"1", "علي"}}},
      {"only the leading mark is dropped", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", {{"\xEF\xBB\xBF" "a"}}},
      {"quoted comma", "\"حسن, محمد\",2", {{"حسن, محمد", "2"}}},
      {"doubled quotes", R"("قال ""نعم""",x)", {{"قال \"نعم\"", "x"}}},
      {"quoted LF", "\"سطر\nثان\",x\ny", {{"سطر\nثان", "x"}, {"y"}}},
      {"quoted CRLF kept as written", "\"a\r\nb\"\r\nc", {{"a\r\nb"}, {"c"}}},
      {"empty quoted field", "\"\",a", {{"", "a"}}},
      {"text after a closing quote", "\"ab\"cd,e", {{"abcd", "e"}}},
      {"a quote inside an unquoted field", "a\"b,c", {{"a\"b", "c"}}},
      {"a blank before a quote makes it plain text", " \"a,b\"", {{" \"a", "b\""}}},
      {"blanks are not trimmed", " a , b ", {{" a ", " b "}}},
      {"empty fields", ",,\n,", {{"", "", ""}, {"", ""}}},
      {"blank lines are empty rows", "a\n\n\r\n\rb\n", {{"a"}, {}, {}, {}, {"b"}}},
      {"unclosed quote runs to the end", "a,\"b\nc", {{"a", "b\nc"}}},
      {"quote at the very end", "a,\"", {{"a", ""}}},
      {"undecodable byte", "a\xff" "b", {{"a\xEF\xBF\xBD" "b"}}},
      {"Windows-1256 bytes", "\xc7\xe1\xd1\xde\xe3", {{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
  };
  // Points the table settles: a quote opens a quoted field only as its first character. CRLF is
  // one line break, so the three breaks after "a\n" give three rows, each with no fields at all.
  // Two commas make three empty fields, and a final line break adds no row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_csv(c.input), c.expected);
  }
}

// The cap counts fields over the whole input, not per row: two rows of two fit a limit of 4, and
// the fifth field throws. The message names the limit.
TEST(CsvTest, FieldCountIsCapped) {
  EXPECT_EQ(read_csv("a,b\nc,d", CsvLimits{.max_cells = 4}).size(), 2u);
  try {
    read_csv("a,b\nc,d,e", CsvLimits{.max_cells = 4});
    ADD_FAILURE() << "read without an error";
  } catch (const CsvError& e) {
    EXPECT_EQ(std::string(e.what()), "الملف أكبر من الحدّ المسموح (4 خلية)");
  }
}

TEST(CsvTest, InvalidUtf8BecomesReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string input, expected;
  };
  // One replacement stands for the longest start of a valid character, so the cut-off E2 82 gives
  // one. A byte that cannot continue begins anew: ED allows only 80 to 9F next, so ED A0 80 gives
  // three, and F4 90 80 80 gives four. C0 can never start a character.
  const Case cases[] = {
      {"valid text is unchanged", "علي 😀 a", "علي 😀 a"},
      {"stray continuation byte", "\x80", R},
      {"truncated three-byte character: one replacement", "\xE2\x82" "x", R + "x"},
      {"truncated at the end", "a\xF0\x9F\x98", "a" + R},
      {"overlong NUL: two", "\xC0\x80", R + R},
      {"encoded surrogate: three", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead bytes", "\xF5\xFF", R + R},
      {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_valid_utf8(c.input), c.expected);
  }
}

TEST(CsvTest, TrimSpace) {
  struct Case {
    const char* name;
    std::string input, expected;
  };
  // Spaces are judged as whole characters, not bytes: U+00A0 and U+3000 go, while U+200B and the
  // byte-order mark stay. Scanning back from the end must not take a stray 0x80 for part of a
  // space.
  const Case cases[] = {
      {"ASCII blanks, tabs and line breaks", " \t\r\n a b \n", "a b"},
      {"no-break space and ideographic space", "\xC2\xA0" "2021055\xE3\x80\x80", "2021055"},
      {"typographic spaces", "\xE2\x80\x82\xE2\x80\xAF" "x\xE2\x80\x89", "x"},
      {"zero-width space and BOM are not white space", "\xE2\x80\x8B" "x\xEF\xBB\xBF", "\xE2\x80\x8B" "x\xEF\xBB\xBF"},
      {"Arabic letters untouched", "  علي  ", "علي"},
      {"all blank", " \xC2\xA0 ", ""},
      {"invalid bytes are not space", "\xFF x \xFF", "\xFF x \xFF"},
      {"a trailing continuation byte", " x\x80 ", "x\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(trim_space(c.input)), c.expected);
  }
}

TEST(CsvTest, Writing) {
  struct Case {
    const char* name;
    Rows rows;
    std::string expected;
  };
  const std::string BOM = "\xEF\xBB\xBF";
  // A field is quoted only if it holds a comma, a quote, CR or LF. A semicolon or outer blanks do
  // not call for it. A row without fields still takes up a line.
  const Case cases[] = {
      {"BOM, LF between rows, none after the last", {{"a", "b"}, {"c", "d"}}, BOM + "a,b\nc,d"},
      {"no rows", {}, BOM},
      {"comma quoted", {{"حسن, محمد", "x"}}, BOM + "\"حسن, محمد\",x"},
      {"quote quoted and doubled", {{"قال \"نعم\""}}, BOM + "\"قال \"\"نعم\"\"\""},
      {"LF quoted", {{"a\nb"}}, BOM + "\"a\nb\""},
      {"CR quoted", {{"a\rb"}}, BOM + "\"a\rb\""},
      {"blanks, semicolons and Arabic left alone", {{" علي ; 12.5 "}}, BOM + " علي ; 12.5 "},
      {"empty fields", {{"", "", ""}}, BOM + ",,"},
      {"an empty row in the middle", {{"a"}, {}, {"b"}}, BOM + "a\n\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_csv(c.rows), c.expected);
  }
}

// Every cell of these files is text: the rule applies to each.
TEST(CsvTest, ExportGuardsFormulaCellsAndMendsUtf8) {
  // Spreadsheets may run a cell that begins with one of these characters, so an apostrophe is put
  // in front to keep it text. Only the first character counts: "a=b" is left alone, while a lone
  // "-" is guarded.
  struct Case {
    const char* name;
    std::string cell;
    std::string expected;  // the written file after the BOM
  };
  const std::string BOM = "\xEF\xBB\xBF";
  // The guard comes before the quoting: "\r=1" gains its apostrophe first, then quotes around the
  // whole because of the CR. In the last case C3 expects a continuation byte, so it alone is
  // replaced and "(" survives.
  const Case cases[] = {
      {"a formula", "=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"plus", "+1+2", "'+1+2"},
      {"minus text", "-cmd", "'-cmd"},
      {"at", "@SUM(A1)", "'@SUM(A1)"},
      {"leading tab", "\t=1", "'\t=1"},
      {"leading CR is guarded and quoted", "\r=1", "\"'\r=1\""},
      {"minus alone", "-", "'-"},
      {"an equals sign later in the text", "a=b", "a=b"},
      {"Arabic text", "علي", "علي"},
      {"an empty cell", "", ""},
      {"ill-formed UTF-8 becomes U+FFFD", "x\xC3(", "x\xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_csv({{c.cell}}, CSV_EXPORT), BOM + c.expected);
  }
  // Without the options a cell is written exactly as given.
  EXPECT_EQ(write_csv({{"=1+1", "x\xC3("}}), BOM + "=1+1,x\xC3(");
}

// Uses the writer without CSV_EXPORT, since a guarded cell would come back with its apostrophe.
// The rows hold what needs quoting; a field of one quote, for example, is written as four:
// opening, doubled pair, closing.
TEST(CsvTest, WrittenRowsReadBack) {
  const Rows rows = {{"الرقم", "الاسم", "ملاحظة"},
                     {"2021055", "حسن, محمد", "قال \"نعم\"\nثم \"لا\""},
                     {"", "a\r\nb", ","},
                     {"\"", "x"}};
  EXPECT_EQ(read_csv(write_csv(rows)), rows);
}

}  // namespace
}  // namespace kiv::core
