// What the store's own layer costs on top of SQLite, on one file system (the temporary
// directory, TMPDIR):
//   BareCommit  a bare SQLite transaction inserting one spool row, with the store's connection
//               settings (WAL, synchronous FULL, secure_delete) and prepared statements;
//   Accept      the spool's Accept of a new job;
//   JobLife     a job's whole life in the spool: Accept, NextOf, Begin, Printed, Unreported,
//               Reported.
//   RecordIntent  the intents' RecordIntents of one new intent;
//   IntentsFeed   one page of 200 of the pages' intents feed (IntentsSince) from a table of
//               100,000 intents;
//   BareFeedSelect  a bare indexed SELECT of the same 200 rows, stepping through their columns.
//   NextJob/10, NextJob/10k  a queue's pick of its printer's next job (NextOf, its tickets
//               too) with 10 and with 10,000 server jobs of 2 KiB waiting;
//   StatusOffline/0, StatusOffline/100k  the status document's offline part (the store's reads
//               taken together) with no ended rows and with 100,000 ended rows of 2 KiB kept in
//               the spool, beside a few waiting tickets.
// The repetitions of all of them are interleaved at random (set here, as the default of
// --benchmark_enable_random_interleaving, with 5 repetitions), so that a disk slowing down for
// a while weighs on both sides of a ratio alike. The last lines are "accept/bare-commit ratio:
// X" (Accept over BareCommit), "record/bare-commit ratio: Y" (RecordIntent over BareCommit),
// "feed/select ratio: Z" (IntentsFeed over BareFeedSelect), "next-job-10k/next-job-10 ratio: V"
// and "status-100k/status-0 ratio: W" (the larger spool over the smaller one).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/status.h"
#include "app/store_roles.h"
#include "bare_commit.h"
#include "base/context.h"
#include "ratio_reporter.h"
#include "store/store.h"

namespace {

using quarnel::base::Context;
namespace store = quarnel::store;

using quarnel::bench::kTicket;

using quarnel::bench::BareCommit;
using quarnel::bench::BenchDir;
using quarnel::bench::check;
BENCHMARK(BareCommit)->UseRealTime();

std::unique_ptr<store::Store> openStore(const BenchDir& dir, benchmark::State& state) {
  auto opened = store::Open(Context::Background(), dir.File());
  if (!opened.Ok()) {
    state.SkipWithError(opened.Err().Text().c_str());
    return nullptr;
  }
  return std::move(opened).Value();
}

void Accept(benchmark::State& state) {
  BenchDir dir;
  auto s = openStore(dir, state);
  if (!s) return;
  Context ctx = Context::Background();
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto outcome = s->Spool().Accept(ctx, {"job-" + std::to_string(n), "p1", "job", n, kTicket});
    if (!outcome.Ok()) state.SkipWithError(outcome.Err().Text().c_str());
  }
  (void)s->Close();
}
BENCHMARK(Accept)->UseRealTime();

void JobLife(benchmark::State& state) {
  BenchDir dir;
  auto s = openStore(dir, state);
  if (!s) return;
  Context ctx = Context::Background();
  const std::vector<std::string> printers = {"p1"};
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::string key = "job-" + std::to_string(n);
    quarnel::base::Status status =
        s->Spool().Accept(ctx, {key, "p1", "job", n, kTicket}).AsStatus();
    if (status.Ok()) status = s->Printing().NextOf(ctx, printers, printers).AsStatus();
    if (status.Ok()) status = s->Printing().Begin(ctx, key);
    if (status.Ok()) status = s->Printing().Printed(ctx, key);
    if (status.Ok()) status = s->Spool().Unreported(ctx).AsStatus();
    if (status.Ok()) status = s->Spool().Reported(ctx, key);
    if (!status.Ok()) state.SkipWithError(status.Text().c_str());
  }
  (void)s->Close();
}
BENCHMARK(JobLife)->UseRealTime();

// An offline action as a page records it.
store::Intent pageIntent(std::int64_t n) {
  store::Intent x;
  x.key = "intent-" + std::to_string(n);
  x.kind = "order.place";
  x.bridge_id = "bridge-1";
  x.staff_user_id = "staff-1";
  x.device_clock = "2026-12-15T07:00:00.000Z";
  x.offline_printed = {"printer-1"};
  const std::string payload =
      R"({"orderId":"o-)" + std::to_string(n) +
      R"(","table":"12","lines":[{"item":"coffee","qty":2,"cents":350},{"item":"toast","qty":1,"cents":420}]})";
  x.payload.assign(payload.begin(), payload.end());
  return x;
}

