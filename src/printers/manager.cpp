#include "printers/manager.h"

#include <algorithm>
#include <condition_variable>

#include "printers/open.h"

namespace quarnel::printers {
namespace {

// The lanes of one queue, replaced as a whole; shared with the queue's task.
class LaneSlot {
 public:
  explicit LaneSlot(std::string own_id) : own_id_(std::move(own_id)) {}

  // Puts the list in; whether it differs from the one before (or there was none).
  bool Swap(std::vector<Lane> list) {
    std::lock_guard lock(mu_);
    if (list_ && *list_ == list) return false;
    list_ = std::make_shared<const std::vector<Lane>>(std::move(list));
    return true;
  }

  // The current list; the own id with its page tickets while none was set.
  std::vector<Lane> Now() const {
    std::lock_guard lock(mu_);
    if (!list_) return {Lane{own_id_, true}};
    return *list_;
  }

 private:
  const std::string own_id_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<Lane>> list_;  // guarded by mu_
};

}  // namespace

// One queue the manager runs.
struct Manager::running {
  Config config;  // the configuration it was started with
  std::shared_ptr<Queue> queue;
  base::Context ctx = base::Context::Background();  // the queue's signal: cancel to stop it
  std::shared_ptr<DoneSignal> done;
  std::shared_ptr<LaneSlot> lanes;

  // Swaps the list in and wakes the queue when it changed.
  void setLanes(std::vector<Lane> list) {
    if (lanes->Swap(std::move(list))) queue->Wake();
  }
};

// An own printer that waits for an older queue of the same printer or device.
struct Manager::awaiting {
  Config config;          // the configuration to start with
  base::TimePoint since;  // when it began to wait with this configuration
  std::shared_ptr<DoneSignal> blocker;
};

// The manager's Outcome and Changed as its queues call them: they may be called from a queue
// that outlives the manager, so the manager's end switches them off and waits for a call in
// progress.
struct Manager::hooks {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> outcome;  // guarded by mu
  std::function<void()> changed;  // guarded by mu
  bool live = true;               // guarded by mu
  int calls = 0;                  // in progress; guarded by mu

  void Call(std::function<void()> hooks::*which) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (!live || !(this->*which)) return;
      fn = this->*which;
      ++calls;
    }
    fn();
    {
      std::lock_guard lock(mu);
      --calls;
    }
    cv.notify_all();
  }

  void Close() {
    std::unique_lock lock(mu);
    live = false;
    cv.wait(lock, [&] { return calls == 0; });
  }
};

Manager::Manager(std::shared_ptr<Spool> spool, base::Logger log)
    : spool_(std::move(spool)),
      log_(std::move(log)),
      open_(Open),
      hooks_(std::make_shared<hooks>()),
      life_(base::Context::Background().WithCancel()) {}

Manager::~Manager() {
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_;
  }
  if (!stopped) Stop();
  life_.Cancel();
  for (;;) {
    std::vector<std::thread> waiters;
    {
      std::lock_guard lock(waiters_mu_);
      waiters.swap(waiters_);
    }
    if (waiters.empty()) break;
    for (std::thread& t : waiters) t.join();
  }
  hooks_->Close();
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<Spool> spool, base::Logger log) {
  return std::make_unique<Manager>(std::move(spool), std::move(log));
}

