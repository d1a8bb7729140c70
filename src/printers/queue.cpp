// A print queue's run: taking the printer's entries out of the spool one at a time, sending them
// with a grace time at stop, recording each outcome and keeping the printer's health.
#include "printers/queue.h"

#include <fmt/format.h>

#include <optional>

namespace quarnel::printers {

namespace {

// Once this many page tickets have finished in a row, drain looks for a server job before it sends
// another ticket, so a steady stream of tickets cannot hold server jobs back for good.
constexpr int kTicketRunLimit = 20;
// Bounds one status question, since no entry is sent while check waits for the answer.
constexpr auto kStatusLimit = std::chrono::seconds(10);
constexpr auto kDefaultSendTimeout = std::chrono::seconds(20);
constexpr char kNotTried[] = "not tried: the printer could not be reached for an earlier ticket";

// Calls `fn` when the scope ends, however it ends.
template <typename Fn>
class AtExit {
 public:
  explicit AtExit(Fn fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }
  // A copy would call `fn_` a second time when it is destroyed.
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  Fn fn_;
};

// Cuts a send once the queue's stop signal has fired and the grace time has passed. The grace
// timer is the process's deadline timer: a context with a time-out whose end cancels the send.
class StopWatch {
 public:
  StopWatch(const base::Context& stop, base::Context send, base::Duration grace)
      : send_(std::move(send)), grace_(grace) {
    // The grace timer starts only when the stop fires, so a send without a stop is bounded by its
    // own time limit alone. The inner callback holds its own copy of the send context and does not
    // touch the watch.
    on_stop_ = stop.OnCancel([this] {
      base::MutexLock lock(mu_);
      timer_ = base::Context::Background().WithTimeout(grace_);
      cut_ = timer_->OnCancel([send = send_] { send.Cancel(); });
    });
  }
  // Drops the watch: first the stop callback (waiting for it when it is running), then the
  // grace timer's.
  ~StopWatch() {
    // This must happen before the lock is taken: dropping the callback waits for a running one,
    // which needs `mu_` itself, so holding the lock here would deadlock. Afterwards no callback
    // can set `cut_` again.
    on_stop_ = {};
    base::MutexLock lock(mu_);
    cut_ = {};
  }

