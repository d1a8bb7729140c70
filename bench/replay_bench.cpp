// The replay of offline intents against the store's own cost of recording one: waiting intents
// go through the uplink's rounds to the fake shop server on loopback, each settled in the store;
// beside it, one intent recorded on its own, as a page records it.
//
//   Replay     2,000 intents of 1 KiB; counter: intents per second
//   Tables     250 tables' lives of five intents each (the order placed, three steps on it and
//              its bill, a receipt after the order): "bill-first" records each bill right after
//              its table's steps, "bill-last" all bills after all steps
//   Record     one intent of 1 KiB recorded in a transaction of its own
//
// A replay runs from the first round's start until every intent is settled. Its time is the
// rounds' own time plus every wait between rounds that a nudge did not cut short, counted as the
// loop asked for it (until the next poll, 30 seconds) but not slept.
//
// The repetitions of all are interleaved at random (3 by default), so that a disk slowing down
// for a while weighs on all alike. The last lines are "replay/record ratio: X", the replay's
// mean intents per second over those recorded per second (how far batches of 50 amortise the
// store's commit), and "replay bill-last/bill-first ratio: X", the time the tables take with
// their bills last over that with their bills first (the target is 1.5 at most).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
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

constexpr int kTables = 250;

using bench::Rates;
Rates replay_rates;
Rates record_rates;
// The tables' replays per second, with their bills first and last.
Rates bill_first_rates;
Rates bill_last_rates;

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

// Records `intents` on a store of its own and replays them to the fake shop through the uplink's
// rounds until all are settled; gives the replay's time (see the top) and the number of batches,
// or an error.
struct Replayed {
  double seconds = 0;
  std::size_t batches = 0;
};
base::Result<Replayed> replayAll(const std::vector<store::Intent>& intents) {
  TempStore db;
  if (db.Get() == nullptr) return base::Error(db.Error());
  const base::Context background = base::Context::Background();
  for (std::size_t at = 0; at < intents.size(); at += 50) {
    const std::vector<store::Intent> batch(
        intents.begin() + static_cast<std::ptrdiff_t>(at),
        intents.begin() + static_cast<std::ptrdiff_t>(std::min(at + 50, intents.size())));
    QUARNEL_RETURN_IF_ERROR(db.Get()->Intents().RecordIntents(background, batch).AsStatus());
  }
  QUARNEL_ASSIGN_OR_RETURN(std::unique_ptr<fakes::FakeShop> shop, fakes::FakeShop::Start());
  shop->AcceptDeviceToken(kDevice);
  auto api = uplink::NewAPI(shop->Origin());
  if (!api.Ok()) return api.Err();
  uplink::StoreRoles roles(*db.Get());
  NoPrinters printers;
  const base::Context run = background.WithCancel();
  // The waits between rounds that no nudge cut short: counted, not slept.
  base::Duration skipped(0);
  uplink::UplinkOptions options;
  options.pacing.now = [&skipped] { return base::WallClock::now() + skipped; };
  options.pacing.steady = [&skipped] { return base::SteadyClock::now() + skipped; };
  options.pacing.sleep = [&](const base::Context&, base::Wake& nudge, base::Duration wait,
                             base::Duration hold) {
    if (nudge.TryTake()) {
      skipped += std::max(hold, base::Duration(0));
      return;
    }
    auto left = db.Get()->Intents().IntentsWaiting(background, kBridgeID);
    if (!left.Ok() || *left == 0) {
      run.Cancel();
      return;
    }
    skipped += std::max(wait, base::Duration(0));
  };
  uplink::UplinkHooks hooks;
  hooks.offline = &roles;
  uplink::Uplink link(*api, roles, printers, base::Logger::Discard(),
                      {shop->Origin(), kBridgeID, "Bench", kDevice, base::Bytes(64, 1)}, options,
                      hooks);

  const auto started = std::chrono::steady_clock::now();
  link.Run(run);
  const auto ran = std::chrono::steady_clock::now() - started;
  auto left = db.Get()->Intents().IntentsWaiting(background, kBridgeID);
  if (!left.Ok()) return left.Err();
  if (*left != 0) return base::Error("not every intent was settled");
  return Replayed{std::chrono::duration<double>(ran + skipped).count(),
                  shop->Count(fakes::ShopRoute::kIntents)};
}

// Replays `waiting` once an iteration, timed by hand; adds `units` over the time of each to
// `rates`.
void replayEach(benchmark::State& state, const std::vector<store::Intent>& waiting, Rates& rates,
                double units) {
  for (auto _ : state) {
    base::Result<Replayed> replayed = replayAll(waiting);
    if (!replayed.Ok()) {
      state.SkipWithError(replayed.Err().Text().c_str());
      return;
    }
    state.SetIterationTime(replayed->seconds);
    rates.Add(units / replayed->seconds);
    state.counters["intents/s"] = static_cast<double>(waiting.size()) / replayed->seconds;
    state.counters["batches"] = static_cast<double>(replayed->batches);
  }
}

void Replay(benchmark::State& state) {
  std::vector<store::Intent> waiting;
  for (int i = 0; i < kIntents; ++i) waiting.push_back(intent(i));
  replayEach(state, waiting, replay_rates, kIntents);
}
BENCHMARK(Replay)
    ->Name("replay/2000x1KiB")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 250 tables: each order placed, three steps on it and its bill; the bills right after their
// table's steps, or all of them after all steps.
std::vector<store::Intent> tables(bool bills_last) {
  auto with = [](store::Intent x, std::string key, std::string kind, std::string after) {
    x.key = std::move(key);
    x.kind = std::move(kind);
    x.after_intent = std::move(after);
    return x;
  };
  std::vector<store::Intent> steps;
  std::vector<store::Intent> bills;
  for (int i = 0; i < kTables; ++i) {
    const store::Intent base = intent(i);
    const std::string place = "table-" + std::to_string(i);
    steps.push_back(with(base, place, "order.place", ""));
    for (int j = 0; j < 3; ++j) {
      steps.push_back(with(base, place + "-step-" + std::to_string(j), "order.step", place));
    }
    (bills_last ? bills : steps).push_back(with(base, place + "-bill", "receipt.issued", place));
  }
  steps.insert(steps.end(), bills.begin(), bills.end());
  return steps;
}

void Tables(benchmark::State& state, bool bills_last) {
  const std::vector<store::Intent> waiting = tables(bills_last);
  replayEach(state, waiting, bills_last ? bill_last_rates : bill_first_rates, 1);
}
BENCHMARK_CAPTURE(Tables, bill_first, false)
    ->Name("replay/tables-bill-first")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Tables, bill_last, true)
    ->Name("replay/tables-bill-last")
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
  // The same work both ways: the ratio of the times is that of the rates, inverted.
  if (bill_first_rates.Mean() > 0 && bill_last_rates.Mean() > 0) {
    std::printf("replay bill-last/bill-first ratio: %.2f\n",
                bill_first_rates.Mean() / bill_last_rates.Mean());
  } else {
    std::printf(
        "replay bill-last/bill-first ratio: unknown (run both replay/tables-bill-first and "
        "replay/tables-bill-last)\n");
  }
  return 0;
}
