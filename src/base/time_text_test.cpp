/*
 * Checks reading and writing of times as RFC 3339 and HTTP dates, mostly through tables that pair
 * a text with an instant. Most instants are built from one shared constant by adding a duration,
 * so a row shows which part of the text that duration or the offset changes. Accepted and refused
 * texts are kept in separate tests, and a refusal is checked only as a failed result, not by its
 * error text. A round trip ties the RFC 3339 writer and reader together.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include "support/zone_scope.h"

namespace quarnel::base {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T05:01:02Z
const WallTime kAt = FromUnixMillis(1797310862000);

// Each row formats one instant with an explicit offset and fraction, so the result does not depend
// on the machine's zone.
TEST(Rfc3339Test, Writes) {
  struct Case {
    WallTime t;
    std::chrono::seconds offset;
    Fraction fraction;
    std::string want;
  };
  // Fractions are cut, not rounded: 1999us is 1.999 ms, yet kMillis shows .001, and 999ms under
  // kNone leaves the second at 02. An offset shifts the clock fields and not the instant, so
  // 05:01:02Z at -03:30 reads 01:31:02. The zero time ignores its offset, which is why the row
  // with 2h still ends in "Z".
  const Case cases[] = {
      {kAt, 0s, Fraction::kNanos, "2026-12-15T05:01:02Z"},
      {kAt + 120ms, 0s, Fraction::kNanos, "2026-12-15T05:01:02.12Z"},
      {kAt + 1ns, 0s, Fraction::kNanos, "2026-12-15T05:01:02.000000001Z"},
      {kAt + 123456789ns, 2h, Fraction::kNanos, "2026-12-15T07:01:02.123456789+02:00"},
      {kAt, -(3h + 30min), Fraction::kNanos, "2026-12-15T01:31:02-03:30"},
      {kAt + 5h, 0s, Fraction::kNanos, "2026-12-15T10:01:02Z"},
      {kAt - 6h, 0s, Fraction::kNone, "2026-12-14T23:01:02Z"},
      {kAt + 999ms, 0s, Fraction::kNone, "2026-12-15T05:01:02Z"},
      {kAt + 1999us, 0s, Fraction::kMillis, "2026-12-15T05:01:02.001Z"},
      {kAt, 0s, Fraction::kMillis, "2026-12-15T05:01:02.000Z"},
      // The offset carries the date across midnight and the year end.
      {FromUnixMillis(1798761599000), 14h, Fraction::kNanos, "2027-01-01T13:59:59+14:00"},
      // Before the epoch.
      {FromUnixMillis(-1), 0s, Fraction::kMillis, "1969-12-31T23:59:59.999Z"},
      {kZeroTime, 2h, Fraction::kNanos, "0001-01-01T00:00:00Z"},
      {kZeroTime, 0s, Fraction::kMillis, "0001-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRfc3339(c.t, c.offset, c.fraction), c.want);
  }
}

// The inner block ends the Athens scope before the UTC one begins, so the two zones never overlap.
TEST(Rfc3339Test, WritesLocalOffset) {
  {
    const quarnel::testing::ZoneScope zone("Europe/Athens");
    // Winter and summer time.
    EXPECT_EQ(FormatRfc3339Local(kAt), "2026-12-15T07:01:02+02:00");
    // 180 days before 15 December is 18 June, when Athens is at +03:00. The UTC time of day stays
    // 05:01:02, so the local hour moves from 07 to 08.
    EXPECT_EQ(FormatRfc3339Local(kAt - 24h * 180), "2026-06-18T08:01:02+03:00");
  }
  const quarnel::testing::ZoneScope zone("UTC");
  EXPECT_EQ(FormatRfc3339Local(kAt), "2026-12-15T05:01:02Z");
}

// The instant and the written offset are checked separately, because texts with different offsets
// can name the same instant.
TEST(Rfc3339Test, Reads) {
  struct Case {
    std::string text;
    WallTime at;
    std::chrono::seconds offset;
  };
  // The reader subtracts the offset: 07:01:02+02:00 and 01:31:02-03:30 both give 05:01:02Z. By the
  // same rule 02:00:00+02:00 on the first day of year 1 is the zero time, although its clock
  // fields are not midnight.
  const Case cases[] = {
      {"2026-12-15T05:01:02Z", kAt, 0s},
      {"2026-12-15T07:01:02+02:00", kAt, 2h},
      {"2026-12-15T01:31:02-03:30", kAt, -(3h + 30min)},
      {"2026-12-15T05:01:02.5Z", kAt + 500ms, 0s},
      {"2026-12-15T05:01:02.123456789Z", kAt + 123456789ns, 0s},
      {"2026-12-15T05:01:02.1234567891234Z", kAt + 123456789ns, 0s},
      {"2026-12-15T05:01:02.000+00:00", kAt, 0s},
      {"2024-02-29T00:00:00Z", FromUnixMillis(1709164800000), 0s},
      {"0001-01-01T00:00:00Z", kZeroTime, 0s},
      {"0001-01-01T02:00:00+02:00", kZeroTime, 2h},
  };
  for (const Case& c : cases) {
    Result<Rfc3339Time> got = ParseRfc3339(c.text);
    // Must be an ASSERT, since the lines below read the value. A failing row therefore ends the
    // test and later rows do not run.
    ASSERT_TRUE(got.Ok()) << c.text << ": " << got.Err().Text();
    EXPECT_EQ(got->at, c.at) << c.text;
    EXPECT_EQ(got->offset, c.offset) << c.text;
  }
}

// Nearly every row breaks one rule of a valid text: the separator, letter case, digit counts, the
// offset's form, a field's range, a date that does not exist, or extra characters at an end. The
// last two are well formed but name instants a WallTime cannot hold; one second after the zero
// time is already refused.
TEST(Rfc3339Test, RefusesOtherText) {
  const std::string cases[] = {
      "",
      "2026-12-15",
      "2026-12-15 05:01:02Z",
      "2026-12-15t05:01:02Z",
      "2026-12-15T05:01:02z",
      "2026-12-15T05:01:02",
      "2026-12-15T05:01Z",
      "2026-12-15T5:01:02Z",
      "2026-12-15T05:01:02.Z",
      "2026-12-15T05:01:02,5Z",
      "2026-12-15T05:01:02+0200",
      "2026-12-15T05:01:02+02",
      "2026-12-15T05:01:02+24:00",
      "2026-12-15T05:01:02+02:60",
      "2026-12-15T24:00:00Z",
      "2026-12-15T05:60:00Z",
      "2026-12-15T05:01:60Z",
      "2026-02-30T05:01:02Z",
      "2025-02-29T05:01:02Z",
      "2026-13-01T05:01:02Z",
      "2026-00-01T05:01:02Z",
      "2026-12-00T05:01:02Z",
      "2026-12-15T05:01:02Z ",
      " 2026-12-15T05:01:02Z",
      "+2026-12-15T05:01:02Z",
      // Outside what a WallTime holds.
      "9999-12-31T23:59:59Z",
      "0001-01-01T00:00:01Z",
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(ParseRfc3339(c).Ok()) << c;
  }
}

// Relies on the default kNanos, because a shorter fraction would lose the 1ns of the first row.
// The last row is 1969-12-30T23:59:59.999Z, written as 14:29:59.999-09:30, so it covers a time
// before the epoch with a negative offset.
TEST(Rfc3339Test, ReadsWhatItWrites) {
  // Naming std::pair in the first element fixes the list's type; the bare braces after it convert
  // to that type.
  for (auto [t, offset] : {std::pair{kAt + 1ns, 0s},
                           {kAt + 120ms, 5h + 45min},
                           {kZeroTime, 0s},
                           {FromUnixMillis(-86400001), -(9h + 30min)}}) {
    Result<Rfc3339Time> got = ParseRfc3339(FormatRfc3339(t, offset));
    ASSERT_TRUE(got.Ok()) << FormatRfc3339(t, offset);
    EXPECT_EQ(got->at, t);
  }
}

// Sun, 06 Nov 1994 08:49:37 GMT
const WallTime kRfcExample = FromUnixMillis(784111777000);

// HTTP dates carry whole seconds, so the added 999ms is cut and does not round 02 up to 03.
TEST(HttpDateTest, WritesImfFixdate) {
  EXPECT_EQ(FormatHttpDate(kRfcExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(kAt + 999ms), "Tue, 15 Dec 2026 05:01:02 GMT");
}

TEST(HttpDateTest, ReadsThreeForms) {
  struct Case {
    std::string text;
    WallTime want;
  };
  // The two-digit years fall on both sides of the century rule: 94 gives 1994 and 26 gives 2026.
  // An asctime day below 10 is accepted after one space or two.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
      {"sun, 06 nov 1994 08:49:37 GMT", kRfcExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
      {"Tuesday, 15-Dec-26 05:01:02 GMT", kAt},
      {"Sun Nov  6 08:49:37 1994", kRfcExample},
      {"Sun Nov 6 08:49:37 1994", kRfcExample},
      {"Tue Dec 15 05:01:02 2026", kAt},
  };
  for (const Case& c : cases) {
    Result<WallTime> got = ParseHttpDate(c.text);
    ASSERT_TRUE(got.Ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Names ignore case but "GMT" does not, and each form keeps its own year width: four digits in
// IMF-fixdate, two in the RFC 850 form. Trailing space is refused too, so a caller has to trim a
// header value first.
TEST(HttpDateTest, RefusesOtherText) {
  const std::string cases[] = {
      "",
      "120",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sun 06-Nov-94 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994 GMT",
      "1994-11-06T08:49:37Z",
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(ParseHttpDate(c).Ok()) << c;
  }
}

}  // namespace
}  // namespace quarnel::base
