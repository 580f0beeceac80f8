/*
 * Pins down the key under which two spellings of a person's name count as the same. The first test
 * feeds single inputs through normalize_name and compares exact results, covering marks, titles,
 * letter forms, case, blanks and invalid bytes. The second compares keys with each other, so it
 * still holds if the form of the key changes as long as the grouping stays.
 */
#include "services/names_normalize.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::services {
namespace {

TEST(NamesNormalizeTest, Examples) {
  struct Case {
    const char* name;
    std::string input, expected;
  };
  // Four times "م." before a name shows why list order matters: cutting "م.م." twice leaves the
  // bare name, while cutting "م." first would use up the three passes and leave one behind. Some
  // literals are split after a hex escape, as in "\xB0" "brahim", because b is a hex digit and
  // would otherwise be read as part of the escape.
  const Case cases[] = {
      // The examples every caller relies on.
      {"title د. cut", "د. علي حسن", "علي حسن"},
      {"two blanks collapse", "علي  حسن", "علي حسن"},
      {"final alef maqsura folds to yeh", "على حسن", "علي حسن"},
      {"أ.م.د. cut, then the hamza folds", "أ.م.د. أحمد", "احمد"},
      {"English title, lower case", "Dr. Ali", "ali"},
      {"مدرس cut, مساعد kept", "مدرس مساعد علي", "مساعد علي"},
      {"three titles cut", "أ.د. م.م. دكتور علي", "علي"},
      {"a fourth title stays", "أ.د. م.م. دكتور د. علي", "د. علي"},
      {"مدرس علي is علي", "مدرس علي", "علي"},
      {"مساعد is no title", "مساعد علي", "مساعد علي"},
      {"plain prefix: Drew loses dr", "Drew", "ew"},
      {"Ew", "Ew", "ew"},
      // Empty and blank.
      {"empty", "", ""},
      {"blanks only", " \t\n\xC2\xA0\xE3\x80\x80 ", ""},
      {"a title alone", "د.", ""},
      // Order of the list: the longer dotted titles come first.
      {"م.م. before م.", "م.م.م.م. علي", "علي"},
      {"أ.م.د. before أ.م.", "أ.م.د. أ.م.د. أ.م.د. علي", "علي"},
      {"at most three passes", "dr dr dr dr x", "dr x"},
      // Titles are cut before the folding, so both alef spellings are listed.
      {"undotted alef title", "ا.د. علي", "علي"},
      {"استاذ", "استاذ علي", "علي"},
      {"أستاذ", "أستاذ علي", "علي"},
      {"no blank after the title", "د.علي", "علي"},
      {"Prof. then Dr.", "Prof. Dr. Sara", "sara"},
      {"prof without a dot", "prof sara", "sara"},
      {"mr.", "MR.AHMED", "ahmed"},
      {"ms", "Ms Huda", "huda"},
      {"a title inside the name stays", "علي د. حسن", "علي د. حسن"},
      // Marks removed, before titles are looked for.
      {"short vowels and shadda", "عَلِيّ", "علي"},
      {"tatweel", "عـــلي", "علي"},
      {"superscript alef", "هٰذا", "هذا"},
      {"honorific sign", "محمد\xD8\x90", "محمد"},
      {"a vowel inside a title", "دُكتور علي", "علي"},
      // Letter forms.
      {"alef with hamza below", "إيمان", "ايمان"},
      {"alef with madda, teh marbuta", "آمنة", "امنه"},
      {"waw with hamza", "مؤمن", "مومن"},
      {"yeh with hamza", "هانئ", "هاني"},
      // Compatibility forms and case.
      {"presentation forms", "\xEF\xBB\x8B\xEF\xBB\xA0\xEF\xBB\xB2", "علي"},
      {"full-width Latin", "ＤＲ. ＡＬＩ", "ali"},
      {"upper case", "ALI HASAN", "ali hasan"},
      {"dotted capital I", "\xC4\xB0" "brahim", "i\xCC\x87" "brahim"},
      {"every kind of blank collapses", " علي\xC2\xA0\t\nحسن\xE2\x80\x83", "علي حسن"},
      // Bytes that are not UTF-8 never stop the comparison.
      {"invalid bytes", "\xFF علي", "\xEF\xBF\xBD علي"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_name(c.input), c.expected);
  }
}

TEST(NamesNormalizeTest, SpellingsOfOneInstructorShareAKey) {
  // The key comes from the function itself, so only equality between spellings is tested here.
  const std::string key = normalize_name("علي حسن");
  for (const char* spelling : {"د. علي حسن", "علي  حسن", "على حسن", " أ.د. عَلي حسن ", "مدرس علي حسن", "دكتور علـي حسن"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(normalize_name(spelling), key);
  }
  // Two guards against folding too much: "مساعد" is not a title and stays in the key, and a name
  // with one more letter remains another name.
  EXPECT_NE(normalize_name("مساعد علي حسن"), key);
  EXPECT_NE(normalize_name("علي حسين"), key);
}

}  // namespace
}  // namespace kiv::services
