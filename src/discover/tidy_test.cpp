/*
 * Checks the screening of found printers, its two text helpers and the JSON written for the
 * search. The screening tests go through tidy() and look at the printers kept and the problem
 * texts, so a changed word in a message fails here. The helpers cut() and clean() are then called
 * directly for the order of trimming, cutting and replacing. The last test compares the JSON as
 * exact text, which fixes the order of the members too.
 */
#include "discover/internal/tidy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "discover/found.h"
#include "support/zone_scope.h"

namespace quarnel::discover {
namespace {

// Without a name the result is what tidy() gets for a printer known by its address alone, before
// it fills the name in.
Found queue(std::string address, std::string name = "", std::string detail = "") {
  return {.transport = "queue",
          .address = std::move(address),
          .name = std::move(name),
          .detail = std::move(detail)};
}

TEST(Tidy, ScreensEachPrinter) {
  struct Case {
    const char* what;
    Found in;
    std::vector<Found> kept;
    std::vector<std::string> problems;
  };
  // One character over the 200 that are taken; the problem quotes the first 40 of it.
  const std::string long_address(201, 'a');
  const Case cases[] = {
      {"empty address: dropped silently", queue(""), {}, {}},
      {"a tab inside the address",
       queue("EPSON\tTM"),
       {},
       {"a queue printer was left out: its address \"EPSON TM\" is blank or holds a control or "
        "invisible character, which the server does not take"}},
      {"a blank address",
       queue("   "),
       {},
       {"a queue printer was left out: its address \"\" is "
        "blank or holds a control or invisible character, "
        "which the server does not take"}},
      {"a format character in the address",
       queue("A\u200bB"),
       {},
       {"a queue printer was left out: its address \"AB\" is blank or holds a control or "
        "invisible character, which the server does not take"}},
      {"201 characters",
       queue(long_address),
       {},
       {"a queue printer was left out: its address \"" + std::string(40, 'a') +
        "\" is not text, or is longer than the 200 characters the server takes"}},
      {"not UTF-8",
       queue("bad\xff"),
       {},
       {"a queue printer was left out: its address \"bad\" is not text, or is longer than the "
        "200 characters the server takes"}},
      {"a name of control characters becomes the address",
       queue("Q1", "\x01\x02"),
       {queue("Q1", "Q1")},
       {}},
      {"controls and separators become one space, format characters go, spaces trimmed",
       queue("Q1", " a\x01\x02\u2028b\u200b c ", "x\ny"),
       {queue("Q1", "a b c", "x y")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs alone, so repeats and the cap play no part.
    Tidied t = tidy({c.in});
    EXPECT_EQ(t.kept, c.kept);
    EXPECT_EQ(t.problems, c.problems);
  }
}

TEST(Tidy, CountsAnAddressInCharacters) {
  std::string greek;
  for (int i = 0; i < 200; ++i) greek += "\u03b1";  // 400 bytes
  // Counting bytes would refuse this text from its 101st letter on.
  EXPECT_EQ(tidy({queue(greek)}).kept.size(), 1u);
  EXPECT_EQ(tidy({queue(greek + "\u03b1")}).kept.size(), 0u);
}

TEST(Tidy, FirstOfTwoWithTheSameKeyStays) {
  // The key is transport and address: the name does not tell the first two apart, and the same
  // address on another transport is a printer of its own.
  Tidied t = tidy({queue("Q", "first"),
                   queue("Q", "second"),
                   {.transport = "serial", .address = "Q", .name = "other kind"}});
  ASSERT_EQ(t.kept.size(), 2u);
  EXPECT_EQ(t.kept[0].name, "first");
  EXPECT_EQ(t.kept[1].transport, "serial");
  EXPECT_TRUE(t.problems.empty());
}

TEST(Tidy, SeventyPrintersAreCutToSixtyFour) {
  std::vector<Found> found;
  for (int i = 0; i < 70; ++i) found.push_back(queue("Q" + std::to_string(i)));
  found.push_back(queue("Q69"));  // a repeat of one left out counts once
  Tidied t = tidy(found);
  // Q0 to Q63 fill the 64 places; Q64 to Q69 are the 6 left out.
  EXPECT_EQ(t.kept.size(), 64u);
  EXPECT_EQ(t.kept.back().address, "Q63");
  EXPECT_THAT(t.problems,
              ::testing::ElementsAre("6 more were found and left out: the list holds 64"));
}

TEST(Tidy, CutCountsCharactersAndTrimsBeforeOnly) {
  EXPECT_EQ(cut("  \u03b1\u03b2\u03b3  ", 2), "\u03b1\u03b2");
  // The space was inside the text when it was trimmed, so the cut leaves it at the end.
  EXPECT_EQ(cut("ab cd", 3), "ab ");
  // The literal is split because "\xffb" would be read as one hex escape.
  EXPECT_EQ(cut("a\xff"
                "b",
                5),
            "ab");
  EXPECT_EQ(clean("\x01\u200b\x02"),
            "");  // a format character between controls: two spaces, trimmed
  // The format character ends the run of the first control, so the second one adds a space of its
  // own before the format character goes.
  EXPECT_EQ(clean("a\x01\u200b\x02z"), "a  z");
}

TEST(FoundJson, WritesTheMembersInOrderAndLeavesOutTheEmptyOnes) {
  testing::ZoneScope zone("UTC");
  Found full{.transport = "serial",
             .address = "COM3",
             .name = "<Port>",
             .detail = "USB",
             .serial = Line{9600, "none", "rtscts"}};
  EXPECT_EQ(FoundJSON(full),
            R"({"transport":"serial","address":"COM3","name":"\u003cPort\u003e","detail":"USB",)"
            R"("serial":{"baud":9600,"parity":"none","flow":"rtscts"}})");
  // detail and serial are not set here and leave no member behind.
  EXPECT_EQ(FoundJSON(queue("Q", "Q")), R"({"transport":"queue","address":"Q","name":"Q"})");

  base::JsonWriter empty;
  WriteResult(empty, Result{});
  // An empty result still has its list of printers; the times and the problems are left out.
  EXPECT_EQ(empty.Text(), R"({"printers":[]})");

  Result r;
  r.at = base::ParseRfc3339("2026-05-04T09:30:00.5Z")->at;
  r.swept_at = r.at;
  r.printers = {queue("Q", "Q")};
  r.problems = {"p"};
  base::JsonWriter w;
  WriteResult(w, r);
  EXPECT_EQ(w.Text(),
            R"({"at":"2026-05-04T09:30:00.5Z","sweptAt":"2026-05-04T09:30:00.5Z",)"
            R"("printers":[{"transport":"queue","address":"Q","name":"Q"}],"problems":["p"]})");

  base::JsonWriter self;
  WriteSelf(self, Self{.user = "quarnel", .elevated = false, .service = true, .session = 0});
  // False and 0 are written here, unlike the empty members above.
  EXPECT_EQ(self.Text(), R"({"user":"quarnel","elevated":false,"service":true,"session":0})");
}

}  // namespace
}  // namespace quarnel::discover
