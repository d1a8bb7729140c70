// The printer manager's queue tasks: a running queue with its task, its stop signal, its lanes
// and its end; the manager's hooks as its queues call them; stopping queues within a time
// limit. A queue's task owns what it touches, so that a queue that ignores its stop can be
// left behind when its manager ends. Every type here is thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "printers/config.h"
#include "printers/internal/device_registry.h"
#include "printers/queue.h"

namespace quarnel::printers {

// The lanes of one queue, replaced as a whole; shared with the queue's task.
class LaneSlot {
 public:
  explicit LaneSlot(std::string own_id) : own_id_(std::move(own_id)) {}

  // Puts the list in; whether it differs from the one before (or there was none).
  bool Swap(std::vector<Lane> list);
  // The current list; the own id with its page tickets while none was set.
  std::vector<Lane> Now() const;

 private:
  const std::string own_id_;
  mutable base::Mutex mu_;
  std::shared_ptr<const std::vector<Lane>> list_ GUARDED_BY(mu_);
};

// The manager's outcome and changed hooks as its queues call them: a queue may outlive the
// manager, so the manager's end switches them off (`Close`), waiting for a call in progress.
class LiveHooks {
 public:
  LiveHooks(std::function<void()> outcome, std::function<void()> changed)
      : outcome_(std::move(outcome)), changed_(std::move(changed)) {}

  void Outcome() { call(outcome_); }
  void Changed() { call(changed_); }
  // From now on the calls do nothing; returns once no call is in progress.
  void Close();

 private:
  void call(const std::function<void()>& fn);

  const std::function<void()> outcome_;
  const std::function<void()> changed_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool live_ GUARDED_BY(mu_) = true;
  int calls_ GUARDED_BY(mu_) = 0;  // in progress
};

// One queue the manager runs, on a task of its own.
struct RunningQueue {
  Config config;  // the configuration it was started with
  std::shared_ptr<Queue> queue;
  base::Context ctx;  // the queue's signal: cancel to stop it
  std::shared_ptr<DoneSignal> done;
  std::shared_ptr<LaneSlot> lanes;

  // Swaps the list in and wakes the queue when it changed.
  void SetLanes(std::vector<Lane> list);
};

// Starts the queue's task, which runs the queue until `ctx` is cancelled, then releases `keys`
// in the process's device registry and fires `done`.
std::shared_ptr<RunningQueue> startQueue(Config config, std::shared_ptr<Queue> queue,
                                         base::Context ctx, std::shared_ptr<DoneSignal> done,
                                         std::shared_ptr<LaneSlot> lanes,
                                         std::vector<std::string> keys);

// Cancels every queue and waits until all have ended or `limit` has passed; the queues that
// have not ended.
std::vector<std::shared_ptr<RunningQueue>> stopWithin(
    const std::vector<std::shared_ptr<RunningQueue>>& queues, base::Duration limit);

}  // namespace quarnel::printers
