/*
 * Checks both ways a call under `RunAbandonable` can end: its value arrives in time and goes to
 * the caller, or the wait ends first and the late value goes to the clean-up. Promises hold the
 * hung call back and report its clean-up, so the order of events does not depend on sleeping.
 */
#include "base/abandonable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace quarnel::base {
namespace {

using namespace std::chrono_literals;

TEST(RunAbandonableTest, AnswersTheCallsValue) {
  std::optional<int> got =
      RunAbandonable<int>(Context::Background(), SteadyClock::now() + 10s, [] { return 7; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
}

// A call that hangs until released: abandoned at the deadline or on cancellation, and its late
// value goes to the clean-up, never to the caller.
TEST(RunAbandonableTest, AbandonsAHungCallAndCleansUpItsLateValue) {
  for (const bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancelled" : "deadline");
    // Shared ownership, because the abandoned thread may still be using the promises when this
    // round ends.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto cleaned = std::make_shared<std::promise<int>>();
    Context ctx = Context::Background().WithCancel();
    if (by_cancel) ctx.Cancel();
    // An hour when cancelling, so that only the cancellation can have ended the wait.
    const SteadyTime deadline = by_cancel ? SteadyClock::now() + 1h : SteadyClock::now() + 20ms;
    std::optional<int> got = RunAbandonable<int>(
        ctx, deadline,
        [released] {
          released.wait();
          return 42;
        },
        [cleaned](int&& late) { cleaned->set_value(late); });
    EXPECT_FALSE(got.has_value());
    release->set_value();
    // `get` blocks until the detached thread has run the clean-up.
    EXPECT_EQ(cleaned->get_future().get(), 42);
  }
}

TEST(RunAbandonableTest, AValueReadyBeforeTheWaitEndsIsTakenEvenWhenCancelled) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> cleaned{false};
  std::optional<int> got = RunAbandonable<int>(
      ctx, SteadyClock::now() + 10s, [&] { return 5; }, [&](int&&) { cleaned = true; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 5);
  EXPECT_FALSE(cleaned);
}

}  // namespace
}  // namespace quarnel::base
