// The whole road of print jobs against the store's own cost of one job: the fake shop server
// offers 500 jobs of 2 KiB for two fake network printers on loopback, and a paired bridge (the
// real `quarnel run`, as a process) leases, prints and acknowledges them all; beside it, a job's
// whole life in the spool (Accept, NextOf, Begin, Printed, Unreported, Reported) on a store of
// its own, as the store benchmark measures it.
//
//   Road     from the bridge's first lease to the shop's 500th acknowledgement; counters: jobs
//            per second, the bridge's peak resident memory (VmHWM) and the peak of its memory
//            of its own (RssAnon: without the pages of the shared libraries it maps), in MiB
//   JobLife  one job's life in the spool
//   Floor    a program that only loads the bridge program's shared libraries (road_floor.cpp):
//            its resident memory, the floor under the bridge's
//
// The road and the job's life keep their folders in the temporary directory (TMPDIR): run it once
// with TMPDIR on a tmpfs (/dev/shm) and once on disk, to tell what the road costs from what the
// disk's commits do.
//
// The repetitions of both are interleaved at random (set here, as the default of
// --benchmark_enable_random_interleaving, with 3 repetitions), so that a disk slowing down for
// a while weighs on the road and on its yardstick alike. The last lines are "road peak resident
// memory: N MiB (...)", the highest peak of the repetitions, and "road/spool-life ratio: X",
// the road's mean jobs per second over those of JobLife (the higher, the less the road adds to
// the store's commits). Beside them, "road peak over floor: X MiB": the road's highest peak
// over the floor's mean resident memory.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "e2e/process.h"
#include "e2e/road.h"
#include "fakes/escpos/fake_printer.h"
#include "interleaved.h"
#include "store/store.h"

namespace {

using namespace quarnel;
using namespace std::chrono_literals;
using fakes::ShopRoute;

constexpr int kJobs = 500;
constexpr std::size_t kJobBytes = 2048;

using bench::Rates;
Rates road_rates;
Rates life_rates;
// Over the repetitions: the highest peaks.
double road_peak_mib = 0;
double road_own_peak_mib = 0;

void Road(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Shop shop;
    fakes::FakePrinter p1;
    fakes::FakePrinter p2;
    shop.SetPrinters({{"p1", p1.Addr()}, {"p2", p2.Addr()}});
    e2e::Bridge bridge;
    const e2e::Ran paired = bridge.Pair(shop.Origin());
    if (paired.code != 0) {
      state.SkipWithError(("pair: " + paired.err).c_str());
      return;
    }
    std::vector<e2e::ShopJob> jobs;
    for (int i = 0; i < kJobs; ++i) {
      jobs.push_back({"job-" + std::to_string(i), i % 2 == 0 ? "p1" : "p2", i + 1,
                      base::Bytes(kJobBytes, static_cast<std::uint8_t>('a' + i % 26)), ""});
    }
    shop.Offer(std::move(jobs));

    auto run = bridge.Run();
    // The bridge's own memory has no peak of the system's record; it is sampled meanwhile.
    std::atomic<bool> draining{true};
    long own_peak_kib = 0;
    std::thread sampler([&] {
      while (draining.load()) {
        own_peak_kib = std::max(own_peak_kib, run->MemoryKiB("RssAnon"));
        std::this_thread::sleep_for(2ms);
      }
    });
    const bool drained = shop.WaitReports(kJobs, 300s);
    const long peak_kib = run->MemoryKiB("VmHWM");
    draining = false;
    sampler.join();
    run->Signal(SIGTERM);
    (void)run->Wait();
    if (!drained) {
      state.SkipWithError("the bridge did not report every job within 5 minutes");
      return;
    }
    base::SteadyTime first = base::kZeroSteadyTime;
    base::SteadyTime last = base::kZeroSteadyTime;
    for (const fakes::ShopRequest& r : shop.Fake().Requests()) {
      if (r.route == ShopRoute::kJobs && base::IsZero(first)) first = r.at;
      if (r.route == ShopRoute::kAck || r.route == ShopRoute::kNack) last = std::max(last, r.at);
    }
    const double seconds = std::chrono::duration<double>(last - first).count();
    state.SetIterationTime(seconds);
    const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
    const double own_peak_mib = static_cast<double>(own_peak_kib) / 1024.0;
    road_rates.Add(kJobs / seconds);
    road_peak_mib = std::max(road_peak_mib, peak_mib);
    road_own_peak_mib = std::max(road_own_peak_mib, own_peak_mib);
    state.counters["jobs/s"] = kJobs / seconds;
    state.counters["peak_MiB"] = peak_mib;
    state.counters["own_peak_MiB"] = own_peak_mib;
  }
}
BENCHMARK(Road)
    ->Name("road/500x2KiB")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void JobLife(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "road-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const base::Context ctx = base::Context::Background();
  auto opened = store::Open(ctx, (dir / "bridge.db").string());
  if (!opened.Ok()) {
    state.SkipWithError(opened.Err().Text().c_str());
    return;
  }
  std::unique_ptr<store::Store> s = std::move(opened).Value();
  const std::vector<std::string> printers = {"p1"};
  const base::Bytes ticket(kJobBytes, 'x');
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    const std::string key = "job-" + std::to_string(n);
    base::Status status = s->Spool().Accept(ctx, {key, "p1", "job", n, ticket}).AsStatus();
    if (status.Ok()) status = s->Printing().NextOf(ctx, printers, printers).AsStatus();
    if (status.Ok()) status = s->Printing().Begin(ctx, key);
    if (status.Ok()) status = s->Printing().Printed(ctx, key);
    if (status.Ok()) status = s->Spool().Unreported(ctx).AsStatus();
    if (status.Ok()) status = s->Spool().Reported(ctx, key);
    if (!status.Ok()) state.SkipWithError(status.Text().c_str());
  }
  (void)s->Close();
  std::filesystem::remove_all(dir);
}

