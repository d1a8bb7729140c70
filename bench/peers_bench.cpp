// Reading siblings' announcements: one good announcement taken through every check of the
// node's receive step (without the socket) against one bare Ed25519 verification of the same
// signed text, and a stranger's datagram, which must be refused before any signature.
//
// Copying a sibling's intents: two nodes in two network namespaces joined by a veth pair (the
// program must run as root to make them; without that it says so and prints no ratio). One pull
// pass over the real TLS client and server copies what the sibling's store recorded; "pull/record
// ratio:" sets the intents copied per second against the intents the sibling's own
// RecordIntents recorded per second in the same run (target: at least 1). "pull cold peak
// memory:" is how far the process's peak resident memory rose above where it stood before a
// pull of 10 pages of about 8 MiB each (target: at most 24 MiB), measured from a cold start:
// the pull is the first the process makes, before any other has grown its heap, and the
// process keeps one malloc arena as the bridge does.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "base/memory.h"
#include "crypto/handles.h"
#include "peers/announcement.h"
#include "peers/testing/peers.h"
#include "ratio_reporter.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/two_hosts.h"

namespace {

using namespace quarnel;
using namespace std::chrono_literals;
using peers::testing::NewKey;

const std::string kSource = "192.168.1.30";
// Datagrams from one source pass its limiter at 4 a second: each one arrives this much later.
constexpr base::Duration kSpacing = 250ms;
// Signed ahead in batches that stay well within the 5 minutes a sibling's clock may be off.
constexpr int kBatch = 800;

struct Receiver {
  Receiver() {
    store = std::move(store::Open(base::Context::Background(), dir.File("bridge.db"))).Value();
    roles = std::make_unique<peers::StoreRoles>(*store);
    peers::Config config{.bridge_id = "self",
                         .name = "Till",
                         .key = NewKey().key,
                         .store = roles.get(),
                         .settings = &store->Settings(),
                         .log = base::Logger::Discard()};
    node = std::move(peers::Node::New(std::move(config))).Value();
    node->SetSiblings({peers::testing::SiblingOf("a", sibling)});
  }

  // A batch of good announcements of the sibling, with growing sequences, sent at `at`.
  std::vector<std::string> batch(base::WallTime at) {
    std::vector<std::string> out;
    for (int i = 0; i < kBatch; ++i) {
      auto a = peers::Announce(sibling.key, "a", at, ++seq, 47613, {"192.168.1.30", "10.0.0.2"}, 7);
      out.push_back(peers::EncodeAnnouncement(*a));
    }
    return out;
  }

  quarnel::testing::TempDir dir{"peers-bench"};
  peers::testing::TestKey sibling = NewKey();
  std::unique_ptr<store::Store> store;
  std::unique_ptr<peers::StoreRoles> roles;
  std::unique_ptr<peers::Node> node;
  std::uint64_t seq = 0;
};

void AnnounceCheck(benchmark::State& state) {
  Receiver r;
  base::WallTime base_time = base::WallClock::now();
  std::vector<std::string> datagrams = r.batch(base_time);
  std::size_t next = 0;
  base::WallTime now = base_time;
  base::SteadyTime steady = base::SteadyClock::now();
  for (auto _ : state) {
    if (next == datagrams.size()) {
      state.PauseTiming();
      base_time = now;
      datagrams = r.batch(base_time);
      next = 0;
      state.ResumeTiming();
    }
    now += kSpacing;
    steady += kSpacing;
    peers::NodeTesting::Take(*r.node, datagrams[next++], kSource, now, steady);
  }
  if (r.node->Report().at(0).last_heard != now) state.SkipWithError("the announcements were refused");
}
BENCHMARK(AnnounceCheck);

void BareVerify(benchmark::State& state) {
  const peers::testing::TestKey key = NewKey();
  auto a = peers::Announce(key.key, "a", base::WallClock::now(), 1, 47613,
                           {"192.168.1.30", "10.0.0.2"}, 7);
  const std::string text = peers::AnnounceText(a->bridge_id, a->at, a->seq, a->peer_port, a->addresses, a->rev);
  crypto::KeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data() + 32, 32));
  auto signature = base::Base64Decode(a->signature, base::Base64::kStd);
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(md, signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("the signature did not verify");
  }
}
BENCHMARK(BareVerify);

void RefuseStranger(benchmark::State& state) {
  Receiver r;
  const peers::testing::TestKey stranger = NewKey();
  base::WallTime now = base::WallClock::now();
  base::SteadyTime steady = base::SteadyClock::now();
  auto fresh = [&] {
    auto a = peers::Announce(stranger.key, "stranger", now, 1, 47613, {"192.168.1.30", "10.0.0.2"}, 7);
    return peers::EncodeAnnouncement(*a);
  };
  std::string datagram = fresh();
  int sent = 0;
  for (auto _ : state) {
    if (++sent == kBatch) {  // a time close to the clock's, so that only the sender refuses it
      state.PauseTiming();
      datagram = fresh();
      sent = 0;
      state.ResumeTiming();
    }
    now += kSpacing;  // and spaced so that the limiters let it through
    steady += kSpacing;
    peers::NodeTesting::Take(*r.node, datagram, kSource, now, steady);
  }
}
BENCHMARK(RefuseStranger);

