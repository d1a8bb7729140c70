// Starting a queue on a detached task with its stop signal and lanes, the manager's hooks closed
// once the manager ends, and stopping queues within a time limit.
#include "printers/internal/queue_task.h"

#include <chrono>
#include <thread>

namespace quarnel::printers {

bool LaneSlot::Swap(std::vector<Lane> list) {
  base::MutexLock lock(mu_);
  if (list_ && *list_ == list) return false;
  list_ = std::make_shared<const std::vector<Lane>>(std::move(list));
  return true;
}

std::vector<Lane> LaneSlot::Now() const {
  base::MutexLock lock(mu_);
  if (!list_) return {Lane{own_id_, true}};
  return *list_;
}

void LiveHooks::call(const std::function<void()>& fn) {
  {
    base::MutexLock lock(mu_);
    if (!live_ || !fn) return;
    ++calls_;
  }
  fn();
  {
    base::MutexLock lock(mu_);
    --calls_;
  }
  cv_.notify_all();
}

void LiveHooks::Close() {
  base::MutexLock lock(mu_);
  live_ = false;
  cv_.wait(lock, [&]() REQUIRES(mu_) { return calls_ == 0; });
}

void RunningQueue::SetLanes(std::vector<Lane> list) {
  if (lanes->Swap(std::move(list))) queue->Wake();
}

std::shared_ptr<RunningQueue> startQueue(Config config, std::shared_ptr<Queue> queue,
                                         base::Context ctx, std::shared_ptr<DoneSignal> done,
                                         std::shared_ptr<LaneSlot> lanes,
                                         std::vector<std::string> keys) {
  auto r = std::make_shared<RunningQueue>(RunningQueue{
      std::move(config), std::move(queue), std::move(ctx), std::move(done), std::move(lanes)});
  // Detached: the task may outlive the manager when its queue does not stop; it holds the
  // queue (and through it the transport and the spool) and the signals it fires.
  std::thread([queue = r->queue, ctx = r->ctx, done = r->done, keys = std::move(keys)] {
    queue->Run(ctx);
    DeviceRegistry::Process().Release(keys, done);
    done->Fire();
  }).detach();
  return r;
}

std::vector<std::shared_ptr<RunningQueue>> stopWithin(
    const std::vector<std::shared_ptr<RunningQueue>>& queues, base::Duration limit) {
  for (const auto& q : queues) q->ctx.Cancel();
  const base::SteadyTime until = base::SteadyClock::now() + limit;
  std::vector<std::shared_ptr<RunningQueue>> not_ended;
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
