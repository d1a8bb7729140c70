/*
 * Checks the JSON text of a printer's health, once untouched and once filled in, and the sorting
 * of sends by bytes written and error.
 */
#include "printers/health.h"

#include <gtest/gtest.h>

#include "support/zone_scope.h"

namespace quarnel::printers {
namespace {

TEST(HealthTest, JSONForm) {
  // WriteHealth gives a set time in local time, so the zone is fixed: 08:01 UTC in June reads
  // 11:01+03:00 in Athens. The zero time stays in UTC.
  const quarnel::testing::ZoneScope zone("Europe/Athens");
  struct Case {
    Health h;
    std::string json;
  };
  const Case cases[] = {
      {Health{}, R"({"reach":"unknown","status":{"paper":"unknown","cover":"unknown"},)"
                 R"("checkedAt":"0001-01-01T00:00:00Z"})"},
      {Health{kReachable,
              {kPaperLow, kCoverOpen},
              base::FromUnixMillis(1'781'510'462'250)},  // 2026-06-15T08:01:02.25Z
       R"({"reach":"reachable","status":{"paper":"low","cover":"open"},)"
       R"("checkedAt":"2026-06-15T11:01:02.25+03:00"})"},
  };
  for (const Case& c : cases) {
    base::JsonWriter w;
    WriteHealth(w, c.h);
    EXPECT_EQ(w.Text(), c.json);
  }
}

TEST(HealthTest, Classify) {
  base::Status failed = base::Error("broken");
  // Without an error the count is not looked at, so even 0 bytes count as sent.
  EXPECT_EQ(Classify(0, {}), Result::kSent);
  EXPECT_EQ(Classify(10, {}), Result::kSent);
  EXPECT_EQ(Classify(0, failed), Result::kNothingSent);
  EXPECT_EQ(Classify(1, failed), Result::kPartlySent);
  EXPECT_STREQ(String(Result::kSent), "sent");
  EXPECT_STREQ(String(Result::kNothingSent), "nothing sent");
  EXPECT_STREQ(String(Result::kPartlySent), "partly sent");
}

}  // namespace
}  // namespace quarnel::printers
