// A print queue drives one printer: it takes that printer's entries out of the print spool one
// at a time, marks each printing, sends its bytes through the printer's transport, records the
// outcome, keeps the printer's health, and after each pass in which it attempted a send calls
// its `Outcome` callback once.
//
// A queue is made with NewQueue, configured (the public fields), and run once: `Run` on a
// thread of its own until its context is cancelled. `Wake` and `Health` may be called from any
// thread; the callbacks run on the queue's thread with no lock held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/wake.h"
#include "printers/health.h"
#include "printers/spool.h"
#include "printers/transport.h"

namespace quarnel::printers {

// One printer id a queue serves; `Locals`: the queue also takes that id's page tickets.
struct Lane {
  std::string ID;
  bool Locals = false;
  bool operator==(const Lane&) const = default;
};

class Queue {
 public:
  Queue(std::string printer_id, std::shared_ptr<Transport> transport, Spool& spool,
        base::Logger log);

  // The queue's loop: a status question (unless Quiet), then passes over the spool on every
  // wake-up and tick until `ctx` is cancelled. A send in progress then gets up to StopGrace
  // more and its outcome is recorded. Call once.
  void Run(const base::Context& ctx);

  // Asks for a pass; dropped when one is already pending.
  void Wake() { wake_.Notify(); }

  // A copy of the printer's health; never waits for the printer.
  printers::Health Health() const;

  const std::string& PrinterID() const { return printer_id_; }

  base::Duration SendTimeout = std::chrono::seconds(20);  // the transport's own, if it has one
  base::Duration StatusEvery = std::chrono::seconds(30);  // the tick
  base::Duration StopGrace = std::chrono::seconds(20);    // a send's time after the stop
  std::function<void()> Outcome;                          // after a pass that attempted a send
  std::function<void()> Changed;                          // reach, paper or cover changed
  bool Quiet = false;                                     // never ask the printer's status
  std::function<std::vector<Lane>()> Lanes;               // absent: the own id, tickets included
  base::NowFn Now = base::SystemNow();                    // the time health checks are stamped with

 private:
  void drain(const base::Context& ctx);
  SendResult send(const base::Context& ctx, const base::Context& pass, const store::Entry& e);
  void failWaiting(const base::Context& pass, const std::vector<std::string>& ids);
  void countRun(const store::Entry& e);
  void check(const base::Context& ctx);
  void note(const Reach& reach);

  std::string printer_id_;
  std::shared_ptr<Transport> transport_;
  Spool& spool_;
  base::Logger log_;
  base::Wake wake_;
  int local_run_ = 0;  // page tickets finished in a row; only Run's thread touches it

  mutable std::mutex mu_;    // guards health_
  printers::Health health_;  // guarded by mu_
};

// A queue for the printer with the defaults (SendTimeout from the transport, if it has one). The
// spool must outlive the queue.
std::unique_ptr<Queue> NewQueue(std::string printer_id, std::shared_ptr<Transport> transport,
                                Spool& spool, base::Logger log);

}  // namespace quarnel::printers
