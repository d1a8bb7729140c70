// The relay: handing the pages' tickets for a sibling's printers to the sibling that drives
// them, one pass at a time, and recording in the spool what became of each (see relay.cpp).
//
// Thread-safety: any thread. `begin` and the end of `pass` take the relay's own lock, which
// also guards the tickets refused for a while; it is never held with the roster's. The basics,
// the roster, the calls and the messages said once must outlive it.
#pragma once

#include <map>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "peers/internal/basics.h"
#include "peers/internal/call.h"
#include "peers/internal/calls.h"
#include "peers/internal/roster.h"
#include "peers/store_role.h"

namespace quarnel::peers {

class Relay {
 public:
  Relay(const Basics& basics, Roster& roster, Calls& calls, Once& once)
      : b_(basics), roster_(roster), calls_(calls), once_(once) {}

  // Marks a pass running; false when one runs already.
  bool begin() EXCLUDES(mu_);
  // One pass: up to 20 of the pages' tickets waiting for the printers of heard siblings (but
  // the network printers of those stood in for) are handed to their printers' bridges; ends
  // the mark of `begin`.
  void pass(const base::Context& ctx) EXCLUDES(mu_, roster_.mu);
  bool running() EXCLUDES(mu_);

 private:
  struct Owner;
  struct Plan;
  struct Offer;

  // Who may be offered what at `now`: the callable siblings and their relayable printers.
  Plan plan(base::TimePoint now) EXCLUDES(mu_, roster_.mu);
  // The unanswered tickets first, then the spooled ones for the plan's printers.
  bool tickets(const base::Context& store_ctx, Plan& plan) EXCLUDES(mu_);
  // Hands one ticket over and records its end; false when the pass ends.
  // `store_ctx`: the pass's context for the spool, which its end does not cut short.
  bool offer(const base::Context& ctx, const base::Context& store_ctx, Plan& plan,
             const store::Entry& ticket) EXCLUDES(mu_);
  // The sibling this pass offers the ticket to; null when none.
  const Owner* ownerOf(const Plan& plan, const store::Entry& ticket) EXCLUDES(mu_);
  // The hand-over itself, the spool told of the sending before its first byte.
  base::Status send(const base::Context& ctx, Offer& o);
  void handed(const Offer& o);
  void refused(Offer& o, Plan& plan, const Refusal& r) EXCLUDES(mu_);
  void unreached(Offer& o, Plan& plan, const base::Error& err) EXCLUDES(roster_.mu);
  // Back to wait: an unanswered ticket stays so, whatever this offer came to.
  void putBack(const Offer& o, const std::string& reason);
  // Puts a claimed ticket (its whole spool key) back to wait, with `reason` as its detail.
  void unforward(const base::Context& ctx, std::string_view key, const std::string& reason);
  // Puts a claimed ticket that its sibling may hold back to wait for that sibling alone.
  void keepUnanswered(const base::Context& ctx, std::string_view key);

  const Basics& b_;
  Roster& roster_;
  Calls& calls_;
  Once& once_;
  base::Mutex mu_;
  // Spool key → when that ticket may be offered again (steady time).
  std::map<std::string, base::TimePoint, std::less<>> refused_ GUARDED_BY(mu_);
  bool relaying_ GUARDED_BY(mu_) = false;  // a pass runs
};

}  // namespace quarnel::peers
