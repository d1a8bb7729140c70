// What recording a page's offline action costs through the pages' listener, next to the
// store's bare commit, on one file system (the temporary directory, TMPDIR):
//   BareCommit     a bare SQLite transaction inserting one spool row (bare_commit.h);
//   RecordIntent   8 clients, each on its own kept-alive connection on loopback, posting one
//                  new intent per request to "/lan/v1/intents" of the real pages' listener
//                  (guard, origin layer, grant, offline gate, the intent's checks) over the real
//                  store; the time is per request at the rate the 8 reach together;
//   StoreRecord    the same intents recorded by the store's RecordIntents called directly from
//                  one thread: what the store's part of a request costs on its own;
//   SameRows       a bare SQLite transaction writing exactly the rows StoreRecord writes (the
//                  intent's row and the counter "intents"), same schema and connection
//                  settings: the floor the table's row and its five indexes set.
// Repetitions are interleaved at random (see interleaved.h). The last line is
// "pages-record/bare-commit ratio: X" (RecordIntent over BareCommit), after the same line for
// StoreRecord and "store-record/same-rows ratio: X" (StoreRecord over SameRows).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bare_commit.h"
#include "base/base64.h"
#include "base/context.h"
#include "lan/api.h"
#include "lan/listeners.h"
#include "lan/offline.h"
#include "lan/store_roles.h"
#include "ratio_reporter.h"
#include "store/store.h"
#include "token/token.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace lan = quarnel::lan;
namespace store = quarnel::store;
using tcp = net::ip::tcp;
using quarnel::bench::BareCommit;
using quarnel::bench::BenchDir;

constexpr int kClients = 8;
// The store takes at most 5,000 unsent actions of its own: each run stays below.
constexpr int kRequestsPerClient = 600;
const quarnel::base::Bytes kKey(32, 0x5a);

BENCHMARK(BareCommit)->UseRealTime();

constexpr std::string_view kPayload = R"({"amount":950,"method":"cash","note":"table 4"})";

// One run's bridge: a fresh store and the pages' listener over it.
struct Pages {
  BenchDir dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<lan::API> api;
  lan::Server server;
  std::string grant;
  // The clocks the API sees move 100 ms with every look, so that the offline limiter (20 calls
  // a second from one host, on the steady clock) never refuses the benchmark's load; its work
  // still runs.
  std::atomic<std::int64_t> looks{0};
};
Pages* g_pages = nullptr;

void StartPages(const benchmark::State&) {
  auto* p = new Pages;
  auto opened = store::Open(quarnel::base::Context::Background(), p->dir.File());
  if (!opened.Ok()) std::abort();
  p->store = std::move(opened).Value();
  const quarnel::base::WallTime start = quarnel::base::WallClock::now();
  lan::Config config;
  config.bridge_id = "b-1";
  config.offline = std::make_shared<lan::StoreRoles>(*p->store);
  config.log = quarnel::base::Logger::Discard();
  config.now = [p, start] { return start + std::chrono::milliseconds(100) * p->looks++; };
  const quarnel::base::SteadyTime steady_start = quarnel::base::SteadyClock::now();
  config.steady = [p, steady_start] {
    return steady_start + std::chrono::milliseconds(100) * p->looks++;
  };
  p->api = lan::API::New(std::move(config));
  p->api->SetAccess(quarnel::base::Base64Encode(std::string(kKey.begin(), kKey.end()),
                                                quarnel::base::Base64::kStd),
                    {});
  const std::int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count() +
      10 * 365 * 86400;
  p->grant = quarnel::token::Sign(kKey, [&](quarnel::base::JsonWriter& w) {
    w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("b-1");
    w.Key("sub").String("staff-1").Key("channels").BeginArray().String("shop").EndArray();
    w.Key("exp").Int(exp).Key("write").Bool(true).EndObject();
  });
  auto listener = quarnel::http::Listener::Listen("127.0.0.1:0");
  if (!listener.Ok()) std::abort();
  auto served = lan::Serve(lan::NewGate(64, 64)->Listener(std::move(*listener)),
                           p->api->Guard(p->api->HandlerWith(
                               [](quarnel::http::Request&) { return quarnel::http::Response{}; })),
                           quarnel::base::Logger::Discard());
  if (!served.Ok()) std::abort();
  p->server = std::move(*served);
  g_pages = p;
}

