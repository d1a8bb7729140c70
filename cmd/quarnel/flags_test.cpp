/*
 * Runs command lines through a FlagSet and checks what comes back: the result of Parse, the values
 * behind the references, the words left over and the text written to the stream. Good and bad
 * lines are tables of cases, and each case gets a fresh Defined, because parsing changes the
 * values and the state of the set. The flag list is compared whole in one test; after a complaint
 * only its heading is looked for.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quarnel::cli {
namespace {

using std::chrono::seconds;

// The order of the members matters: `flags` keeps a reference to `out`, so `out` is made first and
// destroyed last, and the references below it point at values that `flags` owns.
struct Defined {
  std::ostringstream out;
  FlagSet flags{"pair", out};
  std::string& url = flags.String("url", "", "the shop's address");
  std::string& control = flags.String("control", "127.0.0.1:47610", "loopback address");
  bool& force = flags.Bool("force", false, "pair anyway");
  std::int64_t& baud = flags.Int("baud", 0, "serial speed");
  base::Duration& wait = flags.Duration("wait", base::Duration::zero(), "how long");
};

TEST(FlagSetTest, ReadsFlagsInEveryWrittenForm) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    std::string control;
    bool force;
    std::int64_t baud;
    base::Duration wait;
    std::vector<std::string> left;
  };
  // Each row lists what every flag holds afterwards, the untouched ones at their defaults.
  // "-baud=0x10" comes after "--baud 9600" and wins with 16; "-017" is octal, 1 * 8 + 7 with the
  // sign, so -15.
  const Case cases[] = {
      {{"--url", "https://a"}, "https://a", "127.0.0.1:47610", false, 0, {}, {}},
      {{"-url=https://a"}, "https://a", "127.0.0.1:47610", false, 0, {}, {}},
      {{"--url=https://a=b"}, "https://a=b", "127.0.0.1:47610", false, 0, {}, {}},
      // Empty values are values, after "=" and after a blank.
      {{"--control="}, "", "", false, 0, {}, {}},
      {{"-control", ""}, "", "", false, 0, {}, {}},
      // A value is the next word even when it looks like a flag.
      {{"--url", "--force"}, "--force", "127.0.0.1:47610", false, 0, {}, {}},
      // A boolean stands alone for true and takes a value only after "=".
      {{"--force", "word"}, "", "127.0.0.1:47610", true, 0, {}, {"word"}},
      {{"-force=false"}, "", "127.0.0.1:47610", false, 0, {}, {}},
      {{"--force=T"}, "", "127.0.0.1:47610", true, 0, {}, {}},
      {{"--baud", "9600", "-baud=0x10"}, "", "127.0.0.1:47610", false, 16, {}, {}},
      {{"--baud=-017"}, "", "127.0.0.1:47610", false, -15, {}, {}},
      {{"--wait", "1m30s"}, "", "127.0.0.1:47610", false, 0, seconds(90), {}},
      {{"--wait=20s"}, "", "127.0.0.1:47610", false, 0, seconds(20), {}},
      // Parsing stops at the first word that is not a flag, and after "--".
      {{"word", "--force"}, "", "127.0.0.1:47610", false, 0, {}, {"word", "--force"}},
      {{"--", "--force"}, "", "127.0.0.1:47610", false, 0, {}, {"--force"}},
      {{"-", "--force"}, "", "127.0.0.1:47610", false, 0, {}, {"-", "--force"}},
  };
  for (const Case& c : cases) {
    Defined d;
    ASSERT_EQ(d.flags.Parse(c.args), FlagSet::Parsed::kOk) << c.args[0] << "\n" << d.out.str();
    EXPECT_EQ(d.url, c.url) << c.args[0];
    EXPECT_EQ(d.control, c.control) << c.args[0];
    EXPECT_EQ(d.force, c.force) << c.args[0];
    EXPECT_EQ(d.baud, c.baud) << c.args[0];
    EXPECT_EQ(d.wait, c.wait) << c.args[0];
    EXPECT_EQ(d.flags.Args(), c.left) << c.args[0];
    // A line that parses writes nothing, neither a complaint nor the flag list.
    EXPECT_EQ(d.out.str(), "") << c.args[0];
  }
}

TEST(FlagSetTest, ComplainsAndShowsTheFlagList) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // The twenty nines exceed even an unsigned 64-bit number, so the complaint is about the range
  // and not the syntax. "20" has no unit and is therefore no duration.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--url"}, "flag needs an argument: -url"},
      {{"--force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"--baud", "fast"}, "invalid value \"fast\" for flag -baud: parse error"},
      {{"--baud=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -baud: value out of range"},
      {{"--wait", "20"}, "invalid value \"20\" for flag -wait: parse error"},
      {{"---url"}, "bad flag syntax: ---url"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Defined d;
    EXPECT_EQ(d.flags.Parse(c.args), FlagSet::Parsed::kBad) << c.args[0];
    // The complaint is the first line written; the flag list follows it.
    EXPECT_EQ(d.out.str().substr(0, d.out.str().find('\n')), c.complaint);
    EXPECT_NE(d.out.str().find("Usage of pair:\n"), std::string::npos) << c.args[0];
  }
}

TEST(FlagSetTest, HelpShowsTheFlagListSorted) {
  for (const char* ask : {"-h", "--help"}) {
    Defined d;
    // Parsing ends at the request for help, so the words after it are not read.
    EXPECT_EQ(d.flags.Parse({ask, "--url", "x"}), FlagSet::Parsed::kHelp);
    // The flags are defined in another order and come out sorted by name. Only control shows a
    // default, since the others start at their zero values, and a boolean has no type word.
    EXPECT_EQ(d.out.str(),
              "Usage of pair:\n"
              "  -baud int\n    \tserial speed\n"
              "  -control string\n    \tloopback address (default \"127.0.0.1:47610\")\n"
              "  -force\n    \tpair anyway\n"
              "  -url string\n    \tthe shop's address\n"
              "  -wait duration\n    \thow long\n");
  }
}

}  // namespace
}  // namespace quarnel::cli