 private:
  const base::Context send_;
  const base::Duration grace_;
  base::Mutex mu_;
  std::optional<base::Context> timer_ GUARDED_BY(mu_);
  base::CancelCallback cut_ GUARDED_BY(mu_);
  base::CancelCallback on_stop_;
};

}  // namespace

// The send limit is read from the member `transport_`, because the parameter has been moved from
// by then. Members are initialised in the order the class declares them, so `transport_` has to
// stay declared ahead of `send_timeout_`.
Queue::Queue(std::string printer_id, std::shared_ptr<Transport> transport,
             std::shared_ptr<Spool> spool, base::Logger log, QueueOptions options, QueueHooks hooks)
    : printer_id_(std::move(printer_id)),
      transport_(std::move(transport)),
      spool_(std::move(spool)),
      log_(std::move(log)),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      send_timeout_(transport_->SendTimeout().value_or(kDefaultSendTimeout)) {}

printers::Health Queue::Health() const {
  base::MutexLock lock(mu_);
  return health_;
}

// The first pass runs before the first wait, so entries already in the spool go out without a
// wake-up.
void Queue::Run(const base::Context& ctx) {
  if (!options_.quiet) check(ctx);
  base::SteadyTime next_tick = options_.steady() + options_.status_every;
  for (;;) {
    drain(ctx);
    base::Wake::Woke woke = wake_.WaitFor(ctx, next_tick - options_.steady());
    if (woke == base::Wake::Woke::kCancelled || ctx.Done()) return;
    const base::SteadyTime now = options_.steady();
    // With ticks 30 s apart, one due at 30 s and a pass that ends at 100 s, `next_tick` moves
    // through 60 and 90 to 120, and the status is asked once. status_every must be above zero, or
    // the catch-up loop would not end.
    if (now >= next_tick) {
      // Ticks that were missed while a pass ran are dropped, as a ticker drops them.
      while (next_tick <= now) next_tick += options_.status_every;
      if (!options_.quiet) check(ctx);
    }
  }
}

// Sends entries until the spool has none, the stop fires, the spool fails or the printer proves
// unreachable. The stop is looked at only between entries; a send under way is cut by its
// StopWatch.
void Queue::drain(const base::Context& ctx) {
  // Spool calls use a context the stop does not cancel, so an outcome reached during a stop is
  // still recorded.
  base::Context pass = ctx.Detached();
  bool attempted = false;
  // Tied to the scope so that the early returns after a send, such as a failed record, still call
  // the hook once.
  AtExit outcome([&] {
    if (attempted && hooks_.outcome) hooks_.outcome();
  });
  while (!ctx.Done()) {
    // Asked again for each entry, so a change of lanes takes effect within a pass.
    std::vector<Lane> lanes =
        hooks_.lanes ? hooks_.lanes() : std::vector<Lane>{{printer_id_, true}};
    // Lanes {a, true} and {b, false} give tickets [a] and ids [a, b]: server jobs are taken for
    // both, page tickets only for a.
    std::vector<std::string> tickets, ids;
    for (const Lane& lane : lanes) {
      if (lane.locals) tickets.push_back(lane.id);
      ids.push_back(lane.id);
    }
    auto next = spool_->NextOf(pass, tickets, ids);
    if (!next.Ok()) {
      log_.Error("could not read the spool", {{"printer", printer_id_}, {"error", next.Err()}});
      return;
    }
    if (!next->has_value()) return;
    store::Entry entry = std::move(**next);
    // After 20 finished tickets `local_run_` is 20, so the 21st gives way to a server job if there
    // is one. If there is none, the ticket is sent after all and the count goes on, so the next
    // ticket asks again.
    if (entry.local && local_run_ >= kTicketRunLimit) {
      auto server = spool_->NextServerOf(pass, ids);
      if (!server.Ok()) {
        log_.Error("could not read the spool", {{"printer", printer_id_}, {"error", server.Err()}});
        return;
      }
      if (server->has_value()) entry = std::move(**server);
    }
    // Journalled before the first byte goes out, so that a job which may have reached the printer
    // is already marked as printing. If that fails, the entry is not sent.
    base::Status begun = spool_->Begin(pass, entry.key);
    if (!begun.Ok()) {
      log_.Error("could not journal a job as printing; it was not sent",
                 {{"printer", printer_id_}, {"key", entry.key}, {"error", begun.Err()}});
      return;
    }

    SendResult r = send(ctx, pass, entry);
    attempted = true;
    switch (Classify(r)) {
      case Result::kSent: {
        // Health and the run count are updated before the outcome is recorded, because the job was
        // sent even if the record fails.
        note(kReachable);
        countRun(entry);
        base::Status st = spool_->Printed(pass, entry.key);
        if (!st.Ok()) {
          log_.Error("printed, but could not record it",
                     {{"printer", printer_id_}, {"key", entry.key}, {"error", st.Err()}});
          return;
        }
        log_.Info("printed", {{"printer", printer_id_},
                              {"key", entry.key},
                              {"seq", entry.seq},
                              {"bytes", r.written}});
        break;
      }
      // The run count stays as it is, since the entry did not finish. A page's ticket is held to
      // wait again, while a server job is recorded as failed.
      case Result::kNothingSent: {
        note(kUnreachable);
        log_.Warn("not printed, nothing was sent", {{"printer", printer_id_},
                                                    {"key", entry.key},
                                                    {"seq", entry.seq},
                                                    {"error", r.err.Err()}});
        if (entry.local) {
          base::Status st = spool_->Hold(pass, entry.key, r.err.Text());
          if (!st.Ok()) {
            log_.Error("could not put a page's ticket back to wait",
                       {{"printer", printer_id_}, {"key", entry.key}, {"error", st.Err()}});
          }
        } else {
          base::Status st = spool_->Failed(pass, entry.key, r.err.Text(), true);
          if (!st.Ok()) {
            log_.Error("could not record a failed job",
                       {{"printer", printer_id_}, {"key", entry.key}, {"error", st.Err()}});
          }
        }
        // The pass ends here instead of trying the other entries, each of which could take up the
        // full send limit on a printer that does not answer.
        failWaiting(pass, ids);
        return;
      }
      // Some of the job may be on paper, so it is recorded as uncertain rather than failed or
      // held. The printer counts as reachable and the pass goes on with the next entry.
      case Result::kPartlySent: {
        note(kReachable);
        countRun(entry);
        log_.Error("outcome unknown: the job stopped partway", {{"printer", printer_id_},
                                                                {"key", entry.key},
                                                                {"seq", entry.seq},
                                                                {"written", r.written},
                                                                {"error", r.err.Err()}});
        base::Status st = spool_->Uncertain(pass, entry.key, r.err.Text());
        if (!st.Ok()) {
          log_.Error("could not record an uncertain job",
                     {{"printer", printer_id_}, {"key", entry.key}, {"error", st.Err()}});
          return;
        }
        break;
      }
    }
  }
}

SendResult Queue::send(const base::Context& ctx, const base::Context& pass, const store::Entry& e) {
  // Derived from the pass and not from `ctx`, so a stop does not cut the send at once. With a 180
  // s limit and 20 s of grace, a stop 10 s into the send cuts it at 30 s; with a 20 s limit, the
  // limit comes first.
  base::Context limited = pass.WithTimeout(send_timeout_);
  SendContext send_ctx =
      WithJobName(WithStopping(limited, ctx), fmt::format("ticket {} ({})", e.seq, e.job_id));
  StopWatch watch(ctx, limited, options_.stop_grace);
  return transport_->Send(send_ctx, e.bytes);
}

void Queue::failWaiting(const base::Context& pass, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    // A failure for one id is only logged, so the remaining ids still get their turn.
    auto given = spool_->GiveBack(pass, id, kNotTried);
    if (!given.Ok()) {
      log_.Error("could not give the waiting tickets back",
                 {{"printer", printer_id_}, {"error", given.Err()}});
    }
  }
}

