// Starting a benchmark program whose ratios compare benchmarks of the same run: the
// repetitions of all its benchmarks are interleaved at random, so that a disk or a machine that
// slows down for a while weighs on both sides of a ratio alike; and the rates the ratios are
// made of, gathered over the repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace quarnel::bench {

// benchmark::Initialize with random interleaving and `repetitions` repetitions of each
// benchmark, unless the command line says otherwise (its flags come after these defaults, so
// they win). False when the command line holds arguments that no benchmark flag takes.
inline bool InitializeInterleaved(int argc, char** argv, int repetitions) {
  std::string interleaved = "--benchmark_enable_random_interleaving=true";
  std::string repeated = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::vector<char*> args = {argv[0], interleaved.data(), repeated.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// Over the repetitions: the sum of the rates and their count.
struct Rates {
  double sum = 0;
  int count = 0;
  void Add(double rate) {
    sum += rate;
    ++count;
  }
  double Mean() const { return count == 0 ? 0 : sum / count; }
};

// The console's report that also adds, for each repetition of the benchmark `function` that
// did not fail, its rate (one over its real time per iteration) to `rates`.
class RealTimeRates : public benchmark::ConsoleReporter {
 public:
  RealTimeRates(std::string function, Rates& rates)
      : ConsoleReporter(OO_None), function_(std::move(function)), rates_(rates) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_name.function_name == function_ &&
          run.run_type == Run::RT_Iteration) {
        const double seconds =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        if (seconds > 0) rates_.Add(1 / seconds);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  const std::string function_;
  Rates& rates_;
};

}  // namespace quarnel::bench