void RecordIntent(benchmark::State& state) {
  BenchDir dir;
  auto s = openStore(dir, state);
  if (!s) return;
  Context ctx = Context::Background();
  std::vector<store::IntentOutcome> unsettled;
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto recorded = s->Intents().RecordIntents(ctx, {pageIntent(n)});
    if (!recorded.Ok()) state.SkipWithError(recorded.Err().Text().c_str());
    unsettled.push_back({"intent-" + std::to_string(n), "applied", "", "", ""});
    // The bridge holds at most 5,000 unsent intents: the server answers for them now and then.
    if (unsettled.size() == 4000) {
      state.PauseTiming();
      if (!s->Intents().SettleIntents(ctx, unsettled, "").Ok()) state.SkipWithError("settle");
      unsettled.clear();
      state.ResumeTiming();
    }
  }
  (void)s->Close();
}
BENCHMARK(RecordIntent)->UseRealTime();

// One table of 100,000 intents for both feed benchmarks, made once.
constexpr std::int64_t kFeedRows = 100'000;
constexpr std::int64_t kFeedPage = 200;

const std::string& feedFile() {
  static BenchDir dir;
  static const bool made = [] {
    auto opened = store::Open(Context::Background(), dir.File());
    if (!opened.Ok()) return false;
    std::unique_ptr<store::Store> s = std::move(opened).Value();
    std::vector<store::Intent> batch;
    for (std::int64_t n = 1; n <= kFeedRows; ++n) {
      batch.push_back(pageIntent(n));
      if (batch.size() == 4000) {
        // Settled as they go, like a working bridge, so that the limit of unsent ones holds.
        std::vector<store::IntentOutcome> outcomes;
        for (const store::Intent& x : batch) outcomes.push_back({x.key, "applied", "", "", ""});
        if (!s->Intents().RecordIntents(Context::Background(), batch).Ok()) return false;
        if (!s->Intents().SettleIntents(Context::Background(), outcomes, "").Ok()) return false;
        batch.clear();
      }
    }
    return s->Intents().RecordIntents(Context::Background(), batch).Ok() && s->Close().Ok();
  }();
  static const std::string path = made ? dir.File() : std::string();
  return path;
}

// The cursors the pages come from, spread over the table.
std::int64_t feedCursor(std::int64_t n) { return (n * 7919) % (kFeedRows - kFeedPage); }

void IntentsFeed(benchmark::State& state) {
  const std::string& path = feedFile();
  if (path.empty()) {
    state.SkipWithError("the table of intents could not be made");
    return;
  }
  auto opened = store::Open(Context::Background(), path);
  if (!opened.Ok()) {
    state.SkipWithError(opened.Err().Text().c_str());
    return;
  }
  std::unique_ptr<store::Store> s = std::move(opened).Value();
  Context ctx = Context::Background();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto page = s->Intents().IntentsSince(ctx, "bridge-1", {}, feedCursor(++n), kFeedPage);
    if (!page.Ok() || static_cast<std::int64_t>(page->intents.size()) != kFeedPage) {
      state.SkipWithError("the feed did not give a whole page");
    }
    benchmark::DoNotOptimize(page);
  }
  (void)s->Close();
}
BENCHMARK(IntentsFeed)->UseRealTime();

void BareFeedSelect(benchmark::State& state) {
  const std::string& path = feedFile();
  if (path.empty()) {
    state.SkipWithError("the table of intents could not be made");
    return;
  }
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(("file:" + path).c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr),
        db, state);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT key, bridge_id, staff_user_id, server_clock, kind, order_id, "
                           "after_intent, offline_printed, payload, device_clock, recorded_at, "
                           "state, outcome, reason, result_order_id, order_number, origin, rev "
                           "FROM intent WHERE rev > ? ORDER BY rev LIMIT ?",
                           -1, &select, nullptr),
        db, state);
  std::int64_t n = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, feedCursor(++n));
    sqlite3_bind_int64(select, 2, kFeedPage);
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      ++rows;
      for (int column = 0; column < 18; ++column) {
        benchmark::DoNotOptimize(sqlite3_column_blob(select, column));
        bytes += sqlite3_column_bytes(select, column);
      }
    }
    sqlite3_reset(select);
    if (rows != kFeedPage) state.SkipWithError("the select did not give a whole page");
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BareFeedSelect)->UseRealTime();

