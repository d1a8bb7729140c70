// Telling a call that ended because its page went away or the bridge is closing from a failure, and
// the line logged for it at most once a minute.
#include "lan/ended_calls.h"

namespace quarnel::lan {

bool EndedCalls::SayIfEnded(const base::Context& call, const base::Error& err) const {
  if (!call.Done() || !base::Is(err, call.Cause())) return false;
  const base::SteadyTime now = steady_();
  {
    base::MutexLock lock(mu_);
    if (said_ && now - *said_ < kQuiet) return true;
    said_ = now;
  }
  log_.Info(
      "a page's call ended before it was answered: the page went away, or the bridge is "
      "closing");
  return true;
}

}  // namespace quarnel::lan
