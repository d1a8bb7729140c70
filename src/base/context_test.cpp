#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
  EXPECT_TRUE(Is(grandchild.Cause(), ErrCanceled));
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
  // A context that is not done has no cause to tell.
  EXPECT_DEATH((void)other.Cause(),
               "broken contract: Context::Cause on a context that is not done");
}

// A parent may end on another thread while a child with a deadline is being made (a pull that
// ends as its page-ahead starts a call): the child is whole before the parent's end can reach
// it, and it ends as cancelled. Under ThreadSanitizer a deadline written after the link shows
// as a race with the parent's end reading it.
TEST(ContextTest, ChildMadeWhileItsParentEndsOnAnotherThread) {
  for (int i = 0; i < 200; i++) {
    Context parent = Context::Background().WithCancel();
    std::atomic<bool> go{false};
    std::thread ender([&] {
      while (!go.load()) std::this_thread::yield();
      parent.Cancel();
    });
    go = true;
    Context child = parent.WithTimeout(1h);
    ender.join();
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(Is(child.Cause(), ErrCanceled));
  }
}

TEST(ContextTest, DeadlineFiresCallbacksAndWaits) {
  Context ctx = Context::Background().WithTimeout(50ms);
  std::atomic<bool> fired{false};
  CancelCallback cb = ctx.OnCancel([&] { fired = true; });
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(Is(ctx.Cause(), ErrDeadlineExceeded));
  // A child of an expired parent reports the deadline too.
  EXPECT_TRUE(Is(ctx.WithCancel().Cause(), ErrDeadlineExceeded));
  // The earlier deadline wins.
  Context longer = ctx.WithTimeout(1h);
  EXPECT_EQ(longer.Deadline(), ctx.Deadline());
  // A deadline in the past is done at once.
  EXPECT_TRUE(Context::Background().WithDeadline(SteadyClock::now() - 1s).Done());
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

// A deadline is only handed to the timer when a token or a callback depends on it; these
// cases check that every way of looking at it still sees it pass.
TEST(ContextTest, DeadlineNobodyWaitsOnIsDoneOncePassed) {
  Context ctx = Context::Background().WithTimeout(30ms);
  Context child = ctx.WithCancel();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Ok());
  std::this_thread::sleep_for(60ms);  // no wait on the context: nothing but the clock moves
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Cause(), ErrDeadlineExceeded));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Cause(), ErrDeadlineExceeded));
  // Cancelling after the deadline passed does not change why it ended.
  ctx.Cancel();
  EXPECT_TRUE(Is(ctx.Cause(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Cause(), ErrDeadlineExceeded));
  // A token or a callback taken after the deadline passed sees it at once.
  Context late = Context::Background().WithTimeout(10ms);
  std::this_thread::sleep_for(30ms);
  bool ran = false;
  CancelCallback cb = late.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(late.Token().stop_requested());
  // Cancelled before its deadline: cancelled, also once the deadline has passed.
  Context cancelled = Context::Background().WithTimeout(10ms);
  cancelled.Cancel();
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(Is(cancelled.Cause(), ErrCanceled));
}

// A caller tells a call that its own context cut off from one that failed by itself.
TEST(ContextTest, EndedByKnowsTheContextsOwnEnd) {
  const Context live = Context::Background().WithCancel();
  const Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  const Context expired = Context::Background().WithDeadline(SteadyClock::now() - 1s);
  const Error disk("disk I/O error");
  struct Case {
    const char* what;
    const Context& ctx;
    Error err;
    bool ended_by;
  } cases[] = {
      {"cancelled, its end wrapped by the call", cancelled, Wrap(ErrCanceled, "SetSettings"), true},
      {"expired, its end", expired, ErrDeadlineExceeded, true},
      {"cancelled, a failure of the call's own", cancelled, Wrap(disk, "SetSettings"), false},
      {"cancelled, another context's end", cancelled, ErrDeadlineExceeded, false},
      {"not done, a cancellation from elsewhere", live, ErrCanceled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.ctx.EndedBy(c.err), c.ended_by);
  }
}

TEST(ContextTest, LateWaitersWakeAtTheDeadline) {
  Context ctx = Context::Background().WithTimeout(100ms);
  std::this_thread::sleep_for(20ms);  // the waiters come after the context was made
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<int> woke{0};
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    if (!ctx.Wait(lock, cv, [] { return false; }) && ctx.Done()) woke++;
  });
  std::thread timed_waiter([&] {
    std::unique_lock lock(mu);
    if (!ctx.WaitFor(lock, cv, 1h, [] { return false; }) && ctx.Done()) woke++;
  });
  Wake wake;
  EXPECT_EQ(wake.WaitFor(ctx, 1h), Wake::Woke::kCancelled);
  waiter.join();
  timed_waiter.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_TRUE(Is(ctx.Cause(), ErrDeadlineExceeded));

  // A stop token taken late, waited on through a plain condition variable.
  Context tokened = Context::Background().WithTimeout(50ms);
  std::this_thread::sleep_for(10ms);
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.wait_for(lock, tokened.Token(), 10s, [] { return false; }));
  EXPECT_TRUE(tokened.Token().stop_requested());
  EXPECT_TRUE(Is(tokened.Cause(), ErrDeadlineExceeded));
}

TEST(ContextTest, OnCancelFiresAtTheDeadlineWithoutAWaiter) {
  for (const bool child : {false, true}) {
    SCOPED_TRACE(child ? "a child's callback" : "the context's own callback");
    Context ctx = Context::Background().WithTimeout(50ms);
    Context watched = child ? ctx.WithCancel() : ctx;
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
    CancelCallback cb = watched.OnCancel([&] {
      std::lock_guard lock(mu);
      fired = true;
      cv.notify_all();
    });
    // Nothing waits on the context: only the timer can run the callback.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; }));
    EXPECT_TRUE(Is(watched.Cause(), ErrDeadlineExceeded));
  }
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
