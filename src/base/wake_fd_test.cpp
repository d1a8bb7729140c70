/*
 * Checks with real descriptors and poll() that a signal makes the descriptor readable, that
 * draining clears it, and that a move keeps it usable.
 */
#include "base/wake_fd.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace quarnel::base {
namespace {

// A timeout of 0 asks for the present state without waiting.
bool readable(const WakeFd& wake, int timeout_ms) {
  pollfd p{wake.Fd(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeFdTest, SignalWakesAPollerAndDrainQuietsIt) {
  Result<WakeFd> wake = WakeFd::Open();
  ASSERT_TRUE(wake.Ok()) << wake.Err().Text();
  EXPECT_FALSE(readable(*wake, 0));
  std::thread signaller([&] { wake->Signal(); });
  // The 10 seconds are only an upper bound; poll returns as soon as the signal arrives.
  EXPECT_TRUE(readable(*wake, 10000));
  signaller.join();
  wake->Signal();  // several signals are drained at once
  wake->Drain();
  EXPECT_FALSE(readable(*wake, 0));
}

TEST(WakeFdTest, MovingHandsTheDescriptorOver) {
  Result<WakeFd> wake = WakeFd::Open();
  ASSERT_TRUE(wake.Ok());
  const int fd = wake->Fd();
  // The source is left with -1, so only `moved` closes the descriptor.
  WakeFd moved = std::move(*wake);
  EXPECT_EQ(moved.Fd(), fd);
  moved.Signal();
  EXPECT_TRUE(readable(moved, 0));
}

}  // namespace
}  // namespace quarnel::base
