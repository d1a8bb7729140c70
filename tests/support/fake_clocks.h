// A wall clock and a steady clock that a test moves, for code that reads both: `Advance` moves
// both by the same span, as time passes; `StepWall` moves only the wall clock, as staff or the
// time sync set the PC's clock. Thread-safe; each must outlive the functions it hands out.
#pragma once

#include <atomic>

#include "base/clock.h"

namespace quarnel::testing {

class FakeClocks {
 public:
  // The wall clock starts at a fixed, recognisable time; the steady one an hour after its epoch,
  // so that no reading of it is the zero time.
  explicit FakeClocks(base::WallTime wall = base::FromUnixMillis(1'790'000'000'000))
      : wall_ns_(wall.time_since_epoch().count()),
        steady_ns_(base::Duration(std::chrono::hours(1)).count()) {}

  base::WallTime Wall() const { return base::WallTime(base::Duration(wall_ns_.load())); }
  base::SteadyTime Steady() const { return base::SteadyTime(base::Duration(steady_ns_.load())); }
  void Advance(base::Duration d) {
    steady_ns_ += d.count();
    wall_ns_ += d.count();
  }
  void StepWall(base::Duration d) { wall_ns_ += d.count(); }

  base::WallNowFn WallFn() {
    return [this] { return Wall(); };
  }
  base::SteadyNowFn SteadyFn() {
    return [this] { return Steady(); };
  }

 private:
  std::atomic<base::Duration::rep> wall_ns_;
  std::atomic<base::Duration::rep> steady_ns_;
};

// The steps of the PC's wall clock that a test tries: an hour back and an hour forward.
struct WallStep {
  const char* name;
  base::Duration by;
};
inline constexpr WallStep kWallStepsOfAnHour[] = {
    {"set back an hour", -std::chrono::hours(1)},
    {"set forward an hour", std::chrono::hours(1)},
};

}  // namespace quarnel::testing
