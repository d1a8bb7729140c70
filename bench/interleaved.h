// Starting a benchmark program whose ratios compare benchmarks of the same run: the
// repetitions of all its benchmarks are interleaved at random, so that a disk or a machine that
// slows down for a while weighs on both sides of a ratio alike.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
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

}  // namespace quarnel::bench
