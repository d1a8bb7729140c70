/*
 * Checks errors as trees of causes: the text each way of wrapping gives, and whether payloads and
 * sentinels can still be found beneath it. Two small functions, one calling the other, then show a
 * Result's value and error travelling up to a caller. The death tests at the end cover reading an
 * error where there is none.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quarnel::base {
namespace {

// Copies share this one node, whose address is the identity that `Is` looks for.
const Error kSentinel("entry is not in the expected state");

struct Refusal {
  int status;
};

TEST(ErrorTest, WrapKeepsCauseForIsAndAs) {
  Error refused = Error::WithPayload("server refused", Refusal{409});
  Error wrapped = Wrap(Wrap(refused, "report job"), "round");
  EXPECT_EQ(wrapped.Text(), "round: report job: server refused");
  ASSERT_NE(As<Refusal>(wrapped), nullptr);
  EXPECT_EQ(As<Refusal>(wrapped)->status, 409);
  // The payload holds an int, but the search matches the payload's own type, not its members.
  EXPECT_EQ(As<int>(wrapped), nullptr);

  Error marked = Wrap(kSentinel, "begin job");
  EXPECT_TRUE(Is(marked, kSentinel));
  // Another error with the same text is not the sentinel.
  EXPECT_FALSE(Is(Error("entry is not in the expected state"), kSentinel));
}

TEST(ErrorTest, WrapTextKeepsCauseUnderItsOwnText) {
  Error refused = Error::WithPayload("server refused", Refusal{409});
  // The payload sits two levels down here, under the node made by Wrap and the one made by
  // WrapText.
  Error wrapped = WrapText(Wrap(refused, "send"), "queue p: send: server refused; nothing known");
  EXPECT_EQ(wrapped.Text(), "queue p: send: server refused; nothing known");
  EXPECT_EQ(As<Refusal>(wrapped)->status, 409);
  EXPECT_TRUE(Is(WrapText(kSentinel, "gone: " + kSentinel.Text()), kSentinel));
}

TEST(ErrorTest, PayloadWithCauseFindsBoth) {
  Error typed = Error::WithPayload("could not pair: " + kSentinel.Text(), Refusal{7}, kSentinel);
  EXPECT_EQ(typed.Text(), "could not pair: entry is not in the expected state");
  EXPECT_EQ(As<Refusal>(Wrap(typed, "pair"))->status, 7);
  EXPECT_TRUE(Is(typed, kSentinel));
  EXPECT_TRUE(typed.Cause()->SameAs(kSentinel));
}

TEST(ErrorTest, JoinKeepsEveryPart) {
  Error a("first failed");
  Error joined = Join({a, Error::WithPayload("second failed", Refusal{1}), kSentinel});
  EXPECT_EQ(joined.Text(), "first failed\nsecond failed\nentry is not in the expected state");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, kSentinel));
  // Only the second part carries a payload, so the search has to go on past the first branch.
  EXPECT_NE(As<Refusal>(joined), nullptr);
}

Result<int> half(int n) {
  if (n % 2 != 0) return Error("odd number");
  return n / 2;
}

// quarter(8) halves to 4, then 2. quarter(6) gets 3 from the first step and its error from the
// second; an odd n would return from the macro line.
Result<int> quarter(int n) {
  QUARNEL_ASSIGN_OR_RETURN(int h, half(n));
  return half(h);
}

TEST(ErrorTest, ResultPropagates) {
  EXPECT_EQ(quarter(8).Value(), 2);
  EXPECT_EQ(quarter(6).Err().Text(), "odd number");
  Status s = quarter(6).AsStatus();
  EXPECT_FALSE(s.Ok());
  EXPECT_TRUE(Status().Ok());
  EXPECT_EQ(Status().Text(), "");
}

}  // namespace
}  // namespace quarnel::base

namespace quarnel::base {
namespace {

TEST(ErrorDeathTest, ReadingTheErrorOfASuccessEndsTheProgram) {
  EXPECT_DEATH((void)Status().Err(), "broken contract: Status::Err on an OK status");
  EXPECT_DEATH((void)Result<int>(1).Err(), "broken contract: Result::Err on a value");
  // The abort comes from Status::Err, which the Result constructor calls to fetch the error it is
  // to hold.
  EXPECT_DEATH((void)Result<int>(Status()), "broken contract");
}

}  // namespace
}  // namespace quarnel::base
