/*
 * Pins down what normalize_student_no returns: digits of both Arabic scripts become ASCII, blanks
 * at the ends go, and a final ".0" goes when nothing but digits stands before it. A table covers
 * the single cases, and a second test checks that a typed number and a stored one end up as the
 * same text.
 */
#include "services/student_no.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::services {
namespace {

TEST(StudentNoTest, Normalize) {
  struct Case {
    const char* name;
    std::string input, expected;
  };
  // Some rows need two steps to combine: "٢٠٢١.٠" loses its ending only if ٠ counts as 0, and
  // "2021055.0 " only if the blank is gone first.
  const Case cases[] = {
      {"plain", "2021055", "2021055"},
      {"Arabic-Indic digits", "٢٠٢١٠٥٥", "2021055"},
      {"Extended Arabic-Indic digits", "۲۰۲۱۰۵۵", "2021055"},
      {"mixed digits", "٢0۲1", "2021"},
      {"blanks around", "  2021055 \t\n", "2021055"},
      {"Arabic-Indic with blanks around", " ٢٠٢١٠٥٥  ", "2021055"},
      {"no-break spaces around", "\xC2\xA0" "2021055\xC2\xA0", "2021055"},
      {"from a numeric cell", "20211234.0", "20211234"},
      {"from a numeric cell, Arabic-Indic", "٢٠٢١.٠", "2021"},
      {"blank after the .0", "2021055.0 ", "2021055"},
      {".0 alone stays", ".0", ".0"},
      {"two decimals stay", "12.00", "12.00"},
      {"other decimals stay", "12.5", "12.5"},
      {"letters before .0 stay", "PH-2026.0", "PH-2026.0"},
      {"a sign before .0 stays", "-5.0", "-5.0"},
      {"two dots stay", "1.0.0", "1.0.0"},
      {"inner blanks kept", "2021 055", "2021 055"},
      {"letters kept", "PH-2026-101", "PH-2026-101"},
      {"empty", "", ""},
      {"blank", "   ", ""},
      {"other Arabic letters untouched", "ط٢٠", "ط20"},
      {"a lone lead byte is kept", "\xD9", "\xD9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_student_no(c.input), c.expected);
  }
}

TEST(StudentNoTest, TypedAndStoredNumbersCompareEqual) {
  const std::string stored = normalize_student_no(" ٢٠٢١٠٥٥ ");
  EXPECT_EQ(normalize_student_no("2021055"), stored);
  EXPECT_EQ(normalize_student_no("۲۰۲۱۰۵۵"), stored);
  EXPECT_EQ(normalize_student_no("2021055.0"), stored);
  EXPECT_EQ(normalize_student_no(stored), stored);  // applying it twice changes nothing
}

}  // namespace
}  // namespace kiv::services
