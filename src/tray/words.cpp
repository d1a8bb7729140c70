// The tray's words in English and Greek, and the language taken from LANGUAGE, else from the locale
// variables.
#include "tray/words.h"

namespace quarnel::tray {
namespace {

// The separator goes in front of a name once there is text before it: "Bar" and "Kitchen" give
// "Bar, Kitchen", and an empty list gives empty text.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointers in
// Words. The fields must stay in the order in which the struct declares them.
const Words kEnglish = {
    .enable = "Enable",
    .disable = "Disable",
    .restart = "Restart",
    .not_running = "Quarnel is not running on this PC.",
    .unpaired = "Quarnel is not paired with a shop yet.",
    .disabled = "Quarnel is switched off. Nothing is printed through it.",
    .rejected = "The shop's console no longer accepts this Quarnel. Pair it again.",
    .offline = "No connection to the server. Tickets wait and print when it is back.",
    .working = "Quarnel is working.",
    .starting = "Quarnel is starting.",
    .printers_down = [](std::int64_t n) -> std::string {
      // Only 1 has a wording of its own; any other count, 0 included, goes into the plural
      // sentence.
      if (n == 1) return "One printer cannot be reached.";
      return std::to_string(n) + " printers cannot be reached.";
    },
    .standing_in = [](const std::vector<std::string>& names) -> std::string {
      return "Standing in for " + joined(names) + ": its network printers print through this PC.";
    },
    .receipts = [](std::int64_t n) -> std::string {
      if (n == 0)
        return "Receipts without the internet: no numbers left until the server is reached.";
      if (n == 1) return "Receipts without the internet: one number left.";
      return "Receipts without the internet: " + std::to_string(n) + " numbers left.";
    },
};

// A field added to Words needs an entry here as well as in the English table: one left out
// compiles as empty text or a null function pointer.
const Words kGreek = {
    .enable = "Ενεργοποίηση",
    .disable = "Απενεργοποίηση",
    .restart = "Επανεκκίνηση",
    .not_running = "Το Quarnel δεν εκτελείται σε αυτόν τον υπολογιστή.",
    .unpaired = "Το Quarnel δεν έχει συνδεθεί ακόμη με κατάστημα.",
    .disabled = "Το Quarnel είναι απενεργοποιημένο. Δεν εκτυπώνει τίποτα.",
    .rejected = "Το κατάστημα δεν δέχεται πλέον αυτό το Quarnel. Συνδέστε το ξανά.",
    .offline =
        "Δεν υπάρχει σύνδεση με τον διακομιστή. Οι εκτυπώσεις περιμένουν και θα βγουν όταν "
        "επανέλθει.",
    .working = "Το Quarnel λειτουργεί.",
    .starting = "Το Quarnel ξεκινά.",
    .printers_down = [](std::int64_t n) -> std::string {
      if (n == 1) return "Ένας εκτυπωτής δεν ανταποκρίνεται.";
      return std::to_string(n) + " εκτυπωτές δεν ανταποκρίνονται.";
    },
    .standing_in = [](const std::vector<std::string>& names) -> std::string {
      return "Αναπληρώνει το " + joined(names) +
             ": οι εκτυπωτές δικτύου του τυπώνουν μέσω αυτού του υπολογιστή.";
    },
    .receipts = [](std::int64_t n) -> std::string {
      if (n == 0) {
        return "Αποδείξεις χωρίς διαδίκτυο: δεν απομένουν αριθμοί μέχρι να επανέλθει η σύνδεση.";
      }
      if (n == 1) return "Αποδείξεις χωρίς διαδίκτυο: απομένει ένας αριθμός.";
      return "Αποδείξεις χωρίς διαδίκτυο: απομένουν " + std::to_string(n) + " αριθμοί.";
    },
};

// A locale name as a language name: "el_GR.UTF-8@euro" gives "el-GR"; "C" and "POSIX" none.
std::string fromLocale(std::string_view locale) {
  // Cuts at whichever of the two marks comes first. With neither, the search gives npos and substr
  // keeps the whole name.
  locale = locale.substr(0, locale.find_first_of(".@"));
  // Compared after the cut, so that "C.UTF-8" counts as "C" too.
  if (locale == "C" || locale == "POSIX") return "";
  std::string out(locale);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

}  // namespace

const Words& For(std::string_view language) {
  // Setting bit 0x20 lower-cases an ASCII letter: 'E' (0x45) becomes 'e' (0x65). The length is
  // tested first, so that empty or one-letter text is not indexed past its end. Only two letters
  // are looked at, so "ell" is Greek as well.
  const bool greek =
      language.size() >= 2 && (language[0] | 0x20) == 'e' && (language[1] | 0x20) == 'l';
  return greek ? kGreek : kEnglish;
}

std::string language(EnvFn env) {
  // LANGUAGE is a list of preferences separated by ":"; its first entry is the first choice.
  if (const char* list = env("LANGUAGE"); list != nullptr) {
    std::string_view first(list);
    first = first.substr(0, first.find(':'));
    // An empty first entry falls through to the locale variables, not to the list's second entry:
    // ":en" with LANG "el_GR.UTF-8" gives "el-GR". A first entry of "C" ends the search with empty
    // text.
    if (!first.empty()) return fromLocale(first);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = env(name);
    // The first variable with any text decides, even when it names no language: LC_ALL "C" gives
    // empty text although LANG may be Greek. One that is set but empty is passed over.
    if (value != nullptr && *value != '\0') return fromLocale(value);
  }
  return "";
}

}  // namespace quarnel::tray
