// Time points and durations used across the bridge, the zero time, and an injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quarnel::base {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The zero time ("never", "not set") is the epoch; test for it only through IsZero.
inline constexpr TimePoint kZeroTime{};
inline bool IsZero(TimePoint t) { return t == kZeroTime; }

// Where code must let a test control time, it takes a NowFn instead of calling Clock::now().
using NowFn = std::function<TimePoint()>;
inline NowFn SystemNow() {
  return [] { return Clock::now(); };
}

// Unix milliseconds, as the store keeps times.
inline std::int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline TimePoint FromUnixMillis(std::int64_t ms) {
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms)));
}

}  // namespace quarnel::base
