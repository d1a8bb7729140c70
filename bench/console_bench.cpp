// A 1 MiB console file fetched three ways in the same run, over keep-alive on loopback, one
// fetch per iteration: straight from the fake console with libcurl (the bound: no bridge can
// pass a file on faster than the console gives it), through the pass-through (the console
// transport, the rewrites, and the copy into the kept files that every answer worth keeping
// gets as it streams), and from the kept files while the console is down. The repetitions are
// interleaved. The last lines are the rates of the two ways through the bridge over the direct
// one: `console-pass/direct ratio` (goal at least 0.7) and `console-kept/direct ratio` (goal at
// least 1).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "console/console.h"
#include "fakes/console/fake_console.h"
#include "http/server.h"
#include "ratio_reporter.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace console = quarnel::console;

constexpr std::size_t kFileBytes = 1 << 20;

std::string g_direct_url;
std::string g_pass_url;
std::string g_kept_url;

std::size_t count(char*, std::size_t size, std::size_t n, void* arg) {
  *static_cast<std::size_t*>(arg) += size * n;
  return size * n;
}

// A libcurl handle for `url`, without a proxy, counting the body's bytes into `got`.
CURL* fetcher(const std::string& url, std::size_t* got) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, count);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, got);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  return e;
}

// One kept-alive libcurl handle fetching `url` once per iteration.
void Fetch(benchmark::State& state, const std::string& url) {
  std::size_t got = 0;
  CURL* e = fetcher(url, &got);
  for (auto _ : state) {
    got = 0;
    long status = 0;
    if (curl_easy_perform(e) != CURLE_OK ||
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 ||
        got != kFileBytes) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  curl_easy_cleanup(e);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void Direct(benchmark::State& state) { Fetch(state, g_direct_url); }
void Pass(benchmark::State& state) { Fetch(state, g_pass_url); }
void Kept(benchmark::State& state) { Fetch(state, g_kept_url); }
// The CPU column is the whole process's (both ends and the bridge between them), per fetch.
BENCHMARK(Direct)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(Pass)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(Kept)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);

// A pass-through on loopback in front of `origin`; its transport dials loopback, which the
// bridge's own reach rules refuse.
struct Front {
  Front(std::string origin, std::shared_ptr<console::Store> store, int port) {
    console::TransportOptions t;
    t.dial_guard = [](const std::string&) { return quarnel::base::OkStatus(); };
    t.resolve = {"console.test:" + std::to_string(port) + ":127.0.0.1"};
    console::ConsoleOptions o;
    o.origin = [origin] { return origin; };
    o.store = std::move(store);
    o.transport = console::NewTransport(std::move(t));
    o.log = quarnel::base::Logger::Discard();
    pass = std::make_unique<console::Console>(std::move(o));
    auto listener = quarnel::http::Listener::Listen("127.0.0.1:0");
    auto served = quarnel::http::Server::Serve(
        std::move(*listener),
        [c = pass.get()](quarnel::http::Request& r) { return c->ServeHTTP(r); }, {});
    server = std::move(*served);
  }
  ~Front() {
    (void)server->Close(2s);
    pass->Close();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(server->Port()) + "/big.bin";
  }

  std::unique_ptr<console::Console> pass;
  std::unique_ptr<quarnel::http::Server> server;
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const quarnel::testing::TempDir dir{"console-bench"};

  auto fake = quarnel::fakes::FakeConsole::Start("127.0.0.1:0");
  auto dead = quarnel::fakes::FakeConsole::Start("127.0.0.1:0");  // closed below: a console down
  if (!fake.Ok() || !dead.Ok()) return 1;
  quarnel::fakes::ConsoleAnswer file;
  file.headers = {{"Content-Type", "application/octet-stream"}, {"ETag", "\"big\""}};
  file.body = quarnel::fakes::PatternBody(kFileBytes);
  (*fake)->Set("/big.bin", file);
  (*dead)->Set("/big.bin", file);
  const int port = (*fake)->Port();
  const int dead_port = (*dead)->Port();
  g_direct_url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";

  auto pass_store = console::OpenStore(dir.File("pass"), {}, quarnel::base::Logger::Discard());
  auto kept_store = console::OpenStore(dir.File("kept"), {}, quarnel::base::Logger::Discard());
  if (!pass_store.Ok() || !kept_store.Ok()) return 1;
  (*pass_store)->WaitReady();
  (*kept_store)->WaitReady();
  {
    Front pass("http://console.test:" + std::to_string(port), *pass_store, port);
    Front kept("http://console.test:" + std::to_string(dead_port), *kept_store, dead_port);
    g_pass_url = pass.Url();
    g_kept_url = kept.Url();
    // The kept side fetches the file once, then its console goes down for good.
    std::size_t got = 0;
    CURL* e = fetcher(g_kept_url, &got);
    curl_easy_perform(e);
    while ((*kept_store)->Usage().first == 0) std::this_thread::sleep_for(10ms);
    (*dead)->Close();
    got = 0;
    curl_easy_perform(e);  // finds it down: from now on the copy is served at once
    curl_easy_cleanup(e);
    if (got != kFileBytes) {
      std::cerr << "the kept copy was not served\n";
      return 1;
    }

    using quarnel::bench::Ratio;
    if (quarnel::bench::RunWithRatios(
            argc, argv, 5,
            {{"console-pass/direct", "Pass", "Direct", Ratio::Of::kRate},
             {"console-kept/direct", "Kept", "Direct", Ratio::Of::kRate}}) != 0) {
      return 1;
    }
  }
  (*fake)->Close();
  return 0;
}
