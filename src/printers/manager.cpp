// The printer manager: starting and stopping queues as the printer list changes, lending siblings'
// network printers to it, waking the queue of a printer, giving back the jobs nothing serves, and
// its health report.
#include "printers/manager.h"

#include <algorithm>

#include "printers/internal/device_registry.h"
#include "printers/internal/queue_task.h"

namespace quarnel::printers {
namespace {

// Takes the entries that `wanted` lacks, or lists with another configuration, out of `table`.
template <typename Value, typename ConfigOf>
std::vector<Value> takeUnwanted(std::map<std::string, Value>& table,
                                const std::map<std::string, Config>& wanted, ConfigOf config_of) {
  // The values are handed over rather than dropped, so that Apply and arrange can stop the queues
  // after letting mu_ go.
  std::vector<Value> taken;
  for (auto it = table.begin(); it != table.end();) {
    auto w = wanted.find(it->first);
    if (w == wanted.end() || w->second != config_of(it->second)) {
      taken.push_back(std::move(it->second));
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

const Config& queueConfig(const std::shared_ptr<RunningQueue>& r) { return r->config; }

}  // namespace

// An own printer that waits for an older queue of the same printer or device.
struct Manager::Awaiting {
  Config config;  // the configuration to start with
  // When it began to wait with this configuration: the date its health shows, and the start
  // of the span stuck_after measures, which a step of the wall clock must not stretch or cut.
  base::WallTime since;
  base::SteadyTime waiting_from;
  // Until when the wait goes unsaid: the earlier queue has had stop_wait to end after it was
  // told to stop (a real wait's deadline). An earlier queue that ends that soon is no news.
  base::SteadyTime quiet_until;
  bool said = false;  // the wait was logged, and so its end is
  // What the latest waiter waits on. start compares it with the signal the registry gives, so that
  // a repeated Apply adds no second waiter for the same blocker.
  std::shared_ptr<DoneSignal> blocker;
};

// live_hooks_ reads the member hooks_, as the parameter has been moved from by then; so hooks_
// must be declared before live_hooks_.
Manager::Manager(std::shared_ptr<Spool> spool, base::Logger log, ManagerOptions options,
                 ManagerHooks hooks)
    : spool_(std::move(spool)),
      log_(std::move(log)),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      live_hooks_(std::make_shared<LiveHooks>(hooks_.outcome, hooks_.changed)),
      life_(base::Context::Background().WithCancel()) {}

// The order matters: the queues stop first, then life_ frees the waiters from their blockers, then
// their threads are joined, because they call into this object. The hooks close last, since a
// queue that outlasted Stop may still call them.
Manager::~Manager() {
  bool stopped;
  {
    base::MutexLock lock(mu_);
    stopped = stopped_;
  }
  if (!stopped) Stop();
  life_.Cancel();
  // A waiter that ends may start another before the manager's end has reached it.
  for (;;) {
    // The threads are joined when this vector goes out of scope, with waiters_mu_ free again: a
    // waiter inside startWaiter needs that lock, and joining it under the lock would hang.
    std::vector<std::jthread> waiters;
    {
      base::MutexLock lock(waiters_mu_);
      waiters.swap(waiters_);
    }
    if (waiters.empty()) break;
  }
  live_hooks_->Close();
}

// Stops what is no longer wanted, starts what is new, then refits the siblings' printers. mu_ is
// free while old queues end, so Health need not wait up to stop_wait; applying_ stays held, so
// that no Borrow, Stop or waiter changes the tables in between. A printer with an unchanged
// configuration keeps its queue.
void Manager::Apply(const base::Context& ctx, const std::vector<Config>& list) {
  base::MutexLock applying(applying_);
  std::map<std::string, Config> wanted;
  // When an id is listed twice, the later configuration wins.
  for (const Config& c : list) wanted.insert_or_assign(c.id, c);

  std::vector<std::shared_ptr<RunningQueue>> stopping;
  // The queues this call stops, and any that were stopping before, have had stop_wait to end.
  const base::SteadyTime quiet_until = base::SteadyClock::now() + options_.stop_wait;
  {
    base::MutexLock lock(mu_);
    // A halted manager starts nothing again, and gives nothing back.
    if (stopped_) return;
    // launch derives the queues' contexts from this one, so it is set before any start. Borrow
    // stores none: borrowed queues get the context of the latest Apply.
    ctx_ = ctx;
    stopping = takeUnwanted(running_, wanted, queueConfig);
    // The waiters of dropped entries need no cancelling: startWaiting and sayWaiting do nothing
    // when the entry is gone or has another configuration.
    takeUnwanted(waiting_, wanted, [](const Awaiting& w) -> const Config& { return w.config; });
  }

  for (const auto& q : stopWithin(stopping, options_.stop_wait)) {
    log_.Warn(
        "a printer's queue is still finishing after it was told to stop; it is left to end by "
        "itself",
        {{"printer", q->queue->PrinterID()}, {"waited", options_.stop_wait}});
  }

  {
    base::MutexLock lock(mu_);
    // The starts below fill refused_ anew. Against the old texts, a refusal with the same error is
    // not logged again, and a printer missing from the new refusals is reported as recovered or
    // gone.
    std::map<std::string, std::string> earlier;
    earlier.swap(refused_);
    listed_ = true;
    for (const auto& [id, config] : wanted) {
      // A printer that already waits goes through start again too, as its keys may be free by now.
      if (running_.count(id) == 0) start(id, earlier, config, quiet_until);
    }
    for (const auto& [id, text] : earlier) {
      if (refused_.count(id) > 0) continue;
      if (running_.count(id) > 0 || waiting_.count(id) > 0) {
        log_.Info("a printer that could not be driven can be driven now", {{"printer", id}});
      } else {
        log_.Info("a printer that could not be driven is no longer on the list", {{"printer", id}});
      }
    }
  }

  // arrange settles which siblings' ids are aliases, borrowed or pending; giveBack passes over
  // those, so it has to come second.
  arrange();
  giveBack(ctx);
}

// Needs applying_ and mu_ held. A transport that does not open puts the printer into refused_, a
// held key puts it into waiting_ with a waiter, and otherwise its queue runs.
void Manager::start(const std::string& id, const std::map<std::string, std::string>& earlier,
                    const Config& config, base::SteadyTime quiet_until) {
  auto opened = options_.open(config);
  if (!opened.Ok()) {
    waiting_.erase(id);
    const std::string text = opened.Err().Text();
    refused_[id] = text;
    auto before = earlier.find(id);
    if (before == earlier.end() || before->second != text) {
      log_.Error("cannot drive a printer", {{"printer", id}, {"error", text}});
    }
    return;
  }
  auto done = std::make_shared<DoneSignal>();
  // Both keys are taken or neither. Once taken they belong to `done`, and the task that launch
  // starts releases them when the queue has ended.
  std::shared_ptr<DoneSignal> blocker =
      DeviceRegistry::Process().Hold({printerKey(id), deviceKey(config)}, done);
  auto it = waiting_.find(id);
  if (blocker) {
    // A new configuration begins a new wait. The same one keeps its times, so that repeated Apply
    // calls do not put off the moment when giveBack finds the printer stuck.
    if (it == waiting_.end() || it->second.config != config) {
      it = waiting_
               .insert_or_assign(id, Awaiting{config, options_.now(), options_.steady(),
                                              quiet_until, false, nullptr})
               .first;
    } else if (it->second.blocker == blocker) {
      return;
    }
    it->second.blocker = blocker;
    // The callbacks carry the id and configuration and look the entry up again, since it may have
    // changed by then. The transport opened above is dropped here; the retry opens another.
    startWaiter(blocker, [this, id, config] { startWaiting(id, config); },
                {it->second.quiet_until, [this, id, config] { sayWaiting(id, config); }});
    return;
  }
  if (it != waiting_.end()) {
    if (it->second.said) {
      log_.Info("a printer's earlier queue has ended; its new queue starts", {{"printer", id}});
    }
    waiting_.erase(it);
  }
  running_[id] = launch(id, config, std::move(opened).Value(), done, lanesOf(id), false);
}

// Runs on a waiter's thread after the blocker has fired. applying_ is taken before mu_, as
// elsewhere; the reverse could deadlock with Apply. Another queue may hold a key by now, and then
// start sets up the next wait.
void Manager::startWaiting(const std::string& id, const Config& config) {
  base::MutexLock applying(applying_);
  base::MutexLock lock(mu_);
  auto it = waiting_.find(id);
  if (stopped_ || it == waiting_.end() || it->second.config != config || running_.count(id) > 0) {
    return;
  }
  // Compared with the current refusals, which the refusal is recorded in first: not logged.
  start(id, refused_, config, it->second.quiet_until);
}

// Takes mu_ alone, so an Apply that is waiting for queues to end does not delay the warning.
void Manager::sayWaiting(const std::string& id, const Config& config) {
  base::MutexLock lock(mu_);
  auto it = waiting_.find(id);
  if (stopped_ || it == waiting_.end() || it->second.config != config || it->second.said) return;
  it->second.said = true;
  log_.Warn("a printer's earlier queue has not ended; its new queue starts when that one has",
            {{"printer", id}});
}

// Needs mu_ held, for ctx_, and `done` already holding the two keys listed at the end; they must
// match those given to Hold, or the registry would keep them. The hooks capture shared pointers
// and not `this`, because the queue may outlive the manager.
std::shared_ptr<RunningQueue> Manager::launch(const std::string& id, const Config& config,
                                              std::shared_ptr<Transport> transport,
                                              std::shared_ptr<DoneSignal> done,
                                              std::vector<Lane> lanes, bool borrowed) {
  auto slot = std::make_shared<LaneSlot>(id);
  slot->Swap(std::move(lanes));
  QueueHooks hooks;
  hooks.outcome = [h = live_hooks_] { h->Outcome(); };
  if (!borrowed) hooks.changed = [h = live_hooks_] { h->Changed(); };
  hooks.lanes = [slot] { return slot->Now(); };
  auto queue = std::make_shared<Queue>(
      id, std::move(transport), spool_, log_,
      QueueOptions{.quiet = borrowed, .now = options_.now, .steady = options_.steady},
      std::move(hooks));
  return startQueue(config, std::move(queue), ctx_.WithCancel(), std::move(done), std::move(slot),
                    {printerKey(id), deviceKey(config)});
}

void Manager::startWaiter(std::shared_ptr<DoneSignal> blocker, std::function<void()> fn,
                          LongWait long_wait) {
  base::MutexLock lock(waiters_mu_);
  waiters_.emplace_back([blocker = std::move(blocker), fn = std::move(fn),
                         long_wait = std::move(long_wait), life = life_] {
    // Wait also gives false when life_ is cancelled, hence the check before speaking. With 5 s of
    // quiet left, a blocker that ends after 2 s goes unmentioned; one that ends after 8 s is
    // announced at 5 s and fn runs at 8 s. At the manager's end fn is not run.
    if (long_wait.say && !blocker->Wait(life.WithDeadline(long_wait.after))) {
      if (life.Done()) return;
      long_wait.say();
    }
    if (blocker->Wait(life)) fn();
  });
}

void Manager::Borrow(const base::Context& ctx, const std::vector<Config>& list,
                     const std::set<std::string>& standing) {
  base::MutexLock applying(applying_);
  bool listed;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    siblings_.clear();
    for (const Config& c : list) {
      // Only network printers with an id, an address and no recorded problem are borrowed; the
      // others are skipped without a log line.
      if (c.transport == "tcp" && !c.id.empty() && !c.address.empty() && c.problem.empty()) {
        siblings_.push_back(c);
      }
    }
    standing_ = standing;
    listed = listed_;
  }
  arrange();
  // Before the first Apply the own printers are not known, and giveBack would return their waiting
  // jobs as not driven.
  if (listed) giveBack(ctx);
}

// Needs applying_ held and mu_ free. It plans under mu_, stops queues without it, then takes it
// again to start others. The plan still holds then, because changes to running_, waiting_ and
// siblings_ are made under applying_.
void Manager::arrange() {
  std::map<std::string, Config> wanted;
  std::map<std::string, std::string> aliases;
  std::vector<std::shared_ptr<RunningQueue>> stopping;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    std::map<std::string, std::string> own_devices;
    for (const auto& [id, r] : running_) own_devices[deviceKey(r->config)] = id;
    for (const auto& [id, w] : waiting_) own_devices[deviceKey(w.config)] = id;
    for (const Config& s : siblings_) {
      // An own printer with the same id takes precedence. A sibling's printer on an own device
      // becomes a lane of that queue, as two queues cannot hold one device: own "bar" at
      // "Printer1:9100" and sibling "s1" at "printer1:9100" over tcp have equal keys, so s1 maps
      // to bar.
      if (running_.count(s.id) > 0 || waiting_.count(s.id) > 0) continue;
      auto own = own_devices.find(deviceKey(s));
      if (own != own_devices.end()) {
        aliases[s.id] = own->second;
      } else {
        wanted.insert_or_assign(s.id, s);
      }
    }
    stopping = takeUnwanted(borrowed_, wanted, queueConfig);
  }

  for (const auto& q : stopWithin(stopping, options_.stop_wait)) {
    log_.Warn(
        "a sibling's printer is still finishing a ticket after it was told to stop; it is left "
        "to end by itself",
        {{"printer", q->queue->PrinterID()}, {"waited", options_.stop_wait}});
  }

  base::MutexLock lock(mu_);
  if (stopped_) return;
  alias_of_ = std::move(aliases);
  for (const auto& [id, config] : wanted) {
    if (borrowed_.count(id) == 0) borrow(id, config);
  }
  // giveBack spares pending ids, so one that is no longer wanted must leave, or its jobs would
  // wait for a queue that is not coming.
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = wanted.count(*it) == 0 || borrowed_.count(*it) > 0 ? pending_.erase(it) : std::next(it);
  }
  std::erase_if(unborrowable_, [&](const std::string& id) { return wanted.count(id) == 0; });
  // Queues that kept running learn of changed aliases and standing flags here, after both are
  // settled.
  for (const auto& [id, r] : borrowed_) r->SetLanes({Lane{id, standing_.count(id) > 0}});
  for (const auto& [id, r] : running_) r->SetLanes(lanesOf(id));
}

void Manager::borrow(const std::string& id, const Config& config) {
  auto opened = options_.open(config);
  if (!opened.Ok()) {
    if (unborrowable_.insert(id).second) {
      log_.Error("cannot drive a sibling's printer", {{"printer", id}, {"error", opened.Err()}});
    }
    return;
  }
  unborrowable_.erase(id);
  auto done = std::make_shared<DoneSignal>();
  std::shared_ptr<DoneSignal> blocker =
      DeviceRegistry::Process().Hold({printerKey(id), deviceKey(config)}, done);
  if (blocker) {
    // One waiter per id is enough, even if the configuration changes meanwhile: it runs arrange,
    // which reads the current one.
    if (!pending_.insert(id).second) return;
    startWaiter(blocker, [this, id] {
      base::MutexLock applying(applying_);
      {
        base::MutexLock lock(mu_);
        // Has to go first: borrow adds no waiter for an id still in pending_, so a second blocker
        // would otherwise go unwatched.
        pending_.erase(id);
      }
      arrange();
    });
    return;
  }
  borrowed_[id] = launch(id, config, std::move(opened).Value(), done,
                         {Lane{id, standing_.count(id) > 0}}, true);
}

std::vector<Lane> Manager::lanesOf(const std::string& id) const {
  // The own lane comes first, with its flag set. With aliases b and c of "bar" and only c in
  // standing_, the list is {bar, true}, {b, false}, {c, true}.
  std::vector<Lane> lanes = {Lane{id, true}};
  for (const auto& [sibling, own] : alias_of_) {  // sorted by the sibling's id
    if (own == id) lanes.push_back(Lane{sibling, standing_.count(sibling) > 0});
  }
  return lanes;
}

// Callers hold applying_, so no queue can start for an id between the look at the tables and
// GiveBack. mu_ is free during the spool's calls.
void Manager::giveBack(const base::Context& ctx) {
  // An outcome reached while the caller stops is still recorded.
  const base::Context spool_ctx = ctx.Detached();
  auto ids = spool_->Waiting(spool_ctx);
  if (!ids.Ok()) {
    log_.Error("could not list waiting printers", {{"error", ids.Err()}});
    return;
  }
  std::int64_t moved = 0;
  for (const std::string& id : *ids) {
    std::string reason;
    {
      base::MutexLock lock(mu_);
      if (running_.count(id) > 0 || borrowed_.count(id) > 0 || alias_of_.count(id) > 0 ||
          pending_.count(id) > 0) {
        continue;
      }
      auto waiting = waiting_.find(id);
      auto refused = refused_.find(id);
      if (waiting != waiting_.end()) {
        // With a stuck_after of 60 s, jobs stay put at 59 s of waiting and are given back from 60
        // s on.
        if (options_.steady() - waiting->second.waiting_from < options_.stuck_after) continue;
        reason = kStuck;
      } else if (refused != refused_.end()) {
        reason = refused->second;
      } else {
        reason = kNotDriven;
      }
    }
    auto given = spool_->GiveBack(spool_ctx, id, reason);
    if (!given.Ok()) {
      log_.Error("could not give jobs back", {{"printer", id}, {"error", given.Err()}});
      continue;
    }
    moved += *given;
  }
  if (moved > 0 && hooks_.outcome) hooks_.outcome();
}

// The first try avoids applying_, so waking a driven printer does not wait for an Apply. The
// second is needed because that Apply may just have started the queue.
void Manager::Wake(const base::Context& ctx, const std::string& printer_id) {
  if (wake(printer_id)) return;
  // An Apply, Borrow or Stop in progress finishes first.
  base::MutexLock applying(applying_);
  if (wake(printer_id)) return;
  giveBack(ctx);
}

// True means the jobs must not be given back, not that a queue was woken: an alias whose own
// printer still waits, or a pending id, also gives true. An own printer in waiting_ gives false,
// and giveBack then weighs its waiting time.
bool Manager::wake(const std::string& id) {
  base::MutexLock lock(mu_);
  // After Stop nothing is driven any more, and the bridge is halting: nothing is given back
  // (the jobs wait for the next start).
  if (stopped_) return true;
  if (auto r = running_.find(id); r != running_.end()) {
    r->second->queue->Wake();
    return true;
  }
  if (auto b = borrowed_.find(id); b != borrowed_.end()) {
    b->second->queue->Wake();
    return true;
  }
  if (auto a = alias_of_.find(id); a != alias_of_.end()) {
    if (auto r = running_.find(a->second); r != running_.end()) r->second->queue->Wake();
    return true;
  }
  return pending_.count(id) > 0;
}

// Unlike Wake, this gives nothing back and does not wait for applying_; an id that is neither
// borrowed nor an alias is ignored.
void Manager::WakeBorrowed(const std::string& printer_id) {
  base::MutexLock lock(mu_);
  if (auto b = borrowed_.find(printer_id); b != borrowed_.end()) b->second->queue->Wake();
  if (auto a = alias_of_.find(printer_id); a != alias_of_.end()) {
    if (auto r = running_.find(a->second); r != running_.end()) r->second->queue->Wake();
  }
}

// A refused printer shows as unknown with the zero time, a waiting one as unreachable since its
// wait began.
std::map<std::string, Health> Manager::Health() const {
  base::MutexLock lock(mu_);
  std::map<std::string, printers::Health> out;
  for (const auto& [id, r] : running_) out[id] = r->queue->Health();
  for (const auto& [id, text] : refused_) out[id] = printers::Health{};
  for (const auto& [id, w] : waiting_) {
    printers::Health h;
    h.reach = kUnreachable;
    h.checked_at = w.since;
    out[id] = h;
  }
  return out;
}

// An alias shows the health of the own queue that serves it, and is left out while that queue is
// not running.
std::map<std::string, Health> Manager::Borrowed() const {
  base::MutexLock lock(mu_);
  std::map<std::string, printers::Health> out;
  for (const auto& [id, r] : borrowed_) out[id] = r->queue->Health();
  for (const auto& [sibling, own] : alias_of_) {
    if (auto r = running_.find(own); r != running_.end()) out[sibling] = r->second->queue->Health();
  }
  return out;
}

bool Manager::Listed() const {
  base::MutexLock lock(mu_);
  return listed_;
}

std::vector<std::string> Manager::Driving(std::string_view transport) const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto* table : {&running_, &borrowed_}) {
    for (const auto& [id, r] : *table) {
      if (r->config.transport == transport) out.push_back(r->config.address);
    }
  }
  return out;
}

// stopped_ is set and the tables are emptied in one hold of mu_, so a later wake finds the manager
// halted. The queues are then awaited without mu_.
void Manager::Stop() {
  base::MutexLock applying(applying_);
  std::vector<std::shared_ptr<RunningQueue>> all;
  base::Duration limit = base::Duration::zero();
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    waiting_.clear();
    for (const auto* table : {&running_, &borrowed_}) {
      for (const auto& [id, r] : *table) all.push_back(r);
    }
    running_.clear();
    borrowed_.clear();
    // A positive stop_limit decides alone. Otherwise the longest grace counts, plus 5 s: graces of
    // 10 s and 30 s give 35 s. They can share one limit because stopWithin cancels all queues
    // together.
    if (options_.stop_limit > base::Duration::zero()) {
      limit = options_.stop_limit;
    } else if (!all.empty()) {
      for (const auto& r : all) limit = std::max(limit, r->queue->StopGrace());
      limit += std::chrono::seconds(5);
    }
  }
  for (const auto& r : stopWithin(all, limit)) {
    log_.Error("a printer's queue did not end in time; the bridge stops without it",
               {{"printer", r->queue->PrinterID()}, {"waited", limit}});
  }
}

}  // namespace quarnel::printers
