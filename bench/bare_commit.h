// The store's bare commit, for benchmarks that weigh an operation of the store against it: a
// bare SQLite transaction inserting one spool row, with the store's connection settings (WAL,
// synchronous FULL, secure_delete) and prepared statements, in a fresh directory of its own.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/common.h"
#include "store/schema.h"

namespace quarnel::bench {

// The bytes of the spool row, and of the jobs the store's own benchmarks offer.
inline const quarnel::store::Bytes kTicket(64, 0x1b);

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

inline void check(int rc, sqlite3* db, benchmark::State& state) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    state.SkipWithError(sqlite3_errmsg(db));
}

// Each of `sqls` prepared, in order, for a yardstick to run again and again; the caller
// finalizes them.
inline std::vector<sqlite3_stmt*> PrepareSteps(sqlite3* db, std::span<const char* const> sqls,
                                               benchmark::State& state) {
  std::vector<sqlite3_stmt*> steps;
  for (const char* sql : sqls) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, state);
    steps.push_back(stmt);
  }
  return steps;
}

// Opens the bridge.db of `dir` as the store opens it, and runs `pragmas`, then the store's
// schema, then `rows` (what the benchmark starts from). The caller closes it.
inline sqlite3* OpenBare(const BenchDir& dir, std::string pragmas, std::string_view rows,
                         benchmark::State& state) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(
            ("file:" + dir.File()).c_str(), &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
            nullptr),
        db, state);
  std::string setup = std::move(pragmas);
  for (std::string_view step : quarnel::store::kSchemaSteps) setup += step;
  setup += rows;
  check(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), db, state);
  return db;
}

inline void BareCommit(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = OpenBare(dir,
                         "PRAGMA busy_timeout(5000); PRAGMA journal_mode(WAL); "
                         "PRAGMA secure_delete(on); PRAGMA synchronous(FULL);",
                         "", state);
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
}  // namespace quarnel::bench
