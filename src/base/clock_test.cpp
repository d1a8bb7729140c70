// The two clocks do not mix: every wait takes a steady time, and a span of a wall and a steady
// time does not compile. A stored wall time's wait is bounded, whichever way the clock stepped.
#include "base/clock.h"

#include <gtest/gtest.h>

#include "base/abandonable.h"
#include "base/context.h"
#include "base/wake.h"

namespace quarnel::base {
namespace {

using namespace std::chrono_literals;

template <typename T>
concept SpanWithSteady = requires(T t, SteadyTime s) {
  t - s;
};
template <typename T>
concept ContextDeadline = requires(const Context& ctx, T t) {
  ctx.WithDeadline(t);
};
template <typename T>
concept WakeWait = requires(Wake& wake, const Context& ctx, T t) {
  wake.WaitUntil(ctx, t);
};
template <typename T>
concept ContextWait = requires(const Context& ctx, std::unique_lock<std::mutex>& lock,
                               std::condition_variable_any& cv, T t) {
  ctx.WaitUntil(lock, cv, t, [] { return true; });
};
template <typename T>
concept AbandonableDeadline = requires(const Context& ctx, T t) {
  RunAbandonable<int>(ctx, t, [] { return 0; });
};

static_assert(SpanWithSteady<SteadyTime> && !SpanWithSteady<WallTime>);
static_assert(ContextDeadline<SteadyTime> && !ContextDeadline<WallTime>);
static_assert(WakeWait<SteadyTime> && !WakeWait<WallTime>);
static_assert(ContextWait<SteadyTime> && !ContextWait<WallTime>);
static_assert(AbandonableDeadline<SteadyTime> && !AbandonableDeadline<WallTime>);

TEST(WallWaitUntil, IsBoundedWhateverWayTheClockStepped) {
  const WallTime stored = FromUnixMillis(1'790'000'000'000);
  const Duration longest = 60s;
  const struct {
    const char* what;
    WallTime now;
    Duration want;
  } cases[] = {
      {"as set", stored - 30s, 30s},
      {"set back by an hour after it was stored", stored - 30s - 1h, 60s},
      {"set forward by an hour", stored - 30s + 1h, 0s},
      {"exactly come", stored, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WallWaitUntil(stored, c.now, longest), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quarnel::base
