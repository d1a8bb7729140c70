// Sending this bridge's announcement, and the sequence numbers it carries.
#include <charconv>
#include <set>

#include "peers/announcement.h"
#include "peers/internal/addresses.h"
#include "peers/internal/announcer.h"

namespace quarnel::peers {

namespace {

constexpr char kSeqSetting[] = "peers.seq";
// Numbers are reserved in blocks, so the setting is written once in 10001 announcements instead of
// at each one.
constexpr std::uint64_t kSeqReserve = 10000;
constexpr std::size_t kMaxAnnounced = 8;

}  // namespace

// One datagram is signed and sent unchanged to every destination, and a failed send does not stop
// the rest. The sequence number is taken before signing, so a failed signature leaves a gap in the
// numbers, never a repeat.
void Announcer::announce(const base::Context& ctx, const UdpSocket* udp, int port) {
  if (udp == nullptr || port == 0 || ctx.Done()) return;
  const std::int64_t revision = rev(ctx);
  const std::vector<std::string> own = addresses();
  const base::WallTime now = b_.now();
  const std::uint64_t seq = nextSeq(ctx);
  auto made = Announce(b_.config.key, b_.config.bridge_id, now, seq, port, own, revision);
  if (!made.Ok()) return;
  const std::string datagram = EncodeAnnouncement(*made);
  for (const Target& to : destinations()) {
    const std::optional<netif::IPv4> ip = netif::ParseIPv4(to.host);
    if (!ip) continue;
    if (base::Status sent = udp->SendTo(datagram, *ip, to.port); !sent.Ok()) {
      b_.log.Debug("an announcement was not sent",
                   {{"to", to.host + ":" + std::to_string(to.port)}, {"error", sent.Err()}});
    }
  }
}

std::int64_t Announcer::rev(const base::Context& ctx) {
  auto got = b_.config.store->IntentRev(ctx);
  // A read that the node's end cut off is no fault of the store's.
  if (!got.Ok() && !ctx.EndedBy(got.Err())) {
    once_.sayOnce(
        "rev", "the store cannot say how far the intents have moved; the last count is announced",
        {{"error", got.Err()}});
  }
  // The lock is taken only after the store has answered, so a slow read does not hold it. On
  // failure rev_ keeps its last value.
  base::MutexLock lock(mu_);
  if (got.Ok()) rev_ = *got;
  return rev_;
}

std::vector<std::string> Announcer::addresses() const {
  std::vector<std::string> out;
  if (!b_.config.addresses) return out;
  for (const std::string& a : b_.config.addresses()) {
    // The cap equals the reader's own limit: a ninth address would make a sibling refuse the whole
    // datagram. Only accepted addresses count towards it.
    if (out.size() == kMaxAnnounced) break;
    if (auto ip = addressOK(a)) out.push_back(netif::Dotted(*ip));
  }
  return out;
}

std::set<Target> Announcer::destinations() {
  std::set<Target> out;
  std::set<int> ports = {kDefaultPeerPort};
  {
    base::MutexLock lock(roster_.mu);
    for (const SibPtr& s : roster_.inOrder()) {
      for (Target& t : targetsOf(roster_.state(s))) {
        // The port is noted before the target is moved into the set.
        ports.insert(t.port);
        out.insert(std::move(t));
      }
    }
  }
  for (const netif::IPv4& broadcast : broadcasts_()) {
    // Each broadcast address is tried at the default port and at every port a sibling is known to
    // use: 3 addresses and 2 ports make 6 targets.
    for (const int p : ports) out.insert({netif::Dotted(broadcast), p});
  }
  return out;
}

// No lock guards the sequence fields here, so calls must not overlap.
std::uint64_t Announcer::nextSeq(const base::Context& ctx) {
  if (!seq_started_) {
    seq_started_ = true;
    std::uint64_t stored = 0;
    if (auto value = b_.config.settings->Setting(ctx, kSeqSetting); value.Ok() && *value) {
      const auto& bytes = **value;
      const char* first = reinterpret_cast<const char*>(bytes.data());
      std::uint64_t parsed = 0;
      auto [end, err] = std::from_chars(first, first + bytes.size(), parsed);
      // The text must be a number to its last byte; "123x" or an overflowing value leaves stored
      // at 0.
      if (err == std::errc() && end == first + bytes.size()) stored = parsed;
    }
    const std::int64_t millis = base::UnixMillis(b_.now());
    // The start is the higher of the last reservation and the clock. With 1010001 stored and a
    // clock at 1005000, the first number is 1010002, above all those sent under that reservation.
    seq_ = std::max(stored, millis > 0 ? static_cast<std::uint64_t>(millis) : 0);
  }
  ++seq_;
  if (seq_ > seq_reserved_) {
    // The reservation is written before the number is used. If the write fails, announcing goes on
    // and the next attempt comes with the next block.
    seq_reserved_ = seq_ + kSeqReserve;
    const std::string text = std::to_string(seq_reserved_);
    base::Status kept = b_.config.settings->SetSettings(
        ctx.Detached(), {{kSeqSetting, base::Bytes(text.begin(), text.end())}});
    if (!kept.Ok()) {
      once_.sayOnce("seq",
                    "how far the announcements went could not be written down; after a restart a "
                    "sibling may not hear this bridge until the clock catches up",
                    {{"error", kept.Err()}});
    }
  }
  return seq_;
}

}  // namespace quarnel::peers
