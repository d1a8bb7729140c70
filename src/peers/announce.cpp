// Sending this bridge's announcement, and the sequence numbers it carries.
#include <charconv>
#include <set>

#include "peers/announcement.h"
#include "peers/internal/addresses.h"
#include "peers/internal/sib.h"

namespace quarnel::peers {

namespace {

constexpr char kSeqSetting[] = "peers.seq";
constexpr std::uint64_t kSeqReserve = 10000;
constexpr std::size_t kMaxAnnounced = 8;

}  // namespace

void Node::announce(const base::Context& ctx, const UdpSocket* udp) {
  int port = 0;
  {
    base::MutexLock lock(mu_);
    port = port_;
  }
  if (udp == nullptr || port == 0 || ctx.Done()) return;

  std::int64_t rev = 0;
  if (auto got = config_.store->IntentRev(ctx); got.Ok()) {
    base::MutexLock lock(mu_);
    rev_ = rev = *got;
  } else {
    sayOnce("rev", "the store cannot say how far the intents have moved; the last count is announced",
            {{"error", got.Err()}});
    base::MutexLock lock(mu_);
    rev = rev_;
  }

  std::vector<std::string> addresses;
  if (config_.addresses) {
    for (const std::string& a : config_.addresses()) {
      if (addresses.size() == kMaxAnnounced) break;
      if (auto ip = addressOK(a)) addresses.push_back(netif::Dotted(*ip));
    }
  }

  const base::TimePoint now = now_();
  const std::uint64_t seq = nextSeq(ctx);
  auto made = Announce(config_.key, config_.bridge_id, now, seq, port, addresses, rev);
  if (!made.Ok()) return;
  const std::string datagram = EncodeAnnouncement(*made);

  std::set<Target> destinations;
  std::set<int> ports = {kDefaultPeerPort};
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, s] : siblings_) {
      for (Target& t : targets(*s)) {
        ports.insert(t.port);
        destinations.insert(std::move(t));
      }
    }
  }
  for (const netif::IPv4& broadcast : broadcasts_()) {
    for (const int p : ports) destinations.insert({netif::Dotted(broadcast), p});
  }
  for (const Target& to : destinations) {
    const std::optional<netif::IPv4> ip = netif::ParseIPv4(to.host);
    if (!ip) continue;
    if (base::Status sent = udp->SendTo(datagram, *ip, to.port); !sent.Ok()) {
      log_.Debug("an announcement was not sent",
                 {{"to", to.host + ":" + std::to_string(to.port)}, {"error", sent.Err()}});
    }
  }
}

std::uint64_t Node::nextSeq(const base::Context& ctx) {
  if (!seq_started_) {
    seq_started_ = true;
    std::uint64_t stored = 0;
    if (auto value = config_.settings->Setting(ctx, kSeqSetting); value.Ok() && *value) {
      const auto& bytes = **value;
      const char* first = reinterpret_cast<const char*>(bytes.data());
      std::uint64_t parsed = 0;
      auto [end, err] = std::from_chars(first, first + bytes.size(), parsed);
      if (err == std::errc() && end == first + bytes.size()) stored = parsed;
    }
    const std::int64_t millis = base::UnixMillis(now_());
    seq_ = std::max(stored, millis > 0 ? static_cast<std::uint64_t>(millis) : 0);
  }
  ++seq_;
  if (seq_ > seq_reserved_) {
    seq_reserved_ = seq_ + kSeqReserve;
    const std::string text = std::to_string(seq_reserved_);
    base::Status kept = config_.settings->SetSettings(
        ctx.Detached(), {{kSeqSetting, base::Bytes(text.begin(), text.end())}});
    if (!kept.Ok()) {
      sayOnce("seq",
              "how far the announcements went could not be written down; after a restart a "
              "sibling may not hear this bridge until the clock catches up",
              {{"error", kept.Err()}});
    }
  }
  return seq_;
}

}  // namespace quarnel::peers
