#include "lan/internal/limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::lan {
namespace {

using namespace std::chrono_literals;

const base::SteadyTime kStart = base::SteadyTime(100h);

// How many calls in a row `key` is allowed at `now`.
int Drain(Limiter& limiter, const std::string& key, base::SteadyTime now) {
  int allowed = 0;
  while (limiter.allow(key, now)) ++allowed;
  return allowed;
}

TEST(LimiterTest, ABurstThenTokensAtTheRate) {
  struct Case {
    std::string name;
    base::Duration quiet;  // after draining the burst
    int allowed;
  };
  const Case cases[] = {
      {"at once", 0s, 0},          {"a quarter of a second", 250ms, 0},
      {"half a second", 500ms, 1}, {"a second and a half", 1500ms, 3},
      {"five seconds", 5s, 10},    {"an hour, still only the burst", 1h, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limiter limiter(10, 2);
    EXPECT_EQ(Drain(limiter, "192.168.1.7", kStart), 10);
    EXPECT_EQ(Drain(limiter, "192.168.1.7", kStart + c.quiet), c.allowed);
  }
}

TEST(LimiterTest, FractionsOfATokenAddUpAndAnEarlierReadingGivesNone) {
  Limiter limiter(10, 2);
  ASSERT_EQ(Drain(limiter, "a", kStart), 10);
  // Four quarter-second refills of half a token each make two tokens.
  int allowed = 0;
  for (int i = 1; i <= 4; ++i) allowed += Drain(limiter, "a", kStart + i * 250ms);
  EXPECT_EQ(allowed, 2);
  // A caller that read the clock before another took its token.
  EXPECT_FALSE(limiter.allow("a", kStart - 10s));
  EXPECT_EQ(Drain(limiter, "a", kStart + 1500ms), 1);
}

TEST(LimiterTest, KeysHaveBucketsOfTheirOwn) {
  Limiter limiter(60, 20);
  EXPECT_EQ(Drain(limiter, "10.0.0.1", kStart), 60);
  EXPECT_TRUE(limiter.allow("10.0.0.2", kStart));
  EXPECT_FALSE(limiter.allow("10.0.0.1", kStart));
}

TEST(LimiterTest, ANewKeyBeyond1024DropsTheFullBucketsOrAllOfThem) {
  const auto key = [](int i) {
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  {
    SCOPED_TRACE("none full yet: every sender starts afresh");
    Limiter limiter(10, 2);
    ASSERT_EQ(Drain(limiter, key(0), kStart), 10);
    for (int i = 1; i < 1024; ++i) ASSERT_TRUE(limiter.allow(key(i), kStart));
    EXPECT_FALSE(limiter.allow(key(0), kStart));
    EXPECT_TRUE(limiter.allow("the 1025th", kStart));
    EXPECT_EQ(Drain(limiter, key(0), kStart), 10);
  }
  {
    SCOPED_TRACE("the full ones go, the others stay");
    Limiter limiter(10, 2);
    // Senders seen a while ago, whose buckets are full again by the time the 1025th comes.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.allow(key(i), kStart - 1h));
    ASSERT_EQ(Drain(limiter, key(1000), kStart), 10);
    for (int i = 1001; i < 1024; ++i) ASSERT_TRUE(limiter.allow(key(i), kStart));
    EXPECT_TRUE(limiter.allow("the 1025th", kStart));
    EXPECT_FALSE(limiter.allow(key(1000), kStart));
  }
}

}  // namespace
}  // namespace quarnel::lan
