// One print queue against the store's own spool cycle: 1,000 jobs of 2 KiB through a Queue to
// the fake network printer on loopback, and the same 1,000 jobs taken straight through NextOf,
// Begin and Printed. The queue should add little beyond the commits it must make; the last
// line is their ratio.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "fakes/escpos/fake_printer.h"
#include "printers/queue.h"
#include "printers/store_roles.h"
#include "printers/tcp.h"
#include "store/store.h"

namespace {

using namespace quarnel;

// Times the draining of a freshly filled store in two ways and prints how many times longer the
// queue takes. Each iteration builds its own SpooledStore, because a run uses up the spooled jobs,
// and only the draining is timed by hand. Both benchmarks leave their mean seconds per iteration
// in globals, which main reads once the runs are over.
constexpr int kJobs = 1000;
constexpr std::size_t kJobBytes = 2048;

// A fresh store in a temporary directory holding kJobs spooled jobs for printer "p1".
class SpooledStore {
 public:
  SpooledStore() {
    // mkdtemp writes the generated name over the X's, so the pattern must be a writable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "printer-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    store_ = std::move(store::Open(ctx_, (dir_ / "bridge.db").string())).Value();
    base::Bytes bytes(kJobBytes, 'x');
    for (int i = 0; i < kJobs; ++i) {
      auto r = store_->Spool().Accept(ctx_, {fmt::format("job-{:04}", i), "p1", "j", i + 1, bytes});
      // A partly filled spool would make the timing meaningless, so the program ends here.
      if (!r.Ok()) std::abort();
    }
  }
  // The store is closed before its directory is removed, as the database lives in it.
  ~SpooledStore() {
    (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  store::Store& Get() { return *store_; }
  std::shared_ptr<printers::Spool> Printing() {
    return std::make_shared<printers::StoreRoles>(store_);
  }

 private:
  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
  std::shared_ptr<store::Store> store_;
};

double queue_seconds = 0;
double cycle_seconds = 0;

void BM_Queue(benchmark::State& state) {
  fakes::FakePrinter printer;
  double total = 0;
  for (auto _ : state) {
    // Declared before the queue and so destroyed after it: the queue is gone before the store
    // closes. The mutex, condition variable and flag its hook refers to outlive it likewise.
    auto spooled = std::make_unique<SpooledStore>();
    std::mutex mu;
    std::condition_variable cv;
    bool drained = false;
    auto queue = std::make_unique<printers::Queue>(
        "p1", std::make_shared<printers::TCP>(printer.Addr()), spooled->Printing(),
        base::Logger::Discard(), printers::QueueOptions{.quiet = true},
        printers::QueueHooks{.outcome = [&] {
          std::lock_guard lock(mu);
          drained = true;
          cv.notify_all();
        }});
    base::Context ctx = base::Context::Background().WithCancel();
    auto start = std::chrono::steady_clock::now();
    std::thread runner([&] { queue->Run(ctx); });
    {
      std::unique_lock lock(mu);
      // The flag, checked under the lock, covers a hook that fired before this wait began, as well
      // as spurious wakeups.
      cv.wait(lock, [&] { return drained; });
    }
    // Read before the cancel and join, so the queue's shutdown is not counted; starting the thread
    // is.
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ctx.Cancel();
    // Run uses the queue and ctx by reference, so the thread must end before either is destroyed.
    runner.join();
    total += took;
    state.SetIterationTime(took);
  }
  queue_seconds = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_SpoolCycle(benchmark::State& state) {
  base::Context ctx = base::Context::Background();
  double total = 0;
  for (auto _ : state) {
    auto spooled = std::make_unique<SpooledStore>();
    store::Store& s = spooled->Get();
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto next = s.Printing().NextOf(ctx, {"p1"}, {"p1"});
      if (!next.Ok()) std::abort();
      // An empty result ends the drain; that last lookup is timed too.
      if (!next->has_value()) break;
      if (!s.Printing().Begin(ctx, (*next)->key).Ok() ||
          !s.Printing().Printed(ctx, (*next)->key).Ok())
        std::abort();
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += took;
    state.SetIterationTime(took);
  }
  cycle_seconds = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kJobs);
}

BENCHMARK(BM_Queue)
    ->Name("queue/1000x2KiB")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpoolCycle)
    ->Name("spool-cycle/1000x2KiB")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark left out by a filter leaves its time at 0, and no ratio is printed. With 1.5 s
  // against 1.2 s it prints 1.25.
  if (queue_seconds > 0 && cycle_seconds > 0) {
    std::printf("queue/spool-cycle ratio: %.2f\n", queue_seconds / cycle_seconds);
  }
  return 0;
}