// A spool file made once per size: `waiting` server jobs of 2 KiB spooled for one printer and
// `ended` printed and reported rows of 2 KiB (server jobs and tickets, as Prune keeps them for
// a week), beside three waiting tickets. The rows go in through one bare transaction: the
// store's own commits would take minutes for 100,000 of them.
const std::string& spoolFile(std::int64_t waiting, std::int64_t ended) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::pair<BenchDir, std::string>> made;
  auto [it, fresh] = made.try_emplace({waiting, ended});
  if (!fresh) return it->second.second;
  const std::string path = it->second.first.File();
  {
    auto opened = store::Open(Context::Background(), path);
    if (!opened.Ok() || !(*opened)->Close().Ok()) return it->second.second;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return it->second.second;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO print_job (key, printer_id, job_id, seq, bytes, state, reported, "
                     "received_at, finished_at, local) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  const store::Bytes bytes(2048, 'j');
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  auto put = [&](const std::string& key, const char* printer, std::int64_t seq, const char* state,
                 bool reported, std::int64_t finished, bool local) {
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, printer, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, local ? "local" : "job", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, seq);
    sqlite3_bind_blob(insert, 5, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, state, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 7, reported ? 1 : 0);
    sqlite3_bind_int64(insert, 8, 1'700'000'000'000 + seq);
    sqlite3_bind_int64(insert, 9, finished);
    sqlite3_bind_int64(insert, 10, local ? 1 : 0);
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  };
  for (std::int64_t n = 1; n <= ended; ++n) {
    const bool local = n % 4 == 0;
    put((local ? "local:ended-" : "ended-") + std::to_string(n), n % 2 == 0 ? "p1" : "p2",
        local ? 0 : n, "printed", true, 1'700'000'100'000 + n, local);
  }
  for (std::int64_t n = 1; n <= waiting; ++n) {
    put("waiting-" + std::to_string(n), "p1", ended + n, "spooled", false, 0, false);
  }
  for (const char* printer : {"p1", "p2", "p3"}) {
    put(std::string("local:waiting-") + printer, printer, 0, "spooled", true, 0, true);
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = sqlite3_close(db) == SQLITE_OK && ok;
  if (ok) it->second.second = path;
  return it->second.second;
}

std::unique_ptr<store::Store> openSpool(std::int64_t waiting, std::int64_t ended,
                                        benchmark::State& state) {
  const std::string& path = spoolFile(waiting, ended);
  if (path.empty()) {
    state.SkipWithError("the spool could not be made");
    return nullptr;
  }
  auto opened = store::Open(Context::Background(), path);
  if (!opened.Ok()) {
    state.SkipWithError(opened.Err().Text().c_str());
    return nullptr;
  }
  return std::move(opened).Value();
}

void NextJob(benchmark::State& state, std::int64_t waiting) {
  auto s = openSpool(waiting, 0, state);
  if (!s) return;
  Context ctx = Context::Background();
  const std::vector<std::string> printers = {"p1"};
  for (auto _ : state) {
    auto next = s->Printing().NextOf(ctx, printers, printers);
    if (!next.Ok() || !next->has_value()) state.SkipWithError("no job was picked");
    benchmark::DoNotOptimize(next);
  }
  (void)s->Close();
}
BENCHMARK_CAPTURE(NextJob, 10, 10)->UseRealTime();
BENCHMARK_CAPTURE(NextJob, 10k, 10'000)->UseRealTime();

void StatusOffline(benchmark::State& state, std::int64_t ended) {
  auto s = openSpool(0, ended, state);
  if (!s) return;
  quarnel::app::StoreRoles source(*s);
  const std::map<std::string, quarnel::app::JsonPart> printers = {{"p1", {}}, {"p2", {}}};
  Context ctx = Context::Background();
  for (auto _ : state) {
    quarnel::app::OfflineStatus offline =
        quarnel::app::offlineStatus(ctx, source, "bridge-1", &printers, {});
    if (!offline.problem.empty() || offline.tickets_waiting != 3 || offline.stranded_tickets != 1) {
      state.SkipWithError(("the offline part is not as made: " + offline.problem).c_str());
    }
    benchmark::DoNotOptimize(offline);
  }
  (void)s->Close();
}
BENCHMARK_CAPTURE(StatusOffline, 0, 0)->UseRealTime();
BENCHMARK_CAPTURE(StatusOffline, 100k, 100'000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quarnel::bench::RunWithRatios(
      argc, argv, 5,
      {{"accept/bare-commit", "Accept", "BareCommit"},
       {"record/bare-commit", "RecordIntent", "BareCommit"},
       {"feed/select", "IntentsFeed", "BareFeedSelect"},
       {"next-job-10k/next-job-10", "NextJob/10k", "NextJob/10"},
       {"status-100k/status-0", "StatusOffline/100k", "StatusOffline/0"}});
}
