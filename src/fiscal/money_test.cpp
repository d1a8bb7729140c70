/*
 * Runs the rounding division, the VAT that is built on it and the text of an amount over fixed
 * inputs and wanted results, negative amounts included, since rounding goes away from zero on both
 * sides.
 */
#include "fiscal/money.h"

#include <gtest/gtest.h>

namespace quarnel::fiscal {
namespace {

TEST(RoundHalfAwayFromZeroTest, Table) {
  struct Case {
    std::int64_t a, b, want;
  };
  for (const Case& c : std::vector<Case>{
           {130000, 10400, 13},  // exactly 12.5: away from zero
           {-130000, 10400, -13},
           {124, 10, 12},
           {125, 10, 13},
           {-125, 10, -13},
           {-124, 10, -12},
           {125, -10, -13},
           {-125, -10, 13},
           {0, 7, 0},
           {1, 3, 0},
           {2, 3, 1},
       }) {
    EXPECT_EQ(RoundHalfAwayFromZero(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(VATWithinTest, NetAndVATPerLine) {
  struct Case {
    std::int64_t gross, rate, vat;
  };
  // For 100 at 2400, 1000000 / 12400 is about 80.6, so the net is 81 and the VAT the remaining 19.
  for (const Case& c : std::vector<Case>{
           {1240, 2400, 240},
           {100, 2400, 19},
           {1000, 1300, 115},
           {1, 2400, 0},
           {13, 400, 0},  // net 12.5 rounds to 13
           {0, 2400, 0},
           {500, 0, 0},
           {-1240, 2400, -240},
           {-100, 2400, -19},
           {-13, 400, 0},
           {std::int64_t{1} << 40, 2400, 212'808'702'150},
       }) {
    base::Result<std::int64_t> vat = VATWithin(c.gross, c.rate);
    ASSERT_TRUE(vat.Ok()) << c.gross << " at " << c.rate;
    EXPECT_EQ(*vat, c.vat) << c.gross << " at " << c.rate;
  }
  EXPECT_EQ(VATWithin(100, 2300).Err().Text(), "not a VAT rate");
  // The limit itself is computed in the last row above; one cent more is refused, which keeps
  // gross * 10000 within 64 bits.
  EXPECT_EQ(VATWithin((std::int64_t{1} << 40) + 1, 2400).Err().Text(),
            "an amount beyond what the VAT is computed for");
  EXPECT_EQ(VATWithin(-(std::int64_t{1} << 40) - 1, 2400).Err().Text(),
            "an amount beyond what the VAT is computed for");
}

TEST(MoneyTest, Table) {
  EXPECT_EQ(Money(1240), "12.40");
  EXPECT_EQ(Money(5), "0.05");
  EXPECT_EQ(Money(-5), "-0.05");
  EXPECT_EQ(Money(0), "0.00");
  EXPECT_EQ(Money(2400), "24.00");
  // The magnitude, 2^63, does not fit a signed 64-bit integer, so Money has to negate in unsigned
  // arithmetic.
  EXPECT_EQ(Money(INT64_MIN), "-92233720368547758.08");
}

}  // namespace
}  // namespace quarnel::fiscal
