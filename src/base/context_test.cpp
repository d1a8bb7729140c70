#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/wake.h"

namespace quarnel::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotDetached) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context detached = child.Detached();
  std::atomic<int> fired{0};
  CancelCallback cb = grandchild.OnCancel([&] { fired++; });

  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err().Err(), ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(detached.Done());
  EXPECT_TRUE(detached.Err().Ok());

  // Cancelling a child leaves the parent alone.
  Context other = Context::Background().WithCancel();
  other.WithCancel().Cancel();
  EXPECT_FALSE(other.Done());
  // Background cannot be cancelled.
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineFiresCallbacksAndWaits) {
  Context ctx = Context::Background().WithTimeout(50ms);
  std::atomic<bool> fired{false};
  CancelCallback cb = ctx.OnCancel([&] { fired = true; });
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(Is(ctx.Err().Err(), ErrDeadlineExceeded));
  // A child of an expired parent reports the deadline too.
  EXPECT_TRUE(Is(ctx.WithCancel().Err().Err(), ErrDeadlineExceeded));
  // The earlier deadline wins.
  Context longer = ctx.WithTimeout(1h);
  EXPECT_EQ(longer.Deadline(), ctx.Deadline());
  // A deadline in the past is done at once.
  EXPECT_TRUE(Context::Background().WithDeadline(Clock::now() - 1s).Done());
}

TEST(ContextTest, ManyShortLivedDeadlines) {
  // States die before their deadlines; the timer must forget them safely.
  for (int i = 0; i < 10000; i++) {
    Context ctx = Context::Background().WithTimeout(std::chrono::microseconds(i % 50));
    if (i % 3 == 0) ctx.Cancel();
  }
  Context last = Context::Background().WithTimeout(20ms);
  EXPECT_FALSE(last.SleepFor(5s));
}

TEST(WakeTest, OneSlotAndCancellation) {
  Wake wake;
  wake.Notify();
  wake.Notify();  // dropped: one already pending
  Context ctx = Context::Background().WithCancel();
  EXPECT_EQ(wake.WaitFor(ctx, 1s), Wake::Woke::kNotified);
  EXPECT_EQ(wake.WaitFor(ctx, 10ms), Wake::Woke::kTimedOut);
  EXPECT_FALSE(wake.TryTake());

  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    wake.Notify();
  });
  EXPECT_TRUE(wake.Wait(ctx));
  notifier.join();

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_EQ(wake.WaitFor(ctx, 10s), Wake::Woke::kCancelled);
  canceller.join();
}

}  // namespace
}  // namespace quarnel::base