void Manager::Apply(const base::Context& ctx, const std::vector<Config>& list) {
  std::lock_guard applying(applying_);
  std::map<std::string, Config> wanted;
  for (const Config& c : list) wanted.insert_or_assign(c.ID, c);

  std::vector<std::shared_ptr<running>> stopping;
  {
    std::lock_guard lock(mu_);
    // A halted manager starts nothing again, and gives nothing back.
    if (stopped_) return;
    ctx_ = ctx;
    for (auto it = running_.begin(); it != running_.end();) {
      auto w = wanted.find(it->first);
      if (w == wanted.end() || w->second != it->second->config) {
        stopping.push_back(it->second);
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(waiting_, [&](const auto& entry) {
      auto w = wanted.find(entry.first);
      return w == wanted.end() || w->second != entry.second.config;
    });
  }

  for (const auto& q : stopWithin(stopping, StopWait)) {
    log_.Warn(
        "a printer's queue is still finishing after it was told to stop; it is left to end by "
        "itself",
        {{"printer", q->queue->PrinterID()}, {"waited", StopWait}});
  }

  {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> earlier;
    earlier.swap(refused_);
    listed_ = true;
    for (const auto& [id, config] : wanted) {
      if (running_.count(id) == 0) start(id, earlier, config);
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

  arrange();
  giveBack(ctx);
}

void Manager::start(const std::string& id, const std::map<std::string, std::string>& earlier,
                    const Config& config) {
  auto opened = open_(config);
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
  std::shared_ptr<DoneSignal> blocker =
      DeviceRegistry::Process().Hold({printerKey(id), deviceKey(config)}, done);
  if (blocker) {
    auto it = waiting_.find(id);
    if (it == waiting_.end() || it->second.config != config) {
      it = waiting_.insert_or_assign(id, awaiting{config, Now(), nullptr}).first;
      log_.Warn("a printer's earlier queue has not ended; its new queue starts when that one has",
                {{"printer", id}});
    } else if (it->second.blocker == blocker) {
      return;
    }
    it->second.blocker = blocker;
    startWaiter(blocker, [this, id, config] { startWaiting(id, config); });
    return;
  }
  if (waiting_.erase(id) > 0) {
    log_.Info("a printer's earlier queue has ended; its new queue starts", {{"printer", id}});
  }
  running_[id] = launch(id, config, std::move(opened).Value(), done, lanesOf(id), false);
}

void Manager::startWaiting(const std::string& id, const Config& config) {
  std::lock_guard applying(applying_);
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (stopped_ || it == waiting_.end() || it->second.config != config || running_.count(id) > 0) {
    return;
  }
  // Compared with the current refusals, which the refusal is recorded in first: not logged.
  start(id, refused_, config);
}

std::shared_ptr<Manager::running> Manager::launch(const std::string& id, const Config& config,
                                                  std::shared_ptr<Transport> transport,
                                                  std::shared_ptr<DoneSignal> done,
                                                  std::vector<Lane> lanes, bool borrowed) {
  auto r = std::make_shared<running>();
  r->config = config;
  r->done = std::move(done);
  r->lanes = std::make_shared<LaneSlot>(id);
  r->lanes->Swap(std::move(lanes));
  r->queue = std::shared_ptr<Queue>(NewQueue(id, std::move(transport), *spool_, log_));
  {
    std::lock_guard lock(hooks_->mu);
    hooks_->outcome = Outcome;
    hooks_->changed = Changed;
  }
  r->queue->Outcome = [h = hooks_] { h->Call(&hooks::outcome); };
  if (!borrowed) r->queue->Changed = [h = hooks_] { h->Call(&hooks::changed); };
  r->queue->Quiet = borrowed;
  r->queue->Lanes = [slot = r->lanes] { return slot->Now(); };
  r->queue->Now = Now;
  r->ctx = ctx_.WithCancel();

  // The task owns what it touches: it may outlive the manager when its queue does not stop.
  std::vector<std::string> keys = {printerKey(id), deviceKey(config)};
  std::thread([queue = r->queue, ctx = r->ctx, done = r->done, keys = std::move(keys),
               spool = spool_] {
    queue->Run(ctx);
    DeviceRegistry::Process().Release(keys, done);
    done->Fire();
  }).detach();
  return r;
}

void Manager::startWaiter(std::shared_ptr<DoneSignal> blocker, std::function<void()> fn) {
  std::lock_guard lock(waiters_mu_);
  waiters_.emplace_back([blocker = std::move(blocker), fn = std::move(fn), life = life_] {
    if (blocker->Wait(life)) fn();
  });
}

void Manager::Borrow(const base::Context& ctx, const std::vector<Config>& list,
                     const std::set<std::string>& standing) {
  std::lock_guard applying(applying_);
  bool listed;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    siblings_.clear();
    for (const Config& c : list) {
      if (c.Transport == "tcp" && !c.ID.empty() && !c.Address.empty() && c.Problem.empty()) {
        siblings_.push_back(c);
      }
    }
    standing_ = standing;
    listed = listed_;
  }
  arrange();
  if (listed) giveBack(ctx);
}

void Manager::arrange() {
  std::map<std::string, Config> wanted;
  std::map<std::string, std::string> aliases;
  std::vector<std::shared_ptr<running>> stopping;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    std::map<std::string, std::string> own_devices;
    for (const auto& [id, r] : running_) own_devices[deviceKey(r->config)] = id;
    for (const auto& [id, w] : waiting_) own_devices[deviceKey(w.config)] = id;
    for (const Config& s : siblings_) {
      if (running_.count(s.ID) > 0 || waiting_.count(s.ID) > 0) continue;
      auto own = own_devices.find(deviceKey(s));
      if (own != own_devices.end()) {
        aliases[s.ID] = own->second;
      } else {
        wanted.insert_or_assign(s.ID, s);
      }
    }
    for (auto it = borrowed_.begin(); it != borrowed_.end();) {
      auto w = wanted.find(it->first);
      if (w == wanted.end() || w->second != it->second->config) {
        stopping.push_back(it->second);
        it = borrowed_.erase(it);
      } else {
        ++it;
      }
    }
  }

  for (const auto& q : stopWithin(stopping, StopWait)) {
    log_.Warn(
        "a sibling's printer is still finishing a ticket after it was told to stop; it is left "
        "to end by itself",
        {{"printer", q->queue->PrinterID()}, {"waited", StopWait}});
  }

  std::lock_guard lock(mu_);
  if (stopped_) return;
  alias_of_ = std::move(aliases);
  for (const auto& [id, config] : wanted) {
    if (borrowed_.count(id) == 0) borrow(id, config);
  }
  std::erase_if(pending_, [&](const std::string& id) {
    return wanted.count(id) == 0 || borrowed_.count(id) > 0;
  });
  std::erase_if(unborrowable_, [&](const std::string& id) { return wanted.count(id) == 0; });
  for (const auto& [id, r] : borrowed_) r->setLanes({Lane{id, standing_.count(id) > 0}});
  for (const auto& [id, r] : running_) r->setLanes(lanesOf(id));
}

void Manager::borrow(const std::string& id, const Config& config) {
  auto opened = open_(config);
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
    if (!pending_.insert(id).second) return;
    startWaiter(blocker, [this, id] {
      std::lock_guard applying(applying_);
      {
        std::lock_guard lock(mu_);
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
  std::vector<Lane> lanes = {Lane{id, true}};
  for (const auto& [sibling, own] : alias_of_) {  // sorted by the sibling's id
    if (own == id) lanes.push_back(Lane{sibling, standing_.count(sibling) > 0});
  }
  return lanes;
}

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
      std::lock_guard lock(mu_);
      if (running_.count(id) > 0 || borrowed_.count(id) > 0 || alias_of_.count(id) > 0 ||
          pending_.count(id) > 0) {
        continue;
      }
      auto waiting = waiting_.find(id);
      auto refused = refused_.find(id);
      if (waiting != waiting_.end()) {
        if (Now() - waiting->second.since < StuckAfter) continue;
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
  if (moved > 0 && Outcome) Outcome();
}

void Manager::Wake(const base::Context& ctx, const std::string& printer_id) {
  if (wake(printer_id)) return;
  // An Apply, Borrow or Stop in progress finishes first.
  std::lock_guard applying(applying_);
  if (wake(printer_id)) return;
  giveBack(ctx);
}

bool Manager::wake(const std::string& id) {
  std::lock_guard lock(mu_);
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

void Manager::WakeBorrowed(const std::string& printer_id) {
  std::lock_guard lock(mu_);
  if (auto b = borrowed_.find(printer_id); b != borrowed_.end()) b->second->queue->Wake();
  if (auto a = alias_of_.find(printer_id); a != alias_of_.end()) {
    if (auto r = running_.find(a->second); r != running_.end()) r->second->queue->Wake();
  }
}

std::map<std::string, Health> Manager::Health() const {
  std::lock_guard lock(mu_);
  std::map<std::string, printers::Health> out;
  for (const auto& [id, r] : running_) out[id] = r->queue->Health();
  for (const auto& [id, text] : refused_) out[id] = printers::Health{};
  for (const auto& [id, w] : waiting_) {
    printers::Health h;
    h.reach = kUnreachable;
    h.checkedAt = w.since;
    out[id] = h;
  }
  return out;
}

std::map<std::string, Health> Manager::Borrowed() const {
  std::lock_guard lock(mu_);
  std::map<std::string, printers::Health> out;
  for (const auto& [id, r] : borrowed_) out[id] = r->queue->Health();
  for (const auto& [sibling, own] : alias_of_) {
    if (auto r = running_.find(own); r != running_.end()) out[sibling] = r->second->queue->Health();
  }
  return out;
}

bool Manager::Listed() const {
  std::lock_guard lock(mu_);
  return listed_;
}

std::vector<std::string> Manager::Driving(std::string_view transport) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto* table : {&running_, &borrowed_}) {
    for (const auto& [id, r] : *table) {
      if (r->config.Transport == transport) out.push_back(r->config.Address);
    }
  }
  return out;
}

void Manager::Stop() {
  std::lock_guard applying(applying_);
  std::vector<std::shared_ptr<running>> all;
  base::Duration limit = base::Duration::zero();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    waiting_.clear();
    for (const auto* table : {&running_, &borrowed_}) {
      for (const auto& [id, r] : *table) all.push_back(r);
    }
    running_.clear();
    borrowed_.clear();
    if (StopLimit > base::Duration::zero()) {
      limit = StopLimit;
    } else if (!all.empty()) {
      for (const auto& r : all) limit = std::max(limit, r->queue->StopGrace);
      limit += std::chrono::seconds(5);
    }
  }
  for (const auto& r : stopWithin(all, limit)) {
    log_.Error("a printer's queue did not end in time; the bridge stops without it",
               {{"printer", r->queue->PrinterID()}, {"waited", limit}});
  }
}

std::vector<std::shared_ptr<Manager::running>> Manager::stopWithin(
    const std::vector<std::shared_ptr<running>>& queues, base::Duration limit) {
  for (const auto& q : queues) q->ctx.Cancel();
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<running>> not_ended;
  bool out_of_time = false;
  for (const auto& q : queues) {
    if (!out_of_time) {
      if (!q->done->WaitUntil(until)) {
        out_of_time = true;
        not_ended.push_back(q);
      }
    } else if (!q->done->Fired()) {
      not_ended.push_back(q);
    }
  }
  return not_ended;
}

}  // namespace quarnel::printers
