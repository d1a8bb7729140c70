// A page's call that failed only because it ended (the page went away, or the bridge is
// closing) is no fault of what it waited on: the offline store, the fiscal keeper, a sibling
// asked for a receipt. It is said as what it is, at INFO, at most once in `kQuiet`, since a
// bridge that stalled ends a handful of them at once when it runs again. The quiet time is
// measured on the steady clock.
//
// Safe from any thread.
#pragma once

#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"

namespace quarnel::lan {

class EndedCalls {
 public:
  EndedCalls(base::SteadyNowFn steady, base::Logger log)
      : steady_(std::move(steady)), log_(std::move(log)) {}

  // Whether `err` is no more than the end of the call whose context is `call` (its context is
  // done and `err` is its cause); if so, says so unless it was said within `kQuiet`.
  bool SayIfEnded(const base::Context& call, const base::Error& err) const EXCLUDES(mu_);

  static constexpr base::Duration kQuiet = std::chrono::minutes(1);

 private:
  const base::SteadyNowFn steady_;
  const base::Logger log_;
  mutable base::Mutex mu_;
  mutable std::optional<base::SteadyTime> said_ GUARDED_BY(mu_);  // when last said
};

}  // namespace quarnel::lan
