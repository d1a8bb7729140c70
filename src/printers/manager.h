// The printer manager owns the bridge's print queues: one queue for every printer of the
// server's list that it can drive (`Apply`), and one for every network printer of a sibling
// bridge lent to it (`Borrow`) that is not the same device as one of its own. It knows which
// queue serves which printer id (`Wake`, `WakeBorrowed`), makes sure that two queues never drive
// one printer or one device at once (also across managers of the process, see
// internal/device_registry.h), gives back the waiting server jobs of printers that nothing serves,
// as failed and retryable with the reason, reports health, and stops every queue (`Stop`).
//
// Thread-safety: every operation may be called from any thread. Two locks, always in this
// order: `applying_` serialises the changes of the printer set (Apply, Borrow, Stop, the
// waiters, the slow path of Wake) and is held while queues are stopped; `mu_` guards the tables
// and is held only for short table work (and the call of the opener, which touches no printer):
// never while a queue is waited for, a spool call runs or a hook runs.
//
// Tasks: each queue runs on a task of its own that owns what it touches (internal/queue_task.h),
// so that a queue that ignores its stop can be left behind; the waiters (for an older queue of
// the same printer or device) belong to the manager and end with it. The hooks are called from
// the queues' tasks and from the callers of Apply, Borrow and Wake, never after the manager's
// end.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "printers/config.h"
#include "printers/open.h"
#include "printers/queue.h"
#include "printers/spool.h"

namespace quarnel::printers {

class DoneSignal;
class LiveHooks;
struct RunningQueue;

// How a printer's transport is made from its configuration.
using OpenFn = std::function<base::Result<std::shared_ptr<Transport>>(const Config&)>;

struct ManagerOptions {
  // For queues that Apply or arrange stop; also how long a new queue of a printer waits for the
  // earlier one before the wait is logged.
  base::Duration stop_wait = std::chrono::seconds(2);
  base::Duration stop_limit = base::Duration::zero();     // 0: the queues' largest grace + 5 s
  base::Duration stuck_after = std::chrono::seconds(30);  // waiting before jobs are given back
  base::WallNowFn now = base::WallNow();  // dates the health; the queues' stamps too
  // Measures stuck_after, and is the queues' tick clock.
  base::SteadyNowFn steady = base::SteadyNow();
  // Called with the tables' lock held, so it must not wait on the network or a device.
  OpenFn open = Open;
};

struct ManagerHooks {
  std::function<void()> outcome{};  // a queue finished jobs, or jobs were given back
  std::function<void()> changed{};  // an own printer's reach, paper or cover changed
};

class Manager {
 public:
  Manager(std::shared_ptr<Spool> spool, base::Logger log, ManagerOptions options = {},
          ManagerHooks hooks = {});
  // Stops the manager when that has not been done, then ends its waiters and switches off the
  // hooks for the queues left behind.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The full list of this bridge's own printers. Returns when the queues it stopped have ended
  // or stop_wait has run out, the new queues have started and the waiting jobs of printers that
  // nothing serves have been given back. After Stop it does nothing.
  void Apply(const base::Context& ctx, const std::vector<Config>& list) EXCLUDES(applying_, mu_);
  // The siblings' printers this bridge may drive, and the ids among them whose page tickets it
  // takes too. Only "tcp" printers with an id, an address and no problem are taken.
  void Borrow(const base::Context& ctx, const std::vector<Config>& list,
              const std::set<std::string>& standing) EXCLUDES(applying_, mu_);
  // Wakes the queue that serves the id; when none does, gives back the waiting jobs of every
  // printer that nothing serves. After Stop it does nothing.
  void Wake(const base::Context& ctx, const std::string& printer_id) EXCLUDES(applying_, mu_);
  // Wakes the queue that drives a sibling's printer here, directly or as an extra lane of an
  // own printer's queue; never gives back.
  void WakeBorrowed(const std::string& printer_id) EXCLUDES(mu_);

