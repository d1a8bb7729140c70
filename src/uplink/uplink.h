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
// followed at once. Every wait ends early on `Nudge` or `BeatSoon`, but after a round that
// handed a job back or failed to report, the next comes a second after its start at the
// earliest; every wait ends at once when the context ends.
//
// Thread-safety: `CurrentState`, `Nudge`, `BeatSoon` and `NewChallenges` may be called from any
// task at any time; `Run` from one task at a time. The options and hooks stay as given; what
// the loop changes (the poll interval a sync names, the pages' settings it brings) is its own.
// The roles and callbacks are called from the loop's task only. Everything given must outlive
// `Run`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/wake.h"
#include "printers/config.h"
#include "uplink/api.h"
#include "uplink/challenges.h"
#include "uplink/identity.h"
#include "uplink/lan.h"
#include "uplink/link_state.h"
#include "uplink/messages.h"
#include "uplink/roles.h"
#include "uplink/session.h"
#include "uplink/settings.h"

namespace quarnel::uplink {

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
  base::TimePoint not_after = base::kZeroTime;
};

// The pages' listeners' ports; 0 for a listener that does not exist.
struct ListenerPorts {
  int plain = 0;
  int encrypted = 0;
};

// How the loop sees time: its clock for every due time and the link state's `since`, and its
// sleep between rounds, `wait` long, which must end early when `nudge` is notified (and take
// it) once its first `hold` (at most `wait`) has passed, and at once when the context ends.
// Tests give their own; an empty member is the system's.
struct Pacing {
  using SleepFn = std::function<void(const base::Context& ctx, base::Wake& nudge,
                                     base::Duration wait, base::Duration hold)>;
  base::NowFn now;
  SleepFn sleep;
};

// The uplink's settings; the defaults are the bridge's.
struct UplinkOptions {
  std::string version;   // sent in the heartbeat
  std::string platform;  // sent in the heartbeat
  // Until a sync names an interval of its own.
  base::Duration poll_every = std::chrono::seconds(30);
  base::Duration heartbeat_every = std::chrono::seconds(30);
  // The settings for the shop's pages held at the start (as `LoadLAN` reads them); a sync's
  // usable member "lan" replaces them.
  LAN lan;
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
  // Where the settings for the shop's pages are stored, and the hook told of a change.
  Settings* settings = nullptr;
  std::function<void(const LAN&)> on_lan;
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
  Peers* peers = nullptr;
  SiblingsHook* siblings = nullptr;
  Fiscal* fiscal = nullptr;
};

class Uplink {
 public:
  // An uplink that does nothing until `Run`: "starting" since now, documents due.
  Uplink(API api, Spool& spool, Printers& printers, base::Logger log, Identity identity,
         UplinkOptions options = {}, UplinkHooks hooks = {});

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
  // The loop (loop.cpp).

  // One round: its work, then its outcome; gives the wait until the next.
  base::Duration round(const base::Context& ctx);
  base::Status work(const base::Context& ctx);
  base::Duration outcome(const base::Status& work);
  void prune(const base::Context& ctx, base::TimePoint now);
  void set(const Link& link, std::string detail);
  bool watching() const { return hooks_.watching && hooks_.watching(); }

  // One "Bearer" operation with the uplink's session: `op(access)` gives a `base::Status` or a
  // `base::Result<T>`. An operation refused with 401 twice, the second time with a fresh access
  // token, is given as a `Refused` with status 503 and code "session_refused"; a 401 of the
  // session route itself stays a 401, so that only a refused device token means "rejected".
  template <typename Op>
  auto call(const base::Context& ctx, Op&& op) -> decltype(op(std::string())) {
    int refused_runs = 0;
    auto result = session_.Run(ctx, [&](const std::string& access) {
      auto r = op(access);
      if (!r.Ok() && Session::unauthorized(r.Err())) ++refused_runs;
      return r;
    });
    if (refused_runs == 2 && !result.Ok() && Session::unauthorized(result.Err())) {
      return decltype(result)(sessionRefused(result.Err()));
    }
    return result;
  }
  static base::Error sessionRefused(const base::Error& unauthorized);

  // Sync and changes (sync.cpp).
  base::Status sync(const base::Context& ctx);
  base::Result<SyncResult> syncExchange(const base::Context& ctx,
                                        const std::optional<FiscalReport>& report);
  void takePublicName(const std::optional<PublicName>& name);
  void takeSiblings(const base::Context& ctx, const RawJSON& raw, const std::string& bridge_id);
  void restoreSiblings(const base::Context& ctx);
  void askChanges(const base::Context& ctx, base::TimePoint now);

  // Jobs (jobs.cpp).
  // Gives whether an offered job was "suppressed" (it had been printed or ended here).
  base::Result<bool> lease(const base::Context& ctx);
  // Nacks an unusable job with `reason`, never to be retried; gives whether the server took it
  // (a failure is logged).
  bool refuse(const base::Context& ctx, const std::string& job_id, const std::string& reason);
  // A page of one job longer than the bridge reads: refused when its id could be read; gives
  // whether it was.
  bool refuseCut(const base::Context& ctx, const CutJobs& cut, const base::Error& err);
  base::Status report(const base::Context& ctx);
  // A job reported failed and to be retried: said once when it comes back for the same
  // reason within a minute.
  void noteHandedBack(const store::Entry& entry, base::TimePoint now);

