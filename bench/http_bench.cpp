// The control channel's GET /status, measured against the limit the design fixes for it: every
// status document reads the offline part from the store's one connection, so no server can
// answer it faster than those reads alone run. Both run in the same process on the same store
// with 8 threads: 8 client threads doing GET /status over keep-alive on loopback against the
// real control server (its guard and a status document built per request), and 8 threads doing
// the offline part's reads directly. A minimal Beast server answering a fixed 200-byte body
// under the same load shows what the server core costs on its own. The last line is the ratio
// of the status rate to the offline reads' rate.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/status.h"
#include "app/store_roles.h"
#include "base/json_writer.h"
#include "control/control.h"
#include "ratio_reporter.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr int kThreads = 8;
constexpr int kRequestsPerThread = 5000;
constexpr const char* kTarget = "/status";

const std::string& Body() {
  static const std::string body = [] {
    std::string b = R"({"version":"0.5.1","phase":"running","enabled":true,"padding":")";
    const std::string end = "\"}";
    b.append(200 - b.size() - end.size(), 'x');
    return b + end;
  }();
  return body;
}

// A minimal server in the shape of Beast's synchronous example: one thread per connection,
// read a request, answer the fixed body, repeat while kept alive.
class MinimalServer {
 public:
  MinimalServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    acceptor_thread_ = std::thread([this] { acceptLoop(); });
  }
  ~MinimalServer() {
    stopping_ = true;
    // Wake the blocked accept with one last connection.
    tcp::socket poke(ioc_);
    beast::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    acceptor_thread_.join();
    for (std::thread& t : sessions_) t.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void acceptLoop() {
    for (;;) {
      tcp::socket socket(ioc_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_ || ec) return;
      sessions_.emplace_back([s = std::move(socket)]() mutable { serve(s); });
    }
  }
  static void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(socket, buffer, req, ec);
      if (ec) return;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = Body();
      res.prepare_payload();
      bhttp::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_thread_;
  std::vector<std::thread> sessions_;  // touched by the accepting thread, then joined
};

// A running bridge as the status document sees it: paired, switched on, a core with two
// printers and the pages' side, and the offline part read from the store on every request.
class Core : public quarnel::app::CoreReport {
 public:
  quarnel::app::LinkState Link() const override {
    return {"connected", "", std::chrono::system_clock::now()};
  }
  std::map<std::string, quarnel::app::JsonPart> Printers() const override {
    auto health = [](quarnel::base::JsonWriter& w) {
      w.BeginObject().Key("reach").String("reachable").Key("status").BeginObject();
      w.Key("paper").String("ok").Key("cover").String("closed").EndObject();
      w.Key("checkedAt").String("2026-12-15T07:00:00.123+02:00").EndObject();
    };
    return {{"kitchen", health}, {"counter", health}};
  }
  quarnel::app::JsonPart LAN() const override {
    return [](quarnel::base::JsonWriter& w) {
      w.BeginObject().Key("listening").String("0.0.0.0:47611").Key("rootTrusted").Bool(true);
      w.Key("ready").Bool(true).Key("pages").Int(2).EndObject();
    };
  }
  std::optional<quarnel::app::JsonPart> Peers() const override { return std::nullopt; }
};

class Bridge : public quarnel::control::Bridge {
 public:
  explicit Bridge(quarnel::store::Store& store) : offline_(store) {}
  quarnel::control::JsonValue Found() override { return nullptr; }
  void Restart() override {}
  quarnel::base::Status SetEnabled(const quarnel::base::Context&, bool) override {
    return quarnel::base::OkStatus();
  }
  quarnel::control::JsonValue Status() override {
    quarnel::app::StatusInputs in;
    in.since = std::chrono::system_clock::now();
    in.pairing = quarnel::app::Pairing{"b-1", "Counter", "https://shop.example"};
    in.core = &core_;
    auto s = std::make_shared<quarnel::app::Status>(quarnel::app::status(in));
    s->offline = ReadOffline(s->printers);
    return [s](quarnel::base::JsonWriter& w) { quarnel::app::WriteStatus(w, *s); };
  }