// One bridge of the pull benchmark: its store and its node, the peer port open when `open`.
struct PullBridge {
  PullBridge(const quarnel::testing::TwoHosts& hosts, bool in_b, std::string id_in, bool open)
      : id(std::move(id_in)) {
    store = std::move(store::Open(base::Context::Background(), dir.File("bridge.db"))).Value();
    roles = std::make_unique<peers::StoreRoles>(*store);
    peers::Config config{.bridge_id = id,
                         .name = "bridge " + id,
                         .key = key.key,
                         .store = roles.get(),
                         .settings = &store->Settings(),
                         .log = base::Logger::Discard()};
    node = std::move(peers::Node::New(std::move(config))).Value();
    if (!open) return;
    auto listen = [] { return peers::Listen(peers::kDefaultPeerPort); };
    auto sockets = in_b ? hosts.InB(listen) : hosts.InA(listen);
    if (sockets && sockets->Ok()) node->Open(std::move((*sockets)->tcp), std::move((*sockets)->udp), "");
  }
  quarnel::testing::TempDir dir{"peers-pull-bench"};
  std::string id;
  peers::testing::TestKey key = NewKey();
  std::unique_ptr<store::Store> store;
  std::unique_ptr<peers::StoreRoles> roles;
  std::unique_ptr<peers::Node> node;
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// VmRSS or VmHWM of this process, in KiB.
long memoryKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

store::Intent orderIntent(const std::string& key) {
  store::Intent in;
  in.key = key;
  in.kind = "order.place";
  const std::string payload =
      R"({"table":"12","lines":[{"sku":"espresso","qty":2,"price":"2.20","notes":"no sugar & hot"},)"
      R"({"sku":"croissant","qty":1,"price":"1.80","notes":"<warm>"}],"total":"6.20"})";
  in.payload.assign(payload.begin(), payload.end());
  in.bridge_id = "b";
  in.staff_user_id = "u-1";
  return in;
}

// Records 2,000 intents in b's store in batches of 50 (as the pages send them), then copies them
// to a with one pull pass (10 pages of 200); twice. Returns the pull/record ratio.
double pullAgainstRecord(const quarnel::testing::TwoHosts& hosts, PullBridge& a, PullBridge& b) {
  constexpr int kRounds = 2;
  constexpr int kPerRound = 2000;
  constexpr int kBatch = 50;
  std::chrono::steady_clock::duration recording{0};
  std::chrono::steady_clock::duration pulling{0};
  std::int64_t copied = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; i += kBatch) {
      std::vector<store::Intent> batch;
      for (int j = 0; j < kBatch; ++j) {
        batch.push_back(orderIntent("k-" + std::to_string(round) + "-" + std::to_string(i + j)));
      }
      const auto start = std::chrono::steady_clock::now();
      auto recorded = b.store->Intents().RecordIntents(base::Context::Background(), batch);
      recording += std::chrono::steady_clock::now() - start;
      if (!recorded.Ok()) {
        std::printf("pull benchmark: recording failed: %s\n", recorded.Err().Text().c_str());
        return 0;
      }
    }
    const std::int64_t before = *a.store->Copies().CopiesWaiting(base::Context::Background());
    const auto start = std::chrono::steady_clock::now();
    hosts.InA([&] {
      peers::NodeTesting::Pull(*a.node, "b");
      return 0;
    });
    pulling += std::chrono::steady_clock::now() - start;
    copied += *a.store->Copies().CopiesWaiting(base::Context::Background()) - before;
  }
  const double record_rate = kRounds * kPerRound / seconds(recording);
  const double pull_rate = static_cast<double>(copied) / seconds(pulling);
  std::printf("recorded %d intents at %.0f/s; one pull pass copied %lld at %.0f/s\n",
              kRounds * kPerRound, record_rate, static_cast<long long>(copied), pull_rate);
  return copied == kRounds * kPerRound ? pull_rate / record_rate : 0;
}

