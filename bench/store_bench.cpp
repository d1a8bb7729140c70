// What the store's own layer costs on top of SQLite, on one file system (the temporary
// directory, TMPDIR):
//   BareCommit  a bare SQLite transaction inserting one spool row, with the store's connection
//               settings (WAL, synchronous FULL, secure_delete) and prepared statements;
//   Accept      Store::Accept of a new job;
//   JobLife     a job's whole life in the spool: Accept, NextOf, Begin, Printed, Unreported,
//               Reported.
// The last line is "accept/bare-commit ratio: X", the time of Accept over that of BareCommit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/context.h"
#include "store/schema.h"
#include "store/store.h"

namespace {

using quarnel::base::Context;
namespace store = quarnel::store;

const store::Bytes kTicket(64, 0x1b);

// A fresh directory for one benchmark run, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string File() const { return (path_ / "bridge.db").string(); }

 private:
  std::filesystem::path path_;
};

void check(int rc, sqlite3* db, benchmark::State& state) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(db));
}

void BareCommit(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(("file:" + dir.File()).c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                            SQLITE_OPEN_NOMUTEX,
                        nullptr),
        db, state);
  std::string setup =
      "PRAGMA busy_timeout(5000); PRAGMA journal_mode(WAL); PRAGMA secure_delete(on); "
      "PRAGMA synchronous(FULL);";
  for (std::string_view step : store::kSchemaSteps) setup += step;
  check(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), db, state);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO print_job (key, printer_id, job_id, seq, bytes, state, "
                     "received_at) VALUES (?, 'p1', 'job', ?, ?, 'spooled', ?)",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::string key = "job-" + std::to_string(n);
    check(sqlite3_step(begin), db, state);
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, n);
    sqlite3_bind_blob(insert, 3, kTicket.data(), static_cast<int>(kTicket.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, n);
    check(sqlite3_step(insert), db, state);
    sqlite3_reset(insert);
    check(sqlite3_step(commit), db, state);
    sqlite3_reset(commit);
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
}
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
    auto outcome = s->Accept(ctx, {"job-" + std::to_string(n), "p1", "job", n, kTicket});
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
    quarnel::base::Status status = s->Accept(ctx, {key, "p1", "job", n, kTicket}).AsStatus();
    if (status.Ok()) status = s->NextOf(ctx, printers, printers).AsStatus();
    if (status.Ok()) status = s->Begin(ctx, key);
    if (status.Ok()) status = s->Printed(ctx, key);
    if (status.Ok()) status = s->Unreported(ctx).AsStatus();
    if (status.Ok()) status = s->Reported(ctx, key);
    if (!status.Ok()) state.SkipWithError(status.Text().c_str());
  }
  (void)s->Close();
}
BENCHMARK(JobLife)->UseRealTime();

// The console's report, keeping each benchmark's real time per iteration (the mean over
// repetitions) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved report reads plainly.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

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

  void PrintRatio() const {
    double bare = mean("BareCommit");
    double accept = mean("Accept");
    if (bare <= 0 || accept <= 0) {
      std::printf("accept/bare-commit ratio: unknown (run both BareCommit and Accept)\n");
      return;
    }
    std::printf("accept/bare-commit ratio: %.2f\n", accept / bare);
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
