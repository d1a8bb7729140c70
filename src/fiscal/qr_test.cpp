/*
 * Checks the Athens clock, the signed fields and the escaped address. Tests that reach InAthens
 * first load the zone with LoadAthens and stop if that fails. The field tests share one fixed
 * receipt and secret, so a changed signature comes from the one value a test alters.
 */
#include "fiscal/qr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "fiscal/athens.h"
#include "fiscal/internal/url_encode.h"

namespace quarnel::fiscal {
namespace {

const std::string kSecret = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!~";

// A bad timestamp fails the test but still returns a time, since gtest's ASSERT macros cannot be
// used in a function that returns a value.
base::WallTime at(const char* rfc3339) {
  auto parsed = base::ParseRfc3339(rfc3339);
  EXPECT_TRUE(parsed.Ok()) << rfc3339;
  return parsed.Ok() ? parsed->at : base::kZeroTime;
}

TEST(AthensTest, DatesAcrossMidnightAndBothDaylightSavingChanges) {
  ASSERT_TRUE(LoadAthens().Ok()) << LoadAthens().Text();
  struct Case {
    const char* utc;
    const char* date;
    const char* time;
  };
  // The rows on either side of a clock change are one second apart: in March 02:59:59 is followed
  // by 04:00:00, in October 03:59:59 by 03:00:00.
  for (const Case& c : std::vector<Case>{
           {"2026-12-31T21:59:59Z", "2026-12-31", "23:59:59"},
           {"2026-12-31T22:00:00Z", "2027-01-01", "00:00:00"},
           {"2026-12-31T23:30:00.999Z", "2027-01-01", "01:30:00"},  // the fraction is cut
           {"2026-03-29T00:59:59Z", "2026-03-29", "02:59:59"},      // winter, +2
           {"2026-03-29T01:00:00Z", "2026-03-29", "04:00:00"},      // summer, +3
           {"2026-06-30T21:30:00Z", "2026-07-01", "00:30:00"},
           {"2026-10-25T00:59:59Z", "2026-10-25", "03:59:59"},
           {"2026-10-25T01:00:00Z", "2026-10-25", "03:00:00"},  // the hour again, in winter time
       }) {
    const AthensTime got = InAthens(at(c.utc));
    EXPECT_EQ(got.date, c.date) << c.utc;
    EXPECT_EQ(got.time, c.time) << c.utc;
  }
}

// The views point at string literals, which outlive the returned struct. 23:30 UTC on 31 December
// is 01:30 the next day in Athens, so d and t must come out as 20270101 and 013000.
QRData data() {
  return QRData{.vat = "123456789",
                .branch = 0,
                .issued = at("2026-12-31T23:30:00Z"),
                .invoice_type = "11.1",
                .number = 7,
                .series = "Α1",
                .net = 1000,
                .vat_total = 240,
                .gross = 1240,
                .user_id = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"};
}

TEST(QRFieldsTest, TheTwelveFieldsAndTheirSignature) {
  ASSERT_TRUE(LoadAthens().Ok());
  // The signature is SHA-256 of the values joined by "-", then "-" and the secret:
  //   printf '%s' "123456789-0-20270101-013000-11.1-Α1-7-10.00-2.40-12.40-ABC...def-<secret>" |
  //   sha256sum
  EXPECT_THAT(
      QRFields(data(), kSecret),
      ::testing::ElementsAre(
          Field{"v", "123456789"}, Field{"b", "0"}, Field{"d", "20270101"}, Field{"t", "013000"},
          Field{"i", "11.1"}, Field{"s", "Α1"}, Field{"n", "7"}, Field{"tn", "10.00"},
          Field{"tv", "2.40"}, Field{"tg", "12.40"}, Field{"u", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
          Field{"sig", "f01af18e999f0147773046495b51a677e927e9a0d9c826145ca90ab8ea5bec61"}));
}

TEST(QRFieldsTest, OneCentOrTheSecretChangesTheSignature) {
  ASSERT_TRUE(LoadAthens().Ok());
  const std::string sig = QRFields(data(), kSecret).back().value;
  EXPECT_EQ(QRFields(data(), kSecret).back().value, sig);
  QRData cent = data();
  // Net and gross stay as they are; only tv goes from 2.40 to 2.41 in the signed text.
  cent.vat_total = 241;
  EXPECT_NE(QRFields(cent, kSecret).back().value, sig);
  std::string other = kSecret;
  other[0] = 'X';
  EXPECT_NE(QRFields(data(), other).back().value, sig);
}

TEST(QRURLTest, EncodesOnlyTheUnreservedSetAsItIs) {
  // Starts with text already in out, to show that the function appends and does not clear.
  const auto encoded = [](std::string_view s) {
    std::string out = "x=";
    appendRawURLEncoded(out, s);
    return out;
  };
  EXPECT_EQ(encoded("AZaz09-._~"), "x=AZaz09-._~");
  EXPECT_EQ(encoded("a b+c/d?e&f=g%h"), "x=a%20b%2Bc%2Fd%3Fe%26f%3Dg%25h");
  EXPECT_EQ(encoded("Α"), "x=%CE%91");
  // The length is given because the text holds a zero byte, where a plain literal would be cut
  // off.
  EXPECT_EQ(encoded(std::string("\x00\xff", 2)), "x=%00%FF");
  // Neighbouring escapes leave an empty run between them, and an escape at the end leaves an empty
  // tail.
  EXPECT_EQ(encoded("%%ab%"), "x=%25%25ab%25");
  EXPECT_EQ(QRURL("https://qr.example/r", {{"v", "12.40"}, {"s", "Α-1"}, {"sig", "ab"}}),
            "https://qr.example/r?v=12.40&s=%CE%91-1&sig=ab");
}

}  // namespace
}  // namespace quarnel::fiscal
