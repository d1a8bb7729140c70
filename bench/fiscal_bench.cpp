// What issuing an offline receipt costs next to the store's bare commit and next to the rows
// it writes, on one file system (the temporary directory, TMPDIR):
//   BareCommit    a bare SQLite transaction inserting one spool row (bare_commit.h);
//   SameRows      a bare SQLite transaction writing exactly the rows a receipt writes (its
//                 number taken, the intents' counter bumped, its intent and the receipt), of the
//                 same sizes, with the store's schema and connection settings: the floor that
//                 the schema sets;
//   IssueReceipt  the fiscal keeper's Issue of a new receipt of three lines: the request read
//                 and checked, the number taken, the payload and its signed QR address built
//                 and the receipt recorded with its intent, in one transaction.
// Repetitions are interleaved at random (see interleaved.h). The last lines are
// "receipt/same-rows ratio: X" (IssueReceipt over SameRows) and
// "receipt/bare-commit ratio: X" (IssueReceipt over BareCommit).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "bare_commit.h"
#include "base/context.h"
#include "fiscal/athens.h"
#include "fiscal/keeper.h"
#include "fiscal/store_roles.h"
#include "ratio_reporter.h"
#include "store/store.h"

namespace {

using quarnel::base::Context;
using quarnel::bench::BareCommit;
using quarnel::bench::BenchDir;
using quarnel::bench::check;
using quarnel::bench::OpenBare;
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

// A store in a fresh directory with a keeper that holds the terms above.
struct Issuing {
  explicit Issuing(benchmark::State& state) {
    ::setenv("QUARNEL_MACHINE_KEY", (dir.File() + ".key").c_str(), 1);
    auto opened = store::Open(Context::Background(), dir.File());
    if (!opened.Ok()) {
      state.SkipWithError(opened.Err().Text().c_str());
      return;
    }
    s = std::move(opened).Value();
    roles = std::make_unique<fiscal::StoreRoles>(*s);
    keeper = std::make_unique<fiscal::Keeper>(*roles, s->Settings(), "bridge-1",
                                              quarnel::base::Logger::Discard());
    keeper->Synced(Context::Background(), std::nullopt, std::nullopt, terms(),
                   quarnel::base::WallClock::now());
  }
  ~Issuing() {
    keeper.reset();
    if (s) (void)s->Close();
  }

  BenchDir dir;
  std::unique_ptr<store::Store> s;
  std::unique_ptr<fiscal::StoreRoles> roles;
  std::unique_ptr<fiscal::Keeper> keeper;
};

// The bridge holds at most 5,000 unsent actions: the server answers for them now and then.
constexpr std::size_t kSettleEvery = 4000;

void IssueReceipt(benchmark::State& state) {
  Issuing issuing(state);
  if (!issuing.keeper) return;
  Context ctx = Context::Background();
  std::vector<store::IntentOutcome> unsettled;
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto issued = issuing.keeper->Issue(ctx, request(n), "staff-1");
    if (!issued.Ok()) {
      state.SkipWithError(issued.Err().Text().c_str());
      break;
    }
    unsettled.push_back({issued->intent_key, "applied", "", "", ""});
    if (unsettled.size() == kSettleEvery) {
      state.PauseTiming();
      if (!issuing.s->Intents().SettleIntents(ctx, unsettled, "").Ok()) {
        state.SkipWithError("settle");
      }
      unsettled.clear();
      state.ResumeTiming();
    }
  }
}
// The payload of one receipt the keeper issues for request(1): the size of every receipt here.
quarnel::base::Bytes samplePayload(benchmark::State& state) {
  Issuing issuing(state);
  if (!issuing.keeper) return {};
  Context ctx = Context::Background();
  if (!issuing.keeper->Issue(ctx, request(1), "staff-1").Ok()) return {};
  auto found = issuing.s->Fiscal().FindReceipt(ctx, "page-1");
  if (!found.Ok() || !found->has_value()) return {};
  return (*found)->payload;
}

void SameRows(benchmark::State& state) {
  const quarnel::base::Bytes payload = samplePayload(state);
  if (payload.empty()) {
    state.SkipWithError("no receipt to take the sizes of");
    return;
  }
  BenchDir dir;
  sqlite3* db = OpenBare(
      dir,
      "PRAGMA busy_timeout(5000); PRAGMA journal_mode(WAL); PRAGMA journal_size_limit(4194304); "
      "PRAGMA secure_delete(on); PRAGMA synchronous(FULL);",
      "INSERT INTO fiscal_block (block_id, bridge_id, scope, series, first_number, last_number, "
      "next_number, received_at) VALUES ('0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0d', 'bridge-1', "
      "'retail', 'A', 1, 999999998, 1, 1);",
      state);
  const char* const kSteps[] = {
      "BEGIN",
      "UPDATE fiscal_block SET next_number = next_number + 1 WHERE block_id = "
      "'0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0d' AND bridge_id = 'bridge-1' AND closed_at = 0 AND "
      "next_number <= last_number",
      "INSERT INTO counter (name, value) VALUES ('intents', 1) "
      "ON CONFLICT (name) DO UPDATE SET value = value + 1",
      "INSERT INTO intent (key, bridge_id, staff_user_id, server_clock, kind, order_id, "
      "after_intent, offline_printed, payload, device_clock, recorded_at, state, rev) "
      "VALUES (?1, 'bridge-1', 'staff-1', '', 'receipt.issued', "
      "'5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6', '', '', ?2, '', ?3, 'waiting', ?4)",
      "INSERT INTO receipt (key, intent_key, block_id, number, payload, issued_at) "
      "VALUES (?5, ?1, '0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0d', ?4, ?2, ?3)",
      "COMMIT",
  };
  const std::vector<sqlite3_stmt*> steps = quarnel::bench::PrepareSteps(db, kSteps, state);
  sqlite3_stmt* settle = nullptr;
  sqlite3_prepare_v2(db, "UPDATE intent SET state = 'done', outcome = 'applied' WHERE state = 'waiting'",
                     -1, &settle, nullptr);
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    const std::string key = "page-" + std::to_string(n);
    const std::string intent_key = "receipt:bridge-1:" + key;
    for (sqlite3_stmt* stmt : steps) {
      if (sqlite3_bind_parameter_count(stmt) > 0) {
        sqlite3_bind_text(stmt, 1, intent_key.c_str(), static_cast<int>(intent_key.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 2, payload.data(), static_cast<int>(payload.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 3, 1'700'000'000'000 + n);
        sqlite3_bind_int64(stmt, 4, n);
        if (sqlite3_bind_parameter_count(stmt) >= 5) {
          sqlite3_bind_text(stmt, 5, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        }
      }
      check(sqlite3_step(stmt), db, state);
      sqlite3_reset(stmt);
    }
    if (n % kSettleEvery == 0) {
      state.PauseTiming();
      check(sqlite3_step(settle), db, state);
      sqlite3_reset(settle);
      state.ResumeTiming();
    }
  }
  for (sqlite3_stmt* stmt : steps) sqlite3_finalize(stmt);
  sqlite3_finalize(settle);
  sqlite3_close(db);
}
BENCHMARK(SameRows)->UseRealTime();

BENCHMARK(IssueReceipt)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!fiscal::LoadAthens().Ok()) {
    std::fprintf(stderr, "%s\n", fiscal::LoadAthens().Text().c_str());
    return 1;
  }
  return quarnel::bench::RunWithRatios(argc, argv, 5,
                                       {{"receipt/same-rows", "IssueReceipt", "SameRows"},
                                        {"receipt/bare-commit", "IssueReceipt", "BareCommit"}});
}
