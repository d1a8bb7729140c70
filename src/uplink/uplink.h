// `Uplink`: the bridge's link to the shop's server for one paired, enabled run of the core.
//
// The bridge program makes one with the server's `API`, the store's print spool, the printers,
// the logger, the stored `Identity`, its `UplinkOptions` and its `UplinkHooks`, and calls `Run`
// in one task of its own. `Run` first hands the siblings and printers of the last sync
// kept in the store to their parts, so that printing works with the server out of reach, then
// works in rounds until its context ends. A round, in this order: replays offline intents,
// syncs when the poll is due, reports finished print jobs and leases new ones (reporting again
// when a leased job had already ended here); then, only when nothing failed so far, fetches
// documents, tells the server the found printers and, while a page watches, asks what changed;
// it sends a heartbeat when due or asked for, and prunes the store once an hour.
//
// Between rounds the loop sleeps until the earliest due time (poll, heartbeat, changes while a
// page watches, documents while due). A failed round waits 2 seconds doubling to 60, or the
// server's Retry-After when longer; a refused credential waits 5 minutes, or the Retry-After
// when longer. A round whose lease stopped at its limit of pages while the server had more is
// followed at once, and so is a failed one that a stop of this bridge's own ran across (the
// process stopped, the PC hung or slept, for 5 seconds or more): a call whose time ran out
// during the stop says nothing of the server, so unless the server answered the failure, such
// a round is neither counted nor said. Every wait ends early on `Nudge` or `BeatSoon`, but not
// the back-off of a failed round (the rest of a longer Retry-After, and a refused credential's
// wait, do end early), and after a round that handed a job back or failed to report, the next
// comes a second after its start at the earliest; every wait ends at once when the context
// ends.
//
// Thread-safety: `CurrentState`, `Nudge`, `BeatSoon` and `NewChallenges` may be called from any
// task at any time; `Run` from one task at a time. The options and hooks stay as given; what
// the loop changes (the poll interval a sync names) is its own.
// The roles and callbacks are called from the loop's task only. Everything given must outlive
// `Run`. The sibling node joins through the two roles of `uplink/siblings.h` alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/boot_clock.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/wake.h"
#include "printers/config.h"
#include "store/settings.h"
#include "uplink/api.h"
#include "uplink/challenges.h"
#include "uplink/identity.h"
#include "uplink/link_state.h"
#include "uplink/messages.h"
#include "uplink/roles.h"

namespace quarnel::uplink {

class Calls;
class Documents;
class Heartbeats;
class Jobs;
class Replay;
class Round;
class Sync;

// The server's public name for the encrypted listener ("publicName" of the sync).
struct PublicName {
  std::string label;
  std::string zone;
  std::string acme;     // the ACME directory's address
  std::string problem;  // why it could not be used; never sent