  // The replay of offline intents (replay.cpp). `keep` is the round's context detached from
  // its end, for the store's calls: what was begun is put back or settled.
  //
  // Where a batch loop takes its intents: (keep, about how many) -> intents in sending order,
  // and whether more wait behind them.
  using IntentSource =
      std::function<base::Result<store::PendingBatch>(const base::Context& keep, std::int64_t n)>;
  // What settling one answer did; `status` is the first thing that went wrong.
  struct Settled {
    std::size_t recorded = 0;  // outcomes kept
    std::size_t deferred = 0;  // intents the server asked to have again
    base::Status status;
  };
  base::Status replay(const base::Context& ctx);
  // At most ten batches from `source`; gives whether it stopped with intents still waiting.
  base::Result<bool> replayFrom(const base::Context& ctx, const IntentSource& source);
  base::Result<IntentsAnswer> sendIntents(const base::Context& ctx, const base::Context& keep,
                                          const std::vector<store::Intent>& batch);
  // A refused batch, group by group and then intent by intent; `progressed` is set when
  // anything was settled, deferred or refused here.
  base::Status sendInParts(const base::Context& ctx, const base::Context& keep,
                           const std::vector<store::Intent>& batch, bool& progressed);
  base::Status sendPart(const base::Context& ctx, const base::Context& keep,
                        const std::vector<store::Intent>& part, bool& progressed);
  Settled settle(const base::Context& keep, const std::vector<store::Intent>& batch,
                 const IntentsAnswer& answer);
  base::Status refuseLocally(const base::Context& keep, const store::Intent& intent,
                             const Refused& refused);
  void requeue(const base::Context& keep, const std::vector<std::string>& keys);
  void backOff();
  void judgeSuspect(const base::Context& ctx, bool round_ok);

  // The pages' settings (lan_step.cpp).
  void takeLAN(const base::Context& ctx, const std::optional<LAN>& lan);

  // Documents and the kept printer list (documents.cpp).
  void restorePrinters(const base::Context& ctx);
  void rememberPrinters(const base::Context& ctx, const std::vector<printers::Config>& configs);
  void fetchDocuments(const base::Context& ctx);

  // The heartbeat and found printers (heartbeat.cpp).
  Heartbeat heartbeatBody();
  base::Status beat(const base::Context& ctx);
  void tellFound(const base::Context& ctx);

  // Given when made.
  const API api_;
  Spool& spool_;
  Printers& printers_;
  const base::Logger log_;
  const Identity identity_;
  const UplinkOptions options_;
  const UplinkHooks hooks_;
  const base::NowFn now_;
  const Pacing::SleepFn sleep_;

  // The back-off's constants.
  const base::Duration retry_base_ = std::chrono::seconds(2);
  const base::Duration rejected_wait_ = std::chrono::seconds(300);

  base::Wake nudge_;
  std::atomic<bool> beat_now_{false};
  LinkState state_;

  // The loop's own; the task running `Run` alone touches them.
  Session session_;
  base::Duration poll_every_;  // from the options until a sync names its own
  LAN lan_;                    // the pages' settings held: the options' until a sync's replace them
  base::TimePoint next_poll_ = base::kZeroTime;  // zero: the first round syncs, beats, prunes
  base::TimePoint next_beat_ = base::kZeroTime;
  base::TimePoint next_prune_ = base::kZeroTime;
  std::int64_t failures_ = 0;  // failed rounds in a row (refused credentials not counted)
  bool was_watching_ = false;
  // This round handed a job back or failed to report: a nudge does not start the next round
  // within a second of this one's start.
  bool hold_nudges_ = false;
  bool jobs_left_ = false;  // this round's lease stopped at its limit while the server had more

  // Sync and changes.
  std::string cursor_;  // the changes cursor; empty after every start
  base::TimePoint next_changes_ = base::kZeroTime;
  bool changes_failing_ = false;
  std::string siblings_kept_;     // the JSON of the siblings last handed on
  std::string siblings_said_;     // the siblings' problems last logged
  std::string public_name_said_;  // the public name's problem last logged

  // Documents: due from the start, after a failed round, when a page starts watching and when
  // the server reports changes.
  bool docs_due_ = true;
  base::TimePoint next_docs_ = base::kZeroTime;
  bool docs_unknown_ = false;  // a 404 of the documents route was logged
  bool docs_failing_ = false;  // a failed fetch was logged
  std::string printers_kept_;  // "printers.list" as last read or written

  // The replay.
  base::TimePoint replay_after_ = base::kZeroTime;  // no replay before
  base::Duration replay_wait_{0};                   // the back-off; 0 when none
  bool unreadable_said_ = false;                    // the back-off's line was logged
  bool intents_unknown_ = false;                    // a 404 of the intents route was logged
  bool intents_taken_ = false;          // the server answered an intents request this round
  std::string suspect_;                 // the intent the server last failed on alone, this round
  std::map<std::string, int> strikes_;  // rounds each suspect was charged with

  // Found printers: the last search result offered; a 404 was logged.
  base::TimePoint found_settled_ = base::kZeroTime;
  bool found_unknown_ = false;

  // Jobs: a job too long to read whose id could not be read either was logged, and has not
  // gone since.
  bool cut_unnamed_said_ = false;
  // The jobs last reported failed and to be retried, by spool key: the reason, when, and
  // whether its repeat was said. Kept for a minute after the last report.
  struct HandedBack {
    std::string reason;
    base::TimePoint at;
    bool said = false;
  };
  std::map<std::string, HandedBack> handed_back_;

  // The pages' settings: the problem last said about them, a failed store (lan_step.cpp).
  LANSilence lan_silence_;
};

}  // namespace quarnel::uplink
