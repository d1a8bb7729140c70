// The one-slot wake-up: notifying, taking the slot, and waiting for it until a time or the
// context's end.
#include "base/wake.h"

namespace quarnel::base {

void Wake::Notify() {
  {
    MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Wake::TryTake() {
  MutexLock lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

Wake::Woke Wake::WaitUntil(const Context& ctx, SteadyTime until) {
  MutexLock lock(mu_);
  if (ctx.WaitUntil(lock, cv_, until, [&]() REQUIRES(mu_) { return pending_; })) {
    pending_ = false;
    return Woke::kNotified;
  }
  return ctx.Done() ? Woke::kCancelled : Woke::kTimedOut;
}

bool Wake::Wait(const Context& ctx) {
  MutexLock lock(mu_);
  if (ctx.Wait(lock, cv_, [&]() REQUIRES(mu_) { return pending_; })) {
    pending_ = false;
    return true;
  }
  return false;
}

}  // namespace quarnel::base
