// The test's side of a program's own wall clock (shifted_wall_clock.cpp, loaded with LD_PRELOAD):
// the offset file, the environment a program is started with to run on it, and the steps of
// that clock while the program runs. The machine's clock and the test's own stay as they are.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace quarnel::fakes {

class SteppedWallClock {
 public:
  // The offset starts at 0. Aborts the test program when the file cannot be made.
  SteppedWallClock();
  ~SteppedWallClock();
  SteppedWallClock(const SteppedWallClock&) = delete;
  SteppedWallClock& operator=(const SteppedWallClock&) = delete;

  // LD_PRELOAD and the offset file's variable, for the environment of a program started with
  // this clock; every program so started shares it.
  std::map<std::string, std::string> Environment() const;
  // Steps the clock by `by`, forward or (when negative) back, at once for every program on it.
  void Step(std::chrono::nanoseconds by);
  // How far the clock stands from the machine's.
  std::chrono::nanoseconds Offset() const;
  // This clock's time now: the machine's moved by the offset.
  std::chrono::system_clock::time_point Now() const;
  // Whether `line` (a line of the bridge's log) carries a time of this clock from `since` (a
  // time of this clock) to now, give or take the 30 s that a loaded machine may take to write
  // and read it. A line logged on the machine's clock instead stands the offset apart.
  bool LoggedSince(std::string_view line, std::chrono::system_clock::time_point since) const;

 private:
  testing::TempDir dir_{"quarnel-wall-clock"};
  std::string path_;
  std::int64_t* cell_ = nullptr;  // the file, mapped shared
};

}  // namespace quarnel::fakes
