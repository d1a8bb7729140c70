/*
 * Checks the wait taken from a Retry-After header and the text, code and body kept from a refused
 * answer. The first test calls retryAfter with a fixed present, so that dates in the header give
 * exact waits. The second builds refusals with readRefusal and looks at them through the error
 * they become, first with a complete error object and then with bodies that give no code.
 */
#include "uplink/refused.h"

#include <gtest/gtest.h>

#include "base/time_text.h"

namespace quarnel::uplink {
namespace {

using std::chrono::seconds;

TEST(RefusedTest, RetryAfter) {
  // Tue, 15 Dec 2026 10:00:00 GMT
  const base::WallTime now = base::WallClock::from_time_t(1797328800);
  // Writes the moment d after now as a header date. Such dates carry whole seconds, and now falls
  // on one, so the wait comes back exactly.
  const auto in = [&](seconds d) { return base::FormatHttpDate(now + d); };
  // The longest wait given. The cases on either side of it show that 604799 is kept as it is,
  // while 604800 and anything longer give this value.
  const seconds week(604800);
  const std::pair<std::string, base::Duration> cases[] = {
      {"", seconds(0)},
      {"  ", seconds(0)},
      {"120", seconds(120)},
      {" 120 ", seconds(120)},
      {"0", seconds(0)},
      {"604799", seconds(604799)},
      {"604800", week},
      {"99999999999999999999999", week},  // too long for 64 bits
      {"-5", seconds(0)},
      {"1.5", seconds(0)},
      {"soon", seconds(0)},
      {in(seconds(90)), seconds(90)},                     // IMF-fixdate
      {"Tuesday, 15-Dec-26 10:02:00 GMT", seconds(120)},  // RFC 850
      {"Tue Dec 15 10:00:30 2026", seconds(30)},          // asctime
      {in(seconds(0)), seconds(0)},                       // not later than now
      {in(seconds(-60)), seconds(0)},                     // in the past
      {in(seconds(10 * 24 * 3600)), week},                // 10 days ahead
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(retryAfter(header, now), want) << header;
  }
}

TEST(RefusedTest, TextAndBody) {
  // The present does not matter in this test: "120" counts from whatever now is, and the other
  // headers are empty.
  const base::WallTime now = base::WallClock::now();
  Refused r =
      readRefusal(401, R"({"error":"bridge_throttled","message":"wait a little"})", "120", now);
  EXPECT_EQ(r.code, "bridge_throttled");
  EXPECT_EQ(r.message, "wait a little");
  EXPECT_EQ(r.retry_after, seconds(120));
  EXPECT_EQ(r.AsError().Text(), "the API answered 401 bridge_throttled: wait a little");
  // Wrapping puts another error around the refusal, and the payload must still be found through
  // it.
  EXPECT_EQ(base::As<Refused>(base::Wrap(r.AsError(), "sync"))->status, 401);

  // A message without a code is not shown; a body that is not the error object leaves both
  // empty and is kept.
  const std::pair<std::string, std::string> bodies[] = {
      {R"({"message":"no"})", "the API answered 503"},
      {"<html>busy</html>", "the API answered 503"},
      {R"(["error"])", "the API answered 503"},
      {R"({"error":7,"message":"x"})", "the API answered 503"},
      {"", "the API answered 503"},
  };
  // The same variable takes each new refusal, so the empty code expected also shows that nothing
  // remains of the first one.
  for (const auto& [body, text] : bodies) {
    r = readRefusal(503, body, "", now);
    EXPECT_EQ(r.AsError().Text(), text) << body;
    // Only the code is checked here: for {"message":"no"} the message is filled, and it is the
    // text that leaves it out.
    EXPECT_EQ(r.code, "") << body;
    // The body is kept byte for byte, whether or not it parsed as JSON.
    EXPECT_EQ(r.body, body);
  }
}

}  // namespace
}  // namespace quarnel::uplink
