// The sibling roster: the node's records of its siblings (the heard records), what the server's
// list makes of them, and the tick's standing in for the silent and the unreachable, with the
// lending of their network printers that follows from it.
//
// Thread-safety: any thread. The records are shared with the node's other parts, which read
// and change them under the roster's lock `mu` (the members marked REQUIRES(mu), among them
// `state`, the only way to a record's changing fields, and the kept sequences); the rest take it
// themselves. `lend` takes its own lock before `mu`. The roster calls out under `mu` only to its
// siblings' clients, to close their kept connections (which waits for nothing): never to the store,
// the log or a callback, so that a slow one holds up no other part. The basics, the messages
// said once and the own stops must outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "crypto/ed25519.h"
#include "peers/internal/basics.h"
#include "peers/internal/lives.h"
#include "peers/internal/own_stops.h"
#include "peers/internal/sib.h"
#include "peers/node.h"

namespace quarnel::peers {

struct ClientTls;

// What one tick of the roster found: the siblings whose pull is due (each marked pulling), and
// whether there is any sibling at all.
struct Standing {
  std::vector<SibPtr> pulls;
  bool changed = false;  // a sibling fell silent, is stood in for, is back, or cannot be called
  bool any = false;
};

class Roster {
 public:
  Roster(const Basics& basics, Once& once, base::OwnStops& stops,
         std::shared_ptr<ClientTls> client_tls)
      : b_(basics), once_(once), stops_(stops), client_tls_(std::move(client_tls)) {}

  // The records' lock, shared by the parts that read and change a record.
  base::Mutex mu;
  // How far each sibling's announcements went as "peers.heard" keeps it: loaded at the first
  // need (`loadKeptSeqs`), then what the receiver last wrote; `dirty` once an accepted
  // announcement moved one since.
  struct Seqs {
    std::optional<std::map<std::string, std::uint64_t>> kept;
    bool dirty = false;
    base::SteadyTime at = base::kZeroSteadyTime;
  };
  Seqs seqs GUARDED_BY(mu);

  // What the record knows of its sibling: read and changed under `mu` only, and not kept past
  // it.
  SibState& state(const SibPtr& s) const REQUIRES(mu) { return s->state_; }
  // The current record of `id`; null when it is none.
  SibPtr find(std::string_view id) const REQUIRES(mu);
  // Whether `s` is still the record of its sibling (not dropped, not made anew).
  bool current(const SibPtr& s) const REQUIRES(mu);
  std::vector<SibPtr> inOrder() const REQUIRES(mu);
  // Whether the sibling rests at `now` after a ticket it did not take; `rest` begins 2 seconds
  // of it.
  bool resting(const std::string& id, base::SteadyTime now) const REQUIRES(mu);
  void rest(const std::string& id) EXCLUDES(mu);

  std::vector<std::string> ids() EXCLUDES(mu);
  // Every id the server's list names, also of an entry the roster could not take this time (no
  // usable key, listed ninth, an id too long): whatever is kept for a sibling ends only once the
  // list no longer names it at all.
  std::vector<std::string> named() EXCLUDES(mu);
  std::vector<std::string> printerIds() EXCLUDES(mu);
  std::vector<Heard> report() EXCLUDES(mu);
  // Silent for 120 seconds, and not while this bridge listens again after a stop of its own.
  bool replayable(std::string_view id) EXCLUDES(mu);
  // Takes the server's list (see Node::SetSiblings) and the ids it names; a new record starts
  // from the sequence kept for its sibling.
  void set(const std::vector<Sibling>& list) EXCLUDES(mu);
  // Heard or silent, standing in, unreachable, due pulls: logged, and lent when it changed.
  // After a stop of this bridge's own nobody is taken for silent until it has listened for 10
  // seconds (peers/internal/own_stops.h).
  Standing stand() EXCLUDES(mu, lend_mu_);
  // Lends the siblings' network printers, when that changed since the last lending.
  void lend() EXCLUDES(lend_mu_, mu);
  void closeIdle() EXCLUDES(mu);

  // The sibling called here or answered a call: heard now, when the record is still current.
  void heardFrom(const SibPtr& s) EXCLUDES(mu);
  // Its calls work again: the failing time ends.
  void reached(const SibPtr& s) EXCLUDES(mu);
  // A call that began at `began` (steady time) failed, with `err` when the caller gives it: it
  // counts when the sibling is heard and the call began in its current life (lives.h); true when
  // it counted. The tick says the last such error with the sibling that cannot be called.
  bool failed(const SibPtr& s, base::SteadyTime began, const base::Error* err = nullptr)
      EXCLUDES(mu);
  // Before a record changes, a stop of this bridge's own that nobody has seen yet is seen.
  void lookForStops() EXCLUDES(mu) { stops_.Look(); }
  // After a stop of this bridge's own, every record counts again from `now` (lives.h).
  void countAgainAfterStops(base::SteadyTime now) REQUIRES(mu);
  // Both of heardFrom and reached: every answer, a refusal too.
  void answered(const SibPtr& s) EXCLUDES(mu);
  std::string nameOf(const SibPtr& s) EXCLUDES(mu);

  bool isSiblingAddress(std::string_view host) EXCLUDES(mu);
  SibPtr siblingByKey(const crypto::PublicKey& key) EXCLUDES(mu);

 private:
  // Reads the kept sequences from the store, outside `mu`, when they were never loaded.
  void loadKeptSeqs() EXCLUDES(mu);

  const Basics& b_;
  Once& once_;
  base::OwnStops& stops_;
  const std::shared_ptr<ClientTls> client_tls_;
  std::map<std::string, SibPtr, std::less<>> siblings_ GUARDED_BY(mu);
  std::vector<std::string> order_ GUARDED_BY(mu);  // sibling ids in the list's order
  std::vector<std::string> named_ GUARDED_BY(mu);  // every non-empty id of the list, in its order
  // How many stops of this bridge's own the records have counted again after.
  std::uint64_t stops_counted_ GUARDED_BY(mu) = 0;
  // Sibling id → when it may be offered tickets again (steady time).
  std::map<std::string, base::SteadyTime, std::less<>> resting_ GUARDED_BY(mu);

  // Taken before mu: one lending at a time, and what it last gave.
  base::Mutex lend_mu_;
  std::string lent_ GUARDED_BY(lend_mu_);
};

inline constexpr char kHeardSetting[] = "peers.heard";

}  // namespace quarnel::peers
