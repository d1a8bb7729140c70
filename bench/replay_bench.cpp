// The replay of offline intents against the store's own cost of recording one: 2,000 waiting
// intents of 1 KiB go through the uplink's rounds to the fake shop server on loopback, each
// settled in the store; beside it, one intent recorded on its own, as a page records it.
//
//   Replay  from the first round's start to the last intent settled: the rounds' own time, as
//           the loop's one-second gap between a round and the next one a nudge starts is left
//           out (the real bridge adds a second for each 500 intents); counter: intents per
//           second
//   Record  one intent of 1 KiB recorded in a transaction of its own
//
// The repetitions of both are interleaved at random (3 by default), so that a disk slowing
// down for a while weighs on both alike. The last line is "replay/record ratio: X", the
// replay's mean intents per second over those recorded per second: how far batches of 50
// amortise the store's commit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "fakes/shop/fake_shop.h"
#include "interleaved.h"
#include "store/store.h"
#include "uplink/api.h"
#include "uplink/store_roles.h"
#include "uplink/uplink.h"

namespace {

using namespace quarnel;

constexpr int kIntents = 2000;
constexpr std::size_t kPayloadBytes = 1024;
constexpr char kBridgeID[] = "bridge-1";
constexpr char kDevice[] = "device-of-the-bench";

using bench::Rates;
Rates replay_rates;
Rates record_rates;

// A store of its own in a temporary folder, removed at the end.
class TempStore {
 public:
  TempStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "replay-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto opened = store::Open(base::Context::Background(), (dir_ / "bridge.db").string());
    if (opened.Ok())
      store_ = std::move(opened).Value();
    else
      error_ = opened.Err().Text();
  }
  ~TempStore() {
    if (store_) (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  store::Store* Get() { return store_.get(); }
  const std::string& Error() const { return error_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  std::string error_;
};

store::Intent intent(int n) {
  store::Intent x;
  x.key = "intent-" + std::to_string(n);
  x.kind = "order.place";
  x.bridge_id = kBridgeID;
  x.staff_user_id = "staff-1";
  const std::string payload = R"({"note":")" + std::string(kPayloadBytes - 11, 'x') + R"("})";
  x.payload.assign(payload.begin(), payload.end());
  return x;
}

// No printers: the rounds lease nothing.
class NoPrinters final : public uplink::Printers {
 public:
  void Apply(const base::Context&, const std::vector<printers::Config>&) override {}
  std::map<std::string, printers::Health> Health() override { return {}; }
  void Wake(const base::Context&, const std::string&) override {}
};

void Replay(benchmark::State& state) {
  for (auto _ : state) {
    TempStore db;
    if (db.Get() == nullptr) {
      state.SkipWithError(db.Error().c_str());
      return;
    }
    std::vector<store::Intent> waiting;
    for (int i = 0; i < kIntents; ++i) waiting.push_back(intent(i));
    if (auto recorded = db.Get()->Intents().RecordIntents(base::Context::Background(), waiting);
        !recorded.Ok()) {
      state.SkipWithError(recorded.Err().Text().c_str());
      return;
    }
    auto shop = fakes::FakeShop::Start();
    if (!shop.Ok()) {
      state.SkipWithError(shop.Err().Text().c_str());
      return;
    }
    (*shop)->AcceptDeviceToken(kDevice);
    auto api = uplink::NewAPI((*shop)->Origin());
    uplink::StoreRoles roles(*db.Get());
    NoPrinters printers;
    const base::Context run = base::Context::Background().WithCancel();
    uplink::UplinkOptions options;
    // A nudged round follows at once; the first round without a nudge ends the run.
    options.pacing.sleep = [run](const base::Context&, base::Wake& nudge, base::Duration,
                                 base::Duration) {
      if (!nudge.TryTake()) run.Cancel();
    };
    uplink::UplinkHooks hooks;
    hooks.offline = &roles;
    uplink::Uplink link(*api, roles, printers, base::Logger::Discard(),
                        {(*shop)->Origin(), kBridgeID, "Bench", kDevice, base::Bytes(64, 1)},
                        options, hooks);

    const auto started = std::chrono::steady_clock::now();
    link.Run(run);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto left = db.Get()->Intents().IntentsWaiting(base::Context::Background(), kBridgeID);
    if (!left.Ok() || *left != 0) {
      state.SkipWithError("not every intent was settled");
      return;
    }
    state.SetIterationTime(seconds);
    replay_rates.Add(kIntents / seconds);
    state.counters["intents/s"] = kIntents / seconds;
    state.counters["batches"] = static_cast<double>((*shop)->Count(fakes::ShopRoute::kIntents));
  }
}
BENCHMARK(Replay)
    ->Name("replay/2000x1KiB")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void Record(benchmark::State& state) {
  TempStore db;
  if (db.Get() == nullptr) {
    state.SkipWithError(db.Error().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    auto recorded = db.Get()->Intents().RecordIntents(base::Context::Background(), {intent(n++)});
    if (!recorded.Ok()) state.SkipWithError(recorded.Err().Text().c_str());
  }
}
BENCHMARK(Record)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!quarnel::bench::InitializeInterleaved(argc, argv, 3)) return 1;
  quarnel::bench::RealTimeRates reporter("Record", record_rates);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  const double replayed = replay_rates.Mean();
  const double recorded = record_rates.Mean();
  std::printf("replay: %.0f intents/s; record: %.0f intents/s\n", replayed, recorded);
  if (replayed > 0 && recorded > 0) {
    std::printf("replay/record ratio: %.2f\n", replayed / recorded);
  } else {
    std::printf("replay/record ratio: unknown (run both replay/2000x1KiB and Record)\n");
  }
  return 0;
}