  // The own printers' health: running, refused (all "unknown") and waiting ("unreachable" since
  // it began to wait).
  std::map<std::string, printers::Health> Health() const EXCLUDES(mu_);
  // The health of the siblings' printers driven here, under their sibling printer ids.
  std::map<std::string, printers::Health> Borrowed() const EXCLUDES(mu_);
  // Whether a printer list has been applied since the manager was made.
  bool Listed() const EXCLUDES(mu_);
  // The configured addresses of the running own and borrowed printers of the transport.
  std::vector<std::string> Driving(std::string_view transport) const EXCLUDES(mu_);

  // Stops every queue, waits within the stop limit, and leaves the manager stopped.
  void Stop() EXCLUDES(applying_, mu_);

  // Why the waiting server jobs of a printer that nothing serves are given back.
  static constexpr char kNotDriven[] = "this bridge no longer drives that printer";
  static constexpr char kStuck[] =
      "this printer's earlier queue is stuck in a call that has not returned, so nothing can be "
      "sent to it";

 private:
  struct Awaiting;

  void start(const std::string& id, const std::map<std::string, std::string>& earlier,
             const Config& config, base::SteadyTime quiet_until) REQUIRES(mu_);
  void startWaiting(const std::string& id, const Config& config) EXCLUDES(applying_, mu_);
  // Logs, once, that the printer still waits for an earlier queue.
  void sayWaiting(const std::string& id, const Config& config) EXCLUDES(mu_);
  void arrange() REQUIRES(applying_) EXCLUDES(mu_);
  void borrow(const std::string& id, const Config& config) REQUIRES(mu_);
  std::vector<Lane> lanesOf(const std::string& id) const REQUIRES(mu_);
  std::shared_ptr<RunningQueue> launch(const std::string& id, const Config& config,
                                       std::shared_ptr<Transport> transport,
                                       std::shared_ptr<DoneSignal> done, std::vector<Lane> lanes,
                                       bool borrowed) REQUIRES(mu_);
  void giveBack(const base::Context& ctx) REQUIRES(applying_) EXCLUDES(mu_);
  bool wake(const std::string& id) EXCLUDES(mu_);
  // What a waiter does when `blocker` has not fired by `after`: `say`, when set.
  struct LongWait {
    base::SteadyTime after;
    std::function<void()> say;
  };
  // Runs `fn` on a waiter task once `blocker` has fired (and `long_wait` before, if it waits
  // that long), unless the manager ends first.
  void startWaiter(std::shared_ptr<DoneSignal> blocker, std::function<void()> fn,
                   LongWait long_wait = {}) EXCLUDES(waiters_mu_);

  const std::shared_ptr<Spool> spool_;
  const base::Logger log_;
  const ManagerOptions options_;
  const ManagerHooks hooks_;
  const std::shared_ptr<LiveHooks> live_hooks_;  // the hooks as the queues call them
  base::Context life_;  // cancelled when the manager is destroyed: ends the waiters

  base::Mutex waiters_mu_;
  std::vector<std::jthread> waiters_ GUARDED_BY(waiters_mu_);  // joined at the manager's end

  base::Mutex applying_;
  mutable base::Mutex mu_;
  // Own printers with a queue, not opened (why), and awaiting an older queue.
  std::map<std::string, std::shared_ptr<RunningQueue>> running_ GUARDED_BY(mu_);
  std::map<std::string, std::string> refused_ GUARDED_BY(mu_);
  std::map<std::string, Awaiting> waiting_ GUARDED_BY(mu_);
  bool listed_ GUARDED_BY(mu_) = false;
  // New queues' parent: the latest Apply's.
  base::Context ctx_ GUARDED_BY(mu_) = base::Context::Background();
  bool stopped_ GUARDED_BY(mu_) = false;
  // From the latest Borrow, filtered; and the siblings' ids with page tickets.
  std::vector<Config> siblings_ GUARDED_BY(mu_);
  std::set<std::string> standing_ GUARDED_BY(mu_);
  // Siblings' printers with a queue; sibling id to the own id of the same device; siblings'
  // printers awaiting an older queue; siblings' printers not opened (logged once).
  std::map<std::string, std::shared_ptr<RunningQueue>> borrowed_ GUARDED_BY(mu_);
  std::map<std::string, std::string> alias_of_ GUARDED_BY(mu_);
  std::set<std::string> pending_ GUARDED_BY(mu_);
  std::set<std::string> unborrowable_ GUARDED_BY(mu_);
};

}  // namespace quarnel::printers
