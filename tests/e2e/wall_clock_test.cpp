// The wall clock of a program's own that the tests step (tests/fakes/wall_clock): a program run
// on it reads its wall clock shifted as the test sets it while it runs, its waits on a wall-clock
// deadline end when that shifted clock reaches the deadline, and its monotonic clock and the
// waits on it stay as they are. The probe program (wall_clock_probe.cpp) reads and waits.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "fakes/wall_clock/wall_clock_step.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::SteppedWallClock;

std::unique_ptr<Process> startProbe(const SteppedWallClock& clock,
                                    const std::vector<std::string>& waits) {
  std::vector<std::string> argv = {QUARNEL_WALL_CLOCK_PROBE};
  argv.insert(argv.end(), waits.begin(), waits.end());
  return std::make_unique<Process>(argv, clock.Environment());
}

// The number after "name=" in `line`.
std::int64_t numberAfter(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return 0;
  return std::stoll(line.substr(at + name.size() + 2));
}

TEST(WallClockTest, TheProgramsWallClockFollowsTheOffsetWhileItRuns) {
  SteppedWallClock clock;
  auto run = startProbe(clock, {});
  ASSERT_TRUE(run->WaitForErr("ready")) << run->Err();
  struct Case {
    const char* name;
    std::chrono::nanoseconds step;
  };
  const Case cases[] = {
      {"as the machine's", 0s},
      {"an hour forward", 1h},
      {"then two minutes back", -2min},
      {"then a day back", -24h},
  };
  int told = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Step(c.step);
    const std::int64_t wall =
        (std::chrono::system_clock::now().time_since_epoch() + clock.Offset()).count();
    const std::int64_t steady = std::chrono::steady_clock::now().time_since_epoch().count();
    run->Signal(SIGUSR1);
    ASSERT_TRUE(run->WaitForErr("clocks ", ++told)) << run->Err();
    const std::string line = LastLineWith(run->Err(), "clocks ");
    // Each reading is within a few seconds of what the test expects: a loaded machine may take
    // that long to answer, and the seconds' readings drop their fraction.
    const std::int64_t slack = std::chrono::nanoseconds(5s).count();
    for (const auto& [name, unit] :
         std::vector<std::pair<std::string, std::int64_t>>{{"time", 1'000'000'000},
                                                           {"gettimeofday_us", 1'000},
                                                           {"realtime_ns", 1},
                                                           {"coarse_ns", 1},
                                                           {"timespec_get_ns", 1},
                                                           {"stamp_ns", 1}}) {
      EXPECT_NEAR(static_cast<double>(numberAfter(line, name) * unit), static_cast<double>(wall),
                  static_cast<double>(slack))
          << name << " in " << line;
    }
    EXPECT_NEAR(static_cast<double>(numberAfter(line, "monotonic_ns")), static_cast<double>(steady),
                static_cast<double>(slack))
        << line;
  }
}

// The waits of the probe, each way a program waits, and whether each waits on the wall clock.
struct Kind {
  const char* name;
  bool wall;
};
constexpr Kind kKinds[] = {
    {"condition-wall", true},    {"condition-any-wall", true},   {"clockwait-wall", true},
    {"mutex-wall", true},        {"semaphore-wall", true},       {"sleep-wall", true},
    {"condition-steady", false}, {"timedwait-monotonic", false}, {"sleep-steady", false},
};

// Every wait `seconds` long, the probe started, and each wait started.
std::unique_ptr<Process> probeWaiting(const SteppedWallClock& clock, int wall_seconds,
                                      int steady_seconds) {
  std::vector<std::string> waits;
  for (const Kind& k : kKinds) {
    waits.push_back(std::string(k.name) + ":" +
                    std::to_string(k.wall ? wall_seconds : steady_seconds));
  }
  auto run = startProbe(clock, waits);
  for (const Kind& k : kKinds) {
    EXPECT_TRUE(run->WaitForErr(std::string("started ") + k.name)) << run->Err();
  }
  return run;
}

// How long the wait took, as the probe measured it on its monotonic clock; -1 while it goes on.
std::int64_t tookMs(const Process& run, const Kind& k) {
  const std::string line = LastLineWith(run.Err(), std::string("ended ") + k.name + " ");
  return line.empty() ? -1 : numberAfter(line, "after_ms");
}

TEST(WallClockTest, AClockSteppedForwardEndsTheWallWaitsAtOnceAndNoneOfTheSteadyOnes) {
  SteppedWallClock clock;
  auto run = probeWaiting(clock, 3600, 3);
  clock.Step(2h);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    // An hour's wait on the wall clock ends within seconds of the step; one of 3 s on the
    // monotonic clock lasts its 3 s.
    ASSERT_TRUE(run->WaitForErr(std::string("ended ") + k.name + " ", 1, 20s)) << run->Err();
    if (!k.wall) {
      EXPECT_GE(tookMs(*run, k), 3'000) << run->Err();
    }
  }
}

TEST(WallClockTest, AClockSteppedBackHoldsTheWallWaitsUntilItCatchesUp) {
  SteppedWallClock clock;
  auto run = probeWaiting(clock, 2, 2);
  clock.Step(-1h);
  // The steady waits end when due; the wall ones, set to end 2 s after their start, wait on
  // past it while the clock is an hour behind.
  for (const Kind& k : kKinds) {
    if (!k.wall) {
      ASSERT_TRUE(run->WaitForErr(std::string("ended ") + k.name + " ", 1, 20s)) << run->Err();
    }
  }
  const int steady = static_cast<int>(
      std::count_if(std::begin(kKinds), std::end(kKinds), [](const Kind& k) { return !k.wall; }));
  ASSERT_FALSE(run->WaitForErr("ended ", steady + 1, 3s)) << run->Err();
  // Stepped forward again the clock is past their deadlines, which end them: each after the
  // 2 s of the steady waits and the 3 s of looking.
  clock.Step(1h);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(run->WaitForErr(std::string("ended ") + k.name + " ", 1, 20s)) << run->Err();
    EXPECT_GE(tookMs(*run, k), k.wall ? 4'500 : 2'000) << run->Err();
  }
}

}  // namespace
}  // namespace quarnel::e2e
