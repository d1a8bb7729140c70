/*
 * Checks the path from the status document's JSON text to the view the tray shows. The first two
 * tests go through both steps, reading the text with ReadStatus and handing the result to Of, and
 * compare the view with literal sentences. The last two look at the reading alone: which values
 * arrive in the fields, and which documents are refused. The words come from For, so a change to a
 * sentence there must be made here as well.
 */
#include "tray/state.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::tray {
namespace {

// Reads and judges in one step. A failed reading is reported without ending the test, and goes on
// as no status, so the view becomes "not-running" instead of a missing value being used.
View of(const std::string& json, const Words& words) {
  auto status = ReadStatus(json);
  EXPECT_TRUE(status.Ok()) << status.Err().Text();
  return Of(status.Ok() ? std::optional<Status>(status.Value()) : std::nullopt, words);
}

// Several cases also carry what would lead to a later state, to pin the order of the tests in Of:
// the offline one has an unreachable printer, and the printers-down one a sibling stood in for.
// Keep those extras when editing, or the order is no longer checked.
TEST(StateTest, StatesInOrderWithTheirDotsAndActions) {
  struct Case {
    std::string json;  // empty: no status
    std::string state;
    Dot dot;
    bool enable, disable, restart;
    std::string english;
    std::string greek;
  };
  // Ends in a comma, so a case adds the braces and at least one more member to make valid JSON.
  const std::string running = R"("phase":"running",)";
  const Case cases[] = {
      {"", "not-running", kRed, false, false, false, "Quarnel is not running on this PC.",
       "Το Quarnel δεν εκτελείται σε αυτόν τον υπολογιστή."},
      // The phase comes before the link, whatever the link says.
      {R"({"phase":"disabled","link":"connected"})", "disabled", kGrey, true, false, true,
       "Quarnel is switched off. Nothing is printed through it.",
       "Το Quarnel είναι απενεργοποιημένο. Δεν εκτυπώνει τίποτα."},
      {R"({"phase":"unpaired"})", "unpaired", kGrey, false, false, true,
       "Quarnel is not paired with a shop yet.",
       "Το Quarnel δεν έχει συνδεθεί ακόμη με κατάστημα."},
      {"{" + running + R"("link":"offline","printers":{"a":{"reach":"unreachable"}}})", "offline",
       kAmber, false, true, true,
       "No connection to the server. Tickets wait and print when it is back.",
       "Δεν υπάρχει σύνδεση με τον διακομιστή. Οι εκτυπώσεις περιμένουν και θα βγουν όταν "
       "επανέλθει."},
      {"{" + running + R"("link":"rejected"})", "rejected", kRed, false, true, true,
       "The shop's console no longer accepts this Quarnel. Pair it again.",
       "Το κατάστημα δεν δέχεται πλέον αυτό το Quarnel. Συνδέστε το ξανά."},
      // Only "unreachable" counts; "unknown" does not.
      {"{" + running +
           R"("link":"connected","printers":{"a":{"reach":"unreachable"},"b":{"reach":"unknown"},)"
           R"("c":{"reach":"unreachable"},"d":{"reach":"reachable"}},)"
           R"("peers":{"standingIn":["Bar"]}})",
       "printers-down", kAmber, false, true, true, "2 printers cannot be reached.",
       "2 εκτυπωτές δεν ανταποκρίνονται."},
      {"{" + running +
           R"("link":"connected","printers":{"a":{"reach":"Unreachable"}},)"
           R"("peers":{"standingIn":["Bar","Kitchen"]}})",
       "standing-in", kAmber, false, true, true,
       "Standing in for Bar, Kitchen: its network printers print through this PC.",
       "Αναπληρώνει το Bar, Kitchen: οι εκτυπωτές δικτύου του τυπώνουν μέσω αυτού του "
       "υπολογιστή."},
      {"{" + running +
           R"("link":"connected","printers":{"a":{"reach":"unknown"}},)"
           R"("peers":{"standingIn":[]}})",
       "working", kGreen, false, true, true, "Quarnel is working.", "Το Quarnel λειτουργεί."},
      {"{" + running + R"("link":"starting"})", "starting", kAmber, false, true, true,
       "Quarnel is starting.", "Το Quarnel ξεκινά."},
      {R"({"phase":"running"})", "starting", kAmber, false, true, true, "Quarnel is starting.",
       "Το Quarnel ξεκινά."},
  };
  // Each case runs once per language; dot, state name and actions must come out the same in both,
  // and only the sentence differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    for (const char* lang : {"en", "el"}) {
      // The empty text is a marker for no reading and must not go to ReadStatus, which refuses it.
      const View v = c.json.empty() ? Of(std::nullopt, For(lang)) : of(c.json, For(lang));
      EXPECT_EQ(v.state_name, c.state);
      EXPECT_EQ(v.dot, c.dot);
      EXPECT_EQ(v.can_enable, c.enable);
      EXPECT_EQ(v.can_disable, c.disable);
      EXPECT_EQ(v.can_restart, c.restart);
      // The std::string makes this compare the letters; two plain char pointers would be compared
      // by address.
      EXPECT_EQ(v.text, lang == std::string("en") ? c.english : c.greek);
      // No case here has an offline member, so the line stays empty even where the bridge runs;
      // the next test covers the rest.
      EXPECT_EQ(v.receipts_line, "");
    }
  }
}

