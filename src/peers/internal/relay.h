// The relay: handing the pages' tickets for a sibling's printers to the sibling that drives
// them, and recording in the spool what became of each (see relay.cpp). A pass takes the
// siblings that no other pass serves, lists their tickets, and hands over to each on a worker
// of its own, which frees its sibling for the next pass once its last hand-over has ended; it
// joins them all before it ends. Passes list one at a time.
//
// Thread-safety: any thread. `begin`, `listed`, `running`, the plan of `pass` and the end of
// each of its parts take the relay's own lock, which also guards the tickets refused for a
// while, the siblings served and the list of siblings; it is never held with the roster's, nor
// over a call or the store. The basics, the roster, the calls and the messages said once must
// outlive it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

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

  // Marks a pass listing; false when one lists already.
  bool begin() EXCLUDES(mu_);
  // One pass: up to 20 of the pages' tickets waiting for the printers of heard siblings (but
  // the network printers of those stood in for), each sibling that no other pass serves its
  // share of them, are handed to their printers' bridges. Ends the mark of `begin` once it has
  // listed them, and returns once each has been offered.
  void pass(const base::Context& ctx) EXCLUDES(mu_, roster_.mu);
  // Whether a pass lists or hands over, or the tickets of siblings that left are being ended.
  bool running() EXCLUDES(mu_);
  // The ids of the siblings the shop now lists: the tickets handed without an answer to any
  // other end "uncertain", at once when no pass runs, else at the end of the one that runs.
  void listed(std::vector<std::string> ids) EXCLUDES(mu_);

 private:
  struct Owner;
  struct Plan;
  struct Share;
  struct Offer;

  // Who may be offered what at `now`: the callable siblings that no other pass serves, taken
  // for this one, and their relayable printers.
  Plan plan(base::SteadyTime now) EXCLUDES(mu_, roster_.mu);
  // Each callable sibling's tickets, within its share of the pass's places: those handed to it
  // without an answer first, then the spooled ones for its printers.
  bool shares(const base::Context& store_ctx, const Plan& plan, std::vector<Share>& shares)
      EXCLUDES(mu_);
  // One sibling's tickets in turn, until one ends its share or the node's context ends.
  // `store_ctx`: the pass's context for the spool, which its end does not cut short.
  void offerAll(const base::Context& ctx, const base::Context& store_ctx, const Share& share)
      EXCLUDES(mu_);
  // Hands one ticket over and records its end; false when that sibling is offered no more.
  bool offer(const base::Context& ctx, const base::Context& store_ctx, const Owner& owner,
             const store::Entry& ticket) EXCLUDES(mu_);
  // The hand-over itself, the spool told of the sending before its first byte.
  base::Status send(const base::Context& ctx, Offer& o);
  void handed(const Offer& o);
  // Records a refusal and when the ticket may be offered again, counted from now. False when
  // the sibling is offered no more in this pass.
  bool refused(Offer& o, const Refusal& r) EXCLUDES(mu_);
  void unreached(Offer& o, const base::Error& err) EXCLUDES(roster_.mu);
  // Back to wait: one without an answer stays so, whatever this offer came to.
  void putBack(const Offer& o, const std::string& reason);
  // Puts a ticket back to wait, with `reason` as its detail, and wakes its printer.
  void unforward(const base::Context& ctx, const store::Entry& ticket, const std::string& reason);
  // Keeps a ticket that its sibling may hold waiting for that sibling alone, with `detail`.
  void keepUnanswered(const base::Context& ctx, std::string_view key, std::string_view detail);
  // Ends the mark of `begin`, once the tickets of the siblings that left are ended.
  void finish(const base::Context& store_ctx) EXCLUDES(mu_);
  // Frees siblings that a pass served for the next, and ends their tickets when they left the
  // list meanwhile.
  void release(const base::Context& store_ctx, const std::vector<std::string>& ids)
      EXCLUDES(mu_);
  // Ends the tickets handed without an answer to any sibling but those of `kept`.
  void endLeft(const base::Context& store_ctx, const std::vector<std::string>& kept);

  const Basics& b_;
  Roster& roster_;
  Calls& calls_;
  Once& once_;
  base::Mutex mu_;
  // Spool key → when that ticket may be offered again (steady time).
  std::map<std::string, base::SteadyTime, std::less<>> refused_ GUARDED_BY(mu_);
  bool relaying_ GUARDED_BY(mu_) = false;  // a pass lists, or the tickets of those left end
  std::set<std::string, std::less<>> serving_ GUARDED_BY(mu_);  // siblings a pass serves
  std::vector<std::string> listed_ GUARDED_BY(mu_);  // the siblings the shop lists
  bool left_due_ GUARDED_BY(mu_) = false;  // `listed_` changed since the tickets were ended
  // Siblings that had left the list when the tickets were ended, spared as a pass served them:
  // theirs end once it no longer does.
  std::set<std::string, std::less<>> spared_ GUARDED_BY(mu_);
};

}  // namespace quarnel::peers