// A sibling's peer port that answers 10 intents pages of about 8 MiB each (25 receipts of
// 320,000 bytes), written row by row so that the serving side holds one row at a time.
class BigPages {
 public:
  static constexpr int kPort = 47700;
  static constexpr int kPages = 10;
  static constexpr int kRows = 25;
  BigPages(const quarnel::testing::TwoHosts& hosts, peers::Node& as) {
    store::Intent in = orderIntent("");
    in.kind = "receipt.issued";
    in.origin = "m";
    in.state = "waiting";
    in.recorded_at = base::WallClock::now();
    std::string payload = R"({"qr":")" + std::string(320'000 - 10, 'q') + "\"}";
    in.payload.assign(payload.begin(), payload.end());
    auto served = hosts.InB([&] {
      auto listener = http::Listener::Listen("192.168.77.50:" + std::to_string(kPort));
      http::Options options;
      options.tls = peers::NodeTesting::ServerTls(as);
      return http::Server::Serve(
          std::move(*listener), [in](http::Request& req) { return answer(req.Target(), in); },
          std::move(options));
    });
    if (served && served->Ok()) server_ = std::move(**served);
  }
  ~BigPages() {
    if (server_) (void)server_->Close(std::chrono::seconds(1));
  }
  bool Serving() const { return server_ != nullptr; }

 private:
  static http::Response answer(const std::string& target, store::Intent in) {
    if (target.starts_with("/peer/v1/numbers")) {
      return http::Response::With(200, "application/json", R"({"rev":0,"more":false,"numbers":[]})");
    }
    const int page = std::stoi(target.substr(target.find("since=") + 6));
    // Each row is made again as it is written, so that this side holds one at a time and the
    // peak is the pulling side's.
    auto row = [page, in](int i) mutable {
      in.key = "receipt:m:" + std::to_string(page) + "-" + std::to_string(i);
      base::JsonWriter w;
      peers::rowOf(w, in);
      return w.Take();
    };
    const std::string head = R"({"rev":)" + std::to_string(page + 1) + R"(,"more":)" +
                             (page + 1 < kPages ? "true" : "false") + R"(,"intents":[)";
    std::size_t length = head.size() + 2 + kRows - 1;
    for (int i = 0; i < kRows; ++i) length += row(i).size();
    http::Response res;
    res.headers.Set("Content-Type", "application/json");
    res.headers.Set("Content-Length", std::to_string(length));
    res.stream = [head, row](http::ChunkWriter& out) mutable -> base::Status {
      QUARNEL_RETURN_IF_ERROR(out.Write(head));
      for (int i = 0; i < kRows; ++i) {
        if (i > 0) QUARNEL_RETURN_IF_ERROR(out.Write(","));
        QUARNEL_RETURN_IF_ERROR(out.Write(row(i)));
      }
      return out.Write("]}");
    };
    return res;
  }
  std::unique_ptr<http::Server> server_;
};

void pullBenchmark() {
  if (::geteuid() != 0) {
    std::printf("pull benchmark: making network namespaces needs root; no ratio is printed\n");
    return;
  }
  quarnel::testing::TwoHosts hosts("pbch");
  if (!hosts.Make()) {
    std::printf("pull benchmark: the network namespaces could not be made (%s); no ratio is printed\n",
                hosts.Failed().c_str());
    return;
  }
  PullBridge a(hosts, false, "a", true);
  PullBridge b(hosts, true, "b", true);
  PullBridge m(hosts, true, "m", false);
  peers::Sibling as_b = peers::testing::SiblingOf("b", b.key, {"192.168.77.50"});
  peers::Sibling as_m = peers::testing::SiblingOf("m", m.key, {"192.168.77.50"});
  as_m.peer_port = BigPages::kPort;
  a.node->SetSiblings({as_b, as_m});
  b.node->SetSiblings({peers::testing::SiblingOf("a", a.key, {"192.168.77.20"})});
  m.node->SetSiblings({peers::testing::SiblingOf("a", a.key, {"192.168.77.20"})});
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread b_loop([&] {
    hosts.InB([&] {
      b.node->Run(ctx);
      return 0;
    });
  });

  // The big pull comes first, while the heap is as a bridge's is at its start: what an earlier
  // pull let go would otherwise be taken again unseen.
  BigPages pages(hosts, *m.node);
  if (pages.Serving()) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const long before = memoryKiB("VmRSS:");
    hosts.InA([&] {
      peers::NodeTesting::Pull(*a.node, "m");
      return 0;
    });
    const long peak = memoryKiB("VmHWM:");
    auto held = a.store->Copies().PendingCopies(base::Context::Background(), {"m"}, 1000);
    std::printf("pull of %d pages: %zu receipts copied\n", BigPages::kPages,
                held.Ok() ? held->intents.size() : 0);
    std::printf("pull cold peak memory: %.1f MiB\n", static_cast<double>(peak - before) / 1024.0);
  }

  const double ratio = pullAgainstRecord(hosts, a, b);
  std::printf("pull/record ratio: %.2f\n", ratio);
  ctx.Cancel();
  b_loop.join();
}

}  // namespace

int main(int argc, char** argv) {
  quarnel::base::LimitMallocArenas();
  // The pulls first, so that the big one finds the heap of a process that has just started.
  pullBenchmark();
  return quarnel::bench::RunWithRatios(
      argc, argv, 5,
      {{"announce-check/verify", "AnnounceCheck", "BareVerify"},
       {"refuse-stranger/verify", "RefuseStranger", "BareVerify"}});
}
