/*
 * Pins the text form of durations from both directions: values to exact text, text to exact
 * values, texts that must be refused, and written text read back. The tables reach both ends of
 * the 64-bit nanosecond range, where sign and overflow handling matter. The table loops print the
 * count or input of a failing row, so it can be found.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarnel::base {
namespace {

using namespace std::chrono_literals;

// The range is lopsided: kMin lies one nanosecond further from zero than kMax, so its magnitude
// does not fit in a positive Duration.
constexpr Duration kMax = Duration(std::numeric_limits<std::int64_t>::max());
constexpr Duration kMin = Duration(std::numeric_limits<std::int64_t>::min());

TEST(DurationTextTest, WritesGoText) {
  struct Case {
    Duration d;
    std::string want;
  };
  // Once minutes or hours appear, the smaller units down to seconds are written even when zero, as
  // in "2m0s".
  const Case cases[] = {
      {0ns, "0s"},
      {5ns, "5ns"},
      {1100ns, "1.1µs"},
      {1234ns, "1.234µs"},
      {500ms, "500ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {8s, "8s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {2h, "2h0m0s"},
      {-(1h + 7s), "-1h0m7s"},
      {-1ns, "-1ns"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
  }
}

TEST(ParseDurationTest, ReadsGoText) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Nineteen threes of an hour come to just under 1200000000000ns, yet 20min is wanted, so cutting
  // the exact product off would be 1ns short.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"20s", 20s},
      {"+5s", 5s},
      {"-2s", -2s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.0040s", 1004ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12µs", 12us},
      {"12μs", 12us},  // Greek mu
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    // Err() ends the program on a success; it is harmless here because the streamed message is
    // evaluated only when the assertion fails.
    ASSERT_TRUE(got.Ok()) << c.in << ": " << got.Err().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseDurationTest, RefusesBadText) {
  // "\xff" stands apart from "1s" because the hex escape would otherwise swallow the 1 as another
  // digit.
  const std::string cases[] = {
      "",
      "3",
      "-",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "1d",
      "20 s",
      "1h-2m",
      "\xff"
      "1s",
      "9223372036854775808ns",
      "9223372036854775.808us",
      "-9223372036854775809ns",
      "3000000h",
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(ParseDuration(c).Ok()) << c;
  }
  EXPECT_EQ(ParseDuration("1d").Err().Text(), R"(unknown unit "d" in duration "1d")");
  EXPECT_EQ(ParseDuration("3").Err().Text(), R"(missing unit in duration "3")");
}

TEST(ParseDurationTest, ReadsWhatDurationTextWrites) {
  // The list type is spelled out because the elements have different chrono types, from which no
  // common type would be deduced.
  for (Duration d :
       std::initializer_list<Duration>{1ns, 1234ns, 1500ms, 90s, 2h, -(1h + 7s), kMax, kMin}) {
    Result<Duration> got = ParseDuration(DurationText(d));
    ASSERT_TRUE(got.Ok()) << DurationText(d);
    EXPECT_EQ(*got, d);
  }
}

}  // namespace
}  // namespace quarnel::base