// A server job sets the run back to zero.
void Queue::countRun(const store::Entry& e) { local_run_ = e.local ? local_run_ + 1 : 0; }

void Queue::check(const base::Context& ctx) {
  // Asked before the lock is taken, so Health does not wait for the printer. The question ends at
  // the stop as well as at its time limit.
  auto answer = transport_->Status(ctx.WithTimeout(kStatusLimit));
  if (ctx.Done()) return;  // an answer after the stop changes nothing
  bool changed;
  {
    base::MutexLock lock(mu_);
    printers::Health before = health_;
    health_.reach = answer.Ok() ? kReachable : kUnreachable;
    // A transport may say what it still knows with its error (a spooler queue: paper out).
    const auto* known = answer.Ok() ? nullptr : base::As<printers::Status>(answer.Err());
    // Three cases: the answer itself, the status carried inside the error, or an empty status when
    // the error carries none.
    health_.status = answer.Ok() ? *answer : known ? *known : printers::Status{};
    health_.checked_at = options_.now();
    // The time of the check is left out of the comparison, or each check would count as a change.
    changed = health_.reach != before.reach || health_.status != before.status;
  }
  // Called after the lock is released, so the hook may call Health, which takes the same lock.
  if (changed && hooks_.changed) hooks_.changed();
}

void Queue::note(const Reach& reach) {
  bool changed;
  {
    base::MutexLock lock(mu_);
    changed = health_.reach != reach;
    health_.reach = reach;
    health_.checked_at = options_.now();
    // What was known about paper and cover no longer holds once a send could not reach the
    // printer; a reachable outcome leaves it as it was.
    if (reach == kUnreachable) health_.status = printers::Status{};
  }
  if (changed && hooks_.changed) hooks_.changed();
}

}  // namespace quarnel::printers
