// The searcher: runs the printer search on a schedule for as long as the bridge's core runs and
// keeps the latest `Result`. A search every 15 minutes, at least 10 s apart; a network sweep at
// the start (once the printer list is applied, or after 5 s without one) and when asked, at most
// once a minute. Between sweeps each result keeps the last sweep's network printers and its
// `swept_at`.
//
// `Run` is one task, owned by whoever starts it; it returns when its context ends. `Ask` and
// `Latest` may be called from any task at any time; the hooks run on `Run`'s task and must not
// wait.
#pragma once

#include <functional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "discover/found.h"

namespace quarnel::discover {

struct SearcherOptions {
  base::Duration every = std::chrono::minutes(15);       // from one search's end to the next
  base::Duration rest = std::chrono::seconds(10);        // least time between two searches
  base::Duration sweep_rest = std::chrono::seconds(60);  // least time between two sweeps' ends
  base::Duration patience = std::chrono::seconds(5);     // the first search's wait for can_sweep
  base::Duration look_every = std::chrono::seconds(1);   // how often an owed sweep is looked at
  // The schedule's clock, which a step of the wall clock leaves alone; it is looked at between
  // the waits, at least every look_every.
  base::SteadyNowFn steady = base::SteadyNow();
};

struct SearcherHooks {
  std::function<bool()> can_sweep{};  // whether a sweep may run now; unset: yes
  std::function<void()> on_result{};  // after each search
};

// One search, with or without a network sweep.
using SearchFn = std::function<Result(const base::Context& ctx, bool sweep)>;

class Searcher {
 public:
  Searcher(SearchFn search, base::Logger log, SearcherOptions options = {},
           SearcherHooks hooks = {});

  // Asks for a network sweep soon; never waits. A request while one is pending is dropped.
  void Ask();
  // A copy of the last search's result; zero times and no printers before the first.
  Result Latest() const EXCLUDES(mu_);
  // The schedule, until `ctx` ends. A search still running then is dropped.
  void Run(const base::Context& ctx) EXCLUDES(mu_);

 private:
  bool maySweep(base::SteadyTime last_sweep) const;
  void log(const Result& r, bool swept, base::Duration took) const;

  const SearchFn search_;
  const base::Logger log_;
  const SearcherOptions options_;
  const SearcherHooks hooks_;
  base::Wake asked_;
  mutable base::Mutex mu_;
  Result latest_ GUARDED_BY(mu_);
};

}  // namespace quarnel::discover
