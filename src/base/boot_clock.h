// The clock that a watch of this process's own stops measures its gaps on (base/own_stops.h):
// the time since the PC booted, the time it was suspended included (CLOCK_BOOTTIME). The steady
// clock stands still while the PC sleeps, so a sleep is seen as a stop only on this one, as a
// hang is on both. Nothing waits on it: waits stay on the steady clock. Its own time type, so
// that its readings mix with no other clock's.
//
// Thread-safety: any thread.
#pragma once

#include <time.h>

#include <chrono>
#include <functional>

#include "base/clock.h"

namespace quarnel::base {

struct BootClock {
  using duration = Duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  }
};

using BootTime = BootClock::time_point;
// Where a test controls time, a watch reads this instead of BootClock::now.
using BootNowFn = std::function<BootTime()>;

}  // namespace quarnel::base
