/*
 * Checks the keeper's time rules with fixed dates and plain durations, so that almost nothing
 * depends on the real clock. Header parsing, brief retries, the renewal time and the back-off are
 * compared with worked values; the pause is run for real, once to its end and once under a
 * cancelled context.
 */
#include "publicname/internal/times.h"

#include <gtest/gtest.h>

#include "base/time_text.h"

namespace quarnel::publicname::internal {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr base::Duration kDay = hours(24);

// The parse result is dereferenced unchecked, so `text` must be a valid RFC 3339 time.
base::WallTime at(std::string_view text) { return base::ParseRfc3339(text)->at; }

TEST(TimesTest, ParseRetryAfterReadsSecondsAndTheThreeDateForms) {
  // Dates are measured from this moment: 11:00 the same day gives one hour, 09:00 has passed and
  // gives zero, and 25 December is ten days off and is cut to seven.
  const base::WallTime now = at("2026-12-15T10:00:00Z");
  struct Case {
    std::string text;
    base::Duration want;
  } cases[] = {
      {"120", minutes(2)},
      {" 120 ", minutes(2)},
      {"604799", seconds(604799)},
      {"999999", 7 * kDay},
      {"99999999999999999999999", 7 * kDay},
      {"Tue, 15 Dec 2026 11:00:00 GMT", hours(1)},
      {"Tuesday, 15-Dec-26 11:00:00 GMT", hours(1)},
      {"Tue Dec 15 11:00:00 2026", hours(1)},
      {"Tue, 15 Dec 2026 09:00:00 GMT", seconds(0)},
      {"Fri, 25 Dec 2026 10:00:00 GMT", 7 * kDay},
      {"soon", seconds(0)},
      {"  ", seconds(0)},
      {"", seconds(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRetryAfter(c.text, now), c.want) << c.text;
}

TEST(TimesTest, BrieflyRetriesThreeTimesAndHonoursShortRetryAfter) {
  EXPECT_EQ(briefly(1, nullptr), seconds(1));
  EXPECT_EQ(briefly(2, nullptr), seconds(2));
  EXPECT_EQ(briefly(3, nullptr), seconds(3));
  EXPECT_EQ(briefly(4, nullptr), seconds(0));
  struct Case {
    std::string retry_after;
    base::Duration want;
  } cases[] = {{"0", seconds(1)}, {"5", seconds(5)}, {"60", seconds(60)}, {"90", seconds(0)}};
  for (const Case& c : cases) {
    http::ClientResponse answer;
    answer.status = 503;
    // "60" is the longest wait still honoured; "90" exceeds it and ends the retries, although this
    // is only the first.
    answer.headers.Set("Retry-After", c.retry_after);
    EXPECT_EQ(briefly(1, &answer), c.want) << c.retry_after;
  }
  http::ClientResponse none;
  none.status = 503;
  EXPECT_EQ(briefly(2, &none), seconds(2));
}

TEST(TimesTest, RenewAtTakesAThirdOfTheLifeAtMostThirtyDays) {
  const base::WallTime begin = at("2026-12-01T00:00:00Z");
  EXPECT_EQ(renewAt(begin, begin + 90 * kDay), begin + 60 * kDay);
  EXPECT_EQ(renewAt(begin, begin + 6 * kDay), begin + 4 * kDay);
  // A third of 365 days is over 121, so the 30-day cap applies and leaves day 335.
  EXPECT_EQ(renewAt(begin, begin + 365 * kDay), begin + 335 * kDay);
}

TEST(TimesTest, BackoffDoublesFromTenMinutesToSixHours) {
  const base::Duration want[] = {minutes(10),  minutes(20),  minutes(40), minutes(80),
                                 minutes(160), minutes(320), hours(6),    hours(6)};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(backoffDelay(i + 1), want[i]) << i + 1;
  // Doubling 999 times would overflow the duration, so this also checks that the loop stops at the
  // cap.
  EXPECT_EQ(backoffDelay(1000), hours(6));
}

TEST(TimesTest, PauseEndsWithTheContext) {
  EXPECT_TRUE(pause(base::Context::Background(), std::chrono::milliseconds(1)).Ok());
  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  // The hour is never slept: the context has ended before the call.
  const base::Status paused = pause(ctx, hours(1));
  ASSERT_FALSE(paused.Ok());
  EXPECT_TRUE(base::Is(paused.Err(), base::ErrCanceled));
}

}  // namespace
}  // namespace quarnel::publicname::internal
