// A console report that keeps each benchmark's mean real time per iteration, so that a program
// can end with the ratios of benchmarks of the same run; and the main of such a program.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "interleaved.h"

namespace quarnel::bench {

// How a console report of a program of its own is laid out: colours only on a terminal, so that
// a saved report reads plainly.
inline benchmark::ConsoleReporter::OutputOptions ConsoleOptions() {
  return ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                 : benchmark::ConsoleReporter::OO_None;
}

// The console's report, keeping each benchmark's real time per iteration (the mean over
// repetitions) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(ConsoleOptions()) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      Times& times = real_time_[run.run_name.function_name];
      if (run.run_type == Run::RT_Iteration) {
        times.sum += run.GetAdjustedRealTime();
        times.count++;
      } else if (run.aggregate_name == "mean") {  // repetitions reported as aggregates only
        times.sum = run.GetAdjustedRealTime();
        times.count = 1;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<label> ratio: X", the mean real time of `ours` over that of `bare`.
  void PrintRatio(const char* label, const std::string& ours, const std::string& bare) const {
    double ours_time = mean(ours);
    double bare_time = mean(bare);
    if (bare_time <= 0 || ours_time <= 0) {
      std::printf("%s ratio: unknown (run both %s and %s)\n", label, bare.c_str(), ours.c_str());
      return;
    }
    std::printf("%s ratio: %.2f\n", label, ours_time / bare_time);
  }

  // Prints "<label> ratio: X", the rate of `ours` over that of `bound`: the mean real time of
  // `bound` over that of `ours`.
  void PrintRateRatio(const char* label, const std::string& ours, const std::string& bound) const {
    double ours_time = mean(ours);
    double bound_time = mean(bound);
    if (bound_time <= 0 || ours_time <= 0) {
      std::printf("%s ratio: unknown (run both %s and %s)\n", label, bound.c_str(), ours.c_str());
      return;
    }
    std::printf("%s ratio: %.2f\n", label, bound_time / ours_time);
  }

 private:
  struct Times {
    double sum = 0;
    int count = 0;
  };
  double mean(const std::string& name) const {
    auto it = real_time_.find(name);
    return it == real_time_.end() || it->second.count == 0 ? 0 : it->second.sum / it->second.count;
  }

  std::map<std::string, Times> real_time_;
};

// One ratio a program ends with: of real times (`ours` over `bare`), or of rates (`bare`'s time
// over `ours`', where `bare` is a bound to reach).
struct Ratio {
  enum class Of { kTime, kRate };
  const char* label;
  std::string ours;
  std::string bare;
  Of of = Of::kTime;
};

// The program's benchmarks run interleaved, `repetitions` times each (InitializeInterleaved),
// then `ratios` printed. 1 when the command line is off, else 0: what main returns.
inline int RunWithRatios(int argc, char** argv, int repetitions,
                         std::initializer_list<Ratio> ratios) {
  if (!InitializeInterleaved(argc, argv, repetitions)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  for (const Ratio& r : ratios) {
    if (r.of == Ratio::Of::kRate) {
      reporter.PrintRateRatio(r.label, r.ours, r.bare);
    } else {
      reporter.PrintRatio(r.label, r.ours, r.bare);
    }
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace quarnel::bench
