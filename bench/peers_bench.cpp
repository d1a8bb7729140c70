// Reading siblings' announcements: one good announcement taken through every check of the
// node's receive step (without the socket) against one bare Ed25519 verification of the same
// signed text, and a stranger's datagram, which must be refused before any signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "peers/announcement.h"
#include "peers/testing/peers_testing.h"
#include "ratio_reporter.h"
#include "store/store.h"
#include "support/temp_dir.h"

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
    peers::Config config{"self", "Till", NewKey().key, roles.get(), {}, {}, {}, {}, {}, {},
                         base::Logger::Discard()};
    node = std::move(peers::Node::New(std::move(config))).Value();
    node->SetSiblings({peers::testing::SiblingOf("a", sibling)});
  }

  // A batch of good announcements of the sibling, with growing sequences, sent at `at`.
  std::vector<std::string> batch(base::TimePoint at) {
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
  base::TimePoint base_time = base::Clock::now();
  std::vector<std::string> datagrams = r.batch(base_time);
  std::size_t next = 0;
  base::TimePoint now = base_time;
  for (auto _ : state) {
    if (next == datagrams.size()) {
      state.PauseTiming();
      base_time = now;
      datagrams = r.batch(base_time);
      next = 0;
      state.ResumeTiming();
    }
    now += kSpacing;
    peers::NodeTesting::Take(*r.node, datagrams[next++], kSource, now);
  }
  if (r.node->Report().at(0).last_heard != now) state.SkipWithError("the announcements were refused");
}
BENCHMARK(AnnounceCheck);

void BareVerify(benchmark::State& state) {
  const peers::testing::TestKey key = NewKey();
  auto a = peers::Announce(key.key, "a", base::Clock::now(), 1, 47613, {"192.168.1.30", "10.0.0.2"}, 7);
  const std::string text = peers::AnnounceText(a->bridge_id, a->at, a->seq, a->peer_port, a->addresses, a->rev);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data() + 32, 32), &EVP_PKEY_free);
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
  base::TimePoint now = base::Clock::now();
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
    peers::NodeTesting::Take(*r.node, datagram, kSource, now);
  }
}
BENCHMARK(RefuseStranger);

}  // namespace

int main(int argc, char** argv) {
  return quarnel::bench::RunWithRatios(
      argc, argv, 5,
      {{"announce-check/verify", "AnnounceCheck", "BareVerify"},
       {"refuse-stranger/verify", "RefuseStranger", "BareVerify"}});
}
