/*
 * Runs compareVersions over a table of version pairs, covering both the ranking and the texts that
 * cannot be ranked.
 */
#include "update/internal/versions.h"

#include <gtest/gtest.h>

namespace quarnel::update {
namespace {

TEST(CompareVersionsTest, RanksPartByPart) {
  struct Case {
    std::string a, b;
    int order;
    bool comparable;
  };
  // Parts are compared as numbers, so 1.10.0 beats 1.9.9 and 007 equals 7. Where a pair is not
  // comparable the order must be 0 as well; the last case holds a number beyond 64 bits.
  const Case cases[] = {
      {"1.2", "1.2.0", 0, true},
      {"1.10.0", "1.9.9", 1, true},
      {"0.5.0", "0.5.1", -1, true},
      {"0.5.1", "0.5.1", 0, true},
      {"2", "1.99.99", 1, true},
      {"1.0.0.1", "1.0.0", 1, true},
      {"007.1", "7.1", 0, true},
      {"0.6.0-beta.1", "0.5.1", 0, false},
      {"", "0.5.1", 0, false},
      {"0.5.1", "", 0, false},
      {"1.+2.0", "1.2.0", 0, false},
      {"1.-2.0", "1.2.0", 0, false},
      {"1..0", "1.0.0", 0, false},
      {"1.2.", "1.2", 0, false},
      {"99999999999999999999.0", "1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const Comparison got = compareVersions(c.a, c.b);
    EXPECT_EQ(got.order, c.order);
    EXPECT_EQ(got.comparable, c.comparable);
  }
}

}  // namespace
}  // namespace quarnel::update