  bool operator==(const PublicName&) const = default;
};

// The public name's certificate the keeper holds, as the heartbeat reports it.
struct PublicNameCertificate {
  std::string label;
  base::WallTime not_after = base::kZeroTime;
};

// The pages' listeners' ports; 0 for a listener that does not exist.
struct ListenerPorts {
  int plain = 0;
  int encrypted = 0;
};

// How the loop sees time: the wall clock (`now`) for what is dated (the link state's `since`,
// the prune's cut-off), the steady clock (`steady`) for every due time, back-off and hold, so
// that a step of the PC's clock moves none of them, its sleep between rounds, `wait` long,
// which must end early when `nudge` is notified (and take it) once its first `hold` (at most
// `wait`) has passed, and at once when the context ends, and the boot clock (`boot`) that the
// watch of this bridge's own stops measures its gaps on. Tests give their own; an empty member
// is the system's, whichever others are given.
struct Pacing {
  using SleepFn = std::function<void(const base::Context& ctx, base::Wake& nudge,
                                     base::Duration wait, base::Duration hold)>;
  base::WallNowFn now;
  base::SteadyNowFn steady;
  SleepFn sleep;
  base::BootNowFn boot;
};

// The uplink's settings; the defaults are the bridge's.
struct UplinkOptions {
  std::string version;   // sent in the heartbeat
  std::string platform;  // sent in the heartbeat
  // Until a sync names an interval of its own.
  base::Duration poll_every = std::chrono::seconds(30);
  base::Duration heartbeat_every = std::chrono::seconds(30);
  Pacing pacing;
};

// The optional parts of the bridge that the uplink calls and the callbacks it tells. Each is
// called from the loop's task only; each may be absent (null or empty), and a step that needs
// an absent one is skipped.
struct UplinkHooks {
  // This PC's addresses for the heartbeat; absent: none.
  std::function<std::vector<std::string>()> addresses;
  Finder* finder = nullptr;  // the printer search
  // An update offer of a heartbeat answer (manifest bytes, signature bytes); must return at once.
  std::function<void(const Bytes& manifest, const Bytes& signature)> on_update;
  std::function<void()> on_no_update;  // after a heartbeat answer without an offer
  // Who takes each sync's settings for the shop's pages.
  LANSettings* lan_settings = nullptr;
  std::function<ListenerPorts()> lan_ports;
  std::function<Bytes()> lan_root;  // the DER bytes of the bridge's root certificate
  // Whether any page is connected to the local hub; absent: none ever is.
  std::function<bool()> watching;
  // The kinds that changed on the server.
  std::function<void(const std::vector<std::string>& kinds)> on_changed;
  // Each sync's public name, or none when the server names none (not called when it cannot
  // be read).
  std::function<void(const std::optional<PublicName>&)> on_public_name;
  std::function<std::optional<PublicNameCertificate>()> public_name_held;
  OfflineStore* offline = nullptr;
  // Where the last sync's printer list and sibling list are kept for a restart without the
  // server ("printers.list", "siblings.list").
  store::Settings* settings = nullptr;
  Peers* peers = nullptr;
  SiblingsHook* siblings = nullptr;
  Fiscal* fiscal = nullptr;
};

class Uplink {
 public:
  // An uplink that does nothing until `Run`: "starting" since now, documents due.
  Uplink(API api, Spool& spool, Printers& printers, base::Logger log, Identity identity,
         UplinkOptions options = {}, UplinkHooks hooks = {});

  ~Uplink();

  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  // The loop; returns once `ctx` has ended (after the round in progress notices it).
  void Run(const base::Context& ctx);

  // A copy of the link state.
  State CurrentState() const;
  // An early round: a pending one absorbs this one; never waits.
  void Nudge();
  // The next round sends a heartbeat; then `Nudge`.
  void BeatSoon();
  // The acme-challenge calls over a session of their own, with this uplink's API and device
  // token.
  std::unique_ptr<Challenges> NewChallenges() const;

 private:
  // Given when made.
  const base::Logger log_;
  const Identity identity_;
  const UplinkOptions options_;
  const UplinkHooks hooks_;
  const base::WallNowFn now_;
  const base::SteadyNowFn steady_;
  const Pacing::SleepFn sleep_;
  const base::BootNowFn boot_;

  base::Wake nudge_;

  // The parts of the loop, one concern each with its own state (internal/), made here and
  // wired to one another; the task running `Run` alone touches them, but for what their own
  // headers say.
  std::unique_ptr<Calls> calls_;            // the API and the session
  std::unique_ptr<Documents> documents_;    // documents and the kept printer list
  std::unique_ptr<Sync> sync_;              // sync and changes
  std::unique_ptr<Jobs> jobs_;              // lease and report
  std::unique_ptr<Replay> replay_;          // offline intents
  std::unique_ptr<Heartbeats> heartbeats_;  // heartbeat and found printers
  std::unique_ptr<Round> round_;            // the steps' order, the link state, the waits
};

}  // namespace quarnel::uplink
