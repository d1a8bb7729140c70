// What the sibling node's tests and benchmark share: pairing keys made for a test, a siblings
// list entry for such a key, the node's two clocks as the test moves them, and `NodeTesting`,
// which reaches the node's parts and their inner steps (one datagram heard, one announcement
// sent, the TLS of the peer port).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/context.h"
#include "peers/internal/announcer.h"
#include "peers/internal/call.h"
#include "peers/internal/calls.h"
#include "peers/internal/client.h"
#include "peers/internal/own_stops.h"
#include "peers/internal/peer_server.h"
#include "peers/internal/pulls.h"
#include "peers/internal/receiver.h"
#include "peers/internal/relay.h"
#include "peers/internal/roster.h"
#include "peers/internal/rows.h"  // a fake sibling writes its answers with the wire rows
#include "peers/internal/sib.h"
#include "peers/node.h"
#include "support/ed25519.h"
#include "support/fake_clocks.h"

namespace quarnel::peers {

class NodeTesting {
 public:
  // One datagram at the clocks' present times, or at `wall` on the PC's clock and `steady`, read
  // as it arrived or after it `waited` in the socket.
  static void Take(Node& n, std::string_view datagram, const std::string& source,
                   const ::quarnel::testing::FakeClocks& at) {
    n.receiver_->take(datagram, source, at.Wall(), at.Steady(), base::Duration(0));
  }
  static void Take(Node& n, std::string_view datagram, const std::string& source,
                   base::WallTime wall, base::SteadyTime steady,
                   base::Duration waited = base::Duration(0)) {
    n.receiver_->take(datagram, source, wall, steady, waited);
  }
  // One announcement as the node's loop sends it under its `ctx`.
  static void Announce(Node& n, const UdpSocket* udp,
                       const base::Context& ctx = base::Context::Background()) {
    n.announcer_->announce(ctx, udp, n.Port());
  }
  static void KeepSeqs(Node& n, bool forced) {
    n.receiver_->keepSeqs(base::Context::Background(), forced);
  }
  static std::shared_ptr<const http::TlsConfig> ServerTls(Node& n) {
    return n.server_->serverTls();
  }
  // The client for a sibling; null when it is none.
  static std::shared_ptr<Client> ClientOf(Node& n, const std::string& id) {
    base::MutexLock lock(n.roster_->mu);
    const SibPtr s = n.roster_->find(id);
    return s == nullptr ? nullptr : s->client;
  }
  static std::string SourceOf(Node& n, const std::string& id) {
    base::MutexLock lock(n.roster_->mu);
    return n.roster_->state(n.roster_->find(id)).source;
  }
  static std::uint64_t LastSeqOf(Node& n, const std::string& id) {
    base::MutexLock lock(n.roster_->mu);
    return n.roster_->state(n.roster_->find(id)).last_seq;
  }
  static std::vector<std::string> Targets(Node& n, const std::string& id) {
    base::MutexLock lock(n.roster_->mu);
    std::vector<std::string> out;
    for (const Target& t : targetsOf(n.roster_->state(n.roster_->find(id)))) {
      out.push_back(t.host + ":" + std::to_string(t.port));
    }
    return out;
  }
  static bool IsSiblingAddress(Node& n, std::string_view host) {
    return n.roster_->isSiblingAddress(host);
  }
  static bool Poked(Node& n) { return n.pokes_.TryTake(); }
  static void Tick(Node& n) { n.tick(base::Context::Background()); }
  // One beat of the watch of the node's own stops, now: the watch that `Run` starts, for the
  // tests that tick the node themselves.
  static void Beat(Node& n) { n.stops_->Beat(); }
  // Changes a sibling's record under the roster's lock: `fn` takes what it knows.
  template <typename Fn>
  static void Edit(Node& n, const std::string& id, Fn fn) {
    base::MutexLock lock(n.roster_->mu);
    fn(n.roster_->state(n.roster_->find(id)));
  }
  static bool DuePull(Node& n, const std::string& id, base::SteadyTime now) {
    base::MutexLock lock(n.roster_->mu);
    return duePull(n.roster_->state(n.roster_->find(id)), now);
  }
  // A call to the sibling that began at `began` (steady time) failed, or one was answered.
  static void Failed(Node& n, const std::string& id, base::SteadyTime began) {
    n.roster_->failed(sibOf(n, id), began);
  }
  static void Answered(Node& n, const std::string& id) { n.roster_->answered(sibOf(n, id)); }
  // The sibling called this bridge.
  static void CalledBy(Node& n, const std::string& id) { n.roster_->heardFrom(sibOf(n, id)); }
  // The sibling rests, as after a ticket it did not take.
  static void Rest(Node& n, const std::string& id) { n.roster_->rest(id); }
  // One call of `n` to its sibling `id`: the status (200 when it was not refused) and the
  // body; the error when it failed otherwise.
  struct Answer {
    int status = 0;
    std::string body;       // of an answer taken
    std::string code;       // of a refusal
    bool not_held = false;  // a refusal that says no ticket is held under the key
    base::Duration retry_after{0};
  };
  static base::Result<Answer> Call(Node& n, const std::string& id, std::string_view method,
                                   std::string_view path,
                                   const std::optional<std::string>& body = std::nullopt);
  // A GET whose answer `read` takes.
  static base::Status CallReading(Node& n, const std::string& id, std::string_view path,
                                  const std::function<base::Status(std::string_view)>& read) {
    return n.calls_->call(base::Context::Background(), sibOf(n, id), "GET", path, std::nullopt,
                          read);
  }
  // One relay pass on the calling thread, as the tick starts one; `ctx` is the node's.
  static void Relay(Node& n, const base::Context& ctx = base::Context::Background()) {
    (void)n.relay_->begin();
    n.relay_->pass(ctx);
  }
  // The peer port's routes, for a server the test runs.
  static http::Response Handle(Node& n, http::Request& req) { return n.server_->handler(req); }
  static bool Relaying(Node& n) { return n.relay_->running(); }
  // One pull as the tick starts it under the node's `ctx`.
  static void Pull(Node& n, const std::string& id,
                   const base::Context& ctx = base::Context::Background()) {
    const SibPtr s = sibOf(n, id);
    {
      base::MutexLock lock(n.roster_->mu);
      n.roster_->state(s).pulling = true;
    }
    n.pulls_->pull(ctx, s);
  }