  // The offline part's reads, as the status document takes them.
  quarnel::app::OfflineStatus ReadOffline(
      const std::map<std::string, quarnel::app::JsonPart>& printers) {
    return quarnel::app::offlineStatus(quarnel::base::Context::Background(), offline_, "b-1",
                                       &printers, {});
  }
  std::map<std::string, quarnel::app::JsonPart> Printers() const { return core_.Printers(); }

 private:
  Core core_;
  quarnel::app::StoreRoles offline_;
};

int g_minimal_port = 0;
int g_ours_port = 0;
Bridge* g_bridge = nullptr;

// One client thread: its own kept-alive connection, one request per iteration.
void Load(benchmark::State& state, int port) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, kTarget, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set("X-Quarnel-Control", "1");  // the control channel's guard; the minimal server ignores it
  req.keep_alive(true);
  beast::flat_buffer buffer;
  for (auto _ : state) {
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    const bool minimal = port == g_minimal_port;
    if (res.result_int() != 200 || (minimal ? res.body().size() != 200 : res.body().empty())) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Minimal(benchmark::State& state) { Load(state, g_minimal_port); }
void BM_Status(benchmark::State& state) { Load(state, g_ours_port); }

// One thread of the offline part's reads on the store the status documents read.
void BM_OfflineReads(benchmark::State& state) {
  const auto printers = g_bridge->Printers();
  for (auto _ : state) {
    quarnel::app::OfflineStatus o = g_bridge->ReadOffline(printers);
    if (!o.problem.empty() || o.tickets_waiting != 3) {
      state.SkipWithError(("unexpected offline part: " + o.problem + " " + std::to_string(o.tickets_waiting)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Minimal)->Threads(kThreads)->Iterations(kRequestsPerThread)->UseRealTime();
BENCHMARK(BM_OfflineReads)->Threads(kThreads)->Iterations(kRequestsPerThread)->UseRealTime();
BENCHMARK(BM_Status)->Threads(kThreads)->Iterations(kRequestsPerThread)->UseRealTime();

// Remembers each benchmark's requests per second.
class Rates : public benchmark::ConsoleReporter {
 public:
  Rates() : ConsoleReporter(quarnel::bench::ConsoleOptions()) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) {
        rates[run.benchmark_name().substr(0, run.benchmark_name().find('/'))] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

std::string ResidentMemory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      const std::size_t value = line.find_first_not_of(" \t", 6);
      return value == std::string::npos ? "unknown" : line.substr(value);
    }
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  MinimalServer minimal;

  const quarnel::testing::TempDir dir{"http-bench"};
  const quarnel::base::Context ctx = quarnel::base::Context::Background();
  auto store = quarnel::store::Open(ctx, dir.File("bridge.db"));
  if (!store.Ok()) {
    std::cerr << store.Err().Text() << "\n";
    return 1;
  }
  for (int i = 0; i < 3; ++i) {  // tickets waiting, one for a printer nobody drives
    auto ticket =
        (*store)->Tickets().AcceptLocal(ctx, "t" + std::to_string(i), i == 2 ? "gone" : "kitchen",
                                        quarnel::base::Bytes{0x1b, 0x40});
    if (!ticket.Ok()) {
      std::cerr << ticket.Err().Text() << "\n";
      return 1;
    }
  }
  auto bridge = std::make_shared<Bridge>(**store);
  g_bridge = bridge.get();
  auto ours = quarnel::control::Serve("127.0.0.1:0", bridge, quarnel::base::Logger::Discard());
  if (!ours.Ok()) {
    std::cerr << ours.Err().Text() << "\n";
    return 1;
  }
  g_minimal_port = minimal.Port();
  const std::string& address = (*ours)->Address();
  g_ours_port = std::stoi(address.substr(address.rfind(':') + 1));

  benchmark::Initialize(&argc, argv);
  Rates rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  benchmark::Shutdown();
  const std::string resident = ResidentMemory();
  (void)(*ours)->Close();
  (void)(*store)->Close();

  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double minimal_rate = rates.rates["BM_Minimal"];
  const double offline_rate = rates.rates["BM_OfflineReads"];
  const double status_rate = rates.rates["BM_Status"];
  std::printf("resident memory after the run: %s\n", resident.c_str());
  std::printf("status/minimal ratio: %.2f\n", ratio(status_rate, minimal_rate));
  std::printf("status/offline-read ratio: %.2f\n", ratio(status_rate, offline_rate));
  return 0;
}
