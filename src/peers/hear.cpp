// Hearing the siblings' announcements, and keeping how far each one's sequence went.
#include <algorithm>

#include "base/json_writer.h"
#include "peers/internal/addresses.h"
#include "peers/internal/lives.h"
#include "peers/internal/reading.h"
#include "peers/internal/receiver.h"

namespace quarnel::peers {

namespace {

constexpr base::Duration kKeepSeqsEvery = std::chrono::seconds(30);
// One byte more than an announcement may have, so that a larger datagram is seen as such.
constexpr std::size_t kReadBuffer = kMaxAnnouncementBytes + 1;

}  // namespace

void Receiver::hear(const base::Context& ctx, const UdpSocket& udp) {
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    auto got = udp.Receive(buffer);
    if (!got.Ok()) {
      if (ctx.Done() || base::Is(got.Err(), ErrSocketClosed)) return;
      if (!ctx.SleepFor(std::chrono::milliseconds(10))) return;
      continue;
    }
    // Measured on the system's wall clock, which stamped its arrival, whatever the node's clocks
    // are: it corrects the check of the sender's clock, which is of wall time too, and dates its
    // arrival. A step of the system's clock meanwhile dates it earlier, or as late as its taking
    // at most, which is what a socket without the stamps gives.
    const base::Duration waited =
        base::IsZero(got->arrived)
            ? base::Duration(0)
            : std::max(base::Duration(0), base::WallClock::now() - got->arrived);
    take(std::string_view(buffer.data(), got->size), got->source, b_.now(), b_.steady(), waited);
  }
}

void Receiver::take(std::string_view datagram, const std::string& source, base::WallTime wall,
                    base::SteadyTime now, base::Duration waited) {
  // Only private IPv4 senders are heard, and a flood is dropped before anything is decoded.
  if (!addressOK(source)) return;
  if (!datagrams_.allow("all", now) || !sources_.allow(source, now)) return;
  receive(datagram, source, wall, now, waited);
}

void Receiver::receive(std::string_view datagram, const std::string& source, base::WallTime wall,
                       base::SteadyTime now, base::Duration waited) {
  auto read = readAnnouncement(datagram, wall);
  const ReadAnnouncement* apart = nullptr;
  if (!read.Ok()) {
    if (!base::Is(read.Err(), errClockApart)) return;
    apart = base::As<ReadAnnouncement>(read.Err());
  }
  const Announcement& a = apart != nullptr ? apart->announcement : read->announcement;
  const SibPtr s = sender(a);
  if (s == nullptr) return;
  if (apart != nullptr) {
    // Refused all the same; but one that is old only because it waited in the socket while
    // this bridge did not run tells nothing of the sibling's clock.
    const base::Duration on_arrival = apart->apart - waited;
    if (clocksApart(on_arrival) && verifyAnnouncement(a, s->verifier.get())) {
      once_.sayOnce("clock " + s->id,
                    "a sibling's announcements are ignored: its clock and this PC's are more "
                    "than 5 minutes apart; it is called over TCP instead",
                    {{"sibling", roster_.nameOf(s)},
                     {"apart", std::chrono::round<std::chrono::seconds>(on_arrival)}});
    }
    return;
  }
  if (!verifyAnnouncement(a, s->verifier.get())) return;
  accept(s, *read, source, wall, now, now - waited);
}

SibPtr Receiver::sender(const Announcement& a) {
  base::MutexLock lock(roster_.mu);
  SibPtr s = roster_.find(a.bridge_id);
  // An old or replayed announcement is refused before any cryptography.
  if (s == nullptr) return nullptr;
  const SibState& known = roster_.state(s);
  if (known.seq_seen && known.last_seq >= a.seq) return nullptr;
  return s;
}

void Receiver::accept(const SibPtr& s, const ReadAnnouncement& read, const std::string& source,
                      base::WallTime wall, base::SteadyTime now, base::SteadyTime arrived) {
  const Announcement& a = read.announcement;
  std::vector<std::string> announced;
  for (const std::string& address : a.addresses) {
    if (addressOK(address)) announced.push_back(address);
  }
  bool newly = false;
  bool new_rev = false;
  std::string name;
  roster_.lookForStops();
  {
    base::MutexLock lock(roster_.mu);
    if (!roster_.current(s)) return;
    roster_.countAgainAfterStops(now);
    SibState& known = roster_.state(s);
    if (known.seq_seen && known.last_seq >= a.seq) return;
    const bool started_again = startedAgain(known, a.seq, read.at, arrived);
    known.last_seq = a.seq;
    known.seq_seen = true;
    roster_.seqs.dirty = true;
    newly = markHeard(known, now, wall, started_again);
    known.source = source;
    known.announced = std::move(announced);
    known.announced_port = a.peer_port;
    known.announced_at = arrived;
    known.announced_stamp = read.at;
    new_rev = a.rev != known.announced_rev || !known.pulled_once;
    known.announced_rev = a.rev;
    name = known.info.name;
  }
  once_.forget("clock " + s->id);
  if (newly) {
    b_.log.Info("a sibling is heard", {{"sibling", name}, {"at", source}});
    if (b_.config.changed) b_.config.changed();
  }
  if (new_rev) pokes_.Notify();
}

void Receiver::keepSeqs(const base::Context& ctx, bool forced) {
  std::string text;
  {
    const base::SteadyTime now = b_.steady();
    base::MutexLock lock(roster_.mu);
    if (!roster_.seqs.dirty || (!forced && now - roster_.seqs.at < kKeepSeqsEvery)) return;
    std::map<std::string, std::uint64_t> table;
    for (const SibPtr& s : roster_.inOrder()) {
      const SibState& known = roster_.state(s);
      if (known.seq_seen) table[s->id] = known.last_seq;
    }
    base::JsonWriter w;
    w.BeginObject();
    for (const auto& [id, seq] : table) w.Key(id).Uint(seq);
    w.EndObject();
    text = w.Take();
    roster_.seqs = {.kept = std::move(table), .dirty = false, .at = now};
  }
  base::Status kept = b_.config.settings->SetSettings(
      ctx.Detached(), {{kHeardSetting, base::Bytes(text.begin(), text.end())}});
  if (!kept.Ok()) {
    once_.sayOnce("heard seqs",
                  "how far the siblings' announcements went could not be written down; after a "
                  "restart an old one may be taken for new for a few minutes",
                  {{"error", kept.Err()}});
  }
}

}  // namespace quarnel::peers
