// The test's side of a program's own wall clock (shifted_wall_clock.cpp, loaded with LD_PRELOAD):
// the offset file, the environment a program is started with to run on it, and the steps of
// that clock while the program runs. The machine's clock and the test's own stay as they are.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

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

 private:
  testing::TempDir dir_{"quarnel-wall-clock"};
  std::string path_;
  std::int64_t* cell_ = nullptr;  // the file, mapped shared
};

}  // namespace quarnel::fakes
