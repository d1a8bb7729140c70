/*
 * Checks the sentences of both word tables and the choice of language from text alone, without a
 * tray or the process's real environment. The language cases fill a map that stands in for the
 * environment, and language() reads it through a plain lookup function.
 */
#include "tray/words.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quarnel::tray {
namespace {

TEST(WordsTest, GreekForAnyGreekLanguageElseEnglish) {
  // Mixed case and the three-letter "ell" pass because only the first two letters count, whatever
  // their case.
  for (const char* greek : {"el", "el-GR", "EL-gr", "el-CY", "ell"}) {
    EXPECT_EQ(For(greek).enable, "Ενεργοποίηση") << greek;
  }
  // "e" is too short to hold both letters, and "fr-el" shows that "el" counts only at the start.
  for (const char* other : {"", "en-US", "de-DE", "e", "fr-el"}) {
    EXPECT_EQ(For(other).enable, "Enable") << other;
  }
}

TEST(WordsTest, SentencesWithCountsAndNames) {
  const Words& en = For("en");
  // Both tables are tried with 1 and with a larger count, as each words the singular separately;
  // receipts has a third sentence for 0.
  const Words& el = For("el");
  EXPECT_EQ(en.printers_down(1), "One printer cannot be reached.");
  EXPECT_EQ(en.printers_down(3), "3 printers cannot be reached.");
  EXPECT_EQ(el.printers_down(1), "Ένας εκτυπωτής δεν ανταποκρίνεται.");
  EXPECT_EQ(el.printers_down(2), "2 εκτυπωτές δεν ανταποκρίνονται.");
  EXPECT_EQ(en.standing_in({"Bar", "Kitchen"}),
            "Standing in for Bar, Kitchen: its network printers print through this PC.");
  EXPECT_EQ(el.standing_in({"Bar"}),
            "Αναπληρώνει το Bar: οι εκτυπωτές δικτύου του τυπώνουν μέσω αυτού του υπολογιστή.");
  EXPECT_EQ(en.receipts(0),
            "Receipts without the internet: no numbers left until the server is reached.");
  EXPECT_EQ(en.receipts(1), "Receipts without the internet: one number left.");
  EXPECT_EQ(en.receipts(25), "Receipts without the internet: 25 numbers left.");
  EXPECT_EQ(el.receipts(0),
            "Αποδείξεις χωρίς διαδίκτυο: δεν απομένουν αριθμοί μέχρι να επανέλθει η σύνδεση.");
  EXPECT_EQ(el.receipts(1), "Αποδείξεις χωρίς διαδίκτυο: απομένει ένας αριθμός.");
  EXPECT_EQ(el.receipts(7), "Αποδείξεις χωρίς διαδίκτυο: απομένουν 7 αριθμοί.");
}

// The environment of one case; language() reads it through a plain function.
std::map<std::string, std::string> env_now;
// A missing name gives null, for unset, while a stored empty value gives "", so the cases can tell
// the two apart. The pointer is good only until env_now changes; language() returns its own
// string, so none outlives its case.
const char* lookup(const char* name) {
  auto it = env_now.find(name);
  return it == env_now.end() ? nullptr : it->second.c_str();
}

TEST(WordsTest, LanguageFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"LANG", "el_GR.UTF-8"}}, "el-GR"},
      {{{"LANG", "de_DE@euro"}}, "de-DE"},
      {{{"LANG", "C"}}, ""},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LANG", "POSIX"}}, ""},
      // The first preference wins, even when Greek comes second.
      {{{"LANGUAGE", "en_GB:el_GR"}, {"LANG", "el_GR.UTF-8"}}, "en-GB"},
      {{{"LANGUAGE", "el:en"}, {"LANG", "en_US.UTF-8"}}, "el"},
      // An empty LANGUAGE, or an empty first entry, says nothing.
      {{{"LANGUAGE", ""}, {"LANG", "el_GR.UTF-8"}}, "el-GR"},
      {{{"LANGUAGE", ":en"}, {"LANG", "el_GR.UTF-8"}}, "el-GR"},
      // LC_ALL, then LC_MESSAGES, then LANG; the first one set decides.
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "el_GR"}, {"LANG", "el_GR"}}, "fr-FR"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "el_GR"}, {"LANG", "en_US"}}, "el-GR"},
      {{{"LC_ALL", "C"}, {"LANG", "el_GR.UTF-8"}}, ""},
  };
  for (const Case& c : cases) {
    // Replaces the whole map, so no variable is left over from the case before.
    env_now = c.env;
    // Prints the case's variables on a failure, since the rows have no names.
    EXPECT_EQ(language(lookup), c.want) << ::testing::PrintToString(c.env);
  }
}

}  // namespace
}  // namespace quarnel::tray
