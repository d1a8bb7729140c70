// What issuing an offline receipt costs next to the store's bare commit, on one file system
// (the temporary directory, TMPDIR):
//   BareCommit    a bare SQLite transaction inserting one spool row (bare_commit.h);
//   IssueReceipt  the fiscal keeper's Issue of a new receipt of three lines: the request read
//                 and checked, the number taken, the payload and its signed QR address built
//                 and the receipt recorded with its intent, in one transaction.
// Repetitions are interleaved at random (see interleaved.h). The last line is
// "receipt/bare-commit ratio: X" (IssueReceipt over BareCommit).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "bare_commit.h"
#include "base/context.h"
#include "fiscal/athens.h"
#include "fiscal/keeper.h"
#include "interleaved.h"
#include "ratio_reporter.h"
#include "store/store.h"

namespace {

using quarnel::base::Context;
using quarnel::bench::BareCommit;
using quarnel::bench::BenchDir;
namespace fiscal = quarnel::fiscal;
namespace store = quarnel::store;

BENCHMARK(BareCommit)->UseRealTime();

std::string terms() {
  return boost::json::serialize(boost::json::object{
      {"scope", "retail"},
      {"provider", "rudiru-fuse"},
      {"mode", "live"},
      {"qrPage", "https://qr.example/r"},
      {"issuer", {{"vat", "123456789"}, {"name", "Cafe"}, {"lines", boost::json::array{}}}},
      {"branch", 0},
      {"invoiceType", "11.1"},
      {"series", "A"},
      {"userId", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
      {"block",
       {{"blockId", "0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0d"},
        {"first", 1},
        {"last", 999'999'998},
        {"next", 1}}},
      {"secret", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!~"},
  });
}

std::string request(std::int64_t n) {
  return R"({"key":"page-)" + std::to_string(n) +
         R"(","orderId":"5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6","lines":[)"
         R"({"title":"Espresso","quantity":2,"gross":500,"vatRate":2400,"kind":"goods"},)"
         R"({"title":"Cheese pie","quantity":1,"gross":350,"vatRate":1300,"kind":"goods"},)"
         R"({"title":"Service & water","quantity":1,"gross":100,"vatRate":2400,"kind":"service"}],)"
         R"("totals":{"net":794,"vat":156,"gross":950},"payments":[{"method":"cash","amount":950}]})";
}

void IssueReceipt(benchmark::State& state) {
  BenchDir dir;
  ::setenv("QUARNEL_MACHINE_KEY", (dir.File() + ".key").c_str(), 1);
  auto opened = store::Open(Context::Background(), dir.File());
  if (!opened.Ok()) {
    state.SkipWithError(opened.Err().Text().c_str());
    return;
  }
  std::unique_ptr<store::Store> s = std::move(opened).Value();
  Context ctx = Context::Background();
  fiscal::Keeper keeper(*s, "bridge-1", quarnel::base::Logger::Discard());
  keeper.Synced(ctx, std::nullopt, std::nullopt, terms(), quarnel::base::Clock::now());
  std::vector<store::IntentOutcome> unsettled;
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto issued = keeper.Issue(ctx, request(n), "staff-1");
    if (!issued.Ok()) {
      state.SkipWithError(issued.Err().Text().c_str());
      break;
    }
    unsettled.push_back({issued->intent_key, "applied", "", "", ""});
    // The bridge holds at most 5,000 unsent actions: the server answers for them now and then.
    if (unsettled.size() == 4000) {
      state.PauseTiming();
      if (!s->Intents().SettleIntents(ctx, unsettled, "").Ok()) state.SkipWithError("settle");
      unsettled.clear();
      state.ResumeTiming();
    }
  }
  (void)s->Close();
}
BENCHMARK(IssueReceipt)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!fiscal::LoadAthens().Ok()) {
    std::fprintf(stderr, "%s\n", fiscal::LoadAthens().Text().c_str());
    return 1;
  }
  if (!quarnel::bench::InitializeInterleaved(argc, argv, 5)) return 1;
  quarnel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  reporter.PrintRatio("receipt/bare-commit", "IssueReceipt", "BareCommit");
  benchmark::Shutdown();
  return 0;
}
