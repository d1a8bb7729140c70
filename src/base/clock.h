// The bridge's two clocks, each with a type of its own so that they cannot be mixed.
//
// - The wall clock (`WallClock`, `WallTime`) is for what is dated: times stored, sent, logged or
//   shown, and times compared with one from elsewhere (an expiry the server or the shop set, a
//   certificate's validity, a sibling's or the server's clock). Staff and the time sync step it.
// - The steady clock (`SteadyClock`, `SteadyTime`) is for everything that waits or measures a
//   span on this PC: sleeps, deadlines, tickers, loop schedules, back-offs, silences, rate limits,
//   trials and time-outs. A step of the wall clock changes none of them.
//
// The difference of a wall and a steady time does not compile, and every wait in `base` takes a
// steady time, so a wait on a wall time does not compile either. Durations are common to both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quarnel::base {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

// The zero time ("never", "not set") is the epoch of each clock; test for it only through IsZero.
inline constexpr WallTime kZeroTime{};
inline constexpr SteadyTime kZeroSteadyTime{};
inline bool IsZero(WallTime t) { return t == kZeroTime; }
inline bool IsZero(SteadyTime t) { return t == kZeroSteadyTime; }

// Where code must let a test control time, it takes one of these instead of calling now().
using WallNowFn = std::function<WallTime()>;
using SteadyNowFn = std::function<SteadyTime()>;
inline WallNowFn WallNow() {
  return [] { return WallClock::now(); };
}
inline SteadyNowFn SteadyNow() {
  return [] { return SteadyClock::now(); };
}

// Unix milliseconds, as the store keeps times.
inline std::int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline WallTime FromUnixMillis(std::int64_t ms) {
  return WallTime(std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms)));
}

// A wait set by a stored wall time (`at`): how long from `now` until it comes, but never longer
// than `longest`, the longest such wait the bridge sets from now, so that a wall clock set back
// after `at` was stored does not stretch the wait by the step. Zero once `at` has come.
inline Duration WallWaitUntil(WallTime at, WallTime now, Duration longest) {
  const Duration left = at - now;
  if (left <= Duration::zero()) return Duration::zero();
  return left < longest ? left : longest;
}

}  // namespace quarnel::base