// Over the repetitions: the floor's resident memory, in MiB.
Rates floor_mib;

void Floor(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Process floor({ROAD_FLOOR_BIN}, {}, e2e::Stdin::kPipe);
    if (floor.FirstLine(15s) != "ready") {
      state.SkipWithError("the floor program did not start");
      return;
    }
    const double mib = static_cast<double>(floor.MemoryKiB("VmHWM")) / 1024.0;
    floor.CloseStdin();
    (void)floor.Wait();
    state.SetIterationTime(0.001);
    floor_mib.Add(mib);
    state.counters["floor_MiB"] = mib;
  }
}

}  // namespace

BENCHMARK(JobLife)->UseRealTime();
BENCHMARK(Floor)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
  if (!quarnel::bench::InitializeInterleaved(argc, argv, 3)) return 1;
  quarnel::bench::RealTimeRates reporter("JobLife", life_rates);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  const double road_jobs_per_second = road_rates.Mean();
  const double life_jobs_per_second = life_rates.Mean();
  std::printf("road: %.0f jobs/s; spool life: %.0f jobs/s\n", road_jobs_per_second,
              life_jobs_per_second);
  std::printf(
      "road peak resident memory: %.1f MiB (of its own, without the shared libraries' "
      "pages: %.1f MiB)\n",
      road_peak_mib, road_own_peak_mib);
  if (floor_mib.count > 0 && road_peak_mib > 0) {
    std::printf("road peak over floor: %.1f MiB (floor %.1f MiB)\n",
                road_peak_mib - floor_mib.Mean(), floor_mib.Mean());
  } else {
    std::printf("road peak over floor: unknown (run both road/500x2KiB and Floor)\n");
  }
  if (road_jobs_per_second > 0 && life_jobs_per_second > 0) {
    std::printf("road/spool-life ratio: %.2f\n", road_jobs_per_second / life_jobs_per_second);
  } else {
    std::printf("road/spool-life ratio: unknown (run both road/500x2KiB and JobLife)\n");
  }
  return 0;
}
