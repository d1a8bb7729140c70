// The printer manager owns the bridge's print queues: one queue for every printer of the
// server's list that it can drive (`Apply`), and one for every network printer of a sibling
// bridge lent to it (`Borrow`) that is not the same device as one of its own. It knows which
// queue serves which printer id (`Wake`, `WakeBorrowed`), makes sure that two queues never drive
// one printer or one device at once (also across managers of the process, see
// device_registry.h), gives back the waiting server jobs of printers that nothing serves, as
// failed and retryable with the reason, reports health, and stops every queue (`Stop`).
//
// Thread-safety: every operation may be called from any thread. Two locks, always in this
// order: `applying_` serialises the changes of the printer set (Apply, Borrow, Stop, the
// waiters, the slow path of Wake) and is held while queues are stopped; `mu_` guards the tables
// and is held only for short table work (and the call of the opener, which touches no printer):
// never while a queue is waited for, a spool call runs or a callback runs.
//
// Tasks: each queue runs on a task of its own that owns what it touches, so that a queue that
// ignores its stop can be left behind; the waiters (for an older queue of the same printer or
// device) belong to the manager and end with it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "printers/config.h"
#include "printers/device_registry.h"
#include "printers/queue.h"
#include "printers/spool.h"

namespace quarnel::printers {

class Manager {
 public:
  using OpenFn = std::function<base::Result<std::shared_ptr<Transport>>(const Config&)>;

  Manager(std::shared_ptr<Spool> spool, base::Logger log);
  // Stops the manager when that has not been done, then ends its waiters.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The full list of this bridge's own printers. Returns when the queues it stopped have ended
  // or StopWait has run out, the new queues have started and the waiting jobs of printers that
  // nothing serves have been given back. After Stop it does nothing.
  void Apply(const base::Context& ctx, const std::vector<Config>& list);
  // The siblings' printers this bridge may drive, and the ids among them whose page tickets it
  // takes too. Only "tcp" printers with an id, an address and no problem are taken.
  void Borrow(const base::Context& ctx, const std::vector<Config>& list,
              const std::set<std::string>& standing);
  // Wakes the queue that serves the id; when none does, gives back the waiting jobs of every
  // printer that nothing serves. After Stop it does nothing.
  void Wake(const base::Context& ctx, const std::string& printer_id);
  // Wakes the queue that drives a sibling's printer here, directly or as an extra lane of an
  // own printer's queue; never gives back.
  void WakeBorrowed(const std::string& printer_id);

  // The own printers' health: running, refused (all "unknown") and waiting ("unreachable" since
  // it began to wait).
  std::map<std::string, printers::Health> Health() const;
  // The health of the siblings' printers driven here, under their sibling printer ids.
  std::map<std::string, printers::Health> Borrowed() const;
  // Whether a printer list has been applied since the manager was made.
  bool Listed() const;
  // The configured addresses of the running own and borrowed printers of the transport.
  std::vector<std::string> Driving(std::string_view transport) const;

  // Stops every queue, waits within the stop limit, and leaves the manager stopped.
  void Stop();

  // Replaces how a printer's transport is made (`Open`); called with mu_ held, so it must not
  // wait on the network or a device.
  void SetOpener(OpenFn open) { open_ = std::move(open); }

  std::function<void()> Outcome;  // a queue finished jobs, or jobs were given back
  std::function<void()> Changed;  // an own printer's reach, paper or cover changed
  base::Duration StopWait = std::chrono::seconds(2);     // for queues that Apply or arrange stop
  base::Duration StopLimit = base::Duration::zero();     // 0: the queues' largest StopGrace + 5 s
  base::Duration StuckAfter = std::chrono::seconds(30);  // waiting before jobs are given back
  base::NowFn Now = base::SystemNow();

  // Why the waiting server jobs of a printer that nothing serves are given back.
  static constexpr char kNotDriven[] = "this bridge no longer drives that printer";
  static constexpr char kStuck[] =
      "this printer's earlier queue is stuck in a call that has not returned, so nothing can be "
      "sent to it";

 private:
  struct running;
  struct awaiting;
  struct hooks;

  void start(const std::string& id, const std::map<std::string, std::string>& earlier,
             const Config& config);
  void startWaiting(const std::string& id, const Config& config);
  void arrange();
  void borrow(const std::string& id, const Config& config);
  std::vector<Lane> lanesOf(const std::string& id) const;
  std::shared_ptr<running> launch(const std::string& id, const Config& config,
                                  std::shared_ptr<Transport> transport,
                                  std::shared_ptr<DoneSignal> done, std::vector<Lane> lanes,
                                  bool borrowed);
  void giveBack(const base::Context& ctx);
  bool wake(const std::string& id);
  // Runs `fn` on a waiter task once `blocker` has fired, unless the manager ends first.
  void startWaiter(std::shared_ptr<DoneSignal> blocker, std::function<void()> fn);
  static std::vector<std::shared_ptr<running>> stopWithin(
      const std::vector<std::shared_ptr<running>>& queues, base::Duration limit);

  std::shared_ptr<Spool> spool_;
  base::Logger log_;
  OpenFn open_;
  std::shared_ptr<hooks> hooks_;  // Outcome and Changed as the queues call them
  base::Context life_;            // cancelled when the manager is destroyed: ends the waiters

  std::mutex waiters_mu_;             // guards waiters_
  std::vector<std::thread> waiters_;  // joined when the manager is destroyed

  std::mutex applying_;
  mutable std::mutex mu_;                                    // guards everything below
  std::map<std::string, std::shared_ptr<running>> running_;  // own printers with a queue
  std::map<std::string, std::string> refused_;               // own printers not opened: why
  std::map<std::string, awaiting> waiting_;                  // own printers awaiting a queue
  bool listed_ = false;
  base::Context ctx_ = base::Context::Background();  // new queues' parent: the latest Apply's
  bool stopped_ = false;
  std::vector<Config> siblings_;                              // from the latest Borrow, filtered
  std::set<std::string> standing_;                            // siblings' ids with page tickets
  std::map<std::string, std::shared_ptr<running>> borrowed_;  // siblings' printers with a queue
  std::map<std::string, std::string> alias_of_;  // sibling id to the own id of the same device
  std::set<std::string> pending_;                // siblings' printers awaiting an older queue
  std::set<std::string> unborrowable_;           // siblings' printers not opened (logged once)
};

// A manager with the defaults: StopWait 2 s, StuckAfter 30 s, StopLimit 0, the opener `Open`.
std::unique_ptr<Manager> NewManager(std::shared_ptr<Spool> spool, base::Logger log);

}  // namespace quarnel::printers
