// A print queue drives one printer: it takes that printer's entries out of the print spool one
// at a time, marks each printing, sends its bytes through the printer's transport, records the
// outcome, keeps the printer's health, and after each pass in which it attempted a send calls
// its `outcome` hook once.
//
// A queue is made with its settings and hooks and run once: `Run` on a thread of its own until
// its context is cancelled. `Wake` and `Health` may be called from any thread; the hooks run on
// the queue's thread with no lock held. The queue shares the ownership of its transport and
// its spool, so that a task running it may outlive whoever made it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "printers/health.h"
#include "printers/spool.h"
#include "printers/transport.h"

namespace quarnel::printers {

// One printer id a queue serves; `locals`: the queue also takes that id's page tickets.
struct Lane {
  std::string id;
  bool locals = false;
  bool operator==(const Lane&) const = default;
};

struct QueueOptions {
  base::Duration status_every = std::chrono::seconds(30);  // the tick
  base::Duration stop_grace = std::chrono::seconds(20);    // a send's time after the stop
  bool quiet = false;                                      // never ask the printer's status
  base::WallNowFn now = base::WallNow();         // the time health checks are stamped with
  base::SteadyNowFn steady = base::SteadyNow();  // the tick's clock, which wall steps leave alone
};

struct QueueHooks {
  std::function<void()> outcome{};             // after a pass that attempted a send
  std::function<void()> changed{};             // reach, paper or cover changed
  std::function<std::vector<Lane>()> lanes{};  // absent: the own id, tickets included
};

class Queue {
 public:
  Queue(std::string printer_id, std::shared_ptr<Transport> transport, std::shared_ptr<Spool> spool,
        base::Logger log, QueueOptions options = {}, QueueHooks hooks = {});

  // The queue's loop: a status question (unless quiet), then passes over the spool on every
  // wake-up and tick until `ctx` is cancelled; a tick that has fallen due is served at the next
  // wake-up too. A send in progress then gets up to stop_grace more and its outcome is
  // recorded. Call once.
  void Run(const base::Context& ctx);

  // Asks for a pass; dropped when one is already pending.
  void Wake() { wake_.Notify(); }

  // A copy of the printer's health; never waits for the printer.
  printers::Health Health() const;

  const std::string& PrinterID() const { return printer_id_; }
  // How long one send may take: the transport's own limit, else 20 seconds.
  base::Duration SendTimeout() const { return send_timeout_; }
  base::Duration StopGrace() const { return options_.stop_grace; }

 private:
  void drain(const base::Context& ctx);
  SendResult send(const base::Context& ctx, const base::Context& pass, const store::Entry& e);
  void failWaiting(const base::Context& pass, const std::vector<std::string>& ids);
  void countRun(const store::Entry& e);
  void check(const base::Context& ctx);
  void note(const Reach& reach);

  const std::string printer_id_;
  const std::shared_ptr<Transport> transport_;
  const std::shared_ptr<Spool> spool_;
  const base::Logger log_;
  const QueueOptions options_;
  const QueueHooks hooks_;
  const base::Duration send_timeout_;
  base::Wake wake_;
  int local_run_ = 0;  // page tickets finished in a row; only Run's thread touches it

  mutable base::Mutex mu_;
  printers::Health health_ GUARDED_BY(mu_);
};

}  // namespace quarnel::printers
