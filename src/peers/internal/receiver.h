// The receiver: hearing the siblings' announcements on the peer port's UDP socket (the sender
// and rate checks, the reading, the signature, the sequence), and keeping how far each
// sibling's sequence went in the setting "peers.heard", so that a restart takes no old
// announcement for new.
//
// Thread-safety: any thread. The kept sequences are the roster's, under its lock; the rate
// limits have their own. The basics, the roster, the messages said once and the pokes must
// outlive it.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/wake.h"
#include "peers/announcement.h"
#include "peers/internal/basics.h"
#include "peers/internal/limiter.h"
#include "peers/internal/reading.h"
#include "peers/internal/roster.h"
#include "peers/udp.h"

namespace quarnel::peers {

class Receiver {
 public:
  Receiver(const Basics& basics, Roster& roster, Once& once, base::Wake& pokes)
      : b_(basics), roster_(roster), once_(once), pokes_(pokes) {}

  // Reads datagrams until `ctx` ends or the socket is closed.
  void hear(const base::Context& ctx, const UdpSocket& udp);
  // One datagram from `source`: the sender and rate checks, then the announcement.
  // `wall` checks the sender's clock; `now` (steady) marks it heard. It `waited` so long in the
  // socket: a sibling's clock is apart only when it was so far from `wall` − `waited` too, and
  // it arrived at `now` − `waited`.
  void take(std::string_view datagram, const std::string& source, base::WallTime wall,
            base::SteadyTime now, base::Duration waited);
  // Writes the sequences when they moved, at most every 30 seconds unless `forced`.
  void keepSeqs(const base::Context& ctx, bool forced) EXCLUDES(roster_.mu);

 private:
  void receive(std::string_view datagram, const std::string& source, base::WallTime wall,
               base::SteadyTime now, base::Duration waited) EXCLUDES(roster_.mu);
  // The current record of the announcement's sender unless the announcement is old; null else.
  SibPtr sender(const Announcement& a) EXCLUDES(roster_.mu);
  // Takes a verified announcement into the record, unless it came too late for it: heard `now`,
  // it `arrived` in the socket before (steady time).
  void accept(const SibPtr& s, const ReadAnnouncement& read, const std::string& source,
              base::WallTime wall, base::SteadyTime now, base::SteadyTime arrived)
      EXCLUDES(roster_.mu);

  const Basics& b_;
  Roster& roster_;
  Once& once_;
  base::Wake& pokes_;
  Limiter datagrams_{40, 20};
  Limiter sources_{10, 4};
};

}  // namespace quarnel::peers