 private:
  static SibPtr sibOf(Node& n, const std::string& id) {
    base::MutexLock lock(n.roster_->mu);
    return n.roster_->find(id);
  }
};

inline base::Result<NodeTesting::Answer> NodeTesting::Call(Node& n, const std::string& id,
                                                           std::string_view method,
                                                           std::string_view path,
                                                           const std::optional<std::string>& body) {
  Answer answer;
  const base::Status called = n.calls_->call(base::Context::Background(), sibOf(n, id), method,
                                             path, body, [&](std::string_view got) {
                                               answer.body = std::string(got);
                                               return base::OkStatus();
                                             });
  if (called.Ok()) {
    answer.status = 200;
    return answer;
  }
  const Refusal* refused = base::As<Refusal>(called.Err());
  if (refused == nullptr) return called.Err();
  answer.status = refused->status;
  answer.code = refused->code;
  answer.not_held = refused->not_held;
  answer.retry_after = refused->retry_after;
  return answer;
}

namespace testing {

// The signal of a test's calls that nothing cancels.
inline const base::Context kBackground = base::Context::Background();

// The bytes of a text, for stores and bodies.
inline base::Bytes BytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

struct TestKey {
  base::Bytes key;         // the 64-byte pairing key
  std::string public_key;  // its public half in standard Base64
};

inline TestKey NewKey() {
  const base::Bytes key = ::quarnel::testing::NewPairingKey();
  return {key, base::Base64Encode(std::span<const std::uint8_t>(key.data() + 32, 32),
                                  base::Base64::kStd)};
}

inline Sibling SiblingOf(const std::string& id, const TestKey& key,
                         std::vector<std::string> addresses = {}) {
  Sibling s;
  s.id = id;
  s.name = "bridge " + id;
  s.public_key = key.public_key;
  s.addresses = std::move(addresses);
  return s;
}

// Dials through `client` and makes one exchange with a server that answers 200 to every
// request: in TLS 1.3 the server's verdict on the client's certificate shows only on the first
// read. The connection is kept and closed with the client's idle ones.
inline base::Status CallOnce(Client& client, const std::string& host, int port) {
  auto conn = client.Dial(base::Context::Background(), host, port, std::chrono::seconds(3));
  if (!conn.Ok()) return conn.Err();
  auto answer = Client::Exchange(base::Context::Background(), **conn, "GET", "/", std::nullopt);
  if (!answer.Ok()) return base::Wrap(answer.Err(), "the exchange failed");
  if (answer->status != 200) return base::Error("no answer");
  const std::string address = (*conn)->address;
  client.Keep(std::move(*conn));
  if (client.TakeIdle(address) == nullptr) return base::Error("the kept connection is gone");
  client.CloseIdle();
  return base::OkStatus();
}

// The node's two clocks, standing still until the test moves them.
using ::quarnel::testing::FakeClocks;

}  // namespace testing
}  // namespace quarnel::peers
