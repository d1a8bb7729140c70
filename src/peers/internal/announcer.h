// The announcer: this bridge's signed announcement, sent to every known address of every
// sibling and to the broadcast address of each private network of this PC, and the sequence
// numbers it carries, reserved ahead in the setting "peers.seq".
//
// Thread-safety: `announce` from the node's loop (or a test in its place), one at a time; the
// sequence is that task's alone, the last intents revision sits under the part's own lock.
// The basics, the roster and the messages said once must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "netif/ip.h"
#include "peers/internal/basics.h"
#include "peers/internal/roster.h"
#include "peers/udp.h"

namespace quarnel::peers {

class Announcer {
 public:
  Announcer(const Basics& basics, Roster& roster, Once& once,
            std::function<std::vector<netif::IPv4>()> broadcasts)
      : b_(basics), roster_(roster), once_(once), broadcasts_(std::move(broadcasts)) {}

  // One announcement on `udp` for the peer port `port`; nothing without either.
  void announce(const base::Context& ctx, const UdpSocket* udp, int port) EXCLUDES(mu_, roster_.mu);

 private:
  // The store's intents revision, or the last one it gave when it cannot say.
  std::int64_t rev(const base::Context& ctx) EXCLUDES(mu_);
  // This PC's private addresses, at most 8.
  std::vector<std::string> addresses() const;
  // Every sibling's targets and the broadcast addresses on every port among them.
  std::set<Target> destinations() EXCLUDES(roster_.mu);
  std::uint64_t nextSeq(const base::Context& ctx);

  const Basics& b_;
  Roster& roster_;
  Once& once_;
  const std::function<std::vector<netif::IPv4>()> broadcasts_;

  // Only the loop task touches the sequence of announcements.
  bool seq_started_ = false;
  std::uint64_t seq_ = 0;
  std::uint64_t seq_reserved_ = 0;

  base::Mutex mu_;
  std::int64_t rev_ GUARDED_BY(mu_) = 0;  // the last intents revision the store gave
};

}  // namespace quarnel::peers