// Covers both conditions: receipts must be present and on, and the phase must be neither disabled
// nor unpaired. The link does not matter: the case with 40 numbers has none, shows as starting and
// still gets its line. Counts 0, 1 and 40 each take a different wording.
TEST(StateTest, ReceiptsLineOnlyWhileTheBridgeRunsWithReceiptsOn) {
  struct Case {
    std::string json;
    std::string line;
  };
  const Case cases[] = {
      {R"({"phase":"running","link":"offline","offline":{"receipts":{"on":true,"numbersLeft":0}}})",
       "Receipts without the internet: no numbers left until the server is reached."},
      {R"({"phase":"running","link":"connected","offline":{"receipts":{"on":true,"numbersLeft":1}}})",
       "Receipts without the internet: one number left."},
      {R"({"phase":"running","offline":{"receipts":{"on":true,"numbersLeft":40}}})",
       "Receipts without the internet: 40 numbers left."},
      {R"({"phase":"running","link":"connected","offline":{"receipts":{"on":false,"numbersLeft":9}}})",
       ""},
      {R"({"phase":"running","link":"connected","offline":{"intentsWaiting":0}})", ""},
      {R"({"phase":"running","link":"connected","offline":{"receipts":null}})", ""},
      // Not in the states where the bridge does not run.
      {R"({"phase":"disabled","offline":{"receipts":{"on":true,"numbersLeft":3}}})", ""},
      {R"({"phase":"unpaired","offline":{"receipts":{"on":true,"numbersLeft":3}}})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(of(c.json, For("en")).receipts_line, c.line) << c.json;
  }
  // The first case again, now with a language tag that carries a region, which must still give the
  // Greek words.
  EXPECT_EQ(of(cases[0].json, For("el-GR")).receipts_line,
            "Αποδείξεις χωρίς διαδίκτυο: δεν απομένουν αριθμοί μέχρι να επανέλθει η σύνδεση.");
}

// Members the tray does not use, such as "since", "lan" or a printer's "paper", are mixed in at
// several depths and must not disturb the reading.
TEST(StateTest, ReadsTheDocumentAndIgnoresTheRest) {
  auto s = ReadStatus(
      R"({"product":"Quarnel","version":"1.2.3","phase":"running","link":"connected",)"
      R"("since":"2026-12-15T10:00:00Z","printers":{"p1":{"reach":"reachable","paper":"ok"},"p2":null},)"
      R"("lan":{"pages":3},"peers":{"listening":47613,"standingIn":["Bar"]},)"
      R"("offline":{"intentsWaiting":2,"receipts":{"on":true,"series":"A","numbersLeft":9223372036854775807}}})");
  ASSERT_TRUE(s.Ok()) << s.Err().Text();
  EXPECT_EQ(s->phase, "running");
  EXPECT_EQ(s->link, "connected");
  ASSERT_EQ(s->printers.size(), 2u);
  EXPECT_EQ(s->printers.at("p1").reach, "reachable");
  // The printer given as null is kept, with an empty reach.
  EXPECT_EQ(s->printers.at("p2").reach, "");
  ASSERT_TRUE(s->peers.has_value());
  EXPECT_EQ(s->peers->standing_in, std::vector<std::string>{"Bar"});
  ASSERT_TRUE(s->offline && s->offline->receipts);
  EXPECT_TRUE(s->offline->receipts->on);
  // The largest value the signed 64-bit field holds, so the upper bound is accepted; the next test
  // refuses the number one above it.
  EXPECT_EQ(s->offline->receipts->numbers_left, 9223372036854775807);

  // A null in place of a whole object reads like a missing one: no error, and the optionals stay
  // unset rather than holding empty values.
  auto nulls = ReadStatus(R"({"phase":null,"printers":null,"peers":null,"offline":null})");
  ASSERT_TRUE(nulls.Ok()) << nulls.Err().Text();
  EXPECT_FALSE(nulls->peers.has_value());
  EXPECT_FALSE(nulls->offline.has_value());
}

// One bad member fails the whole reading, so no half-read status gets through. The first two are
// not JSON, "[]" is JSON but not an object, and each of the others has a single value of the wrong
// type or range, at depths from the top level down to a printer's reach.
TEST(StateTest, ADocumentOfTheWrongShapeIsAFailedReading) {
  for (const char* bad : {
           "",
           "not json",
           "[]",
           R"({"phase":1})",
           R"({"link":false})",
           R"({"printers":[]})",
           R"({"printers":{"a":"reachable"}})",
           R"({"printers":{"a":{"reach":7}}})",
           R"({"peers":{"standingIn":"Bar"}})",
           R"({"peers":{"standingIn":[1]}})",
           R"({"offline":{"receipts":{"on":"yes"}}})",
           R"({"offline":{"receipts":{"numbersLeft":1.5}}})",
           R"({"offline":{"receipts":{"numbersLeft":9223372036854775808}}})",
           R"({"offline":[]})",
       }) {
    // Only the failure is checked, not its message, so error texts can be reworded freely.
    EXPECT_FALSE(ReadStatus(bad).Ok()) << bad;
  }
}

}  // namespace
}  // namespace quarnel::tray