void StopPages(const benchmark::State&) {
  g_pages->server.Close();
  g_pages->api.reset();
  (void)g_pages->store->Close();
  delete g_pages;
  g_pages = nullptr;
}

// The intent of client `client`'s n-th request.
std::string intentBody(const std::string& client, std::int64_t n) {
  return R"({"intents":[{"idempotencyKey":"c)" + client + "-" + std::to_string(n) +
         R"(","kind":"cash.collected","orderId":"5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6",)"
         R"("payload":{"amount":950,"method":"cash","note":"table 4"},)"
         R"("deviceClock":"2026-12-15T10:00:00.250Z"}]})";
}

void StoreRecord(benchmark::State& state) {
  const quarnel::base::Context ctx = quarnel::base::Context::Background();
  std::int64_t n = 0;
  for (auto _ : state) {
    store::Intent in;
    in.key = "c-" + std::to_string(++n);
    in.kind = "cash.collected";
    in.order_id = "5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6";
    in.payload.assign(kPayload.begin(), kPayload.end());
    in.device_clock = "2026-12-15T10:00:00.250Z";
    in.bridge_id = "b-1";
    in.staff_user_id = "staff-1";
    if (!g_pages->store->Intents().RecordIntents(ctx, {in}).Ok()) {
      state.SkipWithError("could not record");
      break;
    }
  }
}
BENCHMARK(StoreRecord)
    ->Setup(StartPages)
    ->Teardown(StopPages)
    ->Iterations(kClients* kRequestsPerClient)
    ->UseRealTime();

void SameRows(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = OpenBare(
      dir,
      "PRAGMA busy_timeout(5000); PRAGMA journal_mode(WAL); PRAGMA journal_size_limit(4194304); "
      "PRAGMA secure_delete(on); PRAGMA synchronous(FULL);",
      "", state);
  const char* const kSteps[] = {
      "BEGIN",
      "INSERT INTO counter (name, value) VALUES ('intents', 1) "
      "ON CONFLICT (name) DO UPDATE SET value = value + 1",
      "INSERT INTO intent (key, bridge_id, staff_user_id, server_clock, kind, order_id, "
      "after_intent, offline_printed, payload, device_clock, recorded_at, state, rev) "
      "VALUES (?1, 'b-1', 'staff-1', '', 'cash.collected', "
      "'5e0c6f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6', '', '', ?2, '2026-12-15T10:00:00.250Z', ?3, "
      "'waiting', ?4)",
      "COMMIT",
  };
  const std::vector<sqlite3_stmt*> steps = quarnel::bench::PrepareSteps(db, kSteps, state);
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    const std::string key = "c-" + std::to_string(n);
    for (sqlite3_stmt* stmt : steps) {
      if (sqlite3_bind_parameter_count(stmt) > 0) {
        sqlite3_bind_text(stmt, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 2, kPayload.data(), static_cast<int>(kPayload.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 3, 1'700'000'000'000 + n);
        sqlite3_bind_int64(stmt, 4, n);
      }
      quarnel::bench::check(sqlite3_step(stmt), db, state);
      sqlite3_reset(stmt);
    }
  }
  for (sqlite3_stmt* stmt : steps) sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(SameRows)->Iterations(kClients* kRequestsPerClient)->UseRealTime();

void RecordIntent(benchmark::State& state) {
  const int port = g_pages->server.Port();
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/lan/v1/intents", 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::authorization, "Bearer " + g_pages->grant);
  req.keep_alive(true);
  beast::flat_buffer buffer;
  const std::string client = std::to_string(state.thread_index());
  std::int64_t n = 0;
  for (auto _ : state) {
    req.body() = intentBody(client, ++n);
    req.prepare_payload();
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    if (res.result_int() != 200) {
      state.SkipWithError(("unexpected answer: " + res.body()).c_str());
      break;
    }
  }
}
BENCHMARK(RecordIntent)
    ->Setup(StartPages)
    ->Teardown(StopPages)
    ->Threads(kClients)
    ->Iterations(kRequestsPerClient)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quarnel::bench::RunWithRatios(
      argc, argv, 5,
      {{"store-record/bare-commit", "StoreRecord", "BareCommit"},
       {"store-record/same-rows", "StoreRecord", "SameRows"},
       {"pages-record/bare-commit", "RecordIntent", "BareCommit"}});
}
