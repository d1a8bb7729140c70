// A wake-up: a queue of one slot. `Notify` fills the slot; a second Notify while one is
// pending is dropped. A waiter takes the slot. Thread-safe; one or more waiters.
#pragma once

#include <condition_variable>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"

namespace quarnel::base {

class Wake {
 public:
  enum class Woke { kNotified, kTimedOut, kCancelled };

  void Notify() EXCLUDES(mu_);
  // Takes a pending wake-up without waiting.
  bool TryTake() EXCLUDES(mu_);
  // Waits for a wake-up (and takes it) until `until` or the context is done.
  Woke WaitUntil(const Context& ctx, SteadyTime until) EXCLUDES(mu_);
  Woke WaitFor(const Context& ctx, Duration timeout) {
    return WaitUntil(ctx, SteadyClock::now() + timeout);
  }
  // Waits without a time limit; false when the context ended the wait.
  bool Wait(const Context& ctx) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace quarnel::base
